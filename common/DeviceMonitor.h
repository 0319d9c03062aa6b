// Device arrival and removal notifications (udev on Linux, the simulated bus
// in tests). The callback may run on any thread; receivers post it to their
// UI thread.
#pragma once

#include <functional>
#include <string>

namespace qzn {

struct DeviceEvent {
    bool added = false;     // false: removed
    std::string subsystem;  // "hidraw", "usb", "video4linux"
    std::string path;       // device node or sysfs path, informative only
};

class DeviceMonitor {
  public:
    using Callback = std::function<void(const DeviceEvent&)>;
    virtual ~DeviceMonitor() = default;
    // Starts delivering events; false when monitoring is not available.
    virtual bool Start(Callback callback) = 0;
    // Stops; no callback runs after it returns.
    virtual void Stop() = 0;
};

}  // namespace qzn
