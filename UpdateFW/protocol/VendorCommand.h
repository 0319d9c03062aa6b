// One vendor request on a device's default control endpoint.
#pragma once

#include <cstdint>

namespace qzn {

class VendorUsbDevice;

// The vendor requests the configurator sends.
constexpr uint8_t REQUEST_RAM = 0xA0;      // boot loader: presence, RAM write/read, start
constexpr uint8_t REQUEST_PROGRAM = 0xC2;  // boot programmer: program SPI flash at a page
constexpr uint8_t REQUEST_READ = 0xC3;     // read SPI flash at a page
constexpr uint8_t REQUEST_ERASE = 0xC4;    // erase a sector / erase status

struct VendorCommand {
    uint8_t* buffer = nullptr;  // data to send, or room for the data to receive
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    int32_t length = 0;  // 0: a request without data stage
    bool in = false;     // true: device to host
};

// Sends the command in transfers of at most 65535 bytes, each with the same
// value and index. False on the first failed transfer, and on one that moves
// fewer bytes than it was given or asked for.
bool SendVendorCommand(VendorUsbDevice& device, const VendorCommand& command);

}  // namespace qzn
