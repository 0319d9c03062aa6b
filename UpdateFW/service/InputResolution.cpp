// Video input and resolution: a choice sends its code to the selected HID device.
#include <cstdint>

#include "Resource.h"
#include "core/SelectionTables.h"
#include "service/Configurator.h"

namespace qzn {

using namespace res;

namespace {

struct SelectionRequest {
    const char* noEntryText;
    WorkerRequest kind;
    const char* logLine;
};

const SelectionRequest INPUT_REQUEST{IDS_SELECT_INPUT, SetInput, "Setting input...\n"};
const SelectionRequest RESOLUTION_REQUEST{IDS_SELECT_RESOLUTION, SetResolution,
                                          "Setting resolution...\n"};

bool StartSelection(Configurator& dlg, const SelectionRequest& r, std::optional<uint32_t> code) {
    ServiceEvents& s = dlg.Events();
    const DeviceEntry* device = dlg.Devices().Selected();
    if (device == nullptr) {
        s.Question(IDS_SELECT_DEVICE, MsgIcon::Information, MsgButtons::Ok);
        return false;
    }
    const uint32_t tag = device->Tag();
    if (dlg.m_deviceCount <= 0) return false;
    if (!code) {
        s.Question(r.noEntryText, MsgIcon::Error, MsgButtons::Ok);
        return false;
    }
    // The lists are disabled during a request, but a choice may still arrive
    // before its completion has been handled.
    if (dlg.RefuseWhileBusy()) return false;
    dlg.m_selectValue = *code;
    switch (dlg.OpenDeviceEntry(dlg.Devices().selected, tag)) {
        case EntryOpenFailed:
            s.Question(IDS_OPEN_FAILED, MsgIcon::Error, MsgButtons::Ok);
            return false;
        case EntryNoBootLoader:
            s.Question(IDS_NO_BOOTLOADER, MsgIcon::Error, MsgButtons::Ok);
            return false;
        case EntryOpened:
            break;
    }
    // A driver entry has no HID handle: the choice cannot reach the device, so
    // no request is started (it would report a success that did nothing).
    if ((tag & DEVICE_SOURCE_HID) == 0) return false;
    dlg.PrepareProgressMarquee();
    dlg.AppendLog(r.logLine);
    dlg.StartRequest(r.kind);
    return true;
}

}  // namespace

bool Configurator::ChooseInput(std::optional<uint32_t> code) {
    return StartSelection(*this, INPUT_REQUEST, code);
}

bool Configurator::ChooseResolution(std::optional<uint32_t> code) {
    return StartSelection(*this, RESOLUTION_REQUEST, code);
}

}  // namespace qzn
