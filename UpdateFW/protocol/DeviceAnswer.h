// Every answer a device gives is taken here, on both roads: a get of a HID
// report and an IN control transfer. An answer counts only when it carries
// every byte the caller goes on to use; the bytes after a short answer are
// still the request's own and stale data, never the device's.
//
// The answers of this device do not repeat the report ID or the request (the
// first answer byte lands in byte 0), so the length is all there is to check.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qzn {

class HidDevice;
class ControlEndpoint;

enum class Answer {
    Ok,
    Failed,  // the exchange itself failed (or there was no device)
    Short,   // it succeeded with fewer bytes than are used
};

enum class HidGet { Feature, Input };

// Gets the report whose ID the caller put into byte 0 of buffer (length bytes
// handed over, as the report is defined); used: the answer bytes read after it.
Answer GetHidAnswer(HidDevice& hid, HidGet kind, uint8_t* buffer, size_t length, size_t used);

// One IN transfer with the endpoint's settings as the caller left them, for
// length bytes; every one of them must come. moved: the bytes that came.
Answer ReadVendorAnswer(ControlEndpoint* endpoint, uint8_t* buffer, int32_t length, int32_t& moved);

}  // namespace qzn
