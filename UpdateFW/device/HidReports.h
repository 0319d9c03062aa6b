// Report IDs and layouts of the HID requests (pure functions, no I/O).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "USB3Dlg.h"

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
RegisterReadLayout BuildRegisterReadRequest(WorkerRequest kind, uint8_t deviceAddress,
                                            uint16_t registerAddress, uint8_t count);
// The write report of WriteI2c, WriteLmh0394 or WriteCamera (at most 32 data bytes).
HidReport BuildRegisterWriteReport(WorkerRequest kind, uint8_t deviceAddress,
                                   uint16_t registerAddress, const std::vector<uint8_t>& data);
// "%dx%d%c" of a video format answer (at least 6 bytes).
std::string FormatVideoFormat(const uint8_t* answer);

}  // namespace qzn
