// Which list line is which device when several are attached: the line chosen
// when none is remembered, and the line of a device that left the bus and
// came back (a reset, the boot loader handing over to its programmer) under
// another path. The window and qznctl both choose lines by these rules.
#pragma once

#include <string>
#include <vector>

#include "core/DeviceEntry.h"

namespace qzn {

// The line chosen when the remembered one is gone: the HID entry of the first
// application device (requests go through it), else line 0; -1 for an empty list.
int DefaultDeviceLine(const std::vector<DeviceEntry>& entries);

// The device a write started on, as the list showed it then.
struct DeviceMark {
    std::string path;                 // empty: no device is followed
    std::string serial;               // empty: none (boot loader, boot programmer)
    std::vector<std::string> listed;  // every path listed when the mark was taken

    bool Empty() const { return path.empty(); }
};

DeviceMark MarkDevice(const std::vector<DeviceEntry>& entries, int line);

// The line of the marked device now, -1 while it is away: its own path; else
// its serial number (the HID entry first); else the one device that was not
// listed when the mark was taken (its HID entry first). Two or more new
// devices are no answer: the other one may be a device plugged in meanwhile.
int FindMarkedDevice(const std::vector<DeviceEntry>& entries, const DeviceMark& mark);

}  // namespace qzn
