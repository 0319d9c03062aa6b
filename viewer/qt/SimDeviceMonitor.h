// Arrival and removal of the built-in pattern device, reported like udev's
// video4linux events (the pattern device has no device node for udev to see).
#pragma once

#include <mutex>

#include "DeviceMonitor.h"

namespace qzn::viewer {

class SimDeviceMonitor : public DeviceMonitor {
  public:
    ~SimDeviceMonitor() override;
    bool Start(Callback callback) override;
    void Stop() override;

  private:
    static void OnHotplug(void* context, int added);
    std::mutex m_mutex;  // protects m_callback against Stop during an event
    Callback m_callback;
};

}  // namespace qzn::viewer
