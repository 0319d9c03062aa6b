// HID transport: enumerate, open by path, and move reports. No protocol logic
// lives behind this interface; hidapi and the simulator implement it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qzn {

struct HidDeviceInfo {
    std::string path;  // what Open takes, and what the device list shows
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string serial;  // UTF-8; empty when the device reports none
};

// One open HID device. Every buffer starts with the report ID in byte 0 and
// every length includes it. Answers are written into the buffer from byte 0
// exactly as the device sent them. All calls return false on any failure.
// received is how many bytes the device answered (at most length): the bytes
// after them are still what the caller put there. A backend that cannot tell
// reports length.
class HidDevice {
  public:
    virtual ~HidDevice() = default;
    virtual bool SetFeature(const uint8_t* buffer, size_t length) = 0;
    virtual bool GetFeature(uint8_t* buffer, size_t length, size_t& received) = 0;
    virtual bool SetOutputReport(const uint8_t* buffer, size_t length) = 0;
    virtual bool GetInputReport(uint8_t* buffer, size_t length, size_t& received) = 0;

    // For callers that check no answer (the device's own tests, the USB/IP server).
    bool GetFeature(uint8_t* buffer, size_t length) {
        size_t received = 0;
        return GetFeature(buffer, length, received);
    }
    bool GetInputReport(uint8_t* buffer, size_t length) {
        size_t received = 0;
        return GetInputReport(buffer, length, received);
    }
};

class HidBus {
  public:
    virtual ~HidBus() = default;
    // Present HID interfaces, in a stable order.
    virtual std::vector<HidDeviceInfo> Enumerate() = 0;
    // Null when the path cannot be opened.
    virtual std::unique_ptr<HidDevice> Open(const std::string& path) = 0;
};

}  // namespace qzn
