#include "app/Startup.h"

#include "SimTransports.h"
#include "app/OwnVendorId.h"

namespace qzn {

ProgramStartup StartProgram(const std::string& programPath) {
    ProgramStartup startup;
    const std::optional<uint16_t> ownVendorId = ReadOwnVendorId();
    std::optional<Transports> simulated = sim::TransportsFromEnvironment(ownVendorId);
    startup.transports = simulated ? std::move(*simulated) : OpenRealTransports(ownVendorId);
    startup.realDevices = !startup.transports.simulated && !DevicesAreSimulatedOverUsbip();
    startup.settings.programPath = programPath;
    startup.settings.imagePolicy = ImagePolicyFor(startup.realDevices);
    startup.settings.ownVendorId = ownVendorId;
    return startup;
}

bool WatchDevices(ProgramStartup& startup, Dispatcher& dispatcher, ConfiguratorService& service) {
    if (!startup.transports.monitor) return false;
    return startup.transports.monitor->Start([&dispatcher, &service](const DeviceEvent&) {
        dispatcher.Post([&service] { service.DevicesChanged(); });
    });
}

void StopWatchingDevices(ProgramStartup& startup) {
    if (startup.transports.monitor) startup.transports.monitor->Stop();
}

}  // namespace qzn
