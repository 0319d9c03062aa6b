// The real controller over the recording surface, the manual dispatcher and
// the scripted bus.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ConfiguratorOnSurface.h"
#include "FakeBus.h"
#include "FakeSurface.h"
#include "ManualDispatcher.h"
#include "WindowResources.h"
#include "service/Configurator.h"
#include "service/ServiceTexts.h"
#include "service/ServiceTimers.h"

namespace qzn::test {

inline const int OPERATION_CONTROLS[] = {
    res::IDC_USB_UPDATE, res::IDC_FPGA_UPDATE, res::IDC_FPGA_UPLOAD, res::IDC_I2C,
    res::IDC_LMH0394,    res::IDC_CAMERA,      res::IDC_INPUT_LIST,  res::IDC_RESOLUTION_LIST};

// The device maker's own vendor ID the tests configure (an installation sets its own).
constexpr uint16_t TEST_OWN_VENDOR_ID = 0x1D6B;

class DeviceAccessFixture : public ::testing::Test {
  protected:
    ~DeviceAccessFixture() override {
        if (dlg) dlg->OnDestroy();
    }
    void Start() {
        dlg = std::make_unique<test::ConfiguratorOnSurface>(surface, dispatcher, &bus, &bus);
        dlg->SetOwnVendorId(ownVendorId);
        dlg->OnInitDialog("/opt/tools/configurator");
        Settle();
    }
    // Runs the UI side until the worker is idle and every posted task has run.
    void Settle() {
        ASSERT_TRUE(dispatcher.RunUntil([&] { return dlg->Idle(); }));
        dispatcher.RunPending();
    }
    void DeviceChange() {
        dlg->DevicesChanged();
        Settle();
    }
    std::string Enabled() const {
        std::string s;
        for (int id : OPERATION_CONTROLS) s += surface.IsControlEnabled(id) ? '1' : '0';
        return s;
    }
    std::vector<std::string> ListTexts(int id = res::IDC_DEVICE_LIST) const {
        std::vector<std::string> out;
        for (int i = 0; i < surface.ListCount(id); ++i) out.push_back(surface.ListItemText(id, i));
        return out;
    }
    std::vector<uint32_t> ListTags() const {
        std::vector<uint32_t> out;
        for (int i = 0; i < surface.ListCount(res::IDC_DEVICE_LIST); ++i) {
            out.push_back(surface.ListItemData(res::IDC_DEVICE_LIST, i));
        }
        return out;
    }
    std::vector<std::string> Boxes() const {
        std::vector<std::string> out;
        for (const auto& b : surface.m_boxes) out.push_back(b.text);
        return out;
    }
    // The trace lines of the status query (input, resolution, video format).
    static std::vector<std::string> QueryTrace(uint8_t input, uint8_t resolution,
                                               const std::string& format) {
        auto feature = [](uint8_t id, uint8_t answer) {
            const uint8_t sent[2] = {id, 0};
            const uint8_t got[2] = {answer, 0};
            return "hid get_feature " + Hex(sent, 2) + " ok " + Hex(got, 2);
        };
        return {feature(7, input), feature(8, resolution),
                "hid get_input 130000000000 ok " + format};
    }

    FakeSurface surface;
    ManualDispatcher dispatcher;
    FakeBus bus;
    std::optional<uint16_t> ownVendorId = TEST_OWN_VENDOR_ID;
    std::unique_ptr<test::ConfiguratorOnSurface> dlg;
};

}  // namespace qzn::test
