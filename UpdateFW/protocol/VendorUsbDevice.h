// The device object on the vendor route: bound to one route, holds at most one
// open device, and owns that device's default control endpoint.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "transport/UsbTransport.h"

namespace qzn {

// Default control endpoint with its transfer settings, which keep their values
// between transfers (each sequence sets every one it relies on).
class ControlEndpoint {
  public:
    static constexpr uint32_t DEFAULT_TIMEOUT_MS = 10000;

    uint8_t recipient = 0;    // 5 bits: 0 device
    uint8_t requestType = 2;  // 2 bits: 2 vendor
    uint8_t direction = 0;    // 0 host to device, 1 device to host
    uint8_t requestCode = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint32_t timeoutMs = DEFAULT_TIMEOUT_MS;

    // bmRequestType built the USB way from the settings above.
    uint8_t RequestType() const {
        return static_cast<uint8_t>((direction & 1) * 0x80 + (requestType & 3) * 0x20 +
                                    (recipient & 0x1f));
    }
    // One control transfer with the current settings. length is in/out: bytes
    // asked for, then bytes moved. Lengths above 65535 fail.
    bool XferData(uint8_t* buffer, int32_t& length);
    void Reset();

  private:
    friend class VendorUsbDevice;
    UsbDevice* m_device = nullptr;
    const std::atomic<bool>* m_abort = nullptr;
};

class VendorUsbDevice {
  public:
    // Opens device 0 of the route at once when there is one. abort, when given,
    // makes every later transfer fail at once once it is set.
    VendorUsbDevice(UsbBus* bus, UsbRoute route, const std::atomic<bool>* abort = nullptr);
    ~VendorUsbDevice();
    VendorUsbDevice(const VendorUsbDevice&) = delete;
    VendorUsbDevice& operator=(const VendorUsbDevice&) = delete;

    UsbRoute Route() const { return m_route; }
    int DeviceCount();
    // Closes what is open, then opens the index-th present device of the route.
    bool Open(int index);
    void Close();
    bool IsOpen() const { return m_open != nullptr; }
    uint16_t VendorId() const;
    uint16_t ProductId() const;
    std::string DevicePath() const;
    // Valid until the device is closed or reopened; null while nothing is open.
    ControlEndpoint* ControlEndPt() { return m_open ? &m_endpoint : nullptr; }

  private:
    UsbBus* m_bus;
    UsbRoute m_route;
    std::unique_ptr<UsbDevice> m_open;
    ControlEndpoint m_endpoint;
    const std::atomic<bool>* m_abort;
};

}  // namespace qzn
