// What lets --all --jobs run several sessions at once in one process: each
// session sees its own device only, hears the one device monitor through a tap
// of its own, and writes whole lines led by its device's name.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "DeviceMonitor.h"
#include "transport/HidTransport.h"
#include "transport/UsbTransport.h"

namespace qzn::cli {

// The buses as one device shows them: only the entries that carry its serial
// number. A session on them never lists, opens or queries another session's
// device, also when the devices swap paths on their way back from a reset.
class OneDeviceHidBus : public HidBus {
  public:
    OneDeviceHidBus(HidBus& bus, std::string serial) : m_bus(bus), m_serial(std::move(serial)) {}
    std::vector<HidDeviceInfo> Enumerate() override;
    // Only a path the last listing showed for this device.
    std::unique_ptr<HidDevice> Open(const std::string& path) override;

  private:
    HidBus& m_bus;
    const std::string m_serial;
    std::mutex m_mutex;
    std::vector<std::string> m_paths;  // what the last listing showed
};

class OneDeviceUsbBus : public UsbBus {
  public:
    OneDeviceUsbBus(UsbBus& bus, std::string serial) : m_bus(bus), m_serial(std::move(serial)) {}
    std::vector<UsbDeviceInfo> Enumerate(UsbRoute route) override;
    // index counts this device's entries only; the device opened must still
    // be the one listed there.
    std::unique_ptr<UsbDevice> Open(UsbRoute route, int index) override;

  private:
    UsbBus& m_bus;
    const std::string m_serial;
};

// One monitor, many listeners: a session's tap starts and stops on its own
// while the monitor behind it runs for the whole --all run.
class MonitorFanOut {
  public:
    explicit MonitorFanOut(DeviceMonitor* source);
    ~MonitorFanOut();
    MonitorFanOut(const MonitorFanOut&) = delete;
    MonitorFanOut& operator=(const MonitorFanOut&) = delete;

    // A monitor that fails to start when the source did not start.
    std::unique_ptr<DeviceMonitor> Tap();

  private:
    class TapMonitor;
    void Deliver(const DeviceEvent& event);

    DeviceMonitor* m_source;
    bool m_started = false;
    std::mutex m_mutex;  // held while a listener runs, so Stop waits for it
    std::vector<std::pair<int, DeviceMonitor::Callback>> m_listeners;
    int m_nextId = 0;
};

// Writes whole lines to a shared stream under a shared lock, each led by a
// prefix, so that the logs of sessions that run at once stay readable.
class PrefixedLines : public std::streambuf {
  public:
    PrefixedLines(std::ostream& target, std::mutex& lock, std::string prefix)
        : m_target(target), m_lock(lock), m_prefix(std::move(prefix)) {}
    ~PrefixedLines() override;
    PrefixedLines(const PrefixedLines&) = delete;
    PrefixedLines& operator=(const PrefixedLines&) = delete;

  protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    // A line without its end yet waits for it: half lines of two sessions
    // would otherwise mix.
    int sync() override { return 0; }

  private:
    void Put(char c);
    void Emit();

    std::ostream& m_target;
    std::mutex& m_lock;
    const std::string m_prefix;
    std::string m_line;
};

}  // namespace qzn::cli
