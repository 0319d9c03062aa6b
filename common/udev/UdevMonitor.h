// Device arrival and removal: add and remove events of the chosen subsystems
// ("hidraw", "usb", "video4linux", ...), from udev while its daemon runs, else
// from the kernel's events or, where those do not reach, by polling sysfs. The
// callback runs on the monitor's own thread; receivers post it to their UI thread.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DeviceChanges.h"
#include "DeviceMonitor.h"

namespace qzn {

class UdevMonitor : public DeviceMonitor {
  public:
    // "usb" is watched as whole devices only (not each of their interfaces).
    explicit UdevMonitor(std::vector<std::string> subsystems);
    ~UdevMonitor() override;
    UdevMonitor(const UdevMonitor&) = delete;
    UdevMonitor& operator=(const UdevMonitor&) = delete;

    // False when no source can be followed (no udev library, no netlink socket
    // while udev's daemon runs). Without the daemon, says once on stderr which
    // source follows the changes.
    bool Start(Callback callback) override;
    // Joins the thread; from inside the callback it only asks it to end.
    void Stop() override;

    // The source the last Start chose.
    ChangeSource Source() const { return m_source; }

    struct State;

  private:
    std::vector<std::string> m_subsystems;
    // Shared with the thread, so that a callback that ends the monitor
    // leaves the thread nothing freed under it.
    std::shared_ptr<State> m_state;
    std::thread m_thread;
    ChangeSource m_source = ChangeSource::Udev;
};

// Whether a udev daemon runs for us: its control socket is in our file system
// and listens in our network namespace. Only then do udev's events reach a monitor.
bool UdevDaemonRuns();

// False while udev is running but has not yet handled the node's arrival: the
// node still has the kernel's root-only permissions, and its own "add" event is
// still to come. True otherwise (also without udev, or for an unknown node).
bool UdevHasSetUpNode(const std::string& subsystem, const std::string& devnode);

}  // namespace qzn
