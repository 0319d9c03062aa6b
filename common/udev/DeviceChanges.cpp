/*
 * Picks the source of device changes to follow and reduces what it reports to one event per
 * arrival or departure. Changes found between two scans, like those read from netlink, go into
 * ChangeGate one at a time. The gate keeps its records by syspath: adds waiting for a node, adds
 * delivered and removes delivered. The caller passes in the time and must ask Due again when
 * NextCheck says.
 */
#include "DeviceChanges.h"

#include <sstream>

namespace qzn {

ChangeSource ChooseChangeSource(bool udevEventsReach, bool kernelEventsReach) {
    if (udevEventsReach) return ChangeSource::Udev;
    return kernelEventsReach ? ChangeSource::Kernel : ChangeSource::Polling;
}

bool UnixSocketListens(std::istream& procNetUnix, const std::string& path) {
    // Num RefCount Protocol Flags Type St Inode Path
    constexpr unsigned long ACCEPTING = 0x10000;  // __SO_ACCEPTCON: listen() was called
    std::string line;
    std::getline(procNetUnix, line);  // the heading
    while (std::getline(procNetUnix, line)) {
        std::istringstream fields(line);
        std::string num, refCount, protocol, flags, type, state, inode, bound;
        // A socket with no path has only seven fields, so reading the eighth fails and its line is
        // skipped.
        if (!(fields >> num >> refCount >> protocol >> flags >> type >> state >> inode >> bound))
            continue;
        if (bound != path) continue;
        unsigned long value = 0;
        try {
            value = std::stoul(flags, nullptr, 16);
        } catch (...) {
            continue;
        }
        // The flags are hexadecimal: 00010000 has the bit, 00000000 does not.
        if ((value & ACCEPTING) != 0) return true;
    }
    return false;
}

bool UdevEventsReach(bool controlFileExists, std::istream* procNetUnix) {
    if (!controlFileExists) return false;
    return procNetUnix == nullptr || UnixSocketListens(*procNetUnix, "/run/udev/control");
}

bool InitialUserNamespace(std::istream& uidMap) {
    // The first user namespace maps every ID to itself in one range.
    unsigned long inside = 1, outside = 1, count = 0;
    if (!(uidMap >> inside >> outside >> count)) return false;
    std::string more;
    // "0 0 4294967295" alone passes; "0 1000 1" or a second range does not.
    return inside == 0 && outside == 0 && count == 4294967295UL && !(uidMap >> more);
}

std::string SnapshotKey(const RawChange& device) {
    return device.syspath + '\n' + device.devnode;
}

std::vector<RawChange> Difference(const Snapshot& before, const Snapshot& after) {
    std::vector<RawChange> changes;
    // Removes go first: if a node changes from 005 to 006 under one syspath, the remove clears the
    // gate's delivered add. The other way round, the new add would be dropped as a repeat.
    for (const auto& [key, device] : before) {
        if (after.count(key) != 0) continue;
        RawChange removed = device;
        removed.added = false;
        changes.push_back(removed);
    }
    for (const auto& [key, device] : after) {
        if (before.count(key) != 0) continue;
        RawChange added = device;
        added.added = true;
        changes.push_back(added);
    }
    return changes;
}

ChangeGate::ChangeGate(NodeExists nodeExists, std::chrono::milliseconds nodeWait)
    : m_nodeExists(nodeExists), m_nodeWait(nodeWait) {}

DeviceEvent ChangeGate::EventOf(const RawChange& change) {
    DeviceEvent event;
    event.added = change.added;
    event.subsystem = change.subsystem;
    event.path = change.devnode.empty() ? change.syspath : change.devnode;
    return event;
}

std::vector<DeviceEvent> ChangeGate::Take(const RawChange& change, Clock::time_point now) {
    // Adds that are due go out before this change is judged, so a remove arriving now follows its
    // add.
    std::vector<DeviceEvent> out = Due(now);
    if (change.added) {
        // Already told, or already waiting: the same arrival seen again.
        if (m_added.count(change.syspath) != 0 || m_waiting.count(change.syspath) != 0) return out;
        if (change.devnode.empty() || m_nodeExists(change.devnode)) {
            m_removed.erase(change.syspath);
            m_added.insert(change.syspath);
            out.push_back(EventOf(change));
        } else {
            m_waiting[change.syspath] = {change, now + m_nodeWait};
        }
        return out;
    }
    // A device that left before its node appeared was never announced.
    if (m_waiting.erase(change.syspath) != 0) return out;
    // A remove without a recorded add still goes on, as the device may have been present before
    // monitoring began; only a repeated remove is dropped.
    if (m_removed.count(change.syspath) != 0) return out;
    m_added.erase(change.syspath);
    m_removed.insert(change.syspath);
    out.push_back(EventOf(change));
    return out;
}

std::vector<DeviceEvent> ChangeGate::Due(Clock::time_point now) {
    std::vector<DeviceEvent> out;
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        const auto& [change, deadline] = it->second;
        if (!m_nodeExists(change.devnode) && now < deadline) {
            ++it;
            continue;
        }
        m_removed.erase(change.syspath);
        m_added.insert(change.syspath);
        out.push_back(EventOf(change));
        // Erased last, because change refers into this entry.
        it = m_waiting.erase(it);
    }
    return out;
}

std::optional<ChangeGate::Clock::time_point> ChangeGate::NextCheck(Clock::time_point now) const {
    if (m_waiting.empty()) return std::nullopt;
    // Nothing signals that a node has appeared, so it is looked for every 20 ms, or sooner for a
    // nearer deadline: with 5 ms left this gives now + 5 ms.
    auto next = now + RECHECK;
    for (const auto& entry : m_waiting) next = std::min(next, entry.second.second);
    return next;
}

}  // namespace qzn
