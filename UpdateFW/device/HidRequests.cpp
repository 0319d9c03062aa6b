// The worker's HID requests: input and resolution select, register reads and
// writes, and the video status query. Byte 0 of every buffer is the report ID
// and every length includes it; answers fill the buffer from byte 0.
#include <algorithm>
#include <array>

#include "Resource.h"
#include "USB3Dlg.h"
#include "device/HidReports.h"

namespace qzn {

using namespace res;

int32_t CUSB3Dlg::HidSetSelect(uint8_t reportId) {
    if (!m_hidHandle) return ResultSuccess;
    // Only the low byte of the chosen code travels, so code 6 goes out as 06 after the report ID.
    // Without a HID handle the call counts as success; a caller that needs the report sent must
    // check the device first, as StartSelection does.
    const std::array<uint8_t, 2> report{reportId, static_cast<uint8_t>(m_selectValue & 0xFF)};
    return m_hidHandle->SetFeature(report.data(), report.size()) ? ResultSuccess : ResultFailed;
}

// m_registerData must have its size before the request: the size is the byte count asked for, and
// the reply overwrites the contents. A failed transfer leaves them as they were.
int32_t CUSB3Dlg::HidRegisterRead(WorkerRequest kind) {
    if (!m_hidHandle) return ResultSuccess;
    const uint8_t count = static_cast<uint8_t>(m_registerData.size() & 0xFF);
    const RegisterReadLayout layout =
        BuildRegisterReadRequest(kind, m_deviceAddress, m_registerAddress, count);
    if (!m_hidHandle->SetOutputReport(layout.request.data(), layout.requestLength)) {
        return ResultFailed;
    }
    std::array<uint8_t, HID_REGISTER_REPLY_MAX> reply{};
    reply[0] = layout.replyId;
    if (!m_hidHandle->GetInputReport(reply.data(), layout.replyLength)) return ResultFailed;
    // Bounded by both sides, so neither a short reply nor a small m_registerData is overrun.
    const size_t copied = std::min<size_t>(m_registerData.size(), layout.replyLength);
    std::copy_n(reply.begin(), copied, m_registerData.begin());
    return ResultSuccess;
}

int32_t CUSB3Dlg::HidRegisterWrite(WorkerRequest kind) {
    if (!m_hidHandle) return ResultSuccess;
    const HidReport report =
        BuildRegisterWriteReport(kind, m_deviceAddress, m_registerAddress, m_registerData);
    return m_hidHandle->SetOutputReport(report.bytes.data(), report.length) ? ResultSuccess
                                                                            : ResultFailed;
}

int32_t CUSB3Dlg::HidQueryVideoStatus() {
    SetControlTextFromAnyThread(IDC_VIDEO_FORMAT, "");
    if (!m_hidHandle) return ResultSuccess;

    std::array<uint8_t, 2> select{HID_INPUT_SELECT, 0};
    if (!m_hidHandle->GetFeature(select.data(), select.size())) return ResultFailed;
    m_currentInput = select[0];

    // The answer has overwritten the report ID in byte 0, so the buffer is set up anew for the
    // second query.
    select = {HID_RESOLUTION_SELECT, 0};
    if (!m_hidHandle->GetFeature(select.data(), select.size())) return ResultFailed;
    m_currentResolution = select[0];

    std::array<uint8_t, 6> format{HID_VIDEO_FORMAT, 0, 0, 0, 0, 0};
    // A failure here returns with the input and resolution already updated by the two queries
    // above.
    if (!m_hidHandle->GetInputReport(format.data(), format.size())) return ResultFailed;
    SetControlTextFromAnyThread(IDC_VIDEO_FORMAT, FormatVideoFormat(format.data()));
    return ResultSuccess;
}

}  // namespace qzn
