/*
 * Turns bytes sent by a device into printable text, and joins path and escaped serial into a line.
 */
#include "core/DeviceText.h"

#include "files/FileBytes.h"

namespace qzn {

std::string EscapeDeviceText(std::string_view bytes) {
    return PrintableText(bytes, false);
}

std::string DeviceLineText(const DeviceEntry& entry) {
    if (entry.serial.empty()) return entry.path;
    return entry.path + "  S/N " + EscapeDeviceText(entry.serial);
}

}  // namespace qzn
