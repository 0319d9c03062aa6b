// qznctl's command line on CLI11: the options, the commands with their
// arguments, and the help text made from the same definitions.
#include "CommandLine.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <sstream>

#include "core/NumberEntry.h"
#include "core/SelectionTables.h"
#include "service/ProtocolTexts.h"

namespace qzn::cli {

namespace {

// The columns where the descriptions start, for options and for commands. A command's description
// has 80 - 31 = 49 characters per line, and the line breaks in the table below are set by hand to
// fit that.
constexpr std::size_t OPTION_COLUMN = 14;
constexpr std::size_t COMMAND_COLUMN = 31;
constexpr std::size_t HELP_WIDTH = 80;

// One row feeds the CLI11 subcommand, its help entry, the operand count check and the messages
// about wrong counts.
struct CommandDef {
    const char* name;
    const char* arguments;  // as the help and the messages show them
    int minOperands;
    int maxOperands;  // -1: any number
    const char* description;
};

// Row i belongs to commands[i] and operands[i] in Definitions. The names are compared as text in
// the Definitions constructor, in CheckOperands and in Parse, so a renamed row loses its flags or
// checks without a compile error. CheckOperands indexes the operands by position and relies on
// minOperands: i2c-read needs 3 because ops[2] is read.
constexpr CommandDef COMMANDS[] = {
    {"list", "", 0, 0,
     "the device list: index, tag, app|boot, path, and\n\"S/N\" with the serial number"},
    {"update-firmware", "[FILE]", 0, 1,
     "write a firmware image (default: \"Update.img\" in\n"
     "the current directory); --yes answers the\n"
     "question as for fpga-write; the image is read\n"
     "back and compared before the device restarts onto\n"
     "it (--no-verify skips that)"},
    {"fpga-write", "FILE", 1, 1,
     "write an FPGA bitstream; --yes answers the\n"
     "question with OK (without it a terminal is asked,\n"
     "else Cancel); --verify reads the region back and\n"
     "compares it"},
    {"fpga-read", "FILE", 1, 1,
     "read the stored bitstream into FILE (- for\n"
     "standard output; a FIFO or a device is written\n"
     "through, a file replaced once the read is whole)"},
    {"input", "INPUT", 1, 1, "select the video input, by name or code:"},
    {"resolution", "RESOLUTION", 1, 1, "select the output resolution, by name or code:"},
    {"status", "", 0, 0, "current input, resolution and detected format"},
    {"i2c-read", "DEVICE REGISTER COUNT", 3, 3, "read registers of a chip on the I2C bus"},
    {"i2c-write", "DEVICE REGISTER BYTE...", 3, -1, "write registers of a chip on the I2C bus"},
    {"lmh0394-read", "REGISTER", 1, 1, "read a register of the LMH0394 cable equalizer"},
    {"lmh0394-write", "REGISTER BYTE...", 2, -1, "write a register of the LMH0394 cable equalizer"},
    {"camera-read", "REGISTER COUNT", 2, 2, "read camera registers (16-bit addresses)"},
    {"camera-write", "REGISTER BYTE...", 2, -1, "write camera registers (16-bit addresses)"},
    {"hid-read", "ID LENGTH", 2, 2, "read an input report"},
    {"hid-write", "ID LENGTH [DATA...]", 2, -1,
     "send an output report (DATA: bytes separated by\nspaces)"},
    {"firmware-version", "", 0, 0, "the application firmware's version"},
    {"fpga-version", "", 0, 0, "the FPGA's version"},
    {"versions", "", 0, 0, "both versions: the firmware's, then the FPGA's"},
    {"reset", "", 0, 0, "restart the device, as after a write, and wait\nfor it to come back"},
};
constexpr std::size_t COMMAND_COUNT = sizeof(COMMANDS) / sizeof(COMMANDS[0]);

const char INTRODUCTION[] =
    "The configurator's operations from the command line, run by the same controller\n"
    "as its window. Standard output is the window's status log, followed by what the\n"
    "command shows; message boxes go to standard error as \"error: \", \"warning: \" or\n"
    "\"info: \" lines.";

const char CLOSING[] =
    "After --, every word is the command or one of its arguments, also one that\n"
    "begins with -. A negative number such as -1 is an argument, not an option.\n"
    "\n"
    "Numbers: the register commands read 0x1A as hexadecimal, 032 as octal, 26 as\n"
    "decimal; the hid- commands read hexadecimal digits without a prefix (1A). A\n"
    "number that is not one, or too large for its field, is a usage error.\n"
    "INPUT and RESOLUTION take a name in any case, or its code in decimal.\n"
    "\n"
    "Exit status: 0 success; 1-9 the request's result code; 10 nothing was started\n"
    "(no device, open failure, refused input, cancelled question); 11 --verify found\n"
    "a difference; 64 usage error; 130 interrupted by a stop signal.\n"
    "\n"
    "With QZN_SIMULATE (and QZN_SIM_FLASH, QZN_SIM_TRACE) it runs against the\n"
    "simulated device, as the configurator does. QZN_VENDOR_ID_OWN, or vendor_id=\n"
    "in /etc/qzn-kvt742q.conf, adds the device maker's own USB vendor ID to 0x04B4.";

const char DEVICE_CHOICE[] =
    "-d, --path, --serial and --all each choose the device: give one of them";

// The sizes are compared first because std::equal walks the length of a and would run past a
// shorter b. The casts keep characters above 127 from reaching tolower as negative values, which
// it does not accept.
bool EqualIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Nine digits at most keep the value within an int: 999999999 fits, while ten digits could exceed
// 2147483647. Signs, spaces and the empty string are refused, so the callers may convert without a
// further check.
bool IsDecimal(const std::string& text) {
    return !text.empty() && text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

// The code of an input or resolution argument: an entry's text or its code.
template <size_t N>
int FindSelection(const SelectionEntry (&table)[N], const std::string& arg) {
    for (const SelectionEntry& e : table) {
        if (EqualIgnoringCase(arg, e.text)) return static_cast<int>(e.code);
    }
    // Names are tried before codes. The code is read in base 10, so 010 means 10 and not 8, and it
    // counts only when the table has it; otherwise the result is -1.
    if (IsDecimal(arg)) {
        const long code = std::strtol(arg.c_str(), nullptr, 10);
        for (const SelectionEntry& e : table) {
            if (static_cast<long>(e.code) == code) return static_cast<int>(code);
        }
    }
    return -1;
}

// "HDMI (0), SDI (1), ..." in lines that fit the help's description column.
template <size_t N>
std::string Choices(const SelectionEntry (&table)[N]) {
    std::string text;
    std::string line;
    for (size_t i = 0; i < N; ++i) {
        const std::string item = std::string(table[i].text) + " (" + std::to_string(table[i].code) +
                                 ")" + (i + 1 < N ? "," : "");
        // The 1 is the space before the item, and the comma is already part of the item. After a
        // line of 40 characters an item of 8 makes 49 and stays; one of 9 makes 50 and starts a
        // new line. The test for an empty line keeps an overlong item from putting a blank line
        // before itself.
        if (!line.empty() && line.size() + 1 + item.size() > HELP_WIDTH - COMMAND_COLUMN) {
            text += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + item;
    }
    return text + line;
}

// A word that CLI11 takes for an option: a dash and more, but not a negative number.
bool LooksLikeOption(const std::string& word) {
    // A single dash is no option, because fpga-read takes it for standard output. So -x and --foo
    // count as options, while - and -1 do not.
    return word.size() > 1 && word[0] == '-' &&
           std::isdigit(static_cast<unsigned char>(word[1])) == 0;
}

// The usage line, the introduction, the options, each command with its
// arguments and its options, then the closing notes.
class HelpFormatter : public CLI::Formatter {
  public:
    // This width serves the commands through column_width_; make_option uses the narrower
    // OPTION_COLUMN instead.
    HelpFormatter() { column_width(COMMAND_COLUMN); }

    std::string make_help(const CLI::App* app, std::string name,
                          CLI::AppFormatMode mode) const override {
        // One group; the options without a group stay out of the help.
        const std::vector<const CLI::Option*> options =
            app->get_options([](const CLI::Option* opt) {
                // The --yes, --verify and --no-verify registered before the command have an empty
                // group, so this test hides them here. They still show up in the synopsis of the
                // commands that own them.
                return !opt->get_group().empty() && opt->nonpositional();
            });
        return make_usage(app, name) + "\n" + make_description(app) +
               make_group("Options", false, options) + make_subcommands(app, mode) + "\n" +
               make_footer(app);
    }

    std::string make_usage(const CLI::App*, std::string name) const override {
        // The second line is indented by 8 plus the name: "Usage: " takes 7 characters and the
        // space after the name one more. For qznctl that is 14, which puts COMMAND right under the
        // first bracket.
        return "Usage: " + name +
               " [-d N | --path PATH | --serial S | --all [--jobs N]] [--json]\n" +
               std::string(8 + name.size(), ' ') + "COMMAND [ARGUMENTS]\n";
    }

    std::string make_option(const CLI::Option* opt, bool positional) const override {
        std::ostringstream out;
        CLI::detail::format_help(out, make_option_name(opt, positional) + make_option_opts(opt),
                                 make_option_desc(opt), OPTION_COLUMN);
        return out.str();
    }

    std::string make_option_name(const CLI::Option* opt, bool positional) const override {
        // CLI11 joins the names with a bare comma, so "-h,--help" becomes "-h, --help".
        return CLI::detail::find_and_replace(opt->get_name(positional, !positional), ",", ", ");
    }

    std::string make_option_opts(const CLI::Option* opt) const override {
        // Shows only the text set with option_text, which leaves out the type names and other
        // notes CLI11 would add by itself.
        return opt->get_option_text().empty() ? std::string() : " " + opt->get_option_text();
    }

    // Builds the synopsis from the options registered on the command, so a new flag appears in the
    // help without a change here. For fpga-write it gives "fpga-write FILE [--yes] [--verify]".
    std::string make_subcommand(const CLI::App* sub) const override {
        std::string synopsis = sub->get_name();
        for (const CLI::Option* opt : sub->get_options()) {
            // Each command takes over the help flag from the application; listing it in every
            // synopsis would only repeat the Options group.
            if (opt == sub->get_help_ptr()) continue;
            synopsis += opt->get_positional() ? " " + opt->get_option_text()
                                              : " [" + make_option_name(opt, false) + "]";
        }
        std::ostringstream out;
        CLI::detail::format_help(out, synopsis, sub->get_description(), column_width_);
        return out.str();
    }
};

// The whole command line as CLI11 objects, and where a parse leaves its
// results. Neither copied nor moved: the options point into it.
struct Definitions {
    CLI::App app{INTRODUCTION, "qznctl"};
    // The value options arrive here as text. Their validators run during the parse, and Parse
    // converts the numbers only after it succeeded.
    std::string line;
    std::string path;
    std::string serial;
    std::string jobs;
    CLI::Option* lineOption = nullptr;
    CLI::Option* pathOption = nullptr;
    CLI::Option* serialOption = nullptr;
    CLI::Option* allOption = nullptr;
    CLI::Option* jobsOption = nullptr;
    CLI::Option* jsonOption = nullptr;
    // The writes' own --yes, --verify and --no-verify, and the same before the
    // command (accepted there too, and a clear message after another command).
    std::vector<CLI::Option*> yesOptions;
    std::vector<CLI::Option*> verifyOptions;
    std::vector<CLI::Option*> noVerifyOptions;
    // Both arrays run parallel to COMMANDS. CLI11 writes a command's positional words straight
    // into its vector in operands.
    CLI::App* commands[COMMAND_COUNT] = {};
    std::vector<std::string> operands[COMMAND_COUNT];
#ifdef QZN_HAS_HISTORY
    HistoryOptions history;
    CLI::App* historyCommand = nullptr;
#endif

    // The order matters: CLI11 copies the formatter, the fallthrough, the extras setting and the
    // help flag into a subcommand when it is created. They therefore have to be set before the
    // loop that adds the commands, or the commands would go without them.
    Definitions() {
        app.formatter(std::make_shared<HelpFormatter>());
        app.footer(CLOSING);
        // Words no option takes are judged below, with messages that name them.
        app.allow_extras();
        // Options also after the command, as in "fpga-read a.bit -d 1".
        app.fallthrough();
        // Zero commands are allowed because the command may stand after "--", which CLI11 does not
        // get to see. Parse reports a missing one itself.
        app.require_subcommand(0, 1);
        // CLI11 takes "/word" for an option on Windows; there it is a path.
        app.allow_windows_style_options(false);

        lineOption =
            app.add_option("-d", line,
                           "use line N (from 0) of the device list; by default the line the\n"
                           "device enumeration selects");
        // A CLI11 validator accepts by returning an empty string; any other text is the refusal,
        // which reaches the user through Explain.
        lineOption->option_text("N")->check(CLI::Validator(
            [](std::string& value) {
                return IsDecimal(value)
                           ? std::string()
                           : "expected a line number (0, 1, ...), not \"" + value + "\"";
            },
            "N"));
        pathOption =
            app.add_option("--path", path,
                           "use the line that shows PATH (as list prints it): a device that\n"
                           "keeps its line when another one is plugged in");
        pathOption->option_text("PATH")->check(CLI::Validator(
            [](std::string& value) {
                // An empty path has to be refused here, since Parse hands the string on as it is
                // and an empty one looks the same as an option that was not given.
                return value.empty() ? "expected the path that list shows, not \"\""
                                     : std::string();
            },
            "PATH"));
        serialOption =
            app.add_option("--serial", serial,
                           "use the device with the USB serial number S (as list shows it\n"
                           "after S/N); a device listed on HID and on the vendor route is\n"
                           "used through its HID entry. No such device, or two: exit 10");
        serialOption->option_text("S")->check(CLI::Validator(
            [](std::string& value) {
                return value.empty() ? "expected the serial number that list shows, not \"\""
                                     : std::string();
            },
            "S"));
        // Descriptions set apart: with C++20, add_flag(name, "text") is ambiguous.
        allOption = app.add_flag("--all")->description(
            "run the command on every application-firmware device (its HID\n"
            "entry), one after another or --jobs at once; a summary table\n"
            "follows, and the exit status is the worst one");
        jobsOption = app.add_option("--jobs", jobs,
                                    "with --all: up to N devices at once, each line of their\n"
                                    "logs led by the device's serial number (1 to " +
                                        std::to_string(MAX_JOBS) + ", default 1)");
        jobsOption->option_text("N")->check(CLI::Validator(
            [](std::string& value) {
                // The length test allows leading zeros up to three digits: 001 is 1, while 0001 is
                // refused. The range test uses MAX_JOBS, the same constant the message and the
                // help show.
                const bool ok = IsDecimal(value) && value.size() <= 3 &&
                                std::atoi(value.c_str()) >= 1 &&
                                std::atoi(value.c_str()) <= MAX_JOBS;
                return ok ? std::string()
                          : "expected a number of devices from 1 to " + std::to_string(MAX_JOBS) +
                                ", not \"" + value + "\"";
            },
            "N"));
        jsonOption = app.add_flag("--json")->description(
            "one JSON document on standard output (the result, or\n"
            "{\"error\": ..., \"code\": ...}); the status log goes to\n"
            "standard error");
        // Each excludes call returns the option it was called on, so a chain adds exclusions to
        // its first option. Together the three lines cover all six pairs of the four device
        // choices, and CLI11 applies each exclusion in both directions.
        lineOption->excludes(pathOption)->excludes(serialOption)->excludes(allOption);
        pathOption->excludes(serialOption)->excludes(allOption);
        serialOption->excludes(allOption);
        // An empty group hides the flag from the help but leaves it in force. Being known to the
        // application, the flag gets a message from Parse when it stands with a command it does
        // not suit, instead of being an unknown option.
        yesOptions.push_back(app.add_flag("--yes")->group(""));
        verifyOptions.push_back(app.add_flag("--verify")->group(""));
        noVerifyOptions.push_back(app.add_flag("--no-verify")->group(""));
        app.set_version_flag("--version", VERSION_LINE, "show the version of the tools");
        // Last in the list, and the commands take it over.
        app.set_help_flag("-h,--help", "show this text");

        for (size_t i = 0; i < COMMAND_COUNT; ++i) {
            const CommandDef& def = COMMANDS[i];
            std::string description = def.description;
            // The choices come from the same tables that FindSelection searches, so the help lists
            // exactly the names and codes that are accepted.
            if (std::string(def.name) == "input") description += "\n" + Choices(INPUT_TABLE);
            if (std::string(def.name) == "resolution") {
                description += "\n" + Choices(RESOLUTION_TABLE);
            }
            CLI::App* sub = app.add_subcommand(def.name, description);
            sub->group("Commands");
            // A command without operands gets no positional option. A stray word after it stays
            // among CLI11's leftovers, and Parse reports it as an unexpected argument.
            if (def.maxOperands != 0) {
                // The counts are checked below, together with what follows "--".
                sub->add_option("arguments", operands[i])->option_text(def.arguments);
            }
            const std::string name = def.name;
            if (name == "fpga-write" || name == "update-firmware") {
                // The same flag now exists both here and on the application. The vectors collect
                // both, and Given asks them together.
                yesOptions.push_back(sub->add_flag("--yes"));
                verifyOptions.push_back(sub->add_flag("--verify"));
            }
            if (name == "update-firmware") noVerifyOptions.push_back(sub->add_flag("--no-verify"));
            commands[i] = sub;
        }
#ifdef QZN_HAS_HISTORY
        historyCommand = AddHistoryCommand(app, history);
#endif
    }
    Definitions(const Definitions&) = delete;
    Definitions& operator=(const Definitions&) = delete;

    // Adds up the uses over both places of a flag, so "--yes fpga-write a.bit" and "fpga-write
    // a.bit --yes" mean the same, and giving it twice does no harm.
    static bool Given(const std::vector<CLI::Option*>& options) {
        size_t count = 0;
        for (const CLI::Option* option : options) count += option->count();
        return count > 0;
    }
};

// The one-line message for what CLI11 refused.
std::string Explain(const CLI::ParseError& e, const Definitions& defs,
                    const std::vector<std::string>& words) {
    // The causes are tried from the most specific to the least: two device choices, a repeated
    // option, a missing value, and last CLI11's own text.
    if (dynamic_cast<const CLI::ExcludesError*>(&e) != nullptr) return DEVICE_CHOICE;
    for (const CLI::Option* opt :
         {defs.lineOption, defs.pathOption, defs.serialOption, defs.jobsOption}) {
        // Tested before the argument mismatch below, so that a repeated option is named as such
        // and not told as one that lacks its value.
        if (opt->count() > 1) return opt->get_name() + " is given more than once";
    }
    // A value option as the last word has nothing to take.
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr && !words.empty()) {
        if (words.back() == "-d") return "-d needs a line number";
        if (words.back() == "--path") return "--path needs the path that list shows";
        if (words.back() == "--serial") return "--serial needs the serial number that list shows";
        if (words.back() == "--jobs") return "--jobs needs a number of devices";
#ifdef QZN_HAS_HISTORY
        if (std::string missing = HistoryMissingValue(words.back()); !missing.empty()) {
            return missing;
        }
#endif
    }
    return e.what();
}

// Every numeric operand checked for its syntax and its field's range, so that
// a typo is a usage error naming the operand, never a 0 or a value cut short.
std::string CheckOperands(const std::string& name, const std::vector<std::string>& ops) {
    // 32 bytes is the limit for one register access, 256 for one report. The latter is 100 in the
    // hexadecimal that the hid- commands read, as their messages say.
    constexpr uint32_t MAX_BYTES = 32;
    constexpr uint32_t REPORT_BYTES = 256;
    // The lambdas here share one convention: an empty string means accepted, anything else is the
    // finished message with the command's name in front. That lets the code below return their
    // result directly.
    auto number = [&](const char* field, const std::string& text, uint32_t max) {
        const NumberCheck check = CheckNumber(text, max);
        return check == NumberCheck::Ok
                   ? std::string()
                   : name + ": " + NumberRefusal(field, text, check, max, false);
    };
    auto hex = [&](const char* field, const std::string& text, uint32_t max) {
        const NumberCheck check = CheckHex(text, max);
        return check == NumberCheck::Ok
                   ? std::string()
                   : name + ": " + NumberRefusal(field, text, check, max, true);
    };
    auto count = [&](const std::string& text) {
        const NumberCheck check = CheckNumber(text, MAX_BYTES);
        // CheckNumber is given only an upper limit, so a well-formed 0 passes it and needs its own
        // refusal.
        if (check == NumberCheck::Ok && ParseNumber(text) == 0)
            return name + ": COUNT is 0: read 1 to 32 bytes.";
        return check == NumberCheck::Ok
                   ? std::string()
                   : name + ": " + NumberRefusal("COUNT", text, check, MAX_BYTES, false);
    };
    // Bytes may also come several to a word ("1 2 3"), as the dialog takes them.
    auto tokens = [&](size_t from) {
        std::vector<std::string> all;
        for (size_t i = from; i < ops.size(); ++i) {
            const std::vector<std::string> words = SplitTokens(ops[i]);
            if (words.empty()) all.push_back(ops[i]);  // an empty word: refused as such
            all.insert(all.end(), words.begin(), words.end());
        }
        return all;
    };
    auto bytes = [&](size_t from) {
        const std::vector<std::string> all = tokens(from);
        // The limit applies to the split bytes, not to the words: the single word "1 2 3" counts
        // as 3. Parse has only counted words by then, so this is where too many bytes are noticed.
        if (all.size() > MAX_BYTES)
            return name + ": at most 32 bytes are written at once, not " +
                   std::to_string(all.size()) + ".";
        for (const std::string& t : all)
            if (std::string e = number("BYTE", t, 0xFF); !e.empty()) return e;
        return std::string();
    };
    std::string e;
    // The operands are indexed without a size check in this function. Parse has compared their
    // number with the command's minOperands before it calls.
    if (name == "i2c-read" || name == "i2c-write") {
        if (!(e = number("DEVICE", ops[0], 0xFF)).empty()) return e;
        if (!(e = number("REGISTER", ops[1], 0xFF)).empty()) return e;
        return name == "i2c-read" ? count(ops[2]) : bytes(2);
    }
    if (name == "lmh0394-read" || name == "lmh0394-write") {
        if (!(e = number("REGISTER", ops[0], 0xFF)).empty()) return e;
        return name == "lmh0394-read" ? std::string() : bytes(1);
    }
    if (name == "camera-read" || name == "camera-write") {
        // Camera registers have 16-bit addresses, so the limit is 0xFFFF instead of the 0xFF of
        // the other two register families.
        if (!(e = number("REGISTER", ops[0], 0xFFFF)).empty()) return e;
        return name == "camera-read" ? count(ops[1]) : bytes(1);
    }
    if (name == "hid-read" || name == "hid-write") {
        if (!(e = hex("ID", ops[0], 0xFF)).empty()) return e;
        // These fields are read as hexadecimal without a prefix: LENGTH 1A is 26 bytes, and 100 is
        // the full 256.
        if (!(e = hex("LENGTH", ops[1], REPORT_BYTES)).empty()) return e;
        if (HexToInt(ops[1]) == 0) return name + ": LENGTH is 0: give 1 to 100 (hexadecimal).";
        // The list is empty for hid-read, which takes exactly two operands, so the checks on DATA
        // only ever concern hid-write.
        const std::vector<std::string> data = tokens(2);
        switch (CheckReportData(data.size(), HexToInt(ops[1]), REPORT_BYTES)) {
            case ReportDataCheck::MoreThanBuffer:
                return name + ": a report carries at most 256 bytes of DATA, not " +
                       std::to_string(data.size()) + ".";
            case ReportDataCheck::MoreThanLength:
                return name + ": DATA holds " + std::to_string(data.size()) +
                       " bytes, more than LENGTH " + ops[1] + " (hexadecimal) sends.";
            case ReportDataCheck::Ok:
                break;
        }
        // The values are looked at only once their number fits, so a command with both faults is
        // refused for the count.
        for (const std::string& t : data)
            if (!(e = hex("DATA byte", t, 0xFF)).empty()) return e;
    }
    // Commands that get here without a branch of their own have no numeric operands; Parse checks
    // the names for input and resolution itself.
    return {};
}

// Makes the start of a message, such as "fpga-read takes FILE" or "status takes no arguments".
// Parse may add ", not 2 arguments" to it.
std::string TakesText(const CommandDef& def) {
    return std::string(def.name) + " takes " +
           (*def.arguments != '\0' ? std::string(def.arguments) : std::string("no arguments"));
}

// Works in stages, and the first refusal wins: words CLI11 would misread, CLI11's own parse,
// unknown options, the command, its operand count, options that do not go together, and last the
// operands' values. Each UsageError comes with a text in error. The command may be partly filled
// at that point; ParseCommandLine empties it again.
ParseStatus Parse(const std::vector<std::string>& args, Command& command, std::string& error) {
    // CLI11 2.1 ends a command at "--" once its arguments are there and reads
    // the words after it as options again, so "--" and what follows are
    // taken here instead.
    const auto mark = std::find(args.begin(), args.end(), "--");
    const std::vector<std::string> words(args.begin(), mark);
    // Without a "--" the mark is the end of the arguments, and stepping past it is not allowed;
    // the tail is then empty.
    std::vector<std::string> tail(mark == args.end() ? mark : mark + 1, args.end());

    // Built anew for each call, because the CLI11 objects keep the counts and values of a parse.
    Definitions defs;
    for (const std::string& w : words) {
        // CLI11 ends the command at "++" and goes on with the words after it.
        if (w == "++") {
            error = "\"++\" as an argument goes after --";
            return ParseStatus::UsageError;
        }
        const size_t equals = w.find('=');
        // Only long options with an equals sign matter here; an operand such as a=b.bit passes
        // untouched.
        if (w.rfind("--", 0) != 0 || equals == std::string::npos) continue;
        // CLI11 takes the next word as the value of "--path=".
        if (equals + 1 == w.size()) {
            error = w + " needs a value after =";
            return ParseStatus::UsageError;
        }
        const std::string name = w.substr(0, equals);
        const CLI::Option* opt = defs.app.get_option_no_throw(name);
        // An option that expects no items is a flag. CLI11 would read the text after = as the
        // flag's value, so "--yes=no" is refused here. The writes' flags are found too, since they
        // are also registered on the application.
        if (opt != nullptr && opt->get_items_expected_max() == 0) {
            error = name + " takes no value";
            return ParseStatus::UsageError;
        }
    }

    try {
        // This form of CLI11's parse takes its words from the back of the vector, so they have to
        // go in reversed: "fpga-read a.bit" is passed as a.bit, fpga-read.
        std::vector<std::string> reversed(words.rbegin(), words.rend());
        defs.app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return ParseStatus::Help;
    } catch (const CLI::CallForAllHelp&) {
        return ParseStatus::Help;
    } catch (const CLI::CallForVersion&) {
        return ParseStatus::Version;
    } catch (const CLI::ParseError& e) {
        // The requests for help and version are ParseErrors as well, so their handlers must stay
        // above this one, or --help would end as a usage error.
        error = Explain(e, defs, words);
        return ParseStatus::UsageError;
    }

    const std::vector<std::string> leftover = defs.app.remaining();
    // Runs before the command is looked at, so a mistyped option is named as unknown rather than
    // as a wrong command or argument.
    for (const std::string& w : leftover) {
        if (LooksLikeOption(w)) {
            error = "unknown option " + w;
            return ParseStatus::UsageError;
        }
    }

#ifdef QZN_HAS_HISTORY
    // The history needs no device: none of the device options go with it.
    if (defs.historyCommand->count() > 0) {
        if (!leftover.empty() || !tail.empty()) {
            error = "unexpected argument \"" +
                    (leftover.empty() ? tail.front() : leftover.front()) +
                    "\": history takes no arguments";
            return ParseStatus::UsageError;
        }
        // --serial and --json are missing from this list because history accepts them.
        if (defs.lineOption->count() > 0 || defs.pathOption->count() > 0 ||
            defs.allOption->count() > 0 || defs.jobsOption->count() > 0 ||
            defs.Given(defs.yesOptions) || defs.Given(defs.verifyOptions) ||
            defs.Given(defs.noVerifyOptions)) {
            error = "history takes --serial, --since, --json and --csv only";
            return ParseStatus::UsageError;
        }
        command.name = "history";
        command.json = defs.jsonOption->count() > 0;
        command.deviceSerial = defs.serial;
        command.history = defs.history;
        // Both options are parsed at the application's level and have to be copied into the
        // history's own settings before HistoryOptionsError judges these as a whole.
        command.history.serial = defs.serial;
        command.history.json = command.json;
        if (std::string refusal = HistoryOptionsError(command.history); !refusal.empty()) {
            error = std::move(refusal);
            return ParseStatus::UsageError;
        }
        return ParseStatus::Ok;
    }
#endif

    const CommandDef* def = nullptr;
    std::vector<std::string> operands;
    for (size_t i = 0; i < COMMAND_COUNT; ++i) {
        // At most one command has a count, since the application accepts no more than one
        // subcommand.
        if (defs.commands[i]->count() > 0) {
            def = &COMMANDS[i];
            operands = defs.operands[i];
        }
    }
    if (def == nullptr) {
        // Without a command, the first word CLI11 left over must be a mistyped one. If nothing is
        // left over, the command may be the first word after "--", as in "-- fpga-read -x.bit".
        if (!leftover.empty()) {
            error = "unknown command \"" + leftover.front() + "\"";
            return ParseStatus::UsageError;
        }
        if (tail.empty()) {
            error = "no command given";
            return ParseStatus::UsageError;
        }
        for (const CommandDef& known : COMMANDS) {
            if (tail.front() == known.name) def = &known;
        }
        if (def == nullptr) {
            error = "unknown command \"" + tail.front() + "\"";
            return ParseStatus::UsageError;
        }
        // What remains are the operands, which join the others below.
        tail.erase(tail.begin());
    } else if (!leftover.empty()) {
        error = "unexpected argument \"" + leftover.front() + "\": " + TakesText(*def);
        return ParseStatus::UsageError;
    }
    // Words after "--" follow those before it, so "i2c-write 0x10 0x20 -- 1" has the operands
    // 0x10, 0x20 and 1.
    operands.insert(operands.end(), tail.begin(), tail.end());

    const int n = static_cast<int>(operands.size());
    // Here the words from both sides of "--" are counted together. The maximum of -1 skips the
    // upper limit, and the checks below may index up to the command's minimum.
    if (n < def->minOperands || (def->maxOperands >= 0 && n > def->maxOperands)) {
        error =
            TakesText(*def) + ", not " + std::to_string(n) + (n == 1 ? " argument" : " arguments");
        return ParseStatus::UsageError;
    }
    command.name = def->name;
    command.json = defs.jsonOption->count() > 0;
    command.all = defs.allOption->count() > 0;
    // Set only when given, so the default in Command stays in force otherwise. The validator has
    // already limited the text to 1 to MAX_JOBS; deviceLine below is handled in the same way.
    if (defs.jobsOption->count() > 0) command.jobs = std::atoi(defs.jobs.c_str());
    command.yes = defs.Given(defs.yesOptions);
    command.verify = defs.Given(defs.verifyOptions);
    command.noVerify = defs.Given(defs.noVerifyOptions);
    if (defs.lineOption->count() > 0) command.deviceLine = std::atoi(defs.line.c_str());
    command.devicePath = defs.path;
    command.deviceSerial = defs.serial;
    if (defs.jobsOption->count() > 0 && !command.all) {
        error = "--jobs goes with --all";
        return ParseStatus::UsageError;
    }
    if (command.all && command.name == "list") {
        error = "--all goes with a command for a device, not with list";
        return ParseStatus::UsageError;
    }
    // Standard output can carry either the raw design or the JSON document. operands[0] exists
    // because fpga-read takes exactly one operand.
    if (command.json && command.name == "fpga-read" && operands[0] == "-") {
        error = "fpga-read - writes the design to standard output: --json cannot share it";
        return ParseStatus::UsageError;
    }
    const bool write = command.name == "fpga-write" || command.name == "update-firmware";
    if ((command.yes || command.verify) && !write) {
        error = "--yes and --verify go with fpga-write and update-firmware only";
        return ParseStatus::UsageError;
    }
    if (command.noVerify && command.name != "update-firmware") {
        error = "--no-verify goes with update-firmware only";
        return ParseStatus::UsageError;
    }
    if (command.noVerify && command.verify) {
        error = "--verify and --no-verify: give one of them";
        return ParseStatus::UsageError;
    }
    if (command.name == "input" && FindInputCode(operands[0]) < 0) {
        error = "unknown input \"" + operands[0] + "\"";
        return ParseStatus::UsageError;
    }
    if (command.name == "resolution" && FindResolutionCode(operands[0]) < 0) {
        error = "unknown resolution \"" + operands[0] + "\"";
        return ParseStatus::UsageError;
    }
    // Has to stay after the count check, as it reads operands by position.
    if (std::string refusal = CheckOperands(command.name, operands); !refusal.empty()) {
        error = std::move(refusal);
        return ParseStatus::UsageError;
    }
    // Moved only at the end, since the checks above still read the local list.
    command.operands = std::move(operands);
    return ParseStatus::Ok;
}

}  // namespace

int FindInputCode(const std::string& arg) {
    return FindSelection(INPUT_TABLE, arg);
}

int FindResolutionCode(const std::string& arg) {
    return FindSelection(RESOLUTION_TABLE, arg);
}

const char* UsageText() {
    // Built on the first call and kept until the program ends, so the returned pointer stays valid
    // and later calls cost nothing.
    static const std::string text = Definitions().app.help();
    return text.c_str();
}

std::string UsageErrorLine(const std::string& error) {
    std::string line = error;
    // The messages from CheckOperands can end in a full stop, which would stand awkwardly before
    // the hint in brackets. One stop is dropped, and the bracket in "(hexadecimal)" stays.
    if (!line.empty() && line.back() == '.') line.pop_back();
    return "qznctl: " + line + " (see qznctl --help)\n";
}

// Scans the raw words instead of relying on a parse, so the answer is there even for a command
// line that is refused. After "--" the word would be an argument, so the search ends there.
bool WantsJson(const std::vector<std::string>& args) {
    for (const std::string& a : args) {
        if (a == "--") return false;
        if (a == "--json") return true;
    }
    return false;
}

ParseStatus ParseCommandLine(const std::vector<std::string>& args, Command& command,
                             std::string& error) {
    command = Command{};
    error.clear();
    // Starts as a usage error, so an exception that leaves Parse needs only its message set.
    ParseStatus status = ParseStatus::UsageError;
    try {
        status = Parse(args, command, error);
    } catch (const std::exception& e) {
        error = std::string("the arguments could not be read: ") + e.what();
    } catch (...) {
        error = "the arguments could not be read";
    }
    // Callers get either a complete command or an empty one, never the fields that were filled
    // before a refusal.
    if (status != ParseStatus::Ok) command = Command{};
    // One line, whatever the arguments held.
    std::replace_if(
        error.begin(), error.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return status;
}

}  // namespace qzn::cli
