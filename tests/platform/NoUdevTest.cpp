// Device changes without a udev daemon: which source is followed, the gate
// that holds an arrival for its node and passes each change once, and the
// monitor's thread on the fallback sources.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>

#include "DeviceChanges.h"
#include "UdevMonitor.h"

using namespace qzn;
using namespace std::chrono_literals;

namespace {

// By itself this column line stands for a readable socket list with nothing in it, which is a
// different case from nullopt, where the list could not be read at all.
const std::string HEADING = "Num       RefCount Protocol Flags    Type St Inode Path\n";

// The choice takes two steps: whether the daemon's events reach us, then whether we are in the
// initial user namespace. The first outweighs the second, so the container row with uid map "0
// 100000 65536" still expects Udev. The second only decides between Kernel and Polling.
TEST(NoUdev, SourceFollowsTheDaemonsSocketAndTheUserNamespace) {
    struct Case {
        const char* what;
        bool controlFile;                        // /run/udev/control in our file system
        std::optional<std::string> procNetUnix;  // none: unreadable
        std::string uidMap;
        ChangeSource expected;
    };
    // The Flags column, 00010000, is what marks a listening socket. The "bound but not listening"
    // row has 00000000 there and expects Kernel although the path is the same.
    const std::string listening =
        "0000000000000000: 00000002 00000000 00010000 0005 01 17853 /run/udev/control\n";
    // Uid 0 mapped to 0 over the full range is what the initial user namespace shows. "0 0 65536"
    // is an identity map too but covers only a part, so it counts as a namespace of its own and
    // expects Polling.
    const std::string full = "0 0 4294967295\n";
    const Case cases[] = {
        {"daemon listening", true, HEADING + listening, full, ChangeSource::Udev},
        {"daemon listening in a container", true, HEADING + listening, "0 100000 65536\n",
         ChangeSource::Udev},
        {"no /proc/net/unix: the socket file tells", true, std::nullopt, full, ChangeSource::Udev},
        // A socket file left by a daemon that died is no longer in the list.
        {"stale socket file", true, HEADING, "         0          0 4294967295\n",
         ChangeSource::Kernel},
        // The host's daemon in our network namespace, but libudev does not subscribe.
        {"listening, no socket file here", false, HEADING + listening, full, ChangeSource::Kernel},
        {"no socket file, no /proc/net/unix", false, std::nullopt, full, ChangeSource::Kernel},
        {"bound but not listening", true,
         HEADING + "0000000000000000: 00000002 00000000 00000000 0005 01 1 /run/udev/control\n",
         full, ChangeSource::Kernel},
        {"another path that starts the same", true,
         HEADING + "0000000000000000: 00000002 00000000 00010000 0005 01 1 /run/udev/control.x\n",
         full, ChangeSource::Kernel},
        {"unnamed sockets and a short line", true,
         HEADING + "0000000000000000: 00000002 00000000 00000000 0001 03 4\nbroken\n", full,
         ChangeSource::Kernel},
        {"no daemon, user namespace", false, HEADING, "0 100000 65536\n", ChangeSource::Polling},
        {"no daemon, identity map of a part", false, HEADING, "0 0 65536\n", ChangeSource::Polling},
        {"no daemon, two ranges", false, HEADING, full + "0 5 1\n", ChangeSource::Polling},
        {"no daemon, no uid map", false, HEADING, "", ChangeSource::Polling},
    };
    for (const auto& c : cases) {
        // value_or only keeps the stream constructible. Whether the list was readable is told by
        // the pointer on the next line, which is null for nullopt, so an empty list and an
        // unreadable one stay distinct.
        std::istringstream sockets(c.procNetUnix.value_or("")), uidMap(c.uidMap);
        const bool udev = UdevEventsReach(c.controlFile, c.procNetUnix ? &sockets : nullptr);
        EXPECT_EQ(ChooseChangeSource(udev, InitialUserNamespace(uidMap)), c.expected) << c.what;
    }
}

// The devices are stored under SnapshotKey, as a scan would hold them. If two in one list had the
// same key, the later one would replace the earlier.
Snapshot Scan(const std::vector<RawChange>& devices) {
    Snapshot snapshot;
    for (const auto& d : devices) snapshot[SnapshotKey(d)] = d;
    return snapshot;
}

// The third case is the subtle one: the syspath /sys/1-1 is in both scans, but its node went from
// 002 to 004. A comparison by syspath alone would report nothing, and the user of node 002 would
// never learn that it is gone.
TEST(NoUdev, DifferenceOfTwoScansListsRemovalsThenArrivals) {
    const RawChange a{true, "usb", "/sys/1-1", "/dev/bus/usb/001/002"};
    const RawChange b{true, "hidraw", "/sys/h/hidraw0", "/dev/hidraw0"};
    const RawChange c{true, "usb", "/sys/1-2", "/dev/bus/usb/001/003"};
    // The device at 1-1 left and came back, re-enumerated, between two scans.
    const RawChange back{true, "usb", "/sys/1-1", "/dev/bus/usb/001/004"};
    struct Case {
        const char* what;
        std::vector<RawChange> before, after;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"one left, one came", {a, b}, {b, c}, {"-/dev/bus/usb/001/002", "+/dev/bus/usb/001/003"}},
        {"nothing changed", {a, b}, {a, b}, {}},
        {"came back between two scans",
         {a, b},
         {back, b},
         {"-/dev/bus/usb/001/002", "+/dev/bus/usb/001/004"}},
        {"all left", {a, b}, {}, {"-/dev/bus/usb/001/002", "-/dev/hidraw0"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        // The vectors are compared in order, so a removal listed after an arrival fails the test
        // even when both are correct.
        for (const auto& change : Difference(Scan(c.before), Scan(c.after)))
            got.push_back((change.added ? "+" : "-") + change.devnode);
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

std::set<std::string> g_nodes;  // the nodes that exist now
// Handed to the gate in place of a look at the file system. It is a plain function that receives
// only the node's path, so the nodes it knows have to live in a global.
bool FakeNodeExists(const std::string& devnode) {
    return g_nodes.count(devnode) != 0;
}

// One step of a gate scenario: at a time (ms), a change (or none: only Due),
// a node created or deleted before it, and the events expected ("+node" or
// "-node", in order).
struct Step {
    // Counted from the start of the scenario, not from the previous step.
    int ms;
    char action;  // '+' add, '-' remove, '.' nothing
    std::string name;
    std::string nodeNow;  // "+/dev/x" creates, "-/dev/x" deletes, "" nothing
    std::vector<std::string> expected;
};

// For a device without a node the expected path is its syspath, as in "+/sys/x".
std::string Text(const DeviceEvent& e) {
    return (e.added ? "+" : "-") + e.path;
}

// In the "node never" scenario the add arrives at 0 with a bound of 2000 ms: the check at 1999
// gives nothing, the one at 2000 gives "+/dev/h0", and the one at 4000 gives nothing again because
// the add was already passed on.
TEST(NoUdev, GateWaitsForTheNodeAndPassesEachChangeOnce) {
    struct Scenario {
        const char* what;
        std::vector<Step> steps;
    };
    const Scenario scenarios[] = {
        {"node there at once", {{0, '+', "h0", "+/dev/h0", {"+/dev/h0"}}}},
        {"node a moment later",
         {{0, '+', "h0", "", {}},
          {10, '.', "", "", {}},
          {30, '.', "", "+/dev/h0", {"+/dev/h0"}},
          {60, '.', "", "", {}}}},
        {"node never: the add goes on at the bound, once",
         {{0, '+', "h0", "", {}},
          {1999, '.', "", "", {}},
          {2000, '.', "", "", {"+/dev/h0"}},
          {4000, '.', "", "", {}}}},
        {"the same arrival twice",
         {{0, '+', "h0", "+/dev/h0", {"+/dev/h0"}}, {5, '+', "h0", "", {}}}},
        {"the same arrival twice while its node is awaited",
         {{0, '+', "h0", "", {}}, {5, '+', "h0", "", {}}, {9, '.', "", "+/dev/h0", {"+/dev/h0"}}}},
        {"left before its node appeared: neither is told",
         {{0, '+', "h0", "", {}}, {5, '-', "h0", "", {}}, {3000, '.', "", "", {}}}},
        {"the same removal twice", {{0, '-', "h0", "", {"-/dev/h0"}}, {5, '-', "h0", "", {}}}},
        {"a device that leaves and comes back, twice",
         {{0, '-', "u1", "", {"-/dev/u1"}},
          {5, '+', "u1", "+/dev/u1", {"+/dev/u1"}},
          {9, '-', "u1", "-/dev/u1", {"-/dev/u1"}},
          {20, '+', "u1", "", {}},
          {25, '.', "", "+/dev/u1", {"+/dev/u1"}}}},
        {"a removal does not wait behind another device's awaited add",
         {{0, '+', "h0", "", {}},
          {5, '-', "h1", "", {"-/dev/h1"}},
          {10, '.', "", "+/dev/h0", {"+/dev/h0"}}}},
        {"a device without a node goes at once", {{0, '+', "", "", {"+/sys/x"}}}},
    };
    // Nodes and gate start afresh for each scenario, since the gate remembers what it has passed
    // and would take a later scenario's "h0" for a repeat.
    for (const auto& s : scenarios) {
        g_nodes.clear();
        ChangeGate gate(&FakeNodeExists, 2000ms);
        // Time is made up and handed in with each call, so a scenario that spans four seconds runs
        // without sleeping and hits its bounds to the millisecond.
        const auto start = ChangeGate::Clock::time_point{};
        for (const auto& step : s.steps) {
            // The node changes before the gate is called, so the call of the same step already
            // sees it.
            if (!step.nodeNow.empty()) {
                if (step.nodeNow[0] == '+')
                    g_nodes.insert(step.nodeNow.substr(1));
                else
                    g_nodes.erase(step.nodeNow.substr(1));
            }
            const auto now = start + std::chrono::milliseconds(step.ms);
            std::vector<DeviceEvent> events;
            if (step.action == '.') {
                // Due releases adds that were held earlier, because their node has appeared or
                // their time is up. Take brings in a new change and may return its event at once.
                events = gate.Due(now);
            } else {
                RawChange change;
                change.added = step.action == '+';
                change.subsystem = "hidraw";
                // A step without a name stands for a device with no node: the syspath is fixed and
                // devnode stays empty, so there is nothing to wait for.
                change.syspath = step.name.empty() ? "/sys/x" : "/sys/" + step.name;
                change.devnode = step.name.empty() ? "" : "/dev/" + step.name;
                events = gate.Take(change, now);
            }
            std::vector<std::string> got;
            for (const auto& e : events) got.push_back(Text(e));
            EXPECT_EQ(got, step.expected) << s.what << ", at " << step.ms << " ms";
            // While an add waits the gate asks to be checked soon, never past its bound.
            if (const auto next = gate.NextCheck(now)) {
                // The caller sleeps until this time, so a later one would delay the notice of a
                // node that has just appeared.
                EXPECT_LE(*next, now + ChangeGate::RECHECK) << s.what;
                EXPECT_LE(*next, start + 2000ms + std::chrono::milliseconds(step.ms)) << s.what;
            }
        }
    }
}

// An empty answer lets the caller sleep without a timeout. The node /dev/u never exists here, so
// the add stays held and a check is wanted, until the removal of the same device cancels it and
// the answer is empty again.
TEST(NoUdev, GateAsksForNoCheckWhileNothingWaits) {
    g_nodes.clear();
    ChangeGate gate(&FakeNodeExists, 2000ms);
    const auto now = ChangeGate::Clock::time_point{} + 1s;
    EXPECT_FALSE(gate.NextCheck(now));
    gate.Take({true, "usb", "/sys/u", "/dev/u"}, now);
    EXPECT_TRUE(gate.NextCheck(now));
    gate.Take({false, "usb", "/sys/u", "/dev/u"}, now);
    EXPECT_FALSE(gate.NextCheck(now));
}

// The monitor's own thread on each fallback source: it starts, stops and
// restarts (run under tsan).
TEST(NoUdevMonitor, FallbackSourcesStartAndStopCleanly) {
    // The variable belongs to the whole process. It is set before the monitor is built and unset
    // on the skip path as well as at the end, or later tests would inherit the forced source.
    for (const char* source : {"polling", "kernel"}) {
        ::setenv("QZN_DEVICE_CHANGES", source, 1);
        UdevMonitor monitor({"hidraw", "usb", "video4linux"});
        if (!monitor.Start([](const DeviceEvent&) {})) {
            ::unsetenv("QZN_DEVICE_CHANGES");
            GTEST_SKIP() << "no udev library";
        }
        // Kernel events may not reach a sandbox: then it polls.
        if (std::string(source) == "polling") {
            // Only polling can be demanded exactly. For "kernel" the check below merely excludes
            // Udev, since a fall back to polling is allowed.
            EXPECT_EQ(monitor.Source(), ChangeSource::Polling);
        }
        EXPECT_NE(monitor.Source(), ChangeSource::Udev) << source;
        monitor.Stop();
        // The restarted monitor is not stopped again, so its destructor runs at the end of the
        // round with the watch still started.
        EXPECT_TRUE(monitor.Start([](const DeviceEvent&) {})) << source;
    }
    ::unsetenv("QZN_DEVICE_CHANGES");
}

TEST(NoUdevMonitor, UdevHasSetUpNodeWithoutTheDaemon) {
    // With a daemon the answer would depend on the devices of this machine. Without one there is
    // no setup to wait for, so the answer must be yes for both subsystems, or arrivals would be
    // held for nothing.
    if (UdevDaemonRuns()) GTEST_SKIP() << "a udev daemon runs here";
    EXPECT_TRUE(UdevHasSetUpNode("hidraw", "/dev/hidraw0"));
    EXPECT_TRUE(UdevHasSetUpNode("usb", "/dev/bus/usb/001/001"));
}

}  // namespace
