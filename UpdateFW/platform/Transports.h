// The transports a program talks to devices through: the simulated bus when
// QZN_SIMULATE is set, else hidapi, libusb and udev.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "DeviceMonitor.h"
#include "platform/HidTransport.h"
#include "platform/UsbTransport.h"

namespace qzn {

namespace sim {
class SimulatedBus;
}

struct Transports {
    std::unique_ptr<HidBus> hid;
    std::unique_ptr<UsbBus> usb;
    std::unique_ptr<DeviceMonitor> monitor;  // watches "hidraw" and "usb"
    std::shared_ptr<void> owner;             // keeps what the three above use alive
    // The device maker's own vendor ID from the installation's setting.
    std::optional<uint16_t> ownVendorId;
    // The simulated bus, when one is in use (to power-cycle devices in a demo).
    sim::SimulatedBus* simulator = nullptr;
};

// The simulated bus when QZN_SIMULATE is set, else the real backends. Never
// fails: without USB, hidraw or udev the real backends simply find nothing.
// Reads the own vendor ID setting (problems go to stderr).
Transports CreateTransports();

// True when the real backends reach the simulator served over USB/IP
// (QZN_SIM_USBIP=1, the guest pass): its sample images are then accepted.
bool DevicesAreSimulatedOverUsbip();

}  // namespace qzn
