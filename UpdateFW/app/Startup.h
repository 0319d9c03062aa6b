// What every program of the configurator does before its service starts, in
// one place: the installation's own vendor ID, the transports (the simulated
// bus when QZN_SIMULATE asks for it, else the real backends) and the service's
// settings that follow from them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "DataFolder.h"
#include "Dispatcher.h"
#include "service/ConfiguratorService.h"
#include "transport/Transports.h"

namespace qzn {

struct ProgramStartup {
    Transports transports;
    // True when the devices are real (the simulator's samples are then refused).
    bool realDevices = false;
    ServiceSettings settings;
};

// programPath: the running program's full path.
ProgramStartup StartProgram(const std::string& programPath);

// Where a package's data lives, for the boot programmer: the user's data folder
// ($XDG_DATA_HOME, else ~/.local/share) and the system's, each with DATA_FOLDER_NAME.
std::vector<std::string> DataFolders(const char* xdgDataHome, const char* home);

// Device changes arrive on the monitor's thread; each becomes the service's
// DevicesChanged on the dispatcher's thread; false when no monitor started.
// Stop with StopWatchingDevices.
bool WatchDevices(ProgramStartup& startup, Dispatcher& dispatcher, ConfiguratorService& service);
void StopWatchingDevices(ProgramStartup& startup);

}  // namespace qzn
