/*
 * Builds the simulated bus from the environment and hands out its views as ordinary transports,
 * with the bus itself as their owner.
 */
#include "SimTransports.h"

#include <memory>

#include "SimulatedBus.h"

namespace qzn::sim {

std::optional<Transports> TransportsFromEnvironment(std::optional<uint16_t> ownVendorId) {
    std::shared_ptr<SimulatedBus> bus = SimulatedBus::FromEnvironment(ownVendorId);
    if (!bus) return std::nullopt;
    Transports t;
    t.hid = bus->NewHidBus();
    t.usb = bus->NewUsbBus();
    t.monitor = bus->NewMonitor({"hidraw", "usb"});
    t.simulated = true;
    t.owner = bus;
    return t;
}

std::string EnvironmentError() {
    return SimulatedBus::EnvironmentError();
}

SimulatedBus* BusOf(const Transports& transports) {
    // The cast is unchecked, so the simulated flag has to vouch for the owner's type.
    return transports.simulated ? static_cast<SimulatedBus*>(transports.owner.get()) : nullptr;
}

}  // namespace qzn::sim
