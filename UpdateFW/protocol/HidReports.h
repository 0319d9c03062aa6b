// Report IDs and layouts of the HID requests (pure functions, no I/O).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/NumberEntry.h"
#include "core/RequestKind.h"

namespace qzn {

constexpr uint8_t HID_INPUT_SELECT = 0x07;
constexpr uint8_t HID_RESOLUTION_SELECT = 0x08;
constexpr uint8_t HID_I2C_READ_REQUEST = 0x09;
constexpr uint8_t HID_I2C_READ_REPLY = 0x0A;
constexpr uint8_t HID_I2C_WRITE = 0x0B;
constexpr uint8_t HID_LMH0394_READ_REQUEST = 0x0C;
constexpr uint8_t HID_LMH0394_READ_REPLY = 0x0D;
constexpr uint8_t HID_LMH0394_WRITE = 0x0E;
constexpr uint8_t HID_CAMERA_READ_REQUEST = 0x0F;
constexpr uint8_t HID_CAMERA_READ_REPLY = 0x10;
constexpr uint8_t HID_CAMERA_WRITE = 0x11;
constexpr uint8_t HID_VIDEO_FORMAT = 0x13;
constexpr uint8_t HID_FIRMWARE_VERSION = 0x14;
constexpr size_t HID_REGISTER_REPLY_MAX = 36;

// The FPGA's version register: I2C device 0x10, register 0x00.
constexpr uint8_t FPGA_VERSION_DEVICE = 0x10;
constexpr uint8_t FPGA_VERSION_REGISTER = 0x00;

struct HidReport {
    std::array<uint8_t, 36> bytes{};
    size_t length = 0;
};

struct RegisterReadLayout {
    std::array<uint8_t, 4> request{};
    size_t requestLength = 0;
    uint8_t replyId = 0;
    size_t replyLength = 0;
};

// The read request of ReadI2c, ReadLmh0394 or ReadCamera and its reply's ID and length.
RegisterReadLayout BuildRegisterReadRequest(RequestKind kind, uint8_t deviceAddress,
                                            uint16_t registerAddress, uint8_t count);
// The write report of WriteI2c, WriteLmh0394 or WriteCamera (at most 32 data bytes).
HidReport BuildRegisterWriteReport(RequestKind kind, uint8_t deviceAddress,
                                   uint16_t registerAddress, const std::vector<uint8_t>& data);
// "%dx%d%c" of a video format answer (at least 6 bytes).
std::string FormatVideoFormat(const uint8_t* answer);

// The firmware version answer's first 12 bytes, zero bytes left out, as the
// device sent them (not escaped).
constexpr size_t FIRMWARE_VERSION_LENGTH = 12;
std::string FirmwareVersionText(const uint8_t* answer);

// The HID panel's report buffer and its fields.
constexpr size_t PANEL_BUFFER_SIZE = 256;
using PanelBuffer = std::array<uint8_t, PANEL_BUFFER_SIZE>;
// "Length": hexadecimal; lengths above the buffer are cut to it.
size_t PanelLength(const std::string& text);
// The first of the panel's fields that cannot be sent.
enum class PanelFault { None, Value, Length, ZeroLength, DataByte, TooManyBytes, MoreThanLength };
struct PanelFieldsCheck {
    PanelFault fault = PanelFault::None;
    NumberCheck number = NumberCheck::Ok;  // Value, Length, DataByte: how it is no number
    std::string
        text;  // the field's text (the one byte's, for DataByte; the count, for MoreThanLength)
};
// Value one report ID (00 to FF), Length 1 to 100, and for a write each Data
// byte 00 to FF, no more of them than Length sends; all hexadecimal. data is
// null for a read.
PanelFieldsCheck CheckPanelFields(const std::string& value, const std::string& length,
                                  const std::string* data);
// "Value": the report ID from its first two characters, hexadecimal.
uint8_t PanelReportId(const std::string& value);
// "Data": single spaces end tokens and an empty token writes 0. Bytes go from
// byte 0 onward (the first one replaces the report ID); bytes past the buffer
// are dropped.
void PutPanelBytes(const std::string& data, PanelBuffer& buffer);
// The first length bytes as "%02X " each.
std::string PanelDataText(const PanelBuffer& buffer, size_t length);

}  // namespace qzn
