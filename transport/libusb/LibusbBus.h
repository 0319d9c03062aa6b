// USB transport over libusb-1.0: vendor requests on the default control pipe
// of the devices that the vendor route lists (transport/UsbRoutes.h). No
// protocol logic lives here.
#pragma once

#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/UsbTransport.h"

namespace qzn {

// A libusb result as our interface reports it: a count of bytes is success
// with that many bytes moved; any error code (timeout included) is failure
// with nothing moved.
bool ReadTransferResult(int result, int* transferred);

// The text of a string descriptor as received (length bytes), in UTF-8; empty
// when it is not a string descriptor.
std::string SerialFromStringDescriptor(const uint8_t* bytes, int length);

// The device node libusb opens, shown in the device list.
std::string UsbNodePath(uint8_t busNumber, uint8_t address);

using LibusbContextPtr = std::shared_ptr<libusb_context>;

struct LibusbHandleCloser {
    void operator()(libusb_device_handle* handle) const {
        if (handle != nullptr) libusb_close(handle);
    }
};
using LibusbHandlePtr = std::unique_ptr<libusb_device_handle, LibusbHandleCloser>;

class LibusbDevice : public UsbDevice {
  public:
    // libusb_control_transfer's shape; replaceable so tests can see what goes out.
    using TransferFunction = int (*)(libusb_device_handle*, uint8_t, uint8_t, uint16_t, uint16_t,
                                     unsigned char*, uint16_t, unsigned int);

    LibusbDevice(LibusbContextPtr context, LibusbHandlePtr handle, UsbDeviceInfo info,
                 TransferFunction transfer = &libusb_control_transfer);

    uint16_t VendorId() const override { return m_info.vendorId; }
    uint16_t ProductId() const override { return m_info.productId; }
    std::string Path() const override { return m_info.path; }
    bool ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                         uint8_t* data, uint16_t length, unsigned timeoutMs,
                         int* transferred) override;
    // Clears a halt of endpoint 0; the outcome is not reported.
    void ResetControlPipe() override;

  private:
    LibusbContextPtr m_context;  // outlives the handle: declared first, freed last
    LibusbHandlePtr m_handle;
    UsbDeviceInfo m_info;
    TransferFunction m_transfer;
};

class LibusbBus : public UsbBus {
  public:
    // ownVendorId: DriverA's vendor ID, nothing when none is set.
    explicit LibusbBus(std::optional<uint16_t> ownVendorId);
    ~LibusbBus() override;
    LibusbBus(const LibusbBus&) = delete;
    LibusbBus& operator=(const LibusbBus&) = delete;

    // False when libusb could not be initialised (no USB on this machine);
    // Enumerate then lists nothing and Open finds nothing.
    bool Available() const { return m_context != nullptr; }

    // Sorted by bus number, then port path: stable while devices stay put.
    std::vector<UsbDeviceInfo> Enumerate(UsbRoute route) override;
    std::unique_ptr<UsbDevice> Open(UsbRoute route, int index) override;

  private:
    struct Candidate;
    std::vector<Candidate> List(libusb_device* const* devices, ssize_t count, UsbRoute route) const;

    std::optional<uint16_t> m_ownVendorId;
    LibusbContextPtr m_context;
};

}  // namespace qzn
