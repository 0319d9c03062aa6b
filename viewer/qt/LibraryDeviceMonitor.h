// Device changes the capture library knows of and udev does not, reported
// like udev's video4linux events: the pattern device's arrival and removal
// (it has no node), a V4L2 device's reset and its loss while streaming.
#pragma once

#include <mutex>

#include "DeviceMonitor.h"

namespace qzn::viewer {

class LibraryDeviceMonitor : public DeviceMonitor {
  public:
    ~LibraryDeviceMonitor() override;
    bool Start(Callback callback) override;
    void Stop() override;

  private:
    static void OnHotplug(void* context, int added);
    std::mutex m_mutex;  // protects m_callback against Stop during an event
    Callback m_callback;
};

}  // namespace qzn::viewer
