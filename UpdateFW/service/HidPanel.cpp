// The HID control panel and the version queries: requests run on the UI
// thread (they are short), outcome in the log and in the result.
#include <functional>

#include "Resource.h"
#include "protocol/HidReports.h"
#include "service/Configurator.h"
#include "service/ProtocolTexts.h"
#include "service/Requests.h"

namespace qzn {

using namespace res;

// The opening shared by the four exchanges; false when they stop. refusal,
// when given, says why the typed fields cannot be sent: it is asked once the
// entry is known to be a HID one, before the device is opened.
bool Configurator::OpenPanelDevice(const std::function<std::string()>& refusal) {
    ServiceEvents& s = m_events;
    // A running request keeps its device: nothing is closed or opened.
    if (RefuseWhileBusy()) return false;
    const DeviceEntry* selected = m_devices.Selected();
    uint32_t tag = 0;
    if (selected == nullptr) {
        s.Question(IDS_SELECT_DEVICE, MsgIcon::Information, MsgButtons::Ok);
    } else {
        tag = selected->Tag();
    }
    CloseDevice();
    if ((tag & DEVICE_SOURCE_HID) == 0) return false;
    // Fields that are no numbers, or too large for a report, get a message
    // instead of being sent as 0 or cut.
    if (refusal) {
        if (const std::string text = refusal(); !text.empty()) {
            s.Question(text, MsgIcon::Warning, MsgButtons::Ok);
            return false;
        }
    }
    if (OpenHidDevice(m_devices.selected) == nullptr) {
        s.Question(IDS_OPEN_FAILED, MsgIcon::Error, MsgButtons::Ok);
        return false;
    }
    return true;
}

PanelResult Configurator::HidPanelRead(const std::string& value, const std::string& length) {
    if (!OpenPanelDevice(
            [&] { return PanelFieldsRefusal(CheckPanelFields(value, length, nullptr)); }))
        return {};
    const size_t n = PanelLength(length);
    PanelReadRequest request(PanelReportId(value), n);
    if (!request.Run(m_session, {}).ok()) {
        AppendLog("Failed\n");
        return {PanelOutcome::Failed, {}, {}};
    }
    AppendLog("Success\n");
    const PanelBuffer& buffer = request.Buffer();
    return {PanelOutcome::Success, PanelDataText(buffer, n),
            std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n))};
}

PanelResult Configurator::HidPanelWrite(const std::string& value, const std::string& length,
                                        const std::string& data) {
    if (!OpenPanelDevice(
            [&] { return PanelFieldsRefusal(CheckPanelFields(value, length, &data)); }))
        return {};
    PanelBuffer buffer{};
    buffer[0] = PanelReportId(value);
    PutPanelBytes(data, buffer);
    const bool ok = PanelWriteRequest(buffer, PanelLength(length)).Run(m_session, {}).ok();
    AppendLog(ok ? "Success\n" : "Failed\n");
    return {ok ? PanelOutcome::Success : PanelOutcome::Failed, {}, {}};
}

PanelResult Configurator::FirmwareVersion() {
    if (!OpenPanelDevice()) return {};
    // A device that does not answer leaves no line in the log.
    VersionRequest request(RequestKind::FirmwareVersion);
    if (!request.Run(m_session, {}).ok()) return {PanelOutcome::Failed, {}, {}};
    const std::string line = FirmwareVersionLine(request.Firmware());
    AppendLog(line);
    return {PanelOutcome::Success, line, {}};
}

PanelResult Configurator::ResetDevice() {
    if (!OpenPanelDevice()) return {};
    AppendLog("Resetting the device...\n");
    OperationContext context;
    context.note = [this](ProtocolNote note) { AppendLog(NoteText(note)); };
    if (!ResetRequest().Run(m_session, context).ok()) return {PanelOutcome::Failed, {}, {}};
    // It leaves now: nothing more is sent to the handle.
    CloseDevice();
    FollowSelectedDevice();
    return {PanelOutcome::Success, {}, {}};
}

PanelResult Configurator::FpgaVersion() {
    if (!OpenPanelDevice()) return {};
    VersionRequest request(RequestKind::FpgaVersion);
    if (!request.Run(m_session, {}).ok()) return {PanelOutcome::Failed, {}, {}};
    const std::string line = FpgaVersionLine(request.Fpga());
    AppendLog(line);
    return {PanelOutcome::Success, line, {}};
}

}  // namespace qzn
