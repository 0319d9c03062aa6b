// The parts of device monitoring that need no udev library: which source of
// changes to follow, and the gate that holds an arrival until its device node
// exists and lets each change through once.
#pragma once

#include <chrono>
#include <istream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DeviceMonitor.h"

namespace qzn {

enum class ChangeSource {
    Udev,     // udev's own events: the daemon has set the node up when they come
    Kernel,   // the kernel's events, no udev daemon
    Polling,  // rescans of sysfs: no daemon, and the kernel's events do not reach us
};

// The kernel's events reach only the network namespaces of the first user namespace.
ChangeSource ChooseChangeSource(bool udevEventsReach, bool kernelEventsReach);

// Whether /proc/net/unix (given as text) lists a listening socket bound to
// path. That file lists only our network namespace's sockets, and a socket
// file whose daemon has died is not in it.
bool UnixSocketListens(std::istream& procNetUnix, const std::string& path);

// Whether udev's events reach a monitor: libudev subscribes to them only when
// it sees the daemon's control socket file, and they are sent only within the
// daemon's network namespace, so the socket must listen there too (told by
// procNetUnix; null when it cannot be read: the file alone then).
bool UdevEventsReach(bool controlFileExists, std::istream* procNetUnix);

// Whether /proc/self/uid_map (given as text) is that of the first user namespace.
bool InitialUserNamespace(std::istream& uidMap);

// One add or remove as a source saw it.
struct RawChange {
    bool added = false;
    std::string subsystem;
    std::string syspath;  // identifies the device across its add and remove
    std::string devnode;  // empty when the device has no node
};

// Devices present in one scan, by SnapshotKey.
using Snapshot = std::map<std::string, RawChange>;
// The syspath and the node: a USB device that left and came back between two
// scans has the same syspath but a new device number, so a new node.
std::string SnapshotKey(const RawChange& device);
// The removes, then the adds, that lead from one scan to the next.
std::vector<RawChange> Difference(const Snapshot& before, const Snapshot& after);

// Passes each change on once. An add waits until its node exists, at most
// nodeWait (then it goes on all the same: the device is there, and an open
// will say why it fails); a remove that comes while its add waits cancels both.
class ChangeGate {
  public:
    using Clock = std::chrono::steady_clock;
    using NodeExists = bool (*)(const std::string& devnode);

    ChangeGate(NodeExists nodeExists, std::chrono::milliseconds nodeWait);

    // The changes to deliver now, in order.
    std::vector<DeviceEvent> Take(const RawChange& change, Clock::time_point now);
    // The waiting adds whose node has appeared or whose wait has run out.
    std::vector<DeviceEvent> Due(Clock::time_point now);
    // When Due should be asked again; nothing while no add waits.
    std::optional<Clock::time_point> NextCheck(Clock::time_point now) const;

    static constexpr std::chrono::milliseconds RECHECK{20};

  private:
    static DeviceEvent EventOf(const RawChange& change);

    NodeExists m_nodeExists;
    std::chrono::milliseconds m_nodeWait;
    std::map<std::string, std::pair<RawChange, Clock::time_point>> m_waiting;  // with deadline
    std::set<std::string> m_added;    // delivered adds not yet removed
    std::set<std::string> m_removed;  // delivered removes not yet added again
};

}  // namespace qzn
