/*
 * Turns the argument list into a command, a request for help or an error text, without touching a
 * device. One pass separates options from free words. The checks that need the whole line follow
 * it: a single device choice, a known command, its operand count and the options that fit it. The
 * lookup of input and resolution names is used for these checks and is also open to callers that
 * need the code itself.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "device/InputResolution.h"

namespace qzn::cli {

namespace {

// Both operand limits are inclusive: {3, -1} accepts three words or more, {1, 1} exactly one.
struct CommandDef {
    const char* name;
    int minOperands;
    int maxOperands;    // -1: any number
    bool writeOptions;  // --yes and --verify
};

// The code that runs a command indexes its operands without checking again, so the minimum must
// cover each operand it reads. For i2c-write that is device, register and one byte; hid-write
// stops at two because its data may be left out.
constexpr CommandDef COMMANDS[] = {
    {"list", 0, 0, false},           {"update-firmware", 0, 0, false},
    {"fpga-write", 1, 1, true},      {"fpga-read", 1, 1, false},
    {"input", 1, 1, false},          {"resolution", 1, 1, false},
    {"status", 0, 0, false},         {"i2c-read", 3, 3, false},
    {"i2c-write", 3, -1, false},     {"lmh0394-read", 1, 1, false},
    {"lmh0394-write", 2, -1, false}, {"camera-read", 2, 2, false},
    {"camera-write", 2, -1, false},  {"hid-read", 2, 2, false},
    {"hid-write", 2, -1, false},     {"firmware-version", 0, 0, false},
    {"fpga-version", 0, 0, false},
};

const char USAGE[] =
    "Usage: qznctl [-d N | --path PATH | --all] [--json] COMMAND [ARGUMENTS]\n"
    "\n"
    "The configurator's operations from the command line, run by the same controller\n"
    "as its window. Standard output is the window's status log, followed by what the\n"
    "command shows; message boxes go to standard error as \"error: \", \"warning: \" or\n"
    "\"info: \" lines.\n"
    "\n"
    "Options:\n"
    "  -d N        use line N (from 0) of the device list; by default the line the\n"
    "              device enumeration selects\n"
    "  --path PATH use the line that shows PATH (as list prints it): a device that\n"
    "              keeps its line when another one is plugged in\n"
    "  --all       run the command on every application-firmware device (its HID\n"
    "              entry), one after another; a summary table follows, and the exit\n"
    "              status is the worst one\n"
    "  --json      one JSON document on standard output (the result, or\n"
    "              {\"error\": ..., \"code\": ...}); the status log goes to standard error\n"
    "  -h, --help  show this text\n"
    "\n"
    "Commands:\n"
    "  list                         the device list: index, tag, app|boot, path\n"
    "  update-firmware              write \"Update.img\" from the current directory\n"
    "  fpga-write FILE [--yes] [--verify]\n"
    "                               write an FPGA bitstream; --yes answers the question\n"
    "                               with OK (without it a terminal is asked, else Cancel);\n"
    "                               --verify reads the region back and compares it\n"
    "  fpga-read FILE               read the stored bitstream into FILE\n"
    "  input HDMI|SDI|Camera|Pattern|CODE\n"
    "  resolution 1920x1080p60|1920x1080p30|1280x720p60|1280x720p30|640x480p60|\n"
    "             640x480p30|Autodetect|CODE\n"
    "  status                       current input, resolution and detected format\n"
    "  i2c-read DEVICE REGISTER COUNT\n"
    "  i2c-write DEVICE REGISTER BYTE...\n"
    "  lmh0394-read REGISTER\n"
    "  lmh0394-write REGISTER BYTE...\n"
    "  camera-read REGISTER COUNT\n"
    "  camera-write REGISTER BYTE...\n"
    "  hid-read ID LENGTH           read an input report\n"
    "  hid-write ID LENGTH [DATA]   send an output report (DATA: bytes separated by spaces)\n"
    "  firmware-version\n"
    "  fpga-version\n"
    "\n"
    "Numbers: the register commands read 0x1A as hexadecimal, 032 as octal, 26 as\n"
    "decimal; the hid- commands read hexadecimal digits without a prefix (1A).\n"
    "\n"
    "Exit status: 0 success; 1-9 the request's result code; 10 nothing was started\n"
    "(no device, open failure, refused input, cancelled question); 11 --verify found\n"
    "a difference; 64 usage error.\n"
    "\n"
    "With QZN_SIMULATE (and QZN_SIM_FLASH, QZN_SIM_TRACE) it runs against the\n"
    "simulated device, as the configurator does. QZN_VENDOR_ID_OWN, or vendor_id=\n"
    "in /etc/qzn-kvt742q.conf, adds the device maker's own USB vendor ID to 0x04B4.\n";

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    // The casts are needed because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Nine digits at most keep the later conversions in range: 999999999 still fits a 32-bit int. A
// sign is no digit, so "-1" is refused.
bool IsDecimal(const std::string& text) {
    return !text.empty() && text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

// The code of an input or resolution argument: an entry's text or its code.
template <size_t N>
int FindSelection(const SelectionEntry (&table)[N], const std::string& arg) {
    // Texts are tried before codes, so an entry whose text matches wins over one whose code does.
    for (const SelectionEntry& e : table) {
        if (EqualIgnoringCase(arg, e.text)) return static_cast<int>(e.code);
    }
    // A number counts only if an entry has that code. It is read in base 10, so leading zeros do
    // not matter: "007" looks for code 7.
    if (IsDecimal(arg)) {
        const long code = std::strtol(arg.c_str(), nullptr, 10);
        for (const SelectionEntry& e : table) {
            if (static_cast<long>(e.code) == code) return static_cast<int>(code);
        }
    }
    // Callers recognise an unknown argument by the negative result.
    return -1;
}

}  // namespace

int FindInputCode(const std::string& arg) {
    return FindSelection(INPUT_TABLE, arg);
}

int FindResolutionCode(const std::string& arg) {
    return FindSelection(RESOLUTION_TABLE, arg);
}

const char* UsageText() {
    return USAGE;
}

// Looks at the raw arguments because the parser returns at the first bad word and may not have
// reached --json by then. With "--bogus --json" the parse ends at the first word, yet this still
// answers true. Words after "--" are operands and do not count.
bool WantsJson(const std::vector<std::string>& args) {
    for (const std::string& a : args) {
        if (a == "--") return false;
        if (a == "--json") return true;
    }
    return false;
}

ParseStatus ParseCommandLine(const std::vector<std::string>& args, Command& command,
                             std::string& error) {
    // Clears whatever an earlier parse left in the caller's object. The check for -d below relies
    // on the default line number being negative.
    command = Command{};
    bool optionsEnded = false;
    bool named = false;
    std::vector<std::string> words;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Help ends the parse at once, so mistakes further along the line are not reported; a
        // mistake before it is.
        if (!optionsEnded && (a == "-h" || a == "--help")) return ParseStatus::Help;
        // Only the first "--" is dropped. Each later word is a command name or an operand, even if
        // it begins with a dash or is another "--".
        if (!optionsEnded && a == "--") {
            optionsEnded = true;
            continue;
        }
        // Accepts "-d 3" and "-d3". The rfind at position 0 is a prefix test; the rest of the word
        // must be a number, so "-dx" is an error.
        if (!optionsEnded && (a == "-d" || (a.rfind("-d", 0) == 0 && a.size() > 2))) {
            std::string value = a.size() > 2 ? a.substr(2) : std::string();
            if (a.size() == 2) {
                if (i + 1 >= args.size()) {
                    error = "-d needs a line number";
                    return ParseStatus::UsageError;
                }
                // Advancing i consumes the value, so the loop does not see it again as a word of
                // its own.
                value = args[++i];
            }
            if (!IsDecimal(value)) {
                error = "-d takes a line number (0, 1, ...), not \"" + value + "\"";
                return ParseStatus::UsageError;
            }
            command.deviceLine = std::atoi(value.c_str());
            continue;
        }
        // The word after --path is taken as it stands, even if it looks like an option. In the
        // other form the path starts after the seven characters of "--path=". An empty path is
        // refused because the check after the loop reads an empty string as "not given".
        if (!optionsEnded && (a == "--path" || a.rfind("--path=", 0) == 0)) {
            if (a == "--path") {
                if (i + 1 >= args.size()) {
                    error = "--path needs the path that list shows";
                    return ParseStatus::UsageError;
                }
                command.devicePath = args[++i];
            } else {
                command.devicePath = a.substr(7);
            }
            if (command.devicePath.empty()) {
                error = "--path needs the path that list shows";
                return ParseStatus::UsageError;
            }
            continue;
        }
        if (!optionsEnded && (a == "--json" || a == "--all")) {
            (a == "--json" ? command.json : command.all) = true;
            continue;
        }
        if (!optionsEnded && (a == "--yes" || a == "--verify")) {
            (a == "--yes" ? command.yes : command.verify) = true;
            continue;
        }
        // Words with a single dash are not caught here: "-1" goes on as a command name or an
        // operand.
        if (!optionsEnded && a.rfind("--", 0) == 0) {
            error = "unknown option " + a;
            return ParseStatus::UsageError;
        }
        // The first free word is the command, and options may stand on either side of it: "--yes
        // fpga-write FILE" and "fpga-write FILE --yes" parse alike.
        if (!named) {
            command.name = a;
            named = true;
        } else {
            words.push_back(a);
        }
    }
    if ((command.deviceLine >= 0) + !command.devicePath.empty() + command.all > 1) {
        error = "-d, --path and --all each choose the device: give one of them";
        return ParseStatus::UsageError;
    }
    if (!named) {
        error = "no command given";
        return ParseStatus::UsageError;
    }
    const CommandDef* known = nullptr;
    for (const CommandDef& s : COMMANDS) {
        if (command.name == s.name) known = &s;
    }
    if (known == nullptr) {
        error = "unknown command \"" + command.name + "\"";
        return ParseStatus::UsageError;
    }
    const int n = static_cast<int>(words.size());
    // A negative maximum switches the upper test off: "hid-write 1A 2 01 02" has four operands
    // against a minimum of two and passes.
    if (n < known->minOperands || (known->maxOperands >= 0 && n > known->maxOperands)) {
        error = "wrong number of arguments for " + command.name;
        return ParseStatus::UsageError;
    }
    if (command.all && command.name == "list") {
        error = "--all goes with a command for a device, not with list";
        return ParseStatus::UsageError;
    }
    if ((command.yes || command.verify) && !known->writeOptions) {
        error = "--yes and --verify go with fpga-write only";
        return ParseStatus::UsageError;
    }
    // Reading words[0] here and below relies on the count check above, which has made sure that
    // there is exactly one operand.
    if (command.name == "input" && FindInputCode(words[0]) < 0) {
        error = "unknown input \"" + words[0] + "\"";
        return ParseStatus::UsageError;
    }
    if (command.name == "resolution" && FindResolutionCode(words[0]) < 0) {
        error = "unknown resolution \"" + words[0] + "\"";
        return ParseStatus::UsageError;
    }
    // Handed over only after the last check, so on an error the command has no operands.
    command.operands = std::move(words);
    return ParseStatus::Ok;
}

}  // namespace qzn::cli
