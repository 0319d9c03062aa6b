/*
 * Sorts each device answer into failed, short or complete, by comparing the bytes that came with
 * the bytes needed.
 */
#include "protocol/DeviceAnswer.h"

#include "protocol/VendorUsbDevice.h"
#include "transport/HidTransport.h"

namespace qzn {

Answer GetHidAnswer(HidDevice& hid, HidGet kind, uint8_t* buffer, size_t length, size_t used) {
    size_t received = 0;
    const bool ok = kind == HidGet::Feature ? hid.GetFeature(buffer, length, received)
                                            : hid.GetInputReport(buffer, length, received);
    if (!ok) return Answer::Failed;
    return received < used ? Answer::Short : Answer::Ok;
}

Answer ReadVendorAnswer(ControlEndpoint* endpoint, uint8_t* buffer, int32_t length,
                        int32_t& moved) {
    // moved goes in as the length wanted and comes back as the length received; a failure sets it
    // to 0, so no count survives.
    moved = length;
    if (endpoint == nullptr || !endpoint->XferData(buffer, moved)) {
        moved = 0;
        return Answer::Failed;
    }
    return moved < length ? Answer::Short : Answer::Ok;
}

}  // namespace qzn
