/*
 * Implements the HID and USB buses for Windows on top of Win32Api, and a monitor that finds device
 * changes by polling. The buses turn interface paths into lists sorted by path; their Open methods
 * hand the opened handles to a device object, which releases them when destroyed. HID reports are
 * padded to the lengths the device states, and answers are cut back to what the caller asked for.
 * The monitor compares snapshots of the paths on a thread of its own, which Stop ends through a
 * flag under a mutex. Devices keep a reference to the Win32Api, so it must outlive them.
 */
#include "transport/win32/Win32Buses.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "transport/UsbRoutes.h"

namespace qzn::win32 {

namespace {

// Reads the four hex digits after the first occurrence of key, or nothing when fewer than four
// characters follow or one is not a hex digit. The text must be in lower case, because the digit
// arithmetic below covers only a to f.
std::optional<uint16_t> HexAfter(const std::string& lower, const std::string& key) {
    const size_t at = lower.find(key);
    if (at == std::string::npos || at + key.size() + 4 > lower.size()) return std::nullopt;
    unsigned value = 0;
    for (size_t i = at + key.size(); i < at + key.size() + 4; ++i) {
        const char c = lower[i];
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        // For "04b4" the value goes 0, 4, 75, 1204, which is 0x04B4.
        value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return static_cast<uint16_t>(value);
}

// The report in a buffer of at least the device's report length; byte 0
// (the report ID) and the caller's bytes first, zeros after them.
std::vector<uint8_t> Padded(const uint8_t* buffer, size_t length, size_t reportLength) {
    // The larger of the two lengths: 8 bytes for a 65-byte report become 65, while a longer buffer
    // is not cut. A report length of 0, meaning unknown, leaves the caller's length. The buffer
    // must have passed Valid, since it is copied without a test.
    std::vector<uint8_t> out(std::max(length, reportLength), 0);
    std::memcpy(out.data(), buffer, length);
    return out;
}

bool Valid(const uint8_t* buffer, size_t length) {
    return buffer != nullptr && length > 0;
}

}  // namespace

// Works on a lower-case copy, so the path's own case does not matter: "USB#VID_04B4&PID_1234"
// gives 0x04B4 and 0x1234. Both IDs must be found.
std::optional<std::pair<uint16_t, uint16_t>> UsbIdsFromPath(const std::string& path) {
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto vendor = HexAfter(lower, "vid_");
    const auto product = HexAfter(lower, "pid_");
    if (!vendor || !product) return std::nullopt;
    return std::make_pair(*vendor, *product);
}

// ---- HID ----

Win32HidDevice::Win32HidDevice(Win32Api& api, Handle file, HidReportLengths lengths)
    : m_api(api), m_file(file), m_lengths(lengths) {}

Win32HidDevice::~Win32HidDevice() {
    m_api.ClosePath(m_file);
}

bool Win32HidDevice::SetFeature(const uint8_t* buffer, size_t length) {
    if (!Valid(buffer, length)) return false;
    // The copy also provides the writable buffer that HidSetFeature asks for.
    std::vector<uint8_t> report = Padded(buffer, length, m_lengths.feature);
    return m_api.HidSetFeature(m_file, report.data(), report.size());
}

// HidD_GetFeature and HidD_GetInputReport tell only success: an answer counts
// as whole.
bool Win32HidDevice::GetFeature(uint8_t* buffer, size_t length, size_t& received) {
    received = 0;
    if (!Valid(buffer, length)) return false;
    // The caller's bytes go in with the request because byte 0 selects the report to fetch.
    std::vector<uint8_t> report = Padded(buffer, length, m_lengths.feature);
    if (!m_api.HidGetFeature(m_file, report.data(), report.size())) return false;
    // Only the length asked for goes back, as the report may be longer than the caller's buffer.
    // On failure that buffer stays as it was.
    std::memcpy(buffer, report.data(), length);
    received = length;
    return true;
}

bool Win32HidDevice::SetOutputReport(const uint8_t* buffer, size_t length) {
    if (!Valid(buffer, length)) return false;
    // Padded to the output length, which can differ from the feature and input lengths of the same
    // device.
    const std::vector<uint8_t> report = Padded(buffer, length, m_lengths.output);
    return m_api.HidWrite(m_file, report.data(), report.size());
}

bool Win32HidDevice::GetInputReport(uint8_t* buffer, size_t length, size_t& received) {
    received = 0;
    if (!Valid(buffer, length)) return false;
    // An answer the device never gave (Wine's copy: zeros after the report ID
    // for this device) would pass for its status, version or flash data.
    if (!m_api.InputReportsReachDevice()) return false;
    std::vector<uint8_t> report = Padded(buffer, length, m_lengths.input);
    if (!m_api.HidGetInputReport(m_file, report.data(), report.size())) return false;
    // As in GetFeature, the padding past the caller's length is dropped.
    std::memcpy(buffer, report.data(), length);
    received = length;
    return true;
}

std::vector<HidDeviceInfo> Win32HidBus::Enumerate() {
    std::vector<HidDeviceInfo> out;
    for (const std::string& path : m_api.InterfacePaths(InterfaceClass::Hid)) {
        const Handle file = m_api.OpenPath(path, false);
        if (file == nullptr) continue;
        HidDeviceInfo info{path, 0, 0, {}};
        // An interface whose attributes cannot be read is left out, while one without a serial
        // number is still listed. The file is closed in either case before the entry is stored.
        const bool known = m_api.HidAttributes(file, info.vendorId, info.productId);
        if (known) info.serial = m_api.HidSerial(file);
        m_api.ClosePath(file);
        if (known) out.push_back(std::move(info));
    }
    std::stable_sort(out.begin(), out.end(), [](const HidDeviceInfo& a, const HidDeviceInfo& b) {
        return a.path < b.path;
    });
    return out;
}

std::unique_ptr<HidDevice> Win32HidBus::Open(const std::string& path) {
    if (path.empty()) return nullptr;
    // Opening for read and write also makes the handle overlapped, which HidWrite depends on.
    const Handle file = m_api.OpenPath(path, true);
    if (file == nullptr) return nullptr;
    HidReportLengths lengths;
    // Unknown lengths do not stop the open: zeros make Padded send reports at the caller's own
    // length.
    if (!m_api.HidLengths(file, lengths)) lengths = {};
    return std::make_unique<Win32HidDevice>(m_api, file, lengths);
}

// ---- WinUSB ----

WinUsbDevice::WinUsbDevice(Win32Api& api, Handle file, Handle usb, UsbDeviceInfo info)
    : m_api(api), m_file(file), m_usb(usb), m_info(std::move(info)) {}

// The WinUSB handle was made from the file, so it has to be freed before the file is closed.
WinUsbDevice::~WinUsbDevice() {
    m_api.UsbFree(m_usb);
    m_api.ClosePath(m_file);
}

// The timeout belongs to the pipe, not to the transfer, so it is set before each one. Otherwise
// the value of an earlier transfer or of ResetControlPipe would still apply. If it cannot be set,
// nothing is sent.
bool WinUsbDevice::ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value,
                                   uint16_t index, uint8_t* data, uint16_t length,
                                   unsigned timeoutMs, int* transferred) {
    if (transferred != nullptr) *transferred = 0;
    if (length > 0 && data == nullptr) return false;
    // WinUSB reads a timeout of 0 as "wait for ever"; ours always has a bound.
    if (!m_api.UsbSetTimeout(m_usb, timeoutMs == 0 ? 1 : timeoutMs)) return false;
    unsigned moved = 0;
    if (!m_api.UsbControlTransfer(m_usb, {requestType, request, value, index, length}, data,
                                  &moved))
        return false;
    // Limited to length, so that a caller never reads past its buffer on the strength of the
    // count.
    if (transferred != nullptr) *transferred = static_cast<int>(std::min<unsigned>(moved, length));
    return true;
}

// Sends the standard CLEAR_FEATURE request by hand: value 0 is the endpoint halt feature, index 0
// is endpoint 0, and there is no data stage. It waits at most 1000 ms. The count is not used, but
// UsbControlTransfer needs somewhere to write it.
void WinUsbDevice::ResetControlPipe() {
    constexpr uint8_t TO_ENDPOINT = 0x02;
    constexpr uint8_t CLEAR_FEATURE = 0x01;
    unsigned moved = 0;
    if (m_api.UsbSetTimeout(m_usb, 1000))
        m_api.UsbControlTransfer(m_usb, {TO_ENDPOINT, CLEAR_FEATURE, 0, 0, 0}, nullptr, &moved);
}

// Tries the device and releases both handles again before returning, so that a later Open finds it
// free. After that the USB handle is only compared with null. A device that cannot be opened
// counts as not driven by WinUSB.
bool WinUsbBus::OpensWithWinUsb(const std::string& path) {
    const Handle file = m_api.OpenPath(path, true);
    if (file == nullptr) return false;
    const Handle usb = m_api.UsbInitialize(file);
    m_api.UsbFree(usb);
    m_api.ClosePath(file);
    return usb != nullptr;
}

std::vector<UsbDeviceInfo> WinUsbBus::Enumerate(UsbRoute route) {
    std::vector<UsbDeviceInfo> out;
    for (const std::string& path : m_api.InterfacePaths(InterfaceClass::UsbDevice)) {
        const auto ids = UsbIdsFromPath(path);
        // The product ID first: no stranger is opened.
        if (!ids || !IsListedProductId(ids->second)) continue;
        // Windows' counterpart of a vendor-specific interface: WinUSB drives it.
        const bool vendorInterface = !IsBootProductId(ids->second) && OpensWithWinUsb(path);
        if (VendorRouteOf(ids->first, ids->second, vendorInterface, m_ownVendorId) != route)
            continue;
        // The serial number stays empty: nothing here asks the device for it.
        out.push_back({path, ids->first, ids->second, {}});
    }
    // Open counts in this order, so the order Windows returns the interfaces in must not show
    // through.
    std::sort(out.begin(), out.end(),
              [](const UsbDeviceInfo& a, const UsbDeviceInfo& b) { return a.path < b.path; });
    return out;
}

std::unique_ptr<UsbDevice> WinUsbBus::Open(UsbRoute route, int index) {
    if (index < 0) return nullptr;
    // The index is a position in this new list, so it means the device the caller saw only while
    // the same devices are present.
    std::vector<UsbDeviceInfo> list = Enumerate(route);
    if (index >= static_cast<int>(list.size())) return nullptr;
    const Handle file = m_api.OpenPath(list[index].path, true);
    if (file == nullptr) return nullptr;
    const Handle usb = m_api.UsbInitialize(file);
    // No device object owns the file yet, so it has to be closed here.
    if (usb == nullptr) {
        m_api.ClosePath(file);
        return nullptr;
    }
    return std::make_unique<WinUsbDevice>(m_api, file, usb, std::move(list[index]));
}

// ---- device changes ----

PollingDeviceMonitor::Snapshot PollingDeviceMonitor::Take() {
    // Each path is stored with the kind of interface it was listed under, and the pair is what Run
    // compares and reports.
    Snapshot now;
    for (const std::string& path : m_api.InterfacePaths(InterfaceClass::Hid))
        now.emplace("hidraw", path);
    for (const std::string& path : m_api.InterfacePaths(InterfaceClass::UsbDevice))
        now.emplace("usb", path);
    return now;
}

// Stop comes first because assigning to a std::thread that is still running ends the program. With
// the old thread joined, nothing else reads m_stop, so it is reset without the lock. The first
// snapshot is taken here, before the new thread starts, so a change right after Start is still
// noticed.
bool PollingDeviceMonitor::Start(Callback callback) {
    Stop();
    m_stop = false;
    // What is present now is known to the caller already: only changes count.
    m_thread = std::thread(&PollingDeviceMonitor::Run, this, std::move(callback), Take());
    return true;
}

// May be called again, or before any Start, since only a joinable thread is joined. It must not be
// called from the callback: that runs on the very thread being joined.
void PollingDeviceMonitor::Stop() {
    {
        // Setting the flag under the mutex keeps the wake-up from falling between Run's test of it
        // and its going to sleep.
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void PollingDeviceMonitor::Run(Callback callback, Snapshot seen) {
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            // Returns true as soon as m_stop is set, even in the middle of an interval, and false
            // when the interval has passed. The lock is released before the polling and the
            // callbacks, so Stop can set the flag meanwhile and then waits for the round to
            // finish.
            if (m_wake.wait_for(lock, std::chrono::milliseconds(m_intervalMs),
                                [this] { return m_stop; }))
                return;
        }
        Snapshot now = Take();
        // Removals are reported before arrivals: with A and B seen and B and C present now, the
        // callback gets A with false, then C with true.
        for (const auto& [subsystem, path] : seen)
            if (!now.count({subsystem, path})) callback({false, subsystem, path});
        for (const auto& [subsystem, path] : now)
            if (!seen.count({subsystem, path})) callback({true, subsystem, path});
        // Replaced only after both loops, since each of them needs the old snapshot.
        seen = std::move(now);
    }
}

}  // namespace qzn::win32
