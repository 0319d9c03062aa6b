// One line of the device list as a value: how the device is reached, the path
// it is opened by, its identity, its serial number and the mode its product ID
// tells.
#pragma once

#include <cstdint>
#include <string>

#include "transport/UsbRoutes.h"

namespace qzn {

// HID reports (hidapi), or vendor requests on one of the two USB routes.
enum class DeviceRoute { Hid, DriverA, DriverB };

enum class DeviceEntryMode { Application, BootLoader, BootProgrammer };

// The item data a list line carries on the window's surface: the route's bit
// and the product ID (what `qznctl list` prints).
constexpr uint32_t DEVICE_SOURCE_DRIVER_A = 0x10000;
constexpr uint32_t DEVICE_SOURCE_DRIVER_B = 0x20000;
constexpr uint32_t DEVICE_SOURCE_HID = 0x100000;

// The boot programmer's identity after the RAM download re-enumerates the device.
constexpr uint16_t PRODUCT_ID_BOOT_PROGRAMMER = 0x4720;

struct DeviceEntry {
    DeviceRoute route = DeviceRoute::Hid;
    std::string path;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    // The USB serial number in UTF-8, as the device sent it; empty: none (a
    // device in its boot loader, or one whose node could not be opened).
    std::string serial;

    bool OverHid() const { return route == DeviceRoute::Hid; }
    DeviceEntryMode Mode() const {
        if (productId == PRODUCT_ID_BOOT_PROGRAMMER) return DeviceEntryMode::BootProgrammer;
        if (IsBootProductId(productId)) return DeviceEntryMode::BootLoader;
        return DeviceEntryMode::Application;
    }
    // Boot loader or boot programmer: no application firmware runs.
    bool InBootLoader() const { return Mode() != DeviceEntryMode::Application; }
    uint32_t Tag() const {
        const uint32_t source = route == DeviceRoute::Hid       ? DEVICE_SOURCE_HID
                                : route == DeviceRoute::DriverA ? DEVICE_SOURCE_DRIVER_A
                                                                : DEVICE_SOURCE_DRIVER_B;
        return source | productId;
    }
    bool operator==(const DeviceEntry&) const = default;
};

}  // namespace qzn
