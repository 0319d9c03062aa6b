// The HID control panel and the version queries: raw reports exchanged on
// the UI thread, outcome in the log and the "Data" field.
#include <functional>

#include "Resource.h"
#include "USB3Dlg.h"
#include "protocol/HidReports.h"
#include "protocol/RegisterAccess.h"
#include "service/ProtocolTexts.h"

namespace qzn {

using namespace res;

// The opening shared by the four exchanges; false when they stop. refusal,
// when given, says why the typed fields cannot be sent: it is asked once the
// entry is known to be a HID one, before the device is opened.
static bool OpenPanelDevice(CUSB3Dlg& dlg, const std::function<std::string()>& refusal = {}) {
    DialogSurface& s = dlg.Surface();
    // A running request keeps its device: nothing is closed or opened.
    if (dlg.RefuseWhileBusy(s)) return false;
    const DeviceEntry* selected = dlg.Devices().Selected();
    uint32_t tag = 0;
    if (selected == nullptr) {
        s.MessageBox(IDS_SELECT_DEVICE, MsgIcon::Information, MsgButtons::Ok);
    } else {
        tag = selected->Tag();
    }
    dlg.CloseDevice();
    if ((tag & DEVICE_SOURCE_HID) == 0) return false;
    // Fields that are no numbers, or too large for a report, get a message
    // instead of being sent as 0 or cut.
    if (refusal) {
        if (const std::string text = refusal(); !text.empty()) {
            s.MessageBox(text, MsgIcon::Warning, MsgButtons::Ok);
            return false;
        }
    }
    if (dlg.OpenHidDevice(dlg.Devices().selected) == nullptr) {
        s.MessageBox(IDS_OPEN_FAILED, MsgIcon::Error, MsgButtons::Ok);
        return false;
    }
    return true;
}

void CUSB3Dlg::OnBnClickedHidRead() {
    TakeDeviceChoice();
    m_hidData = Surface().GetControlText(IDC_HID_DATA);
    const PanelResult result = HidPanelRead(Surface().GetControlText(IDC_HID_VALUE),
                                            Surface().GetControlText(IDC_HID_LENGTH));
    if (result.outcome == PanelOutcome::Success)
        Surface().SetControlText(IDC_HID_DATA, result.text);
}

void CUSB3Dlg::OnBnClickedHidWrite() {
    TakeDeviceChoice();
    HidPanelWrite(Surface().GetControlText(IDC_HID_VALUE), Surface().GetControlText(IDC_HID_LENGTH),
                  Surface().GetControlText(IDC_HID_DATA));
}

void CUSB3Dlg::OnBnClickedGetFirmwareVersion() {
    TakeDeviceChoice();
    FirmwareVersion();
}

void CUSB3Dlg::OnBnClickedGetFpgaVersion() {
    TakeDeviceChoice();
    FpgaVersion();
}

PanelResult CUSB3Dlg::HidPanelRead(const std::string& value, const std::string& length) {
    m_hidValue = value;
    m_hidLength = length;
    if (!OpenPanelDevice(
            *this, [&] { return PanelFieldsRefusal(CheckPanelFields(value, length, nullptr)); }))
        return {};
    PanelBuffer buffer{};
    buffer[0] = PanelReportId(m_hidValue);
    if (!qzn::HidPanelRead(*m_hidHandle, buffer)) {
        AppendLog("Failed\n");
        return {PanelOutcome::Failed, {}, {}};
    }
    AppendLog("Success\n");
    const size_t n = PanelLength(m_hidLength);
    m_hidData = PanelDataText(buffer, n);
    return {PanelOutcome::Success, m_hidData,
            std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n))};
}

PanelResult CUSB3Dlg::HidPanelWrite(const std::string& value, const std::string& length,
                                    const std::string& data) {
    m_hidValue = value;
    m_hidLength = length;
    m_hidData = data;
    if (!OpenPanelDevice(
            *this, [&] { return PanelFieldsRefusal(CheckPanelFields(value, length, &data)); }))
        return {};
    PanelBuffer buffer{};
    buffer[0] = PanelReportId(m_hidValue);
    PutPanelBytes(m_hidData, buffer);
    const bool ok = qzn::HidPanelWrite(*m_hidHandle, buffer, PanelLength(m_hidLength));
    AppendLog(ok ? "Success\n" : "Failed\n");
    return {ok ? PanelOutcome::Success : PanelOutcome::Failed, {}, {}};
}

PanelResult CUSB3Dlg::FirmwareVersion() {
    if (!OpenPanelDevice(*this)) return {};
    // A device that does not answer leaves no line in the log.
    std::string version;
    if (!QueryFirmwareVersion(*m_hidHandle, version)) return {PanelOutcome::Failed, {}, {}};
    const std::string line = FirmwareVersionLine(version);
    AppendLog(line);
    return {PanelOutcome::Success, line, {}};
}

PanelResult CUSB3Dlg::FpgaVersion() {
    if (!OpenPanelDevice(*this)) return {};
    uint8_t value = 0;
    if (!QueryFpgaVersion(*m_hidHandle, value)) return {PanelOutcome::Failed, {}, {}};
    const std::string line = FpgaVersionLine(value);
    AppendLog(line);
    return {PanelOutcome::Success, line, {}};
}

}  // namespace qzn
