// The HID requests of the device access tools: input and resolution select,
// register reads and writes, the video status query, the version queries and
// the HID panel's raw reports. Byte 0 of every buffer is the report ID and
// every length includes it; answers fill the buffer from byte 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/RequestKind.h"
#include "core/ResultCode.h"
#include "protocol/HidReports.h"

namespace qzn {

class HidDevice;

ResultCode HidSetSelect(HidDevice& hid, uint8_t reportId, uint8_t value);
// Reads data.size() bytes (the reply's first bytes) of the register.
ResultCode HidRegisterRead(HidDevice& hid, RequestKind kind, uint8_t deviceAddress,
                           uint16_t registerAddress, std::vector<uint8_t>& data);
ResultCode HidRegisterWrite(HidDevice& hid, RequestKind kind, uint8_t deviceAddress,
                            uint16_t registerAddress, const std::vector<uint8_t>& data);

struct VideoStatusReport {
    uint8_t input = 0;
    uint8_t resolution = 0;
    std::string format;  // "%dx%d%c"
};
// The fields read before a failed exchange keep what they got. Every get
// below fails on an answer shorter than the bytes it uses.
ResultCode HidQueryVideoStatus(HidDevice& hid, VideoStatusReport& status);

// The HID panel: an input report of the buffer's size whose first used bytes
// must come, or an output report of length bytes.
bool HidPanelRead(HidDevice& hid, PanelBuffer& buffer, size_t used);
bool HidPanelWrite(HidDevice& hid, const PanelBuffer& buffer, size_t length);
// The version queries: the firmware's version text as sent, the FPGA version
// register's value; false (and nothing set) when an exchange failed.
bool QueryFirmwareVersion(HidDevice& hid, std::string& version);
bool QueryFpgaVersion(HidDevice& hid, uint8_t& value);

}  // namespace qzn
