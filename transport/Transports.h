// The transports a program talks to devices through. Each program's main
// chooses them: the simulated bus (simulator/SimTransports.h) or the real
// backends (OpenRealTransports).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "DeviceMonitor.h"
#include "transport/HidTransport.h"
#include "transport/UsbTransport.h"

namespace qzn {

struct Transports {
    std::unique_ptr<HidBus> hid;
    std::unique_ptr<UsbBus> usb;
    std::unique_ptr<DeviceMonitor> monitor;  // watches "hidraw" and "usb"
    std::shared_ptr<void> owner;             // keeps what the three above use alive
    bool simulated = false;                  // the simulated bus in this process
};

// hidapi, libusb and udev; a backend whose library the build lacks finds no
// devices (transport/null). Never fails: without USB, hidraw or udev the
// backends simply find nothing. ownVendorId is the installation's setting.
Transports OpenRealTransports(std::optional<uint16_t> ownVendorId);

// True when the real backends reach the simulator served over USB/IP
// (QZN_SIM_USBIP=1, the guest pass): its sample images are then accepted.
bool DevicesAreSimulatedOverUsbip();

}  // namespace qzn
