// The real backends of Windows, chosen by the programs' main as on Linux.
#include <cstdlib>
#include <string>

#include "transport/Transports.h"
#include "transport/win32/Win32Buses.h"

namespace qzn {

Transports OpenRealTransports(std::optional<uint16_t> ownVendorId) {
    Transports t;
    t.hid = std::make_unique<win32::Win32HidBus>();
    t.usb = std::make_unique<win32::WinUsbBus>(ownVendorId);
    t.monitor = std::make_unique<win32::PollingDeviceMonitor>();
    return t;
}

bool DevicesAreSimulatedOverUsbip() {
    const char* value = std::getenv("QZN_SIM_USBIP");
    return value != nullptr && std::string(value) == "1";
}

}  // namespace qzn
