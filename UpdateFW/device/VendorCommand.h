// One vendor request on a device's default control endpoint.
#pragma once

#include <cstdint>

namespace qzn {

class VendorUsbDevice;

struct VendorCommand {
    uint8_t* buffer = nullptr;  // data to send, or room for the data to receive
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    int32_t length = 0;  // 0: a request without data stage
    bool in = false;     // true: device to host
};

// Sends the command in transfers of at most 65535 bytes, each with the same
// value and index. False on the first failed transfer, and on a transfer that
// succeeds without moving a byte (it would never finish otherwise).
bool SendVendorCommand(VendorUsbDevice& device, const VendorCommand& command);

}  // namespace qzn
