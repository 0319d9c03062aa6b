// The HID control panel and the version queries: raw reports exchanged on
// the UI thread, outcome in the log and the "Data" field.
#include <array>
#include <cstdio>

#include "Resource.h"
#include "USB3Dlg.h"
#include "device/HidReports.h"
#include "device/NumberEntry.h"

namespace qzn {

using namespace res;

namespace {

constexpr size_t PANEL_BUFFER = 256;
using PanelBuffer = std::array<uint8_t, PANEL_BUFFER>;

// Lengths above the buffer are cut to it.
size_t PanelLength(const std::string& text) {
    const uint32_t length = HexToInt(text);
    return length > PANEL_BUFFER ? PANEL_BUFFER : length;
}

uint8_t PanelReportId(const std::string& value) {
    return static_cast<uint8_t>(HexToInt(value.substr(0, 2)) & 0xFF);
}

}  // namespace

// The opening shared by the four handlers; false when the handler stops.
static bool OpenPanelDevice(CUSB3Dlg& dlg) {
    DialogSurface& s = dlg.Surface();
    // A running request keeps its device: nothing is closed or opened.
    if (dlg.RefuseWhileBusy(s)) return false;
    const int selected = s.ListGetSelection(IDC_DEVICE_LIST);
    uint32_t tag = 0;
    if (selected < 0) {
        s.MessageBox(IDS_SELECT_DEVICE, MsgIcon::Information, MsgButtons::Ok);
    } else {
        tag = s.ListItemData(IDC_DEVICE_LIST, selected);
    }
    dlg.CloseDevice();
    if ((tag & DEVICE_SOURCE_HID) == 0) return false;
    if (dlg.OpenHidDevice(selected) == nullptr) {
        s.MessageBox(IDS_OPEN_FAILED, MsgIcon::Error, MsgButtons::Ok);
        return false;
    }
    return true;
}

static void TakePanelTexts(CUSB3Dlg& dlg) {
    DialogSurface& s = dlg.Surface();
    dlg.m_hidValue = s.GetControlText(IDC_HID_VALUE);
    dlg.m_hidLength = s.GetControlText(IDC_HID_LENGTH);
    dlg.m_hidData = s.GetControlText(IDC_HID_DATA);
}

void CUSB3Dlg::OnBnClickedHidRead() {
    TakePanelTexts(*this);
    if (!OpenPanelDevice(*this)) return;
    const size_t length = PanelLength(m_hidLength);
    PanelBuffer buffer{};
    buffer[0] = PanelReportId(m_hidValue);
    if (!m_hidHandle->GetInputReport(buffer.data(), buffer.size())) {
        AppendLog("Failed\n");
        return;
    }
    AppendLog("Success\n");
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X ", buffer[i]);
        text += hex;
    }
    m_hidData = text;
    Surface().SetControlText(IDC_HID_DATA, m_hidData);
}

void CUSB3Dlg::OnBnClickedHidWrite() {
    TakePanelTexts(*this);
    if (!OpenPanelDevice(*this)) return;
    const size_t length = PanelLength(m_hidLength);
    PanelBuffer buffer{};
    buffer[0] = PanelReportId(m_hidValue);

    // Single spaces end tokens; an empty token writes 0. Bytes go from byte 0
    // onward (the first one replaces the report ID); bytes past the buffer are
    // dropped.
    size_t next = 0;
    std::string token;
    auto put = [&](const std::string& t) {
        if (next < buffer.size()) buffer[next] = static_cast<uint8_t>(HexToInt(t) & 0xFF);
        ++next;
    };
    for (char c : m_hidData) {
        if (c == ' ') {
            put(token);
            token.clear();
        } else {
            token += c;
        }
    }
    if (!token.empty()) put(token);

    AppendLog(m_hidHandle->SetOutputReport(buffer.data(), length) ? "Success\n" : "Failed\n");
}

void CUSB3Dlg::OnBnClickedGetFirmwareVersion() {
    if (!OpenPanelDevice(*this)) return;
    PanelBuffer buffer{};
    buffer[0] = HID_FIRMWARE_VERSION;
    if (!m_hidHandle->GetInputReport(buffer.data(), buffer.size())) return;
    std::string line = "FW : ver ";
    for (size_t i = 0; i < 12; ++i) {
        if (buffer[i] != 0) line += static_cast<char>(buffer[i]);
    }
    AppendLog(line + "\n");
}

void CUSB3Dlg::OnBnClickedGetFpgaVersion() {
    if (!OpenPanelDevice(*this)) return;
    PanelBuffer buffer{};
    buffer[0] = HID_I2C_READ_REQUEST;
    buffer[1] = FPGA_VERSION_DEVICE;
    buffer[2] = FPGA_VERSION_REGISTER;
    buffer[3] = 1;
    if (!m_hidHandle->SetOutputReport(buffer.data(), 4)) return;
    buffer.fill(0);
    buffer[0] = HID_I2C_READ_REPLY;
    if (!m_hidHandle->GetInputReport(buffer.data(), buffer.size())) return;
    char line[32];
    std::snprintf(line, sizeof line, "FPGA : ver %X.%X\n", 1u, static_cast<unsigned>(buffer[0]));
    AppendLog(line);
}

}  // namespace qzn
