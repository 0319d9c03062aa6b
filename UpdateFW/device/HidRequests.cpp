// The worker's HID requests: input and resolution select, register reads and
// writes, and the video status query. Byte 0 of every buffer is the report ID
// and every length includes it; answers fill the buffer from byte 0.
#include <algorithm>
#include <array>
#include <cstdio>

#include "Resource.h"
#include "USB3Dlg.h"
#include "device/HidReports.h"

namespace qzn {

using namespace res;

int32_t CUSB3Dlg::HidSetSelect(uint8_t reportId) {
    if (!m_hidHandle) return ResultSuccess;
    const std::array<uint8_t, 2> report{reportId, static_cast<uint8_t>(m_selectValue & 0xFF)};
    return m_hidHandle->SetFeature(report.data(), report.size()) ? ResultSuccess : ResultFailed;
}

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

    select = {HID_RESOLUTION_SELECT, 0};
    if (!m_hidHandle->GetFeature(select.data(), select.size())) return ResultFailed;
    m_currentResolution = select[0];

    std::array<uint8_t, 6> format{HID_VIDEO_FORMAT, 0, 0, 0, 0, 0};
    if (!m_hidHandle->GetInputReport(format.data(), format.size())) return ResultFailed;
    SetControlTextFromAnyThread(IDC_VIDEO_FORMAT, FormatVideoFormat(format.data()));
    return ResultSuccess;
}

// ---------------------------------------------------------------- report layouts

RegisterReadLayout BuildRegisterReadRequest(WorkerRequest kind, uint8_t deviceAddress,
                                            uint16_t registerAddress, uint8_t count) {
    RegisterReadLayout l;
    const uint8_t low = static_cast<uint8_t>(registerAddress & 0xFF);
    switch (kind) {
        case ReadLmh0394:
            l.request = {HID_LMH0394_READ_REQUEST, low, 0, 0};
            l.requestLength = 2;
            l.replyId = HID_LMH0394_READ_REPLY;
            l.replyLength = 33;
            break;
        case ReadCamera:
            l.request = {HID_CAMERA_READ_REQUEST, static_cast<uint8_t>(registerAddress >> 8), low,
                         count};
            l.requestLength = 4;
            l.replyId = HID_CAMERA_READ_REPLY;
            l.replyLength = 33;
            break;
        default:  // ReadI2c
            l.request = {HID_I2C_READ_REQUEST, deviceAddress, low, count};
            l.requestLength = 4;
            l.replyId = HID_I2C_READ_REPLY;
            l.replyLength = 36;
            break;
    }
    return l;
}

HidReport BuildRegisterWriteReport(WorkerRequest kind, uint8_t deviceAddress,
                                   uint16_t registerAddress, const std::vector<uint8_t>& data) {
    HidReport r;
    const uint8_t low = static_cast<uint8_t>(registerAddress & 0xFF);
    // The data field holds 32 bytes; the dialog hands over no more.
    const size_t n = std::min<size_t>(data.size(), 32);
    const uint8_t count = static_cast<uint8_t>(data.size() & 0xFF);
    size_t field = 4;
    switch (kind) {
        case WriteLmh0394:
            r.bytes[0] = HID_LMH0394_WRITE;
            r.bytes[1] = low;
            r.length = 34;
            field = 2;
            break;
        case WriteCamera:
            r.bytes[0] = HID_CAMERA_WRITE;
            r.bytes[1] = static_cast<uint8_t>(registerAddress >> 8);
            r.bytes[2] = low;
            r.bytes[3] = count;
            r.length = 36;
            break;
        default:  // WriteI2c
            r.bytes[0] = HID_I2C_WRITE;
            r.bytes[1] = deviceAddress;
            r.bytes[2] = low;
            r.bytes[3] = count;
            r.length = 36;
            break;
    }
    std::copy_n(data.begin(), n, r.bytes.begin() + static_cast<ptrdiff_t>(field));
    return r;
}

std::string FormatVideoFormat(const uint8_t* answer) {
    const int width = answer[0] | (answer[1] << 8);
    const int height = answer[2] | (answer[3] << 8);
    char text[32];
    std::snprintf(text, sizeof text, "%dx%d%c", width, height, answer[5] != 0 ? 'i' : 'p');
    return text;
}

}  // namespace qzn
