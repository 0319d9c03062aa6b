/*
 * Picks a line from a snapshot of the device list, and finds a device again in a later snapshot.
 * MarkDevice has to run while the device is still listed, because FindMarkedDevice compares the
 * later list with the path, serial and listed paths stored then.
 */
#include "core/DeviceFollow.h"

#include <algorithm>

namespace qzn {

int DefaultDeviceLine(const std::vector<DeviceEntry>& entries) {
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].OverHid() && !entries[i].InBootLoader()) return static_cast<int>(i);
    return entries.empty() ? -1 : 0;
}

DeviceMark MarkDevice(const std::vector<DeviceEntry>& entries, int line) {
    DeviceMark mark;
    // A line of -1 or past the end gives an empty mark, which FindMarkedDevice answers with -1.
    if (line < 0 || static_cast<size_t>(line) >= entries.size()) return mark;
    mark.path = entries[static_cast<size_t>(line)].path;
    mark.serial = entries[static_cast<size_t>(line)].serial;
    for (const DeviceEntry& entry : entries) mark.listed.push_back(entry.path);
    return mark;
}

int FindMarkedDevice(const std::vector<DeviceEntry>& entries, const DeviceMark& mark) {
    if (mark.Empty()) return -1;
    const int n = static_cast<int>(entries.size());
    auto at = [&entries](int i) -> const DeviceEntry& { return entries[static_cast<size_t>(i)]; };
    for (int i = 0; i < n; ++i)
        if (at(i).path == mark.path) return i;
    if (!mark.serial.empty()) {
        int usb = -1;
        for (int i = 0; i < n; ++i) {
            if (at(i).serial != mark.serial) continue;
            if (at(i).OverHid()) return i;
            // Only a fallback: a HID entry further down with the same serial still wins.
            if (usb < 0) usb = i;
        }
        if (usb >= 0) return usb;
    }
    // A device listed on both routes is new on both: count it once, by its
    // HID entry when it has one.
    int hid = -1, usb = -1, hidCount = 0, usbCount = 0;
    for (int i = 0; i < n; ++i) {
        if (std::find(mark.listed.begin(), mark.listed.end(), at(i).path) != mark.listed.end())
            continue;
        // Another device's serial number: not the one followed.
        if (!mark.serial.empty() && !at(i).serial.empty()) continue;
        if (at(i).OverHid()) {
            hid = hidCount++ == 0 ? i : hid;
        } else {
            usb = usbCount++ == 0 ? i : usb;
        }
    }
    if (hidCount == 1 && usbCount <= 1) return hid;
    if (hidCount == 0 && usbCount == 1) return usb;
    return -1;
}

}  // namespace qzn
