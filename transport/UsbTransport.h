// USB transport for vendor requests on the default control pipe. No protocol
// logic lives behind this interface; libusb and the simulator implement it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qzn {

// The two routes a non-HID device is reached by. Linux has no driver
// interface classes: DriverA is a device of the maker's own vendor ID,
// DriverB one of vendor ID 0x04B4 (the USB controller maker's default).
enum class UsbRoute { DriverA, DriverB };

struct UsbDeviceInfo {
    std::string path;  // shown in the device list
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    // UTF-8, from the iSerialNumber string; empty when the device has none or
    // could not be asked (no access to its node).
    std::string serial;
};

class UsbDevice {
  public:
    virtual ~UsbDevice() = default;
    virtual uint16_t VendorId() const = 0;
    virtual uint16_t ProductId() const = 0;
    virtual std::string Path() const = 0;
    // Synchronous control transfer. True when it completed without a USB error
    // within timeoutMs; *transferred then holds the bytes moved (for "in", the
    // bytes received into data). length 0 is a request without data stage.
    virtual bool ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value,
                                 uint16_t index, uint8_t* data, uint16_t length, unsigned timeoutMs,
                                 int* transferred) = 0;
    // Clears a stalled control pipe; the outcome is not reported.
    virtual void ResetControlPipe() = 0;
};

class UsbBus {
  public:
    virtual ~UsbBus() = default;
    // Present devices of a route that the identity filter may list, in a stable
    // order; Open takes a position in this order.
    virtual std::vector<UsbDeviceInfo> Enumerate(UsbRoute route) = 0;
    // Null when there is no such device or it cannot be opened.
    virtual std::unique_ptr<UsbDevice> Open(UsbRoute route, int index) = 0;
};

}  // namespace qzn
