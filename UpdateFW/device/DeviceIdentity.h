// The identity filter of the device list and the boot-loader product IDs.
#pragma once

#include <cstdint>

#include "platform/UsbRoutes.h"

#ifndef QZN_VENDOR_ID_OWN
#error "QZN_VENDOR_ID_OWN (the device maker's USB vendor ID) must be defined by the build"
#endif

namespace qzn {

// The device maker's own vendor ID (route DriverA); a build setting.
constexpr uint16_t VENDOR_ID_OWN = QZN_VENDOR_ID_OWN;

// The boot programmer's identity after the RAM download re-enumerates the device.
constexpr uint16_t PRODUCT_ID_BOOT_PROGRAMMER = 0x4720;

// Listed when the vendor ID and the product ID are both in their tables.
bool IsListedIdentity(uint16_t vendorId, uint16_t productId);
// Boot-loader mode: product ID 0x00F3, 0x00F9 or 0x4720 (the low 16 bits of a tag).
bool IsBootLoaderProduct(uint32_t productIdOrTag);

}  // namespace qzn
