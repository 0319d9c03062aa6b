// qznctl's command line: pure parsing of the arguments, no device and no I/O.
#pragma once

#include <string>
#include <vector>

#include "SuiteVersion.h"
#ifdef QZN_HAS_HISTORY
#include "HistoryCommand.h"
#endif

namespace qzn::cli {

struct Command {
    std::string name;
    std::vector<std::string> operands;
    int deviceLine = -1;     // -d N; -1: the line the enumeration pass selects
    std::string devicePath;  // --path PATH: the line that shows this path
    bool yes = false;        // --yes answers the confirmation question with OK
    bool verify = false;     // --verify reads the FPGA region back after a write
    bool noVerify = false;   // --no-verify: a firmware write is not read back
    bool json = false;       // --json: one JSON document on standard output, the log on stderr
    bool all = false;        // --all: every application-firmware device
    int jobs = 1;            // --jobs N: with --all, up to N devices at once

    // --serial S: the device with this USB serial number (its HID entry when it
    // is also listed on the vendor route)
    std::string deviceSerial;

#ifdef QZN_HAS_HISTORY
    HistoryOptions history;  // the command "history": reads the local history, no device
#endif
};

// The most devices --jobs runs at once.
constexpr int MAX_JOBS = 64;

enum class ParseStatus { Ok, Help, Version, UsageError };

// What --version prints.
inline constexpr const char* VERSION_LINE = "qznctl (qzn-kvt742q) " QZN_SUITE_VERSION;

// Parses the arguments after the program name. On UsageError, error says why.
ParseStatus ParseCommandLine(const std::vector<std::string>& args, Command& command,
                             std::string& error);
const char* UsageText();
// A usage error as printed: one line that names what is wrong and points to
// --help, rather than the whole help text after it.
std::string UsageErrorLine(const std::string& error);
// True when the arguments ask for JSON, also when they are otherwise wrong (a
// usage error is then reported as JSON too).
bool WantsJson(const std::vector<std::string>& args);

// The code of an input or resolution argument (its list text, any case, or its
// code in decimal); -1 when there is none.
int FindInputCode(const std::string& arg);
int FindResolutionCode(const std::string& arg);

}  // namespace qzn::cli
