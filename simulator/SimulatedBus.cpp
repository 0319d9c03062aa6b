/*
 * Runs a bus of simulated devices inside the process: one core holds a slot per device, and one
 * mutex guards them all. Views, open handles and monitors share ownership of the core, and a
 * handle finds its device again by id and generation, so a detach ends it. An exchange passes the
 * fault rules, then the device model, then the trace; when the model asks for a restart, the
 * device detaches and its return is scheduled. The bus thread applies due returns and passes
 * queued attach and detach events to monitors with the lock released.
 */
#include "SimulatedBus.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "DeviceModel.h"
#include "transport/UsbRoutes.h"

namespace qzn::sim {

namespace {

using Clock = std::chrono::steady_clock;

std::string Hex(const uint8_t* data, size_t length) {
    // The dash keeps a field in the trace line where there are no bytes to show.
    if (data == nullptr || length == 0) return "-";
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(DIGITS[data[i] >> 4]);
        out.push_back(DIGITS[data[i] & 15]);
    }
    return out;
}

std::string Format(const char* format, unsigned a, unsigned b, unsigned c = 0, unsigned d = 0) {
    char text[64];
    // Callers with fewer values pass or default the rest to 0, since printf ignores surplus
    // arguments. Text beyond 63 characters would be cut, so this suits short fixed formats and not
    // payloads.
    std::snprintf(text, sizeof text, format, a, b, c, d);
    return text;
}

bool Matches(Exchange filter, Exchange kind) {
    switch (filter) {
        case Exchange::Any:
            return true;
        case Exchange::AnyHid:
            return kind == Exchange::HidSetFeature || kind == Exchange::HidGetFeature ||
                   kind == Exchange::HidSetOutput || kind == Exchange::HidGetInput;
        case Exchange::AnyUsb:
            return kind == Exchange::UsbOut || kind == Exchange::UsbIn;
        default:
            return filter == kind;
    }
}

const char* HidName(Exchange kind) {
    switch (kind) {
        case Exchange::HidSetFeature:
            return "set_feature";
        case Exchange::HidGetFeature:
            return "get_feature";
        case Exchange::HidSetOutput:
            return "set_output";
        default:
            return "get_input";
    }
}

}  // namespace

// One physical device and how it currently shows on the bus.
struct Slot {
    explicit Slot(int slotId, const DeviceConfig& config) : id(slotId), model(config) {}

    // A fault waiting for its turn. seen counts the exchanges that matched its filter so far;
    // CountFaults removes the entry when the count reaches the fault's nth.
    struct Armed {
        int id;
        Fault fault;
        int seen = 0;
    };

    // Index of this slot in the core's list. Slots are never removed, so an id stays valid for the
    // life of the core, attached or not.
    int id;
    DeviceModel model;
    std::string serial;  // the application firmware's; empty: none
    bool attached = false;
    uint64_t generation = 0;  // changes on every attach and detach
    bool onHid = false;
    std::optional<UsbRoute> route;
    // Copied from the model at attach, so that enumeration and the detach trace show the identity
    // the device came up with.
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    // -1 while the device is not on HID.
    int hidNumber = -1;
    int usbAddress = 0;
    // 0 means that no return is expected. Clearing it cancels the return, although the scheduled
    // item itself stays queued until it is due.
    uint64_t pendingToken = 0;  // a scheduled return to the bus
    std::vector<Armed> faults;
    // Ids of faults that have gone off, kept after the fault itself is removed so that FaultFired
    // can still answer.
    std::set<int> fired;
    // The timeout the caller asked for, before the stall limit shortens it.
    unsigned lastStallTimeoutMs = 0;

    std::string HidPath() const { return "sim-hidraw" + std::to_string(hidNumber); }
    std::string SerialNow() const {
        return model.mode == Mode::Application ? serial : std::string();
    }
    std::string UsbPath() const { return Format("sim-usb-001-%03u", usbAddress, 0); }
};

// What the faults do to one exchange. Several can go off together; Hid and Usb then look at unplug
// first, and a failed exchange leaves no answer to shorten or corrupt.
struct FiredFaults {
    bool fail = false;
    bool stall = false;
    bool unplug = false;
    bool corrupt = false;
    std::optional<size_t> shortLength;
};

class Core {
  public:
    explicit Core(const SimulatedBus::Options& options) : m_options(options) {
        // Started in the body, when all members exist, because Run locks the mutex and reads the
        // queues at once. The thread holds a plain this pointer and no share of the core, so
        // Shutdown has to come before the core goes away.
        m_thread = std::thread([this] { Run(); });
    }

    void Shutdown() {
        {
            std::lock_guard lock(m_mutex);
            // Set under the lock, so a waiter cannot check the flag, miss the change and then
            // sleep through the notification. The lock is released before the join, since Run
            // needs it to leave its loop.
            m_shutdown = true;
        }
        m_cv.notify_all();
        // A second call finds the thread already joined or detached and has nothing left to do.
        if (!m_thread.joinable()) return;
        // A callback that ends the bus cannot wait for its own thread.
        if (std::this_thread::get_id() == m_thread.get_id())
            m_thread.detach();
        else
            m_thread.join();
    }

    // ---- devices ----

    int AddDevice(Mode mode, const DeviceConfig& requested) {
        DeviceConfig config = requested;
        // Rounds the flash size up to whole sectors: 70000 bytes become 131072, and 0 ends up as
        // one sector of 65536.
        config.flashSize = std::clamp<uint32_t>(
            (config.flashSize + Flash::SECTOR_SIZE - 1) / Flash::SECTOR_SIZE * Flash::SECTOR_SIZE,
            Flash::SECTOR_SIZE, DEFAULT_FLASH_SIZE);
        // The slot is built and its files are loaded before the lock is taken, so slow file access
        // does not hold up the bus. Its id stays 0 until it joins the list.
        auto slot = std::make_unique<Slot>(0, config);
        slot->model.eraseBusyPolls = m_options.eraseBusyPolls;
        bool loaded = false;
        if (!config.flashFile.empty()) {
            std::string error;
            // A file that cannot be used is reported but does not keep the device off the bus.
            if (!slot->model.flash.AttachFile(config.flashFile, &loaded, &error))
                std::cerr << "qzn simulator: " << error << '\n';
            // Input, resolution and registers live beside the flash.
            if (!slot->model.AttachStateFile(config.flashFile + ".state", &error))
                std::cerr << "qzn simulator: " << error << '\n';
        }
        std::lock_guard lock(m_mutex);
        slot->id = static_cast<int>(m_slots.size());
        // Distinct on one bus and the same in every run.
        slot->serial = config.serial ? *config.serial
                                     : Format("SIM%06u", static_cast<unsigned>(slot->id) + 1, 0);
        m_slots.push_back(std::move(slot));
        // Slots are held by pointer, so this reference survives later growth of the list.
        Slot& s = *m_slots.back();
        // A kept flash is booted as the device would at power-on: an image
        // that does not start leaves it in its boot loader. A device asked
        // for in its boot loader stays there.
        if (loaded && mode == Mode::Application)
            s.model.BootFromFlash();
        else
            s.model.ForceMode(mode);
        // Comes after the mode is settled, because AttachNow reads the identity and the interfaces
        // from the model.
        AttachNow(s);
        return s.id;
    }

    std::vector<int> DeviceIds() const {
        std::lock_guard lock(m_mutex);
        std::vector<int> ids;
        for (const auto& s : m_slots) ids.push_back(s->id);
        return ids;
    }

    // Runs fn on the slot under the lock; returns its result or fallback.
    template <typename T, typename Fn>
    T With(int id, T fallback, Fn fn) {
        // fn runs with the mutex held, and the mutex is not recursive: fn may call the private
        // helpers such as Detach and AttachNow, but a public method of the core would deadlock.
        std::lock_guard lock(m_mutex);
        if (id < 0 || id >= static_cast<int>(m_slots.size())) return fallback;
        return fn(*m_slots[id]);
    }

    void Unplug(int id) {
        // Clearing the token matters when the device is between a reset and its return: without it
        // the bus thread would bring an unplugged device back.
        With(id, 0, [this](Slot& s) {
            s.pendingToken = 0;
            Detach(s);
            return 0;
        });
    }

    void Plug(int id, std::optional<Mode> mode) {
        // A power cycle. The old attachment ends first, even if the device is on the bus:
        // AttachNow does nothing for an attached slot, and LeaveBus has to clear the old state
        // before the new mode sets up its own. A mode of nullopt lets the flash decide.
        With(id, 0, [this, mode](Slot& s) {
            s.pendingToken = 0;
            Detach(s);
            if (mode)
                s.model.ForceMode(*mode);
            else
                s.model.BootFromFlash();
            AttachNow(s);
            return 0;
        });
    }

    int InjectFault(int id, const Fault& fault) {
        return With(id, -1, [this, &fault](Slot& s) {
            // Counted over the whole bus and starting at 1, so an id never names two faults and -1
            // stays free for an unknown device.
            const int faultId = ++m_faultCounter;
            s.faults.push_back({faultId, fault, 0});
            return faultId;
        });
    }

    // ---- settings ----

    void SetReenumerationDelay(unsigned ms) {
        std::lock_guard lock(m_mutex);
        // Applies to returns scheduled from now on; those already waiting keep their time.
        m_options.reenumerationDelayMs = ms;
    }

    void SetStallLimit(unsigned ms) {
        std::lock_guard lock(m_mutex);
        // Read when a stall begins, so a transfer that is already stalled keeps its old wait.
        m_options.stallLimitMs = ms;
    }

    bool SetTraceFile(const std::string& path) {
        std::lock_guard lock(m_mutex);
        // Closing a stream with no open file sets its fail bit, hence the clear before the new
        // file is opened. The previous trace ends here even if the new path cannot be opened.
        m_traceFile.close();
        m_traceFile.clear();
        m_traceFile.open(path, std::ios::out | std::ios::trunc);
        return m_traceFile.is_open();
    }

    void SetTraceSink(std::function<void(const std::string&)> sink) {
        std::lock_guard lock(m_mutex);
        // The sink is called with the bus lock held, so it must not call back into the bus.
        m_traceSink = std::move(sink);
    }

    void Settle() {
        // Brings the bus to rest: applies the waiting returns at once, earliest first and whatever
        // their delay, then waits until the monitors have been told. Returns held by a manual
        // delay share the largest time point, and min_element takes the first of equals, so they
        // run in the order they were scheduled.
        std::unique_lock lock(m_mutex);
        while (!m_scheduled.empty()) {
            auto first = std::min_element(
                m_scheduled.begin(), m_scheduled.end(),
                [](const Scheduled& a, const Scheduled& b) { return a.when < b.when; });
            // Copied because erase invalidates the iterator.
            const Scheduled item = *first;
            m_scheduled.erase(first);
            Apply(item);
        }
        // A monitor callback runs on the bus thread, which cannot wait for its own deliveries to
        // finish.
        if (std::this_thread::get_id() == m_thread.get_id()) return;
        m_cv.notify_all();
        // An empty queue is not enough: Deliver takes an event out before its callbacks run, and
        // m_delivering covers that time. The shutdown test keeps the wait from outlasting the bus
        // thread.
        m_cv.wait(lock, [this] { return m_shutdown || (m_events.empty() && !m_delivering); });
    }

    // ---- enumeration ----

    std::vector<HidDeviceInfo> EnumerateHid() const {
        std::lock_guard lock(m_mutex);
        std::vector<HidDeviceInfo> out;
        for (const auto& s : m_slots)
            if (s->attached && s->onHid)
                out.push_back({s->HidPath(), s->vendorId, s->productId, s->SerialNow()});
        return out;
    }

    std::vector<UsbDeviceInfo> EnumerateUsb(UsbRoute route) const {
        std::lock_guard lock(m_mutex);
        std::vector<UsbDeviceInfo> out;
        for (const auto* s : Routed(route))
            out.push_back({s->UsbPath(), s->vendorId, s->productId, s->SerialNow()});
        return out;
    }

    // What a handle remembers of its device: where to find it, which attachment it belongs to, and
    // a copy of the identity that can still be read after the device is gone.
    struct Opened {
        int id = -1;
        uint64_t generation = 0;
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        std::string path;
    };

    std::optional<Opened> OpenHid(const std::string& path) const {
        std::lock_guard lock(m_mutex);
        if (m_shutdown) return std::nullopt;
        for (const auto& s : m_slots)
            if (s->attached && s->onHid && s->HidPath() == path)
                return Opened{s->id, s->generation, s->vendorId, s->productId, path};
        return std::nullopt;
    }

    std::optional<Opened> OpenUsb(UsbRoute route, int index) const {
        std::lock_guard lock(m_mutex);
        if (m_shutdown || index < 0) return std::nullopt;
        // The index counts in the order EnumerateUsb lists the same route. A device that attaches
        // or detaches between the two calls can shift it.
        const auto routed = Routed(route);
        if (index >= static_cast<int>(routed.size())) return std::nullopt;
        const Slot* s = routed[index];
        return Opened{s->id, s->generation, s->vendorId, s->productId, s->UsbPath()};
    }

    // ---- exchanges ----

    // Outside the lock: a slow exchange does not hold up the rest of the bus.
    void ExchangeDelay() const {
        // Read without the lock, which works because nothing changes this option after
        // construction.
        if (m_options.exchangeDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_options.exchangeDelayMs));
    }

    bool Hid(const Opened& handle, Exchange kind, uint8_t* buffer, size_t length,
             size_t* received = nullptr) {
        // Zeroed first, so that every failure below reports no bytes.
        if (received != nullptr) *received = 0;
        ExchangeDelay();
        std::unique_lock lock(m_mutex);
        const bool isGet = kind == Exchange::HidGetFeature || kind == Exchange::HidGetInput;
        const bool tracing = Tracing();
        // Taken before the exchange, because a get overwrites the buffer with its answer. The dump
        // is skipped when nobody is tracing.
        const std::string sent = tracing ? Hex(buffer, length) : std::string();
        // Looked up after the delay: the device may have left the bus while this call slept.
        Slot* s = Live(handle);
        bool ok = false;
        Effect effect = Effect::None;
        if (s != nullptr && s->onHid && buffer != nullptr && length > 0) {
            // The first byte is the report ID, which serves as the code a fault can be limited to.
            // Counting happens before the model is asked, so exchanges that the model would refuse
            // count as well.
            const FiredFaults fired = CountFaults(*s, kind, buffer[0]);
            // The exchange that unplugs the device also fails, and the model never sees it.
            if (fired.unplug) {
                s->pendingToken = 0;
                Detach(*s);
            } else if (!fired.fail && !fired.stall) {
                // A stall on HID fails at once like a plain failure; the timed wait exists for
                // vendor transfers. Short and corrupt change the answer of a get, while a set that
                // matches them uses them up and goes through unchanged.
                DeviceModel& m = s->model;
                if (isGet) {
                    std::vector<uint8_t> answer;
                    ok = kind == Exchange::HidGetFeature ? m.GetFeature(buffer[0], &answer)
                                                         : m.GetInput(buffer[0], &answer);
                    if (ok) {
                        // The smallest of buffer, answer and fault decides: a 64-byte buffer, a
                        // 256-byte answer and a short fault of 10 give 10 bytes.
                        size_t n = std::min(length, answer.size());
                        if (fired.shortLength) n = std::min(n, *fired.shortLength);
                        // Flips all bits of the first byte, which changes it whatever its value:
                        // 0x21 becomes 0xDE.
                        if (fired.corrupt && n > 0) answer[0] ^= 0xFF;
                        std::copy_n(answer.begin(), n, buffer);
                        if (received != nullptr) *received = n;
                    }
                } else {
                    ok = kind == Exchange::HidSetFeature ? m.SetFeature(buffer, length)
                                                         : m.SetOutput(buffer, length, &effect);
                }
            }
        }
        if (tracing) {
            // A successful get shows the caller's whole buffer, including bytes past the received
            // count.
            std::string line = std::string("hid ") + HidName(kind) + " " + sent;
            if (!ok)
                line += " fail";
            else if (isGet)
                line += " ok " + Hex(buffer, length);
            else
                line += " ok";
            Trace(line);
        }
        // Done after the trace line, so the trace shows the command before the detach it causes.
        // The caller still gets success, and its handle is dead from then on. s cannot be null
        // here, since ok is set only with a live slot.
        if (ok && effect == Effect::Reset) {
            Detach(*s);
            Schedule(*s, false, 0);
        }
        return ok;
    }

    bool Usb(const Opened& handle, uint8_t requestType, uint8_t request, uint16_t value,
             uint16_t index, uint8_t* data, uint16_t length, unsigned timeoutMs, int* transferred) {
        if (transferred != nullptr) *transferred = 0;
        // Bit 7 gives the direction. Together with the type and recipient tests below, exactly two
        // request types reach the model: 0xC0 to read and 0x40 to write.
        const bool in = (requestType & 0x80) != 0;
        ExchangeDelay();
        std::unique_lock lock(m_mutex);
        const bool tracing = Tracing();
        const std::string sent = in || !tracing ? std::string() : Hex(data, length);
        // As in Hid, the lookup follows the delay and repeats for each transfer, so a stale handle
        // fails here without touching the model.
        Slot* s = Live(handle);
        bool ok = false;
        size_t moved = 0;
        Effect effect = Effect::None;
        uint32_t entry = 0;
        // A transfer without a data stage may pass a null pointer. A device that shows on no
        // vendor route refuses the transfer.
        if (s != nullptr && s->route && (length == 0 || data != nullptr)) {
            const FiredFaults fired =
                CountFaults(*s, in ? Exchange::UsbIn : Exchange::UsbOut, request);
            if (fired.unplug) {
                s->pendingToken = 0;
                Detach(*s);
            } else if (fired.stall) {
                // Recorded before the wait, so a test can read the requested timeout while the
                // transfer still hangs.
                s->lastStallTimeoutMs = timeoutMs;
                // Waits for the shorter of the two times: a timeout of 5000 with a limit of 200
                // takes 200 ms. wait_for releases the mutex, so other exchanges go on and the
                // device may even detach; s is not used again after the wait.
                const auto wait =
                    std::chrono::milliseconds(std::min(timeoutMs, m_options.stallLimitMs));
                m_cv.wait_for(lock, wait, [this] { return m_shutdown; });
            } else if (fired.fail || (requestType & 0x60) != 0x40 || (requestType & 0x1F) != 0) {
                // Only vendor requests to the device are served; the rest stall.
            } else if (in) {
                ok = s->model.VendorIn(request, value, index, data, length, &moved);
                // The model has already filled the buffer; a short fault lowers the reported count
                // and leaves the bytes beyond it in place.
                if (ok && fired.shortLength) moved = std::min(moved, *fired.shortLength);
                if (ok && fired.corrupt && moved > 0) data[0] ^= 0xFF;
            } else {
                ok = s->model.VendorOut(request, value, index, data, length, &effect, &entry);
                // An accepted write counts as moved in full; there are no partial writes.
                if (ok) moved = length;
            }
        }
        if (tracing) {
            std::string line = Format(in ? "usb in %02x %04x %04x" : "usb out %02x %04x %04x",
                                      request, value, index);
            // A read shows the requested length in hex and then the bytes that came back, a write
            // shows its payload. A read of 64 bytes that fails ends in "40 fail".
            if (in) {
                line += Format(" %x", length, 0);
                line += ok ? " ok " + Hex(data, moved) : std::string(" fail");
            } else {
                line += " " + sent + (ok ? " ok" : " fail");
            }
            Trace(line);
        }
        // The entry address travels with the scheduled item, and the program starts when the
        // device returns, not inside this transfer.
        if (ok && effect == Effect::Start) {
            Detach(*s);
            Schedule(*s, true, entry);
        }
        if (ok && transferred != nullptr) *transferred = static_cast<int>(moved);
        return ok;
    }

    // ---- monitors ----

    int AddMonitor(std::vector<std::string> subsystems, DeviceMonitor::Callback callback) {
        std::lock_guard lock(m_mutex);
        // Ids start at 1, because 0 means "not started" in SimMonitor and "nobody" in
        // m_deliveringTo.
        const int id = ++m_monitorCounter;
        // Like a udev monitor, it sees only what happens after it starts.
        m_monitors[id] = {std::move(subsystems), std::move(callback), m_eventCounter};
        return id;
    }

    void RemoveMonitor(int id) {
        std::unique_lock lock(m_mutex);
        // Erasing during a delivery does not disturb the callback in progress, since Deliver calls
        // a copy of it.
        m_monitors.erase(id);
        // A callback may remove its own monitor; waiting here would then block the bus thread on
        // itself.
        if (std::this_thread::get_id() == m_thread.get_id()) return;
        // After this wait the callback is not running and will not run again, so the caller may
        // destroy what it uses.
        m_cv.wait(lock, [this, id] { return m_deliveringTo != id; });
    }

  private:
    // A return to the bus that waits for its time. It takes effect only while its token is still
    // the one in the slot; Plug, Unplug and a later Schedule make it void.
    struct Scheduled {
        Clock::time_point when;
        int device;
        uint64_t token;
        bool runProgram;
        uint32_t entry;
    };

    struct Monitor {
        std::vector<std::string> subsystems;
        DeviceMonitor::Callback callback;
        uint64_t firstEvent;  // sequence number of the first event it gets
    };

    struct Queued {
        uint64_t sequence;
        DeviceEvent event;
    };

    // Attached devices on one route, in slot order. A slot without a route compares unequal to any
    // route.
    std::vector<const Slot*> Routed(UsbRoute route) const {
        std::vector<const Slot*> out;
        for (const auto& s : m_slots)
            if (s->attached && s->route == route) out.push_back(s.get());
        return out;
    }

    Slot* Live(const Opened& handle) {
        if (m_shutdown || handle.id < 0 || handle.id >= static_cast<int>(m_slots.size()))
            return nullptr;
        Slot* s = m_slots[handle.id].get();
        // The generation tells one attachment from the next: a handle opened at generation 1 is
        // dead after the detach (2) and stays dead after the return (3), although the id is the
        // same.
        return s->attached && s->generation == handle.generation ? s : nullptr;
    }

    // Counts this exchange against the armed faults and collects those that go off. Each fault
    // goes off once and is then removed.
    FiredFaults CountFaults(Slot& s, Exchange kind, int code) {
        FiredFaults fired;
        for (auto it = s.faults.begin(); it != s.faults.end();) {
            const Fault& f = it->fault;
            // The order of the tests matters: seen goes up only when kind and code match. With nth
            // 3, two matching exchanges pass and the third sets it off. A negative code matches
            // any code.
            if (!Matches(f.on, kind) || (f.code >= 0 && f.code != code) || ++it->seen < f.nth) {
                ++it;
                continue;
            }
            switch (f.kind) {
                case FaultKind::Fail:
                    fired.fail = true;
                    break;
                case FaultKind::Stall:
                    fired.stall = true;
                    break;
                case FaultKind::Unplug:
                    fired.unplug = true;
                    break;
                case FaultKind::Corrupt:
                    fired.corrupt = true;
                    break;
                case FaultKind::Short:
                    // Of several short faults the smallest length wins: 8 and 4 give 4.
                    fired.shortLength =
                        std::min(fired.shortLength.value_or(SIZE_MAX), f.shortLength);
                    break;
            }
            // Noted before the erase, which ends the life of the entry and of f.
            s.fired.insert(it->id);
            it = s.faults.erase(it);
        }
        return fired;
    }

    bool Tracing() const { return m_traceFile.is_open() || m_traceSink; }

    void Trace(const std::string& line) {
        if (m_traceFile.is_open()) {
            m_traceFile << line << '\n';
            // Flushed line by line, so the trace is complete up to the last exchange even if the
            // program then crashes.
            m_traceFile.flush();
        }
        if (m_traceSink) m_traceSink(line);
    }

    void Queue(bool added, const char* subsystem, const std::string& path) {
        // The number fixes the event's place relative to monitors that start later: AddMonitor
        // compares with the same counter.
        m_events.push_back({m_eventCounter++, {added, subsystem, path}});
        m_cv.notify_all();
    }

    void AttachNow(Slot& s) {
        if (s.attached) return;
        DeviceModel& m = s.model;
        // Puts the device on the bus as the model now describes it. The new generation is what
        // later handles are opened with.
        s.attached = true;
        ++s.generation;
        s.vendorId = m.VendorId();
        s.productId = m.ProductId();
        s.onHid = m.HasHid();
        s.route =
            VendorRouteOf(s.vendorId, s.productId, m.HasVendorInterface(), m_options.ownVendorId);
        s.usbAddress = NextUsbAddress();
        // The slot already counts as attached, so its own old number must be out of the way before
        // the search for a free one.
        s.hidNumber = -1;
        if (s.onHid) s.hidNumber = FreeHidNumber();
        const std::string identity = Format("%04x:%04x", s.vendorId, s.productId);
        // Listed on the vendor route before HID, as the device list shows it.
        if (s.route) Trace("bus attach " + identity + " usb");
        if (s.onHid) Trace("bus attach " + identity + " hid");
        // The usb event goes out for any attached device, while the usb trace line appears only if
        // it has a vendor route.
        Queue(true, "usb", s.UsbPath());
        if (s.onHid) Queue(true, "hidraw", s.HidPath());
    }

    void Detach(Slot& s) {
        if (!s.attached) return;
        // Undoes AttachNow in reverse order, HID before usb. Does nothing for a device that is
        // already off the bus, so callers need not check.
        const std::string identity = Format("%04x:%04x", s.vendorId, s.productId);
        if (s.onHid) Trace("bus detach " + identity + " hid");
        if (s.route) Trace("bus detach " + identity + " usb");
        // Queued before the fields are cleared, because the path is built from hidNumber.
        if (s.onHid) Queue(false, "hidraw", s.HidPath());
        Queue(false, "usb", s.UsbPath());
        s.attached = false;
        // Ends all open handles of this attachment; Live compares the number on their next
        // exchange.
        ++s.generation;
        s.onHid = false;
        s.route.reset();
        s.hidNumber = -1;
        // Last, so that the model drops its volatile state once nothing shows the device any more.
        s.model.LeaveBus();
    }

    int FreeHidNumber() const {
        // Takes the lowest number not in use: with 0 and 2 attached, the next device gets 1.
        // Numbers are thus reused, unlike the addresses below, which move on. The loop ends
        // because only attached slots hold a number.
        for (int n = 0;; ++n) {
            bool used = false;
            for (const auto& s : m_slots) used = used || (s->attached && s->hidNumber == n);
            if (!used) return n;
        }
    }

    int NextUsbAddress() {
        // Addresses count up from 2 (1 is the root hub) and wrap at 127.
        for (int tries = 0; tries < 127; ++tries) {
            m_lastAddress = m_lastAddress >= 127 ? 2 : m_lastAddress + 1;
            bool used = false;
            for (const auto& s : m_slots)
                used = used || (s->attached && s->usbAddress == m_lastAddress);
            if (!used) break;
        }
        return m_lastAddress;
    }

    void Schedule(Slot& s, bool runProgram, uint32_t entry) {
        const uint64_t token = ++m_tokenCounter;
        // Replaces an earlier token, so of two returns scheduled for one device only the later one
        // counts.
        s.pendingToken = token;
        const bool manual = m_options.reenumerationDelayMs == SimulatedBus::MANUAL;
        // A manual delay puts the return at the largest time point, which the bus thread never
        // reaches; Settle brings it in.
        const auto when =
            manual ? Clock::time_point::max()
                   : Clock::now() + std::chrono::milliseconds(m_options.reenumerationDelayMs);
        m_scheduled.push_back({when, s.id, token, runProgram, entry});
        m_cv.notify_all();
    }

    void Apply(const Scheduled& item) {
        Slot& s = *m_slots[item.device];
        // Drops returns that were cancelled, replaced or overtaken by a plug.
        if (s.pendingToken != item.token || s.attached) return;
        s.pendingToken = 0;
        if (item.runProgram) {
            if (!s.model.RunProgram(item.entry)) {
                // The device stays off the bus, and with its token cleared nothing brings it back
                // until it is plugged again.
                s.model.halted = true;
                return;
            }
        } else {
            s.model.BootFromFlash();
        }
        AttachNow(s);
    }

    void Run() {
        // The bus thread: due returns come first, then one event, then sleep. The lock is held
        // except while waiting and during a callback.
        std::unique_lock lock(m_mutex);
        while (!m_shutdown) {
            const auto now = Clock::now();
            bool applied = false;
            for (auto it = m_scheduled.begin(); it != m_scheduled.end();) {
                if (it->when <= now) {
                    // Copied before the erase that destroys the original.
                    const Scheduled item = *it;
                    it = m_scheduled.erase(it);
                    Apply(item);
                    applied = true;
                } else {
                    ++it;
                }
            }
            // Goes round again to read the clock and the shutdown flag afresh before turning to
            // events.
            if (applied) continue;
            if (!m_events.empty()) {
                // One event per round, so a return that falls due during a callback is not held
                // back by a long queue.
                Deliver(lock);
                continue;
            }
            // Items held for Settle carry the largest time point: no timed wait.
            auto next = Clock::time_point::max();
            // Sleeps until the earliest return. An early or spurious wake-up does no harm, since
            // each round looks at all conditions again.
            for (const auto& item : m_scheduled) next = std::min(next, item.when);
            if (next == Clock::time_point::max())
                m_cv.wait(lock);
            else
                m_cv.wait_until(lock, next);
        }
        // Events still waiting at shutdown are dropped, and those waiting in Settle or
        // RemoveMonitor are woken.
        m_events.clear();
        m_cv.notify_all();
    }

    void Deliver(std::unique_lock<std::mutex>& lock) {
        // Copied out of the queue, because other threads can add events while the lock is
        // released.
        const Queued queued = m_events.front();
        const DeviceEvent& event = queued.event;
        m_events.pop_front();
        m_delivering = true;
        // The receivers are fixed by id first: iterating over the map itself would break when a
        // callback adds or removes monitors.
        std::vector<int> targets;
        for (const auto& [id, monitor] : m_monitors) {
            const auto& wanted = monitor.subsystems;
            if (queued.sequence >= monitor.firstEvent &&
                (wanted.empty() ||
                 std::find(wanted.begin(), wanted.end(), event.subsystem) != wanted.end()))
                targets.push_back(id);
        }
        for (int id : targets) {
            const auto it = m_monitors.find(id);
            // An earlier callback may have removed this monitor or ended the bus in the meantime.
            if (it == m_monitors.end() || m_shutdown) continue;
            // The copy keeps the function alive if the monitor is removed while it runs.
            const DeviceMonitor::Callback callback = it->second.callback;
            // Set before the lock is released, so that RemoveMonitor on another thread waits for
            // this call to return.
            m_deliveringTo = id;
            // The callback runs unlocked and may therefore use the bus, even send exchanges or
            // stop its own monitor.
            lock.unlock();
            callback(event);
            lock.lock();
            m_deliveringTo = 0;
            m_cv.notify_all();
        }
        m_delivering = false;
        m_cv.notify_all();
    }

    // Guards everything below, and every device's state.
    mutable std::mutex m_mutex;
    // Wakes the bus thread, Settle, RemoveMonitor and stalled transfers.
    std::condition_variable m_cv;
    SimulatedBus::Options m_options;
    // Grows and never shrinks; the position in it is the device id.
    std::vector<std::unique_ptr<Slot>> m_slots;
    std::vector<Scheduled> m_scheduled;
    std::deque<Queued> m_events;
    // The number the next event gets.
    uint64_t m_eventCounter = 0;
    std::map<int, Monitor> m_monitors;
    bool m_delivering = false;
    int m_deliveringTo = 0;
    bool m_shutdown = false;
    int m_faultCounter = 0;
    int m_monitorCounter = 0;
    uint64_t m_tokenCounter = 0;
    // One below the first address to give, so the first device gets 2.
    int m_lastAddress = 1;
    std::ofstream m_traceFile;
    std::function<void(const std::string&)> m_traceSink;
    // Declared last, so the members that the thread uses are constructed before it.
    std::thread m_thread;
};

// ---- handles and views ----

namespace {

// An open HID device. Its share of the core lets it outlive the bus object; after shutdown its
// exchanges simply fail.
class SimHidDevice : public HidDevice {
  public:
    SimHidDevice(std::shared_ptr<Core> core, Core::Opened opened)
        : m_core(std::move(core)), m_opened(std::move(opened)) {}

    bool SetFeature(const uint8_t* buffer, size_t length) override {
        return Send(Exchange::HidSetFeature, buffer, length);
    }
    bool GetFeature(uint8_t* buffer, size_t length, size_t& received) override {
        return m_core->Hid(m_opened, Exchange::HidGetFeature, buffer, length, &received);
    }
    bool SetOutputReport(const uint8_t* buffer, size_t length) override {
        return Send(Exchange::HidSetOutput, buffer, length);
    }
    bool GetInputReport(uint8_t* buffer, size_t length, size_t& received) override {
        return m_core->Hid(m_opened, Exchange::HidGetInput, buffer, length, &received);
    }

  private:
    bool Send(Exchange kind, const uint8_t* buffer, size_t length) {
        // The exchange code takes one buffer type for both directions.
        std::vector<uint8_t> copy(buffer, buffer == nullptr ? buffer : buffer + length);
        // A null buffer stays null, so that the core refuses it rather than seeing an empty copy.
        // The copy also keeps the caller's const bytes out of reach of the exchange.
        return m_core->Hid(m_opened, kind, buffer == nullptr ? nullptr : copy.data(), length);
    }

    std::shared_ptr<Core> m_core;
    Core::Opened m_opened;
};

class SimUsbDevice : public UsbDevice {
  public:
    SimUsbDevice(std::shared_ptr<Core> core, Core::Opened opened)
        : m_core(std::move(core)), m_opened(std::move(opened)) {}

    // Identity and path come from the moment of opening, so they can be read even after the device
    // has left the bus.
    uint16_t VendorId() const override { return m_opened.vendorId; }
    uint16_t ProductId() const override { return m_opened.productId; }
    std::string Path() const override { return m_opened.path; }
    bool ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                         uint8_t* data, uint16_t length, unsigned timeoutMs,
                         int* transferred) override {
        return m_core->Usb(m_opened, requestType, request, value, index, data, length, timeoutMs,
                           transferred);
    }
    // Nothing to reset: a stalled transfer leaves no state behind that the next one would meet.
    void ResetControlPipe() override {}

  private:
    std::shared_ptr<Core> m_core;
    Core::Opened m_opened;
};

class HidView : public HidBus {
  public:
    explicit HidView(std::shared_ptr<Core> core) : m_core(std::move(core)) {}
    std::vector<HidDeviceInfo> Enumerate() override { return m_core->EnumerateHid(); }
    std::unique_ptr<HidDevice> Open(const std::string& path) override {
        auto opened = m_core->OpenHid(path);
        // Null also after shutdown, when the core opens nothing any more.
        if (!opened) return nullptr;
        return std::make_unique<SimHidDevice>(m_core, std::move(*opened));
    }

  private:
    std::shared_ptr<Core> m_core;
};

class UsbView : public UsbBus {
  public:
    explicit UsbView(std::shared_ptr<Core> core) : m_core(std::move(core)) {}
    std::vector<UsbDeviceInfo> Enumerate(UsbRoute route) override {
        return m_core->EnumerateUsb(route);
    }
    std::unique_ptr<UsbDevice> Open(UsbRoute route, int index) override {
        auto opened = m_core->OpenUsb(route, index);
        if (!opened) return nullptr;
        return std::make_unique<SimUsbDevice>(m_core, std::move(*opened));
    }

  private:
    std::shared_ptr<Core> m_core;
};

class SimMonitor : public DeviceMonitor {
  public:
    SimMonitor(std::shared_ptr<Core> core, std::vector<std::string> subsystems)
        : m_core(std::move(core)), m_subsystems(std::move(subsystems)) {}
    // Waits for a callback in progress on the bus thread, so the callback cannot outlive the
    // monitor that was given it.
    ~SimMonitor() override { Stop(); }

    bool Start(Callback callback) override {
        // Starting again replaces the earlier callback, so one monitor has at most one
        // registration.
        Stop();
        m_id = m_core->AddMonitor(m_subsystems, std::move(callback));
        return true;
    }
    void Stop() override {
        if (m_id != 0) m_core->RemoveMonitor(m_id);
        m_id = 0;
    }

  private:
    std::shared_ptr<Core> m_core;
    std::vector<std::string> m_subsystems;
    int m_id = 0;
};

// Removes spaces and tabs at both ends: in "app, boot" the second item is read as "boot". A text
// of nothing else becomes empty.
std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool KnownDeviceName(const std::string& name) {
    // AttachFromList tests the same names one by one; a new name has to be added in both places.
    return name == "app" || name == "app+usb" || name == "boot" || name == "none";
}

// "app:SERIAL" into the name and the serial number; nothing after a colon-less name.
std::pair<std::string, std::optional<std::string>> SplitSerial(const std::string& item) {
    const size_t colon = item.find(':');
    if (colon == std::string::npos) return {item, std::nullopt};
    // Splits at the first colon, so a serial number may itself contain colons. The name is
    // trimmed, the serial number is taken as it stands. "app:" gives an empty serial number, which
    // differs from giving none.
    return {Trim(item.substr(0, colon)), item.substr(colon + 1)};
}

// A string descriptor holds at most 126 UTF-16 units; control characters
// would reach terminals and JSON as they are.
bool UsableSerial(const std::string& serial) {
    // Counting bytes is enough for the limit, because UTF-8 text never needs more UTF-16 units
    // than it has bytes. The cast keeps bytes from 0x80 up from turning negative, which would make
    // them look like control characters.
    return serial.size() <= 126 && std::none_of(serial.begin(), serial.end(), [](char c) {
               return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
           });
}

// QZN_SIM_EXCHANGE_MS: decimal milliseconds, 0 to 10000.
bool ReadExchangeDelay(const char* text, unsigned* ms) {
    // strtoul would accept leading blanks and a sign, and turn "-1" into a huge number, so the
    // first character must be a digit.
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success.
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || value > 10000) return false;
    *ms = static_cast<unsigned>(value);
    return true;
}

}  // namespace

// ---- SimDevice ----

bool SimDevice::IsAttached() const {
    // A SimDevice is the core plus a slot id. Without a core its methods return neutral values or
    // do nothing. Each call takes the lock for itself, so two calls in a row may see different
    // states of the device.
    return m_core && m_core->With(m_id, false, [](Slot& s) { return s.attached; });
}
Mode SimDevice::CurrentMode() const {
    return m_core ? m_core->With(m_id, Mode::BootLoader, [](Slot& s) { return s.model.mode; })
                  : Mode::BootLoader;
}
bool SimDevice::IsHalted() const {
    return m_core && m_core->With(m_id, false, [](Slot& s) { return s.model.halted; });
}
uint16_t SimDevice::VendorId() const {
    return m_core ? m_core->With(m_id, uint16_t{0}, [](Slot& s) { return s.model.VendorId(); }) : 0;
}
uint16_t SimDevice::ProductId() const {
    return m_core ? m_core->With(m_id, uint16_t{0}, [](Slot& s) { return s.model.ProductId(); })
                  : 0;
}
std::string SimDevice::HidPath() const {
    if (!m_core) return {};
    return m_core->With(m_id, std::string(), [](Slot& s) {
        return s.attached && s.onHid ? s.HidPath() : std::string();
    });
}
std::string SimDevice::Serial() const {
    if (!m_core) return {};
    return m_core->With(m_id, std::string(), [](Slot& s) { return s.SerialNow(); });
}
std::string SimDevice::UsbPath() const {
    if (!m_core) return {};
    // The attached test is needed because the slot keeps its last address after a detach.
    return m_core->With(m_id, std::string(),
                        [](Slot& s) { return s.attached ? s.UsbPath() : std::string(); });
}

void SimDevice::Unplug() {
    if (m_core) m_core->Unplug(m_id);
}
void SimDevice::Plug() {
    // No mode given: the device boots whatever its flash holds, as after a real power cycle.
    // PlugAs forces the mode instead.
    if (m_core) m_core->Plug(m_id, std::nullopt);
}
void SimDevice::PlugAs(Mode mode) {
    if (m_core) m_core->Plug(m_id, mode);
}

uint32_t SimDevice::FlashSize() const {
    return m_core ? m_core->With(m_id, 0u, [](Slot& s) { return s.model.flash.Size(); }) : 0;
}
std::vector<uint8_t> SimDevice::ReadFlash(uint32_t address, size_t length) const {
    if (!m_core) return {};
    return m_core->With(m_id, std::vector<uint8_t>(), [&](Slot& s) {
        const Flash& f = s.model.flash;
        // Checked here because Bytes requires a range inside the flash; an address or length
        // beyond it gives an empty result.
        if (!f.InRange(address, length)) return std::vector<uint8_t>();
        const uint8_t* bytes = f.Bytes(address, length);
        return std::vector<uint8_t>(bytes, bytes + length);
    });
}
void SimDevice::WriteFlash(uint32_t address, const std::vector<uint8_t>& bytes) {
    if (m_core)
        m_core->With(m_id, 0, [&](Slot& s) {
            s.model.flash.Write(address, bytes.data(), bytes.size());
            return 0;
        });
}
std::vector<uint8_t> SimDevice::ReadRam(uint32_t address, size_t length) const {
    if (!m_core) return {};
    return m_core->With(m_id, std::vector<uint8_t>(), [&](Slot& s) {
        std::vector<uint8_t> out(length);
        s.model.ram.Read(address, out.data(), length);
        return out;
    });
}
void SimDevice::WriteRam(uint32_t address, const std::vector<uint8_t>& bytes) {
    if (m_core)
        m_core->With(m_id, 0, [&](Slot& s) {
            s.model.ram.Write(address, bytes.data(), bytes.size());
            return 0;
        });
}

bool SimDevice::InFlashMode() const {
    return m_core && m_core->With(m_id, false, [](Slot& s) { return s.model.flashMode; });
}
void SimDevice::SetEraseBusyPolls(int polls) {
    if (m_core) m_core->With(m_id, 0, [polls](Slot& s) { return s.model.eraseBusyPolls = polls; });
}
void SimDevice::SetEraseStuck(bool stuck) {
    if (m_core) m_core->With(m_id, 0, [stuck](Slot& s) { return int(s.model.eraseStuck = stuck); });
}
int SimDevice::DroppedWrites() const {
    return m_core ? m_core->With(m_id, 0, [](Slot& s) { return s.model.droppedWrites; }) : 0;
}

uint8_t SimDevice::I2cRegister(uint8_t device, uint8_t reg) const {
    if (!m_core) return 0xFF;
    return m_core->With(m_id, uint8_t{0xFF}, [=](Slot& s) {
        // Looks up without creating: operator[] would add the device to the map by merely reading
        // it. A device that is not there reads as 0xFF.
        const auto it = s.model.i2c.find(device);
        return it == s.model.i2c.end() ? uint8_t{0xFF} : it->second[reg];
    });
}
void SimDevice::SetI2cRegister(uint8_t device, uint8_t reg, uint8_t value) {
    if (!m_core) return;
    m_core->With(m_id, 0, [=](Slot& s) {
        // The first write brings the device into being with all registers 0, so its other
        // registers change from reading 0xFF to reading 0.
        auto [it, added] = s.model.i2c.try_emplace(device);
        if (added) it->second.fill(0);
        it->second[reg] = value;
        return 0;
    });
}
uint8_t SimDevice::Lmh0394Register(uint8_t reg) const {
    return m_core ? m_core->With(m_id, uint8_t{0}, [=](Slot& s) { return s.model.lmh0394[reg]; })
                  : 0;
}
void SimDevice::SetLmh0394Register(uint8_t reg, uint8_t value) {
    if (m_core) m_core->With(m_id, 0, [=](Slot& s) { return s.model.lmh0394[reg] = value; });
}
uint8_t SimDevice::CameraRegister(uint16_t reg) const {
    return m_core ? m_core->With(m_id, uint8_t{0}, [=](Slot& s) { return s.model.camera[reg]; })
                  : 0;
}
void SimDevice::SetCameraRegister(uint16_t reg, uint8_t value) {
    if (m_core) m_core->With(m_id, 0, [=](Slot& s) { return s.model.camera[reg] = value; });
}
uint8_t SimDevice::Input() const {
    return m_core ? m_core->With(m_id, uint8_t{0}, [](Slot& s) { return s.model.input; }) : 0;
}
uint8_t SimDevice::Resolution() const {
    return m_core ? m_core->With(m_id, uint8_t{0}, [](Slot& s) { return s.model.resolution; }) : 0;
}
void SimDevice::SetInput(uint8_t code) {
    if (m_core) m_core->With(m_id, 0, [=](Slot& s) { return s.model.input = code; });
}
void SimDevice::SetResolution(uint8_t code) {
    if (m_core) m_core->With(m_id, 0, [=](Slot& s) { return s.model.resolution = code; });
}
void SimDevice::SetVideoFormat(uint16_t width, uint16_t height, bool interlaced) {
    if (!m_core) return;
    m_core->With(m_id, 0, [=](Slot& s) {
        // Set in one locked step, so no exchange sees the new width with the old height.
        s.model.videoWidth = width;
        s.model.videoHeight = height;
        s.model.videoInterlaced = interlaced;
        return 0;
    });
}
std::string SimDevice::FirmwareVersion() const {
    if (!m_core) return {};
    return m_core->With(m_id, std::string(), [](Slot& s) {
        const std::string& v = s.model.firmwareVersion;
        // Cuts at the first zero byte, since text from an image header is padded to 12 bytes:
        // "V1.02.0003" comes back with 10 characters. Without a zero byte the whole text is
        // returned.
        return v.substr(0, v.find('\0'));
    });
}
void SimDevice::SetFirmwareVersion(const std::string& text) {
    if (m_core)
        m_core->With(m_id, 0, [&](Slot& s) {
            s.model.firmwareVersion = text;
            return 0;
        });
}

int SimDevice::InjectFault(const Fault& fault) {
    return m_core ? m_core->InjectFault(m_id, fault) : -1;
}
bool SimDevice::FaultFired(int faultId) const {
    return m_core && m_core->With(m_id, false, [=](Slot& s) { return s.fired.count(faultId) > 0; });
}
void SimDevice::ClearFaults() {
    if (m_core)
        m_core->With(m_id, 0, [](Slot& s) {
            // Drops the faults still waiting. Those that went off before stay on record for
            // FaultFired.
            s.faults.clear();
            return 0;
        });
}
unsigned SimDevice::LastStallTimeoutMs() const {
    return m_core ? m_core->With(m_id, 0u, [](Slot& s) { return s.lastStallTimeoutMs; }) : 0;
}

// ---- SimulatedBus ----

SimulatedBus::SimulatedBus() : SimulatedBus(Options{}) {}

SimulatedBus::SimulatedBus(const Options& options) : m_core(std::make_shared<Core>(options)) {}

SimulatedBus::~SimulatedBus() {
    // Stops the thread even if handles still share the core; their exchanges fail from then on. A
    // core destroyed with its thread still joinable would end the program.
    m_core->Shutdown();
}

std::unique_ptr<SimulatedBus> SimulatedBus::FromEnvironment(std::optional<uint16_t> ownVendorId) {
    const char* list = std::getenv("QZN_SIMULATE");
    if (list == nullptr || *list == '\0') return nullptr;
    // The order below counts: the exchange delay has to be in the options before the bus is made,
    // the trace file is opened before devices attach so that it shows them, and faults come last
    // because they need a device. Values that cannot be read are reported and skipped here;
    // EnvironmentError lets a program stop on them instead.
    Options options;
    options.ownVendorId = ownVendorId;
    if (const char* delay = std::getenv("QZN_SIM_EXCHANGE_MS");
        delay != nullptr && *delay != '\0') {
        if (!ReadExchangeDelay(delay, &options.exchangeDelayMs))
            std::cerr << "qzn simulator: QZN_SIM_EXCHANGE_MS takes milliseconds (0-10000), not \""
                      << delay << "\"\n";
    }
    auto bus = std::make_unique<SimulatedBus>(options);
    const char* trace = std::getenv("QZN_SIM_TRACE");
    if (trace != nullptr && *trace != '\0' && !bus->SetTraceFile(trace))
        std::cerr << "qzn simulator: cannot write the trace file " << trace << '\n';
    const char* flash = std::getenv("QZN_SIM_FLASH");
    std::string error;
    if (!bus->AttachFromList(list, flash != nullptr ? flash : "", &error))
        std::cerr << "qzn simulator: " << error << '\n';
    const char* faults = std::getenv("QZN_SIM_FAULT");
    if (faults != nullptr && *faults != '\0') {
        auto devices = bus->Devices();
        std::string text = faults;
        size_t start = 0;
        // start moves one past each comma and, after the last item, one past the end, which ends
        // the loop. Empty items, as in "a,,b", are skipped.
        while (start <= text.size()) {
            size_t end = text.find(',', start);
            if (end == std::string::npos) end = text.size();
            const std::string item = Trim(text.substr(start, end - start));
            start = end + 1;
            if (item.empty()) continue;
            Fault fault;
            if (!ParseFault(item, &fault)) {
                std::cerr << "qzn simulator: cannot read the fault \"" << item
                          << "\" in QZN_SIM_FAULT (KIND:EXCHANGE[:CODE[:NTH]])\n";
            } else if (!devices.empty()) {
                // Faults from the environment go to the first device in the list.
                devices.front().InjectFault(fault);
            }
        }
    }
    return bus;
}

std::string SimulatedBus::EnvironmentError() {
    // Checks the same variables as FromEnvironment without making a bus, and returns the first
    // problem it meets.
    const char* list = std::getenv("QZN_SIMULATE");
    if (list == nullptr || *list == '\0') return {};
    const std::string devices = list;
    for (size_t start = 0; start <= devices.size();) {
        size_t end = devices.find(',', start);
        if (end == std::string::npos) end = devices.size();
        const auto [name, serial] = SplitSerial(Trim(devices.substr(start, end - start)));
        start = end + 1;
        // Refuses an unknown name, a serial number without a name (":X1") and one given to none.
        // An item that is empty altogether passes.
        if ((!name.empty() || serial) && (!KnownDeviceName(name) || (serial && name == "none")))
            return "QZN_SIMULATE: unknown device \"" + name +
                   "\" (a comma-separated list of app, app+usb, boot or none, each but none "
                   "optionally with :SERIAL)";
        if (serial && !UsableSerial(*serial))
            return "QZN_SIMULATE: the serial number \"" + *serial +
                   "\" is longer than 126 bytes or holds a control character";
    }
    if (const char* delay = std::getenv("QZN_SIM_EXCHANGE_MS"); delay != nullptr && *delay) {
        unsigned ms = 0;
        if (!ReadExchangeDelay(delay, &ms))
            return "QZN_SIM_EXCHANGE_MS: \"" + std::string(delay) +
                   "\" is not a number of milliseconds from 0 to 10000";
    }
    if (const char* faults = std::getenv("QZN_SIM_FAULT"); faults != nullptr && *faults) {
        const std::string text = faults;
        for (size_t start = 0; start <= text.size();) {
            size_t end = text.find(',', start);
            if (end == std::string::npos) end = text.size();
            const std::string item = Trim(text.substr(start, end - start));
            start = end + 1;
            Fault fault;
            if (!item.empty() && !ParseFault(item, &fault))
                return "QZN_SIM_FAULT: cannot read the fault \"" + item +
                       "\" (KIND:EXCHANGE[:CODE[:NTH]], e.g. fail:hid_set_feature)";
        }
    }
    return {};
}

bool ParseFault(const std::string& text, Fault* fault) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t colon = text.find(':', start);
        // Without a further colon the length is npos, which takes the rest of the text.
        fields.push_back(text.substr(start, colon == std::string::npos ? colon : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    // Kind and exchange are required, code and count optional. "fail:usb_out:0x10:2" fails the
    // second write whose request is 16.
    if (fields.size() < 2 || fields.size() > 4) return false;
    static const std::pair<const char*, FaultKind> KINDS[] = {
        {"fail", FaultKind::Fail},       {"stall", FaultKind::Stall},   {"short", FaultKind::Short},
        {"corrupt", FaultKind::Corrupt}, {"unplug", FaultKind::Unplug},
    };
    static const std::pair<const char*, Exchange> EXCHANGES[] = {
        {"any", Exchange::Any},
        {"hid", Exchange::AnyHid},
        {"usb", Exchange::AnyUsb},
        {"hid_set_feature", Exchange::HidSetFeature},
        {"hid_get_feature", Exchange::HidGetFeature},
        {"hid_set_output", Exchange::HidSetOutput},
        {"hid_get_input", Exchange::HidGetInput},
        {"usb_out", Exchange::UsbOut},
        {"usb_in", Exchange::UsbIn},
    };
    // Filled apart from the caller's object, so *fault is untouched unless the whole text reads
    // well. Fields left out keep the defaults of Fault.
    Fault parsed;
    bool kindFound = false, exchangeFound = false;
    for (const auto& [name, kind] : KINDS) {
        if (fields[0] == name) {
            parsed.kind = kind;
            kindFound = true;
        }
    }
    for (const auto& [name, exchange] : EXCHANGES) {
        if (fields[1] == name) {
            parsed.on = exchange;
            exchangeFound = true;
        }
    }
    if (!kindFound || !exchangeFound) return false;
    auto number = [](const std::string& field, long low, long high, long* out) {
        if (field.empty()) return false;
        char* end = nullptr;
        errno = 0;
        // Base 0 takes decimal, 0x for hex and a leading 0 for octal, so "010" is 8. The test on
        // end refuses trailing characters, as in "12x".
        const long value = std::strtol(field.c_str(), &end, 0);
        if (errno != 0 || *end != '\0' || value < low || value > high) return false;
        *out = value;
        return true;
    };
    long value = 0;
    if (fields.size() >= 3) {
        // -1 stands for any code; 0 to 255 covers a report ID or a request number. An empty field,
        // as in "fail:any:", is refused.
        if (!number(fields[2], -1, 255, &value)) return false;
        parsed.code = static_cast<int>(value);
    }
    if (fields.size() == 4) {
        if (!number(fields[3], 1, 1L << 30, &value)) return false;
        parsed.nth = static_cast<int>(value);
    }
    *fault = parsed;
    return true;
}

bool SimulatedBus::AttachFromList(const std::string& list, const std::string& flashFile,
                                  std::string* error) {
    // A bad item does not stop the rest: its message is added to *error, joined by "; ", and the
    // other devices still attach.
    bool ok = true;
    bool first = true;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const auto [name, serial] = SplitSerial(Trim(list.substr(start, end - start)));
        start = end + 1;
        // "none" with a serial number is not skipped; it falls through to the unknown-device
        // message.
        if ((name.empty() || name == "none") && !serial) continue;
        DeviceConfig config;
        if (serial && !UsableSerial(*serial)) {
            if (error != nullptr)
                *error += (error->empty() ? "" : "; ") + std::string("the serial number \"") +
                          *serial + "\" is longer than 126 bytes or holds a control character";
            ok = false;
            continue;
        }
        // Left empty when the item names none; AddDevice then makes one from the id, such as
        // SIM000001 for the first device.
        config.serial = serial;
        Mode mode = Mode::Application;
        if (name == "app+usb") {
            config.vendorInterface = true;
        } else if (name == "boot") {
            mode = Mode::BootLoader;
            config.factoryContent = false;  // a device stuck in its boot loader
        } else if (name != "app") {
            if (error != nullptr)
                *error += (error->empty() ? "" : "; ") + std::string("unknown device \"") + name +
                          "\" in QZN_SIMULATE (use app, app+usb, boot, each optionally with "
                          ":SERIAL)";
            ok = false;
            continue;
        }
        // Only one device gets the flash file, as two would overwrite each other's contents. The
        // flag changes after the checks, so a bad first item does not use the file up.
        if (first) config.flashFile = flashFile;
        first = false;
        Attach(mode, config);
    }
    return ok;
}

SimDevice SimulatedBus::Attach(Mode mode, const DeviceConfig& config) {
    return SimDevice(m_core, m_core->AddDevice(mode, config));
}

std::vector<SimDevice> SimulatedBus::Devices() const {
    std::vector<SimDevice> out;
    // Unplugged devices are listed too, in the order they were added.
    for (int id : m_core->DeviceIds()) out.push_back(SimDevice(m_core, id));
    return out;
}

void SimulatedBus::SetReenumerationDelay(unsigned ms) {
    m_core->SetReenumerationDelay(ms);
}
void SimulatedBus::SetStallLimit(unsigned ms) {
    m_core->SetStallLimit(ms);
}
void SimulatedBus::Settle() {
    m_core->Settle();
}
bool SimulatedBus::SetTraceFile(const std::string& path) {
    return m_core->SetTraceFile(path);
}
void SimulatedBus::SetTraceSink(std::function<void(const std::string&)> sink) {
    m_core->SetTraceSink(std::move(sink));
}

std::vector<HidDeviceInfo> SimulatedBus::Enumerate() {
    return m_core->EnumerateHid();
}

std::unique_ptr<HidDevice> SimulatedBus::Open(const std::string& path) {
    // The view is temporary; the returned handle has its own share of the core.
    return HidView(m_core).Open(path);
}

std::vector<UsbDeviceInfo> SimulatedBus::Enumerate(UsbRoute route) {
    return m_core->EnumerateUsb(route);
}

std::unique_ptr<UsbDevice> SimulatedBus::Open(UsbRoute route, int index) {
    return UsbView(m_core).Open(route, index);
}

std::unique_ptr<HidBus> SimulatedBus::NewHidBus() {
    return std::make_unique<HidView>(m_core);
}
std::unique_ptr<UsbBus> SimulatedBus::NewUsbBus() {
    return std::make_unique<UsbView>(m_core);
}
std::unique_ptr<DeviceMonitor> SimulatedBus::NewMonitor(std::vector<std::string> subsystems) {
    return std::make_unique<SimMonitor>(m_core, std::move(subsystems));
}

}  // namespace qzn::sim
