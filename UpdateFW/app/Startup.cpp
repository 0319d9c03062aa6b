/*
 * Gathers what a program needs before its service runs. The vendor ID is read once and given both
 * to the transports and to the settings, so the two agree. Whether the chosen transports are
 * simulated then decides the image policy. Afterwards device events go from the monitor through
 * the dispatcher to the service until the monitor is stopped.
 */
#include "app/Startup.h"

#include <cstdlib>

#include "SimTransports.h"
#include "app/OwnVendorId.h"

namespace qzn {

std::vector<std::string> DataFolders(const char* xdgDataHome, const char* home) {
    std::vector<std::string> folders;
    const std::string user = UserDataFolder(xdgDataHome, home, "/.local/share");
    // With an empty user folder only the system's folder is left in the list.
    if (!user.empty()) folders.push_back(user);
    folders.push_back(std::string("/usr/share/") + DATA_FOLDER_NAME);
    return folders;
}

ProgramStartup StartProgram(const std::string& programPath) {
    ProgramStartup startup;
    const std::optional<uint16_t> ownVendorId = ReadOwnVendorId();
    std::optional<Transports> simulated = sim::TransportsFromEnvironment(ownVendorId);
    startup.transports = simulated ? std::move(*simulated) : OpenRealTransports(ownVendorId);
    // Has to follow the choice of transports, and the image policy below depends on it.
    startup.realDevices = !startup.transports.simulated && !DevicesAreSimulatedOverUsbip();
    startup.settings.programPath = programPath;
    startup.settings.imagePolicy = ImagePolicyFor(startup.realDevices);
    startup.settings.ownVendorId = ownVendorId;
    startup.settings.keepHistory = true;
#ifndef _WIN32
    startup.settings.bootProgrammerFolders =
        DataFolders(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
#endif
    return startup;
}

bool WatchDevices(ProgramStartup& startup, Dispatcher& dispatcher, ConfiguratorService& service) {
    if (!startup.transports.monitor) return false;
    // The callback holds references, so dispatcher and service must outlive the monitoring.
    return startup.transports.monitor->Start([&dispatcher, &service](const DeviceEvent&) {
        dispatcher.Post([&service] { service.DevicesChanged(); });
    });
}

void StopWatchingDevices(ProgramStartup& startup) {
    if (startup.transports.monitor) startup.transports.monitor->Stop();
}

}  // namespace qzn
