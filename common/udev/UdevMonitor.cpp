#include "UdevMonitor.h"

#include <atomic>

#ifdef QZN_HAVE_LIBUDEV
#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace qzn {

#ifdef QZN_HAVE_LIBUDEV

struct UdevMonitor::State {
    ~State() {
        if (monitor != nullptr) udev_monitor_unref(monitor);
        if (context != nullptr) udev_unref(context);
        for (int fd : wake)
            if (fd >= 0) close(fd);
    }

    struct udev* context = nullptr;
    struct udev_monitor* monitor = nullptr;
    int wake[2] = {-1, -1};  // a byte in wake[1] ends the thread
    std::atomic<bool> stop{false};
    Callback callback;
};

namespace {

void Run(const std::shared_ptr<UdevMonitor::State>& state) {
    pollfd fds[2] = {{udev_monitor_get_fd(state->monitor), POLLIN, 0}, {state->wake[0], POLLIN, 0}};
    while (!state->stop.load()) {
        const int ready = poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (state->stop.load() || (fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        udev_device* device = udev_monitor_receive_device(state->monitor);
        if (device == nullptr) continue;
        const char* action = udev_device_get_action(device);
        const char* subsystem = udev_device_get_subsystem(device);
        const char* node = udev_device_get_devnode(device);
        DeviceEvent event;
        // Only arrivals and removals count; bind, change and the like do not.
        const bool relevant =
            action != nullptr && subsystem != nullptr &&
            (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0);
        if (relevant) {
            event.added = std::strcmp(action, "add") == 0;
            event.subsystem = subsystem;
            event.path = node != nullptr ? node : udev_device_get_syspath(device);
        }
        udev_device_unref(device);
        if (relevant && !state->stop.load()) state->callback(event);
    }
}

}  // namespace

bool UdevMonitor::Start(Callback callback) {
    Stop();
    auto state = std::make_shared<State>();
    state->callback = std::move(callback);
    state->context = udev_new();
    if (state->context == nullptr) return false;
    state->monitor = udev_monitor_new_from_netlink(state->context, "udev");
    if (state->monitor == nullptr) return false;
    for (const auto& subsystem : m_subsystems) {
        const char* devtype = subsystem == "usb" ? "usb_device" : nullptr;
        if (udev_monitor_filter_add_match_subsystem_devtype(state->monitor, subsystem.c_str(),
                                                            devtype) < 0)
            return false;
    }
    if (udev_monitor_enable_receiving(state->monitor) < 0) return false;
    if (pipe2(state->wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    m_state = state;
    m_thread = std::thread([state] { Run(state); });
    return true;
}

void UdevMonitor::Stop() {
    if (!m_state) return;
    m_state->stop.store(true);
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(m_state->wake[1], &byte, 1);
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();  // the thread ends when the callback returns
        else
            m_thread.join();
    }
    m_state.reset();
}

bool UdevHasSetUpNode(const std::string& subsystem, const std::string& devnode) {
    // udevd's control socket tells that udev runs and will handle the node.
    if (access("/run/udev/control", F_OK) != 0) return true;
    const auto slash = devnode.rfind('/');
    const std::string name = slash == std::string::npos ? devnode : devnode.substr(slash + 1);
    struct udev* context = udev_new();
    if (context == nullptr) return true;
    struct udev_device* device =
        udev_device_new_from_subsystem_sysname(context, subsystem.c_str(), name.c_str());
    const bool setUp = device == nullptr || udev_device_get_is_initialized(device) > 0;
    if (device != nullptr) udev_device_unref(device);
    udev_unref(context);
    return setUp;
}

#else  // no libudev: monitoring is not available

struct UdevMonitor::State {};

bool UdevHasSetUpNode(const std::string&, const std::string&) {
    return true;
}

bool UdevMonitor::Start(Callback) {
    return false;
}
void UdevMonitor::Stop() {}

#endif

UdevMonitor::UdevMonitor(std::vector<std::string> subsystems)
    : m_subsystems(std::move(subsystems)) {}

UdevMonitor::~UdevMonitor() {
    Stop();
}

}  // namespace qzn
