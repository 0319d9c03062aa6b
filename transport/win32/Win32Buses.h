// The HID, USB and device-change backends of Windows: SetupAPI and hid.dll for
// HID, WinUSB for vendor requests, and device changes seen by comparing the
// device lists. Reports go through unchanged; no protocol logic lives here.
// The WinUSB backend is unit-tested only: it has not run on a real Windows.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DeviceMonitor.h"
#include "transport/HidTransport.h"
#include "transport/UsbTransport.h"
#include "transport/win32/Win32Api.h"

namespace qzn::win32 {

// Vendor and product ID from a USB device path ("\\?\usb#vid_04b4&pid_00f3#...").
std::optional<std::pair<uint16_t, uint16_t>> UsbIdsFromPath(const std::string& path);

class Win32HidDevice : public HidDevice {
  public:
    Win32HidDevice(Win32Api& api, Handle file, HidReportLengths lengths);
    ~Win32HidDevice() override;
    Win32HidDevice(const Win32HidDevice&) = delete;
    Win32HidDevice& operator=(const Win32HidDevice&) = delete;

    // Windows wants a report as long as the device's longest of its kind: a
    // shorter one goes out padded with zeros, and an answer is taken into a
    // buffer of that length and cut to the caller's. Under Wine an input
    // report fails: Wine cannot ask the device for one.
    using HidDevice::GetFeature;
    using HidDevice::GetInputReport;
    bool SetFeature(const uint8_t* buffer, size_t length) override;
    bool GetFeature(uint8_t* buffer, size_t length, size_t& received) override;
    bool SetOutputReport(const uint8_t* buffer, size_t length) override;
    bool GetInputReport(uint8_t* buffer, size_t length, size_t& received) override;

  private:
    Win32Api& m_api;
    Handle m_file;
    HidReportLengths m_lengths;
};

class Win32HidBus : public HidBus {
  public:
    explicit Win32HidBus(Win32Api& api = SystemApi()) : m_api(api) {}
    // Every present HID interface, sorted by path.
    std::vector<HidDeviceInfo> Enumerate() override;
    std::unique_ptr<HidDevice> Open(const std::string& path) override;

  private:
    Win32Api& m_api;
};

class WinUsbDevice : public UsbDevice {
  public:
    WinUsbDevice(Win32Api& api, Handle file, Handle usb, UsbDeviceInfo info);
    ~WinUsbDevice() override;
    WinUsbDevice(const WinUsbDevice&) = delete;
    WinUsbDevice& operator=(const WinUsbDevice&) = delete;

    uint16_t VendorId() const override { return m_info.vendorId; }
    uint16_t ProductId() const override { return m_info.productId; }
    std::string Path() const override { return m_info.path; }
    bool ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                         uint8_t* data, uint16_t length, unsigned timeoutMs,
                         int* transferred) override;
    // CLEAR_FEATURE(ENDPOINT_HALT) to endpoint 0, as libusb_clear_halt sends.
    void ResetControlPipe() override;

  private:
    Win32Api& m_api;
    Handle m_file;
    Handle m_usb;
    UsbDeviceInfo m_info;
};

// Lists the devices whose driver is WinUSB (the boot loader and boot
// programmer always, as on Linux), by the route table of transport/UsbRoutes.h.
class WinUsbBus : public UsbBus {
  public:
    explicit WinUsbBus(std::optional<uint16_t> ownVendorId, Win32Api& api = SystemApi())
        : m_ownVendorId(ownVendorId), m_api(api) {}
    // Sorted by path: stable while devices stay put.
    std::vector<UsbDeviceInfo> Enumerate(UsbRoute route) override;
    std::unique_ptr<UsbDevice> Open(UsbRoute route, int index) override;

  private:
    bool OpensWithWinUsb(const std::string& path);

    std::optional<uint16_t> m_ownVendorId;
    Win32Api& m_api;
};

// Windows tells device changes to windows only (WM_DEVICECHANGE), and Wine
// not at all: the two lists are compared every interval instead. Events carry
// the subsystems the udev monitor uses ("hidraw", "usb").
class PollingDeviceMonitor : public DeviceMonitor {
  public:
    explicit PollingDeviceMonitor(Win32Api& api = SystemApi(), unsigned intervalMs = 500)
        : m_api(api), m_intervalMs(intervalMs) {}
    ~PollingDeviceMonitor() override { Stop(); }
    bool Start(Callback callback) override;
    void Stop() override;

  private:
    using Snapshot = std::set<std::pair<std::string, std::string>>;  // subsystem, path
    Snapshot Take();
    void Run(Callback callback, Snapshot seen);

    Win32Api& m_api;
    unsigned m_intervalMs;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace qzn::win32
