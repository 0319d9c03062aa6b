// The HID control panel and the version queries: requests run on the UI
// thread (they are short), outcome in the log and in the result.
#include <functional>

#include "protocol/HidReports.h"
#include "service/Configurator.h"
#include "service/ProtocolTexts.h"
#include "service/Requests.h"
#include "service/ServiceTexts.h"

namespace qzn {

using namespace texts;

// The opening shared by the four exchanges; false when they stop. refusal,
// when given, says why the typed fields cannot be sent: it is asked once the
// entry is known to be a HID one, before the device is opened.
bool Configurator::OpenPanelDevice(const std::function<std::string()>& refusal) {
    m_refusal = StartResult{};
    // A running request keeps its device: nothing is closed or opened.
    if (RefuseWhileBusy()) return false;
    const DeviceEntry* selected = m_devices.Selected();
    uint32_t tag = 0;
    if (selected == nullptr) {
        Refuse(Refusal::NoDevice, IDS_SELECT_DEVICE, MsgIcon::Information);
    } else {
        tag = selected->Tag();
    }
    CloseDevice();
    if (selected == nullptr) return false;
    if ((tag & DEVICE_SOURCE_HID) == 0) return Refused(Refusal::WrongEntry);
    // Fields that are no numbers, or too large for a report, get a message
    // instead of being sent as 0 or cut.
    if (refusal) {
        if (const std::string text = refusal(); !text.empty())
            return Refuse(Refusal::BadArguments, text, MsgIcon::Warning);
    }
    if (OpenHidDevice(m_devices.selected) == nullptr) return TellOpenFailed();
    return true;
}

OperationOutcome Configurator::PanelRefused(RequestKind kind) const {
    OperationOutcome outcome;
    outcome.kind = kind;
    outcome.code = ResultCode::Failed;
    outcome.start = m_refusal;
    return outcome;
}

OperationOutcome Configurator::PanelEnded(RequestKind kind, bool ok, std::string text,
                                          std::vector<uint8_t> bytes) {
    OperationOutcome outcome;
    outcome.kind = kind;
    outcome.code = ok ? ResultCode::Success : ResultCode::Failed;
    outcome.text = std::move(text);
    outcome.bytes = std::move(bytes);
    return outcome;
}

OperationOutcome Configurator::HidPanelRead(const std::string& value, const std::string& length) {
    if (!OpenPanelDevice(
            [&] { return PanelFieldsRefusal(CheckPanelFields(value, length, nullptr)); }))
        return PanelRefused(RequestKind::PanelRead);
    const size_t n = PanelLength(length);
    PanelReadRequest request(PanelReportId(value), n);
    if (!request.Run(m_session, {}).ok()) {
        AppendLog("Failed\n");
        return PanelEnded(RequestKind::PanelRead, false);
    }
    AppendLog("Success\n");
    const PanelBuffer& buffer = request.Buffer();
    return PanelEnded(
        RequestKind::PanelRead, true, PanelDataText(buffer, n),
        std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)));
}

OperationOutcome Configurator::HidPanelWrite(const std::string& value, const std::string& length,
                                             const std::string& data) {
    if (!OpenPanelDevice(
            [&] { return PanelFieldsRefusal(CheckPanelFields(value, length, &data)); }))
        return PanelRefused(RequestKind::PanelWrite);
    PanelBuffer buffer{};
    buffer[0] = PanelReportId(value);
    PutPanelBytes(data, buffer);
    const bool ok = PanelWriteRequest(buffer, PanelLength(length)).Run(m_session, {}).ok();
    AppendLog(ok ? "Success\n" : "Failed\n");
    return PanelEnded(RequestKind::PanelWrite, ok);
}

OperationOutcome Configurator::FirmwareVersion() {
    if (!OpenPanelDevice()) return PanelRefused(RequestKind::FirmwareVersion);
    // A device that does not answer leaves no line in the log.
    VersionRequest request(RequestKind::FirmwareVersion);
    if (!request.Run(m_session, {}).ok()) return PanelEnded(RequestKind::FirmwareVersion, false);
    const std::string line = FirmwareVersionLine(request.Firmware());
    AppendLog(line);
    return PanelEnded(RequestKind::FirmwareVersion, true, line);
}

OperationOutcome Configurator::ResetDevice() {
    if (!OpenPanelDevice()) return PanelRefused(RequestKind::Reset);
    AppendLog("Resetting the device...\n");
    NoteRestartStart(RestartRoad::Reset);
    OperationContext context;
    context.note = [this](ProtocolNote note) { AppendLog(NoteText(note)); };
    if (!ResetRequest().Run(m_session, context).ok()) return PanelEnded(RequestKind::Reset, false);
    // It leaves now: nothing more is sent to the handle.
    CloseDevice();
    FollowSelectedDevice();
    ArmRestartWatch();
    return PanelEnded(RequestKind::Reset, true);
}

OperationOutcome Configurator::FpgaVersion() {
    if (!OpenPanelDevice()) return PanelRefused(RequestKind::FpgaVersion);
    VersionRequest request(RequestKind::FpgaVersion);
    if (!request.Run(m_session, {}).ok()) return PanelEnded(RequestKind::FpgaVersion, false);
    const std::string line = FpgaVersionLine(request.Fpga());
    AppendLog(line);
    return PanelEnded(RequestKind::FpgaVersion, true, line);
}

}  // namespace qzn
