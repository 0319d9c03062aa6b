// Report layouts and the texts made of device answers: pure functions, no I/O.
#include "protocol/HidReports.h"

#include <algorithm>
#include <cstdio>

#include "core/NumberEntry.h"

namespace qzn {

// Turns register requests and panel text into report bytes, and device answers back into text. The
// register builders choose IDs, field order and lengths by request kind, so the caller sends and
// expects exactly what the returned layout says. On the panel side CheckPanelFields has to come
// first: the functions that then take the ID, length and data bytes convert without reporting bad
// text. Its splitting of the data text and that of PutPanelBytes must stay the same, or the bytes
// counted would not be the bytes written.
RegisterReadLayout BuildRegisterReadRequest(RequestKind kind, uint8_t deviceAddress,
                                            uint16_t registerAddress, uint8_t count) {
    RegisterReadLayout l;
    const uint8_t low = static_cast<uint8_t>(registerAddress & 0xFF);
    switch (kind) {
        case RequestKind::ReadLmh0394:
            l.request = {HID_LMH0394_READ_REQUEST, low, 0, 0};
            // This request has no room for a device address or a count, so both arguments are
            // ignored.
            l.requestLength = 2;
            l.replyId = HID_LMH0394_READ_REPLY;
            l.replyLength = 33;
            break;
        case RequestKind::ReadCamera:
            // The camera's register address travels as 16 bits, high byte first: 0x3012 goes out
            // as 0x30, 0x12.
            l.request = {HID_CAMERA_READ_REQUEST, static_cast<uint8_t>(registerAddress >> 8), low,
                         count};
            l.requestLength = 4;
            l.replyId = HID_CAMERA_READ_REPLY;
            l.replyLength = 33;
            break;
        default:  // ReadI2c
            // Only the low address byte is sent, so register 0x0123 would be read as 0x23.
            l.request = {HID_I2C_READ_REQUEST, deviceAddress, low, count};
            l.requestLength = 4;
            l.replyId = HID_I2C_READ_REPLY;
            l.replyLength = 36;
            break;
    }
    return l;
}

HidReport BuildRegisterWriteReport(RequestKind kind, uint8_t deviceAddress,
                                   uint16_t registerAddress, const std::vector<uint8_t>& data) {
    HidReport r;
    const uint8_t low = static_cast<uint8_t>(registerAddress & 0xFF);
    // The data field holds 32 bytes; the dialog hands over no more.
    const size_t n = std::min<size_t>(data.size(), 32);
    const uint8_t count = static_cast<uint8_t>(data.size() & 0xFF);
    size_t field = 4;
    switch (kind) {
        case RequestKind::WriteLmh0394:
            r.bytes[0] = HID_LMH0394_WRITE;
            r.bytes[1] = low;
            r.length = 34;
            // Without a count byte the data starts two bytes earlier, and 2 + 32 gives the length
            // of 34.
            field = 2;
            break;
        case RequestKind::WriteCamera:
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
    // The report length does not follow the data: three I2C bytes fill bytes 4 to 6, the rest stay
    // zero and 36 are still sent. The limit of 32 keeps the copy inside the array, as 4 + 32 is
    // its full size.
    std::copy_n(data.begin(), n, r.bytes.begin() + static_cast<ptrdiff_t>(field));
    return r;
}

std::string FormatVideoFormat(const uint8_t* answer) {
    // Low byte first: 0x80, 0x07 gives 1920.
    const int width = answer[0] | (answer[1] << 8);
    const int height = answer[2] | (answer[3] << 8);
    char text[32];
    std::snprintf(text, sizeof text, "%dx%d%c", width, height, answer[5] != 0 ? 'i' : 'p');
    return text;
}

std::string FirmwareVersionText(const uint8_t* answer) {
    std::string version;
    for (size_t i = 0; i < FIRMWARE_VERSION_LENGTH; ++i) {
        // A zero is skipped and does not end the text: 'A', 0, 'B' gives "AB".
        if (answer[i] != 0) version += static_cast<char>(answer[i]);
    }
    return version;
}

size_t PanelLength(const std::string& text) {
    const uint32_t length = HexToInt(text);
    return length > PANEL_BUFFER_SIZE ? PANEL_BUFFER_SIZE : length;
}

PanelFieldsCheck CheckPanelFields(const std::string& value, const std::string& length,
                                  const std::string* data) {
    if (const NumberCheck check = CheckHex(value, 0xFF); check != NumberCheck::Ok)
        return {PanelFault::Value, check, value};
    if (const NumberCheck check = CheckHex(length, PANEL_BUFFER_SIZE); check != NumberCheck::Ok)
        return {PanelFault::Length, check, length};
    // Zero passes the range check above, so it needs its own test.
    if (HexToInt(length) == 0) return {PanelFault::ZeroLength, NumberCheck::Ok, length};
    if (data == nullptr) return {};
    // Split as the write does: one space ends a byte; two in a row write 0.
    size_t count = 0;
    std::string token;
    PanelFieldsCheck refusal;
    auto take = [&](const std::string& t) {
        ++count;
        // An empty token counts as a byte but is not checked as a number, since it is written as
        // 0. Only the first bad byte is kept for the refusal.
        if (!t.empty() && refusal.fault == PanelFault::None) {
            const NumberCheck check = CheckHex(t, 0xFF);
            if (check != NumberCheck::Ok) refusal = {PanelFault::DataByte, check, t};
        }
    };
    for (char c : *data) {
        if (c == ' ') {
            take(token);
            token.clear();
        } else {
            token += c;
        }
    }
    // A trailing space adds no byte: "01 02 " counts 2, while "01  02" counts 3.
    if (!token.empty()) take(token);
    if (refusal.fault != PanelFault::None) return refusal;
    switch (CheckReportData(count, HexToInt(length), PANEL_BUFFER_SIZE)) {
        case ReportDataCheck::MoreThanBuffer:
            return {PanelFault::TooManyBytes, NumberCheck::Ok, *data};
        case ReportDataCheck::MoreThanLength:
            return {PanelFault::MoreThanLength, NumberCheck::Ok, std::to_string(count)};
        case ReportDataCheck::Ok:
            break;
    }
    return {};
}

uint8_t PanelReportId(const std::string& value) {
    return static_cast<uint8_t>(HexToInt(value.substr(0, 2)) & 0xFF);
}

void PutPanelBytes(const std::string& data, PanelBuffer& buffer) {
    size_t next = 0;
    std::string token;
    auto put = [&](const std::string& t) {
        // Bytes of the buffer that the text does not reach keep their earlier values.
        if (next < buffer.size()) buffer[next] = static_cast<uint8_t>(HexToInt(t) & 0xFF);
        ++next;
    };
    for (char c : data) {
        if (c == ' ') {
            put(token);
            token.clear();
        } else {
            token += c;
        }
    }
    if (!token.empty()) put(token);
}

std::string PanelDataText(const PanelBuffer& buffer, size_t length) {
    std::string text;
    for (size_t i = 0; i < length && i < buffer.size(); ++i) {
        // Two digits, the space and the terminator fill this exactly.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X ", buffer[i]);
        text += hex;
    }
    return text;
}

}  // namespace qzn
