// The identity filter of the device list and the boot-loader product IDs.
#pragma once

#include <cstdint>
#include <optional>

#include "core/DeviceEntry.h"
#include "transport/UsbRoutes.h"

namespace qzn {

// Listed when the vendor ID and the product ID are both in their tables. The
// vendor ID table is 0x04B4 and the device maker's own ID when one is set.
bool IsListedIdentity(uint16_t vendorId, uint16_t productId, std::optional<uint16_t> ownVendorId);
// Boot-loader mode: product ID 0x00F3, 0x00F9 or 0x4720 (the low 16 bits of a tag).
bool IsBootLoaderProduct(uint32_t productIdOrTag);

}  // namespace qzn
