/*
 * Carries out one vendor request, cut into transfers that fit the 16-bit length field. Each piece
 * goes through a zeroed buffer of its own, so received bytes reach the caller only after their
 * transfer succeeded. A failure part-way leaves the earlier pieces delivered.
 */
#include "protocol/VendorCommand.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "protocol/DeviceAnswer.h"
#include "protocol/VendorUsbDevice.h"

namespace qzn {

namespace {
constexpr int32_t MAX_TRANSFER = 0xFFFF;  // wLength is 16 bits
}

bool SendVendorCommand(VendorUsbDevice& device, const VendorCommand& command) {
    ControlEndpoint* ep = device.ControlEndPt();
    if (ep == nullptr) return false;
    // The endpoint keeps its settings between transfers, so all six are set for every command.
    ep->recipient = 0;
    ep->requestType = 2;
    ep->direction = command.in ? 1 : 0;
    ep->requestCode = command.request;
    ep->value = command.value;
    ep->index = command.index;

    // A negative length counts as no data stage too, and the buffer is then not looked at.
    if (command.length <= 0) {
        int32_t length = 0;
        return ep->XferData(nullptr, length);
    }
    if (command.buffer == nullptr) return false;

    std::vector<uint8_t> chunk;
    int32_t remaining = command.length;
    int32_t position = 0;
    while (remaining > 0) {
        // With 70000 bytes the loop moves 65535, then 4465.
        const int32_t size = std::min(remaining, MAX_TRANSFER);
        chunk.assign(static_cast<size_t>(size), 0);
        if (!command.in) std::memcpy(chunk.data(), command.buffer + position, chunk.size());
        int32_t moved = size;
        // The rest of a short transfer would move at the same address again
        // (same value and index): the data would land in the wrong place.
        if (command.in) {
            if (ReadVendorAnswer(ep, chunk.data(), size, moved) != Answer::Ok) return false;
            std::memcpy(command.buffer + position, chunk.data(), static_cast<size_t>(size));
        } else {
            if (!ep->XferData(chunk.data(), moved)) return false;
            if (moved < size) return false;
        }
        moved = size;
        remaining -= moved;
        position += moved;
    }
    return true;
}

}  // namespace qzn
