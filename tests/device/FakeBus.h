// A small scripted bus for the device-access tests: HID devices with input,
// resolution, video format and canned register answers, vendor-route devices
// that answer the 0xA0 presence request, and a trace of every exchange in the
// simulator's trace format, kept per device so a test sees which device got it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/HidTransport.h"
#include "transport/UsbTransport.h"

namespace qzn::test {

// Writes two lowercase digits per byte with no separator, so the bytes 07 03 become "0703". A
// length of 0 gives an empty string and never reads the pointer.
inline std::string Hex(const uint8_t* data, size_t length) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(b, sizeof b, "%02x", data[i]);
        s += b;
    }
    return s;
}

// Shared by the bus list, open handles and the test. A removed device's state and trace therefore
// stay readable as long as one of them holds the pointer.
struct FakeDeviceState {
    std::string path;
    uint16_t vendorId = 0x04B4;
    uint16_t productId = 0x00EA;
    bool usb = false;  // on a vendor route (else HID)
    UsbRoute route = UsbRoute::DriverB;
    std::string serial;      // empty: none
    bool bootLoader = true;  // usb: answers 0xA0
    bool fail = false;       // every exchange fails
    uint8_t input = 0;
    uint8_t resolution = 0;
    // Width and height come first, low byte first: 80 07 is 0x0780 = 1920 and 38 04 is 0x0438 =
    // 1080.
    std::array<uint8_t, 6> format{0x80, 0x07, 0x38, 0x04, 0, 0};
    // Answers of input reports by report ID, from byte 0; absent IDs answer zeros.
    std::map<uint8_t, std::vector<uint8_t>> inputAnswers;
    std::vector<std::string> trace;
};

// One mutex guards the device list, both traces and the hold flags, because requests may run on a
// worker while the test reads. Devices keep the order they were added in, which both enumerations
// follow.
class FakeBus : public HidBus, public UsbBus {
  public:
    std::shared_ptr<FakeDeviceState> AddHid(const std::string& path, uint16_t pid = 0x00EA,
                                            uint16_t vid = 0x04B4) {
        auto d = std::make_shared<FakeDeviceState>();
        d->path = path;
        d->productId = pid;
        d->vendorId = vid;
        std::lock_guard lock(m_mutex);
        m_devices.push_back(d);
        return d;
    }
    std::shared_ptr<FakeDeviceState> AddUsb(const std::string& path, uint16_t pid,
                                            UsbRoute route = UsbRoute::DriverB,
                                            uint16_t vid = 0x04B4) {
        auto d = AddHid(path, pid, vid);
        d->usb = true;
        d->route = route;
        return d;
    }
    // Matches by pointer, not by path, and drops only the list's reference. Handles already open
    // stay valid objects, but their later exchanges fail.
    void Remove(const std::shared_ptr<FakeDeviceState>& d) {
        std::lock_guard lock(m_mutex);
        std::erase(m_devices, d);
    }
    // The next exchange of any device waits until Release (a long request).
    void HoldNext() {
        std::lock_guard lock(m_mutex);
        m_hold = true;
        // Cleared so that Holding reports this hold and not an earlier one.
        m_holding = false;
    }
    // Turns true only once an exchange has really reached the wait, so a test polls it before
    // acting on a running request. It stays true after Release until the next HoldNext.
    bool Holding() {
        std::lock_guard lock(m_mutex);
        return m_holding;
    }
    void Release() {
        std::lock_guard lock(m_mutex);
        m_hold = false;
        m_cv.notify_all();
    }
    std::vector<std::string> Trace() {
        std::lock_guard lock(m_mutex);
        return m_trace;
    }
    std::vector<std::string> TraceOf(const std::shared_ptr<FakeDeviceState>& d) {
        std::lock_guard lock(m_mutex);
        return d->trace;
    }
    // Per-device traces are cleared only for devices still listed; a removed device keeps its
    // lines.
    void ClearTrace() {
        std::lock_guard lock(m_mutex);
        m_trace.clear();
        for (auto& d : m_devices) d->trace.clear();
    }
    // Counts successful HID opens only; vendor-route opens and failed opens leave it unchanged.
    int opens = 0;

    // HidBus
    std::vector<HidDeviceInfo> Enumerate() override {
        std::lock_guard lock(m_mutex);
        std::vector<HidDeviceInfo> out;
        for (auto& d : m_devices) {
            if (!d->usb) out.push_back({d->path, d->vendorId, d->productId, d->serial});
        }
        return out;
    }
    std::unique_ptr<HidDevice> Open(const std::string& path) override;
    // UsbBus
    std::vector<UsbDeviceInfo> Enumerate(UsbRoute route) override {
        std::lock_guard lock(m_mutex);
        std::vector<UsbDeviceInfo> out;
        for (auto& d : m_devices) {
            if (d->usb && d->route == route)
                out.push_back({d->path, d->vendorId, d->productId, d->serial});
        }
        return out;
    }
    std::unique_ptr<UsbDevice> Open(UsbRoute route, int index) override;

    // One exchange: waits while held, records the trace line, returns whether
    // the device is still there and answers.
    template <typename Body>
    bool Exchange(const std::shared_ptr<FakeDeviceState>& d, Body body) {
        // A unique_lock, because the wait must give up the mutex; otherwise Holding and Release
        // could not get in. Until Release, every further exchange that arrives waits here too.
        std::unique_lock lock(m_mutex);
        if (m_hold) {
            m_holding = true;
            m_cv.wait(lock, [&] { return !m_hold; });
        }
        // Checked after the wait, so a device removed during a hold fails its pending exchange. A
        // new device added on the same path does not count as this one.
        const bool present = std::find(m_devices.begin(), m_devices.end(), d) != m_devices.end();
        const bool ok = present && !d->fail;
        // The body runs with the mutex held and must not call back into the bus, which would
        // deadlock. It also runs for failed exchanges, so these are traced as well.
        std::string line = body(*d, ok);
        m_trace.push_back(line);
        d->trace.push_back(line);
        return ok;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_hold = false;
    bool m_holding = false;
    std::vector<std::shared_ptr<FakeDeviceState>> m_devices;
    std::vector<std::string> m_trace;
};

class FakeHid : public HidDevice {
  public:
    FakeHid(FakeBus& bus, std::shared_ptr<FakeDeviceState> d) : m_bus(bus), m_d(std::move(d)) {}
    bool SetFeature(const uint8_t* b, size_t n) override {
        return m_bus.Exchange(m_d, [&](FakeDeviceState& d, bool ok) {
            // Byte 0 is the report ID and byte 1 the value: 07 03 sets input 3. Other IDs or
            // shorter reports succeed without changing state, and a failed exchange changes
            // nothing.
            if (ok && n >= 2 && b[0] == 7) d.input = b[1];
            if (ok && n >= 2 && b[0] == 8) d.resolution = b[1];
            return "hid set_feature " + Hex(b, n) + (ok ? " ok" : " fail");
        });
    }
    bool GetFeature(uint8_t* b, size_t n, size_t& received) override {
        received = 0;
        return m_bus.Exchange(m_d, [&](FakeDeviceState& d, bool ok) {
            if (ok) received = n;
            // The request is formatted before the answer overwrites the same buffer. With input 2,
            // a request 07 00 is traced as "0700 ok 0200".
            std::string line = "hid get_feature " + Hex(b, n);
            if (!ok) return line + " fail";
            const uint8_t id = b[0];
            std::fill(b, b + n, 0);
            // The value replaces the report ID in byte 0; IDs other than 7 and 8 answer zeros.
            b[0] = id == 7 ? d.input : id == 8 ? d.resolution : 0;
            return line + " ok " + Hex(b, n);
        });
    }
    bool SetOutputReport(const uint8_t* b, size_t n) override {
        return m_bus.Exchange(m_d, [&](FakeDeviceState&, bool ok) {
            return "hid set_output " + Hex(b, n) + (ok ? " ok" : " fail");
        });
    }
    bool GetInputReport(uint8_t* b, size_t n, size_t& received) override {
        received = 0;
        return m_bus.Exchange(m_d, [&](FakeDeviceState& d, bool ok) {
            if (ok) received = n;
            std::string line = "hid get_input " + Hex(b, n);
            if (!ok) return line + " fail";
            const uint8_t id = n > 0 ? b[0] : 0;
            std::fill(b, b + n, 0);
            if (id == 0x13) {
                // A shorter buffer receives only the first n bytes; in a longer one the rest stays
                // zero from the fill above.
                std::copy_n(d.format.begin(), std::min<size_t>(n, 6), b);
            } else if (auto it = d.inputAnswers.find(id); it != d.inputAnswers.end()) {
                // A scripted answer is cut to the buffer, or padded with zeros when it is shorter.
                std::copy_n(it->second.begin(), std::min(n, it->second.size()), b);
            }
            return line + " ok " + Hex(b, n);
        });
    }

  private:
    FakeBus& m_bus;
    std::shared_ptr<FakeDeviceState> m_d;
};

class FakeUsb : public UsbDevice {
  public:
    FakeUsb(FakeBus& bus, std::shared_ptr<FakeDeviceState> d) : m_bus(bus), m_d(std::move(d)) {}
    uint16_t VendorId() const override { return m_d->vendorId; }
    uint16_t ProductId() const override { return m_d->productId; }
    std::string Path() const override { return m_d->path; }
    bool ControlTransfer(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                         uint8_t* data, uint16_t length, unsigned, int* moved) override {
        // Exchange returns only whether the device is present and not failing. The 0xA0 condition
        // is therefore repeated after the call, so that the result agrees with the moved count and
        // the trace.
        return m_bus.Exchange(m_d, [&](FakeDeviceState& d, bool present) {
            char head[64];
            // Bit 7 of the request type gives the direction: set means device to host.
            const bool in = (type & 0x80) != 0;
            std::snprintf(head, sizeof head, "usb %s %02x %04x %04x ", in ? "in" : "out", request,
                          value, index);
            const bool ok = present && (request != 0xA0 || d.bootLoader);
            *moved = ok ? length : 0;
            // Reads answer zeros and trace the requested length before the result, as in "usb in
            // a0 0000 0000 1 ok 00". Writes trace their bytes instead, and "-" stands for no data.
            if (in) {
                if (ok && length > 0) std::fill(data, data + length, 0);
                return head + std::to_string(length) +
                       (ok ? " ok " + (length ? Hex(data, length) : std::string("-")) : " fail");
            }
            return head + (length ? Hex(data, length) : std::string("-")) + (ok ? " ok" : " fail");
        }) && (m_d->bootLoader || request != 0xA0);
    }
    void ResetControlPipe() override {}

  private:
    FakeBus& m_bus;
    std::shared_ptr<FakeDeviceState> m_d;
};

// Defined down here because it creates a FakeHid, which must be a complete type. The path must
// match exactly, including case; a device that has left gives null.
inline std::unique_ptr<HidDevice> FakeBus::Open(const std::string& path) {
    std::lock_guard lock(m_mutex);
    for (auto& d : m_devices) {
        if (!d->usb && d->path == path) {
            ++opens;
            return std::make_unique<FakeHid>(*this, d);
        }
    }
    return nullptr;
}

inline std::unique_ptr<UsbDevice> FakeBus::Open(UsbRoute route, int index) {
    std::lock_guard lock(m_mutex);
    int i = 0;
    for (auto& d : m_devices) {
        // The index advances only for devices on this route, as in Enumerate. With usb:1-2,
        // usb:1-3 and usb:1-4 on DriverB, index 1 opens usb:1-3 even if a DriverA device was added
        // first. Removing a device shifts the later indexes down.
        if (d->usb && d->route == route && i++ == index) return std::make_unique<FakeUsb>(*this, d);
    }
    return nullptr;
}

}  // namespace qzn::test
