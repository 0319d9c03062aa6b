// Text a device sends (a version string) made safe to print: a device must not
// be able to move the cursor or retitle the terminal, nor break the log or a
// JSON document with bytes that are not UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "core/DeviceEntry.h"

namespace qzn {

// Printable UTF-8 is kept; control bytes (C0, DEL and the C1 range), bytes
// that are not UTF-8 and the backslash are written as \xNN.
std::string EscapeDeviceText(std::string_view bytes);

// The window's device list line: the path, then "  S/N " and the serial
// number when the device has one.
std::string DeviceLineText(const DeviceEntry& entry);

}  // namespace qzn
