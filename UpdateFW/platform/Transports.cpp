/*
 * Chooses once, at creation, which buses the program works with. A simulated bus found through the
 * environment supplies HID, USB and monitor together; otherwise each real backend compiled in is
 * used, with an empty bus in place of a missing one, so callers get usable objects either way.
 */
#include "platform/Transports.h"

#include <cstdlib>
#include <string>

#include "SimulatedBus.h"
#include "UdevMonitor.h"
#include "platform/OwnVendorId.h"

#ifdef QZN_HAVE_HIDAPI
#include "platform/HidapiBus.h"
#endif
#ifdef QZN_HAVE_LIBUSB
#include "platform/LibusbBus.h"
#endif

namespace qzn {

namespace {

// Stand-ins for a backend the build has no library for.
class NoHidBus : public HidBus {
  public:
    std::vector<HidDeviceInfo> Enumerate() override { return {}; }
    std::unique_ptr<HidDevice> Open(const std::string&) override { return nullptr; }
};

class NoUsbBus : public UsbBus {
  public:
    std::vector<UsbDeviceInfo> Enumerate(UsbRoute) override { return {}; }
    std::unique_ptr<UsbDevice> Open(UsbRoute, int) override { return nullptr; }
};

}  // namespace

Transports CreateTransports() {
    Transports t;
    // Read first, because both the simulated bus and the libusb backend take it when they are
    // created.
    t.ownVendorId = ReadOwnVendorId();
    if (std::shared_ptr<sim::SimulatedBus> bus =
            sim::SimulatedBus::FromEnvironment(t.ownVendorId)) {
        t.hid = bus->NewHidBus();
        t.usb = bus->NewUsbBus();
        t.monitor = bus->NewMonitor({"hidraw", "usb"});
        t.simulator = bus.get();
        // Shares ownership of the bus, which keeps the plain simulator pointer valid after the
        // local bus goes away.
        t.owner = bus;
        return t;
    }
#ifdef QZN_HAVE_HIDAPI
    t.hid = std::make_unique<HidapiBus>();
#else
    t.hid = std::make_unique<NoHidBus>();
#endif
#ifdef QZN_HAVE_LIBUSB
    t.usb = std::make_unique<LibusbBus>(t.ownVendorId);
#else
    t.usb = std::make_unique<NoUsbBus>();
#endif
    t.monitor = std::make_unique<UdevMonitor>(std::vector<std::string>{"hidraw", "usb"});
    return t;
}

bool DevicesAreSimulatedOverUsbip() {
    const char* value = std::getenv("QZN_SIM_USBIP");
    // Only the exact text "1" counts; "true", "01" or an unset variable gives false.
    return value != nullptr && std::string(value) == "1";
}

}  // namespace qzn
