// Which USB devices the vendor route lists, shared by the libusb backend and
// the simulator so that the two never differ.
//
// Linux has no driver interface classes. A device is reached through libusb
// when it passes the identity filter and is not reached through HID only:
// it is a boot loader or boot programmer (they have no HID interface), or it
// has a vendor-specific interface. Its route follows from its vendor ID:
// the device maker's own ID is DriverA, the controller maker's 0x04B4 is
// DriverB. Everything else (HID-only application firmware) is left to the
// HID transport.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "transport/UsbTransport.h"

namespace qzn {

constexpr uint16_t CONTROLLER_VENDOR_ID = 0x04B4;

constexpr std::array<uint16_t, 13> ROUTED_PRODUCT_IDS = {0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x01EA,
                                                         0x01EB, 0x01EC, 0x01ED, 0x00F9, 0x4720,
                                                         0x00F3, 0xD722, 0xD822};

constexpr std::array<uint16_t, 3> BOOT_PRODUCT_IDS = {0x00F3, 0x00F9, 0x4720};

constexpr bool IsListedProductId(uint16_t productId) {
    for (uint16_t id : ROUTED_PRODUCT_IDS)
        if (id == productId) return true;
    return false;
}

constexpr bool IsBootProductId(uint16_t productId) {
    for (uint16_t id : BOOT_PRODUCT_IDS)
        if (id == productId) return true;
    return false;
}

// The route a device is listed under, or nothing when the vendor route does not
// list it. ownVendorId is the installation's setting (UpdateFW/app/OwnVendorId.h),
// nothing when unset.
constexpr std::optional<UsbRoute> VendorRouteOf(uint16_t vendorId, uint16_t productId,
                                                bool hasVendorInterface,
                                                std::optional<uint16_t> ownVendorId) {
    if (!IsListedProductId(productId)) return std::nullopt;
    if (!IsBootProductId(productId) && !hasVendorInterface) return std::nullopt;
    // 0x04B4 first: the re-enumerated boot programmer is looked for on DriverB,
    // even where the own vendor ID is set to 0x04B4 too.
    if (vendorId == CONTROLLER_VENDOR_ID) return UsbRoute::DriverB;
    if (vendorId == ownVendorId) return UsbRoute::DriverA;
    return std::nullopt;
}

}  // namespace qzn
