/*
 * Chooses the HID and USB backends at compile time, putting a null bus in place of hidapi or
 * libusb when the build lacks it, and adds a udev monitor in either case.
 */
#include <cstdlib>
#include <string>

#include "UdevMonitor.h"
#include "transport/Transports.h"
#include "transport/null/NullBus.h"

#ifdef QZN_HAVE_HIDAPI
#include "transport/hidapi/HidapiBus.h"
#endif
#ifdef QZN_HAVE_LIBUSB
#include "transport/libusb/LibusbBus.h"
#endif

namespace qzn {

Transports OpenRealTransports(std::optional<uint16_t> ownVendorId) {
    Transports t;
#ifdef QZN_HAVE_HIDAPI
    t.hid = std::make_unique<HidapiBus>();
#else
    t.hid = std::make_unique<NullHidBus>();
#endif
#ifdef QZN_HAVE_LIBUSB
    t.usb = std::make_unique<LibusbBus>(ownVendorId);
#else
    (void)ownVendorId;
    t.usb = std::make_unique<NullUsbBus>();
#endif
    t.monitor = std::make_unique<UdevMonitor>(std::vector<std::string>{"hidraw", "usb"});
    return t;
}

bool DevicesAreSimulatedOverUsbip() {
    const char* value = std::getenv("QZN_SIM_USBIP");
    // Only the exact text "1" counts, and null is tested first because std::string cannot be built
    // from it.
    return value != nullptr && std::string(value) == "1";
}

}  // namespace qzn
