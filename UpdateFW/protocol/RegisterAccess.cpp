/*
 * Turns selections, register accesses, version queries and panel reports into HID exchanges on the
 * caller's HidDevice. A register read and the FPGA version query take two steps in fixed order: an
 * output report names the register, then an input report fetches its bytes. Each get passes
 * GetHidAnswer the number of bytes that must come. Apart from the panel read, which receives
 * straight into the caller's buffer, results are copied out only after an Ok answer.
 */
#include "protocol/RegisterAccess.h"

#include <algorithm>
#include <array>

#include "protocol/DeviceAnswer.h"
#include "transport/HidTransport.h"

namespace qzn {

ResultCode HidSetSelect(HidDevice& hid, uint8_t reportId, uint8_t value) {
    const std::array<uint8_t, 2> report{reportId, value};
    return hid.SetFeature(report.data(), report.size()) ? ResultCode::Success : ResultCode::Failed;
}

ResultCode HidRegisterRead(HidDevice& hid, RequestKind kind, uint8_t deviceAddress,
                           uint16_t registerAddress, std::vector<uint8_t>& data) {
    const uint8_t count = static_cast<uint8_t>(data.size() & 0xFF);
    const RegisterReadLayout layout =
        BuildRegisterReadRequest(kind, deviceAddress, registerAddress, count);
    if (!hid.SetOutputReport(layout.request.data(), layout.requestLength)) {
        return ResultCode::Failed;
    }
    std::array<uint8_t, HID_REGISTER_REPLY_MAX> reply{};
    reply[0] = layout.replyId;
    // A caller that wants fewer bytes than the reply holds requires and gets just the first ones.
    // One that wants more gets replyLength bytes, and the rest of data keeps its old values.
    const size_t copied = std::min<size_t>(data.size(), layout.replyLength);
    if (GetHidAnswer(hid, HidGet::Input, reply.data(), layout.replyLength, copied) != Answer::Ok)
        return ResultCode::Failed;
    std::copy_n(reply.begin(), copied, data.begin());
    return ResultCode::Success;
}

ResultCode HidRegisterWrite(HidDevice& hid, RequestKind kind, uint8_t deviceAddress,
                            uint16_t registerAddress, const std::vector<uint8_t>& data) {
    const HidReport report = BuildRegisterWriteReport(kind, deviceAddress, registerAddress, data);
    return hid.SetOutputReport(report.bytes.data(), report.length) ? ResultCode::Success
                                                                   : ResultCode::Failed;
}

ResultCode HidQueryVideoStatus(HidDevice& hid, VideoStatusReport& status) {
    std::array<uint8_t, 2> select{HID_INPUT_SELECT, 0};
    if (GetHidAnswer(hid, HidGet::Feature, select.data(), select.size(), 1) != Answer::Ok)
        return ResultCode::Failed;
    status.input = select[0];

    // The first answer overwrote byte 0, so the report ID has to be set anew before the second
    // get.
    select = {HID_RESOLUTION_SELECT, 0};
    if (GetHidAnswer(hid, HidGet::Feature, select.data(), select.size(), 1) != Answer::Ok)
        return ResultCode::Failed;
    status.resolution = select[0];

    std::array<uint8_t, 6> format{HID_VIDEO_FORMAT, 0, 0, 0, 0, 0};
    // The formatter works on the whole report, so all six bytes must come, unlike the single byte
    // of the two selects.
    if (GetHidAnswer(hid, HidGet::Input, format.data(), format.size(), format.size()) != Answer::Ok)
        return ResultCode::Failed;
    status.format = FormatVideoFormat(format.data());
    return ResultCode::Success;
}

bool HidPanelRead(HidDevice& hid, PanelBuffer& buffer, size_t used) {
    return GetHidAnswer(hid, HidGet::Input, buffer.data(), buffer.size(), used) == Answer::Ok;
}

bool HidPanelWrite(HidDevice& hid, const PanelBuffer& buffer, size_t length) {
    return hid.SetOutputReport(buffer.data(), length);
}

bool QueryFirmwareVersion(HidDevice& hid, std::string& version) {
    PanelBuffer buffer{};
    buffer[0] = HID_FIRMWARE_VERSION;
    if (GetHidAnswer(hid, HidGet::Input, buffer.data(), buffer.size(), FIRMWARE_VERSION_LENGTH) !=
        Answer::Ok)
        return false;
    version = FirmwareVersionText(buffer.data());
    return true;
}

bool QueryFpgaVersion(HidDevice& hid, uint8_t& value) {
    PanelBuffer buffer{};
    buffer[0] = HID_I2C_READ_REQUEST;
    buffer[1] = FPGA_VERSION_DEVICE;
    buffer[2] = FPGA_VERSION_REGISTER;
    buffer[3] = 1;
    // The buffer is a full panel report, but only the four bytes set above go out.
    if (!hid.SetOutputReport(buffer.data(), 4)) return false;
    // Clears the request's bytes, so that the get starts from the reply ID and zeros.
    buffer.fill(0);
    buffer[0] = HID_I2C_READ_REPLY;
    if (GetHidAnswer(hid, HidGet::Input, buffer.data(), buffer.size(), 1) != Answer::Ok)
        return false;
    value = buffer[0];
    return true;
}

}  // namespace qzn
