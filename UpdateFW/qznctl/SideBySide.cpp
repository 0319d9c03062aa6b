/*
 * Narrows shared device access and output to one device each. The two buses filter every fresh
 * listing by serial number, and their Open accepts only what such a filtered listing contains. The
 * fan-out starts the source monitor once and passes its events to the registered taps under one
 * mutex. The stream buffer collects characters until a newline, then writes prefix and line in one
 * locked step.
 */
#include "SideBySide.h"

#include <algorithm>

namespace qzn::cli {

// ---------------------------------------------------------------- buses

std::vector<HidDeviceInfo> OneDeviceHidBus::Enumerate() {
    std::vector<HidDeviceInfo> mine;
    for (HidDeviceInfo& info : m_bus.Enumerate())
        if (info.serial == m_serial) mine.push_back(std::move(info));
    std::lock_guard lock(m_mutex);
    m_paths.clear();
    for (const HidDeviceInfo& info : mine) m_paths.push_back(info.path);
    return mine;
}

// Returns null until Enumerate has run, since the path list starts empty. The lock covers the
// lookup only and is released before the underlying bus opens the device.
std::unique_ptr<HidDevice> OneDeviceHidBus::Open(const std::string& path) {
    {
        std::lock_guard lock(m_mutex);
        if (std::find(m_paths.begin(), m_paths.end(), path) == m_paths.end()) return nullptr;
    }
    return m_bus.Open(path);
}

std::vector<UsbDeviceInfo> OneDeviceUsbBus::Enumerate(UsbRoute route) {
    std::vector<UsbDeviceInfo> mine;
    for (UsbDeviceInfo& info : m_bus.Enumerate(route))
        if (info.serial == m_serial) mine.push_back(std::move(info));
    return mine;
}

std::unique_ptr<UsbDevice> OneDeviceUsbBus::Open(UsbRoute route, int index) {
    const std::vector<UsbDeviceInfo> all = m_bus.Enumerate(route);
    int seen = -1;
    for (size_t i = 0; i < all.size(); ++i) {
        // The serial test comes first, so seen advances on this device's entries only. With
        // serials A, B, B and index 1 for B, seen reaches 1 at i = 2, and position 2 is opened on
        // the underlying bus.
        if (all[i].serial != m_serial || ++seen != index) continue;
        std::unique_ptr<UsbDevice> device = m_bus.Open(route, static_cast<int>(i));
        // Another device may have taken the position since the listing.
        if (device == nullptr || device->Path() != all[i].path) return nullptr;
        return device;
    }
    return nullptr;
}

// ---------------------------------------------------------------- monitor

class MonitorFanOut::TapMonitor : public DeviceMonitor {
  public:
    explicit TapMonitor(MonitorFanOut& fan) : m_fan(fan) {}
    ~TapMonitor() override { Stop(); }
    bool Start(Callback callback) override {
        if (!m_fan.m_started) return false;
        std::lock_guard lock(m_fan.m_mutex);
        // Ids are incremented before use and so begin at 1, which leaves 0 to mean that no
        // listener is registered.
        m_id = ++m_fan.m_nextId;
        m_fan.m_listeners.emplace_back(m_id, std::move(callback));
        return true;
    }
    void Stop() override {
        if (m_id == 0) return;
        std::lock_guard lock(m_fan.m_mutex);
        auto& listeners = m_fan.m_listeners;
        listeners.erase(std::remove_if(listeners.begin(), listeners.end(),
                                       [this](const auto& l) { return l.first == m_id; }),
                        listeners.end());
        m_id = 0;
    }

  private:
    MonitorFanOut& m_fan;
    int m_id = 0;
};

MonitorFanOut::MonitorFanOut(DeviceMonitor* source) : m_source(source) {
    if (m_source != nullptr)
        m_started = m_source->Start([this](const DeviceEvent& event) { Deliver(event); });
}

MonitorFanOut::~MonitorFanOut() {
    if (m_started) m_source->Stop();
}

// The tap keeps a reference to this object and must be destroyed before it.
std::unique_ptr<DeviceMonitor> MonitorFanOut::Tap() {
    return std::make_unique<TapMonitor>(*this);
}

void MonitorFanOut::Deliver(const DeviceEvent& event) {
    // A session's listener only posts to its loop: holding the lock is brief.
    std::lock_guard lock(m_mutex);
    // Callbacks run with the mutex held, so one must not start or stop a tap: that would lock the
    // same mutex again.
    for (const auto& [id, callback] : m_listeners) callback(event);
}

// ---------------------------------------------------------------- lines

PrefixedLines::~PrefixedLines() {
    if (!m_line.empty()) Emit();
}

PrefixedLines::int_type PrefixedLines::overflow(int_type ch) {
    if (!traits_type::eq_int_type(ch, traits_type::eof())) Put(traits_type::to_char_type(ch));
    return traits_type::not_eof(ch);
}

std::streamsize PrefixedLines::xsputn(const char* text, std::streamsize count) {
    for (std::streamsize i = 0; i < count; ++i) Put(text[i]);
    return count;
}

void PrefixedLines::Put(char c) {
    m_line += c;
    if (c == '\n') Emit();
}

void PrefixedLines::Emit() {
    // m_line must not be empty here. Put has just added the newline; only an unfinished tail from
    // the destructor gets one added.
    if (m_line.back() != '\n') m_line += '\n';
    std::lock_guard lock(m_lock);
    m_target << m_prefix << m_line;
    m_target.flush();
    m_line.clear();
}

}  // namespace qzn::cli
