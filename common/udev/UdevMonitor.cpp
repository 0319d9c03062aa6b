/*
 * Follows device arrivals and removals on a separate thread and hands them to a callback. Start
 * picks udev's events, the kernel's or rescans of sysfs, fills a State and launches Run on it. Run
 * sleeps in poll until a device event, the next scan, a gate recheck or a byte in the wake pipe,
 * and sends each raw change through a ChangeGate before delivery. Monitor and thread share the
 * State, so its handles are closed when the last holder lets go. Without libudev, Start just
 * fails.
 */
#include "UdevMonitor.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "DeviceChanges.h"

#ifdef QZN_HAVE_LIBUDEV
#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace qzn {

#ifdef QZN_HAVE_LIBUDEV

bool UdevDaemonRuns() {
    const bool file = access("/run/udev/control", F_OK) == 0;
    std::ifstream sockets("/proc/net/unix");
    // An unreadable socket table is passed as null, which leaves the control file to decide; an
    // empty stream would read as no listener.
    return UdevEventsReach(file, sockets ? &sockets : nullptr);
}

namespace {

// How long an arrival waits for its node, and how often sysfs is rescanned.
constexpr std::chrono::milliseconds NODE_WAIT{2000};
// The text in TellOnce names this figure, so the two must change together.
constexpr std::chrono::milliseconds POLL_INTERVAL{500};

bool NodeExists(const std::string& devnode) {
    struct stat status {};
    return stat(devnode.c_str(), &status) == 0;
}

bool KernelEventsReach() {
    std::ifstream uidMap("/proc/self/uid_map");
    return uidMap && InitialUserNamespace(uidMap);
}

std::atomic<bool> g_told{false};

void TellOnce(ChangeSource source) {
    // The source is tested first, so a start on udev does not use up the one message.
    if (source == ChangeSource::Udev || g_told.exchange(true)) return;
    std::fputs(source == ChangeSource::Kernel
                   ? "note: no udev daemon runs: device changes are followed through the "
                     "kernel's events.\n"
                   : "note: no udev daemon runs: device changes are followed by polling every "
                     "500 ms.\n",
               stderr);
}

bool Wanted(const std::vector<std::string>& subsystems, const char* subsystem,
            const char* devtype) {
    if (subsystem == nullptr) return false;
    for (const auto& s : subsystems) {
        if (s != subsystem) continue;
        // The interfaces of a USB device share its subsystem, so devtype tells them apart:
        // "usb_device" passes, "usb_interface" or null does not. Other subsystems pass whatever
        // their devtype.
        return s != "usb" || (devtype != nullptr && std::strcmp(devtype, "usb_device") == 0);
    }
    return false;
}

RawChange ChangeOf(udev_device* device, bool added) {
    RawChange change;
    change.added = added;
    const char* subsystem = udev_device_get_subsystem(device);
    const char* syspath = udev_device_get_syspath(device);
    const char* node = udev_device_get_devnode(device);
    // The strings belong to the device, so they are copied here and the caller may release it
    // afterwards. An empty devnode tells the gate that there is no node to wait for.
    change.subsystem = subsystem != nullptr ? subsystem : "";
    change.syspath = syspath != nullptr ? syspath : "";
    change.devnode = node != nullptr ? node : "";
    return change;
}

}  // namespace

struct UdevMonitor::State {
    ~State() {
        if (monitor != nullptr) udev_monitor_unref(monitor);
        if (context != nullptr) udev_unref(context);
        for (int fd : wake)
            if (fd >= 0) close(fd);
    }

    // The devices of the watched subsystems now in sysfs.
    Snapshot Scan() const {
        Snapshot devices;
        udev_enumerate* scan = udev_enumerate_new(context);
        if (scan == nullptr) return devices;
        for (const auto& s : subsystems) udev_enumerate_add_match_subsystem(scan, s.c_str());
        if (udev_enumerate_scan_devices(scan) >= 0) {
            udev_list_entry* entry = nullptr;
            udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(scan)) {
                udev_device* device =
                    udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
                // A device can leave between being listed and being looked up; it then counts as
                // absent.
                if (device == nullptr) continue;
                if (Wanted(subsystems, udev_device_get_subsystem(device),
                           udev_device_get_devtype(device))) {
                    const RawChange change = ChangeOf(device, true);
                    devices[SnapshotKey(change)] = change;
                }
                udev_device_unref(device);
            }
        }
        udev_enumerate_unref(scan);
        return devices;
    }

    std::vector<std::string> subsystems;
    ChangeSource source = ChangeSource::Udev;
    struct udev* context = nullptr;
    struct udev_monitor* monitor = nullptr;  // none while polling
    int wake[2] = {-1, -1};                  // a byte in wake[1] ends the thread
    std::atomic<bool> stop{false};
    Callback callback;
};

namespace {

using Clock = ChangeGate::Clock;

int MillisecondsUntil(Clock::time_point when, Clock::time_point now) {
    if (when <= now) return 0;
    // Rounded up, because poll takes whole milliseconds: 0.4 ms rounded down would be 0, and the
    // loop would spin until the time came.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(when - now).count());
}

void Run(const std::shared_ptr<UdevMonitor::State>& state) {
    ChangeGate gate(&NodeExists, NODE_WAIT);
    const bool polling = state->source == ChangeSource::Polling;
    // Devices already present at this first scan are the baseline and are not announced.
    Snapshot present = polling ? state->Scan() : Snapshot{};
    auto nextScan = Clock::now() + POLL_INTERVAL;
    // poll ignores a negative descriptor, so the second entry stays silent while polling.
    pollfd fds[2] = {{state->wake[0], POLLIN, 0},
                     {polling ? -1 : udev_monitor_get_fd(state->monitor), POLLIN, 0}};
    auto deliver = [&state](const std::vector<DeviceEvent>& events) {
        for (const auto& event : events) {
            // Tested before each event, since the callback may have called Stop while handling the
            // previous one.
            if (state->stop.load()) return;
            state->callback(event);
        }
    };
    while (!state->stop.load()) {
        const auto now = Clock::now();
        std::optional<Clock::time_point> wakeAt = gate.NextCheck(now);
        // The earlier of scan and recheck sets the timeout; with neither pending, -1 sleeps until
        // a descriptor is ready.
        if (polling && (!wakeAt || nextScan < *wakeAt)) wakeAt = nextScan;
        const int ready = poll(fds, 2, wakeAt ? MillisecondsUntil(*wakeAt, now) : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (state->stop.load() || (fds[0].revents & POLLIN) != 0) return;
        if (polling && Clock::now() >= nextScan) {
            Snapshot scanned = state->Scan();
            for (const auto& change : Difference(present, scanned))
                deliver(gate.Take(change, Clock::now()));
            present = std::move(scanned);
            nextScan = Clock::now() + POLL_INTERVAL;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            udev_device* device = udev_monitor_receive_device(state->monitor);
            if (device != nullptr) {
                const char* action = udev_device_get_action(device);
                // Only arrivals and removals count; bind, change and the like do not.
                const bool add = action != nullptr && std::strcmp(action, "add") == 0;
                const bool remove = action != nullptr && std::strcmp(action, "remove") == 0;
                // Holds a copy, so the device is released before the callback runs.
                std::optional<RawChange> change;
                if ((add || remove) && udev_device_get_subsystem(device) != nullptr)
                    change = ChangeOf(device, add);
                udev_device_unref(device);
                if (change) deliver(gate.Take(*change, Clock::now()));
            }
        }
        // Reached after a mere timeout too, which is how a waiting add gets out when no further
        // event comes.
        deliver(gate.Due(Clock::now()));
    }
}

// The netlink source of events: udev's, or the kernel's.
udev_monitor* OpenMonitor(udev* context, const char* name,
                          const std::vector<std::string>& subsystems) {
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, name);
    if (monitor == nullptr) return nullptr;
    bool ok = true;
    for (const auto& subsystem : subsystems) {
        // The same rule as in Wanted, here as a filter set before receiving is enabled, so USB
        // interfaces do not reach Run.
        const char* devtype = subsystem == "usb" ? "usb_device" : nullptr;
        ok = ok && udev_monitor_filter_add_match_subsystem_devtype(monitor, subsystem.c_str(),
                                                                   devtype) >= 0;
    }
    if (ok && udev_monitor_enable_receiving(monitor) >= 0) return monitor;
    udev_monitor_unref(monitor);
    return nullptr;
}

}  // namespace

bool UdevMonitor::Start(Callback callback) {
    // Ends an earlier run first: assigning to a std::thread that is still joinable would terminate
    // the program.
    Stop();
    auto state = std::make_shared<State>();
    state->callback = std::move(callback);
    state->subsystems = m_subsystems;
    state->context = udev_new();
    if (state->context == nullptr) return false;
    // QZN_DEVICE_CHANGES=kernel or =polling chooses a fallback over udev's events.
    const char* forced = std::getenv("QZN_DEVICE_CHANGES");
    const std::string force = forced != nullptr ? forced : "";
    // Any non-empty value skips the daemon test. With "polling" the monitor stays null; otherwise
    // the kernel's events are tried, and polling follows if they do not reach or the socket fails.
    const bool daemon = force.empty() && UdevDaemonRuns();
    if (daemon) {
        state->monitor = OpenMonitor(state->context, "udev", m_subsystems);
        if (state->monitor == nullptr) return false;
    } else if (force != "polling" && KernelEventsReach()) {
        state->monitor = OpenMonitor(state->context, "kernel", m_subsystems);
    }
    state->source = ChooseChangeSource(daemon, state->monitor != nullptr);
    if (pipe2(state->wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    TellOnce(state->source);
    m_source = state->source;
    // Set only after the last step that can return false, so a failed Start leaves the monitor
    // stopped and the local State frees what was opened.
    m_state = state;
    m_thread = std::thread([state] { Run(state); });
    return true;
}

void UdevMonitor::Stop() {
    if (!m_state) return;
    // The flag goes up before the byte is written, so a thread that is woken, or is busy
    // delivering, finds it set.
    m_state->stop.store(true);
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(m_state->wake[1], &byte, 1);
    if (m_thread.joinable()) {
        // When the callback calls Stop, this is the monitor's own thread, and joining itself would
        // deadlock. Once detached, it still holds its own reference to the State after the reset
        // below.
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();  // the thread ends when the callback returns
        else
            m_thread.join();
    }
    m_state.reset();
}

bool UdevHasSetUpNode(const std::string& subsystem, const std::string& devnode) {
    // Without a daemon nothing more is to come for the node.
    if (!UdevDaemonRuns()) return true;
    const auto slash = devnode.rfind('/');
    // "/dev/hidraw3" gives "hidraw3", its name in sysfs.
    const std::string name = slash == std::string::npos ? devnode : devnode.substr(slash + 1);
    struct udev* context = udev_new();
    if (context == nullptr) return true;
    struct udev_device* device =
        udev_device_new_from_subsystem_sysname(context, subsystem.c_str(), name.c_str());
    // Only a positive answer counts as set up; zero and error codes do not.
    const bool setUp = device == nullptr || udev_device_get_is_initialized(device) > 0;
    if (device != nullptr) udev_device_unref(device);
    udev_unref(context);
    return setUp;
}

#else  // no libudev: monitoring is not available

struct UdevMonitor::State {};

bool UdevDaemonRuns() {
    return false;
}

bool UdevHasSetUpNode(const std::string&, const std::string&) {
    return true;
}

// Drops the callback and starts no thread, so Stop has nothing to end.
bool UdevMonitor::Start(Callback) {
    return false;
}
void UdevMonitor::Stop() {}

#endif

UdevMonitor::UdevMonitor(std::vector<std::string> subsystems)
    : m_subsystems(std::move(subsystems)) {}

UdevMonitor::~UdevMonitor() {
    // Destroying a std::thread that is still joinable terminates the program, so it is joined or
    // detached before the members go.
    Stop();
}

}  // namespace qzn
