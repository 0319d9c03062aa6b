// qznctl: the configurator's operations from the command line. It drives the
// same controller as the window (Configurator, its worker, the register dialog's
// controller) through a headless dialog surface and a plain event loop, so both
// do the same on the wire and write the same status log.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "CommandLine.h"
#include "DeviceMonitor.h"
#include "StopSignals.h"
#include "core/ResultCode.h"
#include "service/ConfiguratorService.h"
#include "transport/HidTransport.h"
#include "transport/UsbTransport.h"

namespace qzn::cli {

// Exit statuses besides a request's own result code 1-9 (ExitCodeOf).
constexpr int EXIT_SUCCESS_CODE = 0;
constexpr int EXIT_NOT_STARTED = 10;      // no device, open failure, refused input, cancelled
constexpr int EXIT_VERIFY_MISMATCH = 11;  // --verify found a difference
constexpr int EXIT_USAGE = 64;
constexpr int EXIT_INTERRUPTED = 130;  // a stop signal: cancelled, or a write stopped part-way

// The exit status of a request that ended with code: the one table that
// turns outcomes into exit statuses (scripts tell the failures apart by them).
int ExitCodeOf(ResultCode code);
// The exit status of a request that was not started: one for every reason.
int ExitCodeOf(Refusal reason);

struct Environment {
    HidBus* hid = nullptr;
    UsbBus* usb = nullptr;
    DeviceMonitor* monitor = nullptr;  // null or not started: changes are polled where needed
    std::ostream* out = nullptr;       // the status log, then a command's output
    std::ostream* err = nullptr;       // message boxes, progress on a terminal
    std::istream* in = nullptr;        // answers to questions on a terminal
    bool errIsTerminal = false;
    bool inIsTerminal = false;
    // The program's path, image policy and own vendor ID, as every program
    // of the configurator starts its service (app/Startup.h).
    ServiceSettings settings;
    // How long a device may take to come back after a reset or a re-enumeration.
    int comebackTimeoutMs = 60000;
    // The user's stop signals; null: nothing interrupts a run.
    Interrupts* interrupts = nullptr;
    // The buses show one device only (--jobs): its leaving is seen in the list,
    // since the monitor also reports the other devices' comings and goings.
    bool oneDevice = false;
};

// Runs one parsed command; returns the exit status.
int RunCommand(const Command& command, const Environment& env);

// The JSON document of a usage error (exit 64) when --json was asked for.
std::string UsageErrorJson(const std::string& error);

// Parses and runs; usage errors print the usage on err, --help on out.
int RunQznctl(const std::vector<std::string>& args, const Environment& env);

}  // namespace qzn::cli
