/*
 * Tests vendor and product IDs against the known ones.
 */
#include "core/DeviceIdentity.h"

namespace qzn {

bool IsListedIdentity(uint16_t vendorId, uint16_t productId, std::optional<uint16_t> ownVendorId) {
    // An unset ownVendorId equals no vendorId, not even 0.
    return (vendorId == CONTROLLER_VENDOR_ID || vendorId == ownVendorId) &&
           IsListedProductId(productId);
}

bool IsBootLoaderProduct(uint32_t productId) {
    return IsBootProductId(static_cast<uint16_t>(productId & 0xFFFF));
}

}  // namespace qzn
