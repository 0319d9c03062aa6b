// qznctl: its command line, its --verify against a simulator that corrupts a
// byte, and the built program run as a process against the simulated device,
// with its standard output compared line for line with the window's log.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConfiguratorOnSurface.h"
#include "FakeSurface.h"
#include "HeadlessSurface.h"
#include "HistoryStore.h"
#include "LoopDispatcher.h"
#include "ProcessRunner.h"
#include "Qznctl.h"
#include "RegisterDialogController.h"
#include "SimImages.h"
#include "SimulatedBus.h"
#include "WindowResources.h"
#include "core/SelectionTables.h"
#include "protocol/HidReports.h"
#include "service/Configurator.h"
#include "service/ProtocolTexts.h"
#include "service/ServiceTexts.h"

namespace fs = std::filesystem;

namespace {

// Filled in by main before the tests start and only read after that. While it is empty the fixture
// QznctlProcess skips its tests, so the in-process tests above it can still run without a built
// program at hand.
std::string g_qznctl;  // the built program, from --qznctl=PATH

}  // namespace

namespace qzn {
namespace {

using namespace res;
using namespace texts;
using cli::Command;
using cli::ParseStatus;
using test::FakeSurface;
using test::ReadWhole;
using test::RunProcess;
using test::TempDir;

// Folder of the sample images. Tests read them in place, hand their paths to qznctl, or copy them
// into a temporary folder before a run that expects a fixed name there; nothing is written into
// this folder, so the samples stay the same for the next test.
const fs::path SAMPLES = QZN_SAMPLES_DIR;

// A file that cannot be opened reads as empty, because ReadWhole reports no error. Tests that use
// the result as a reference therefore check its size or emptiness first, or compare it with
// something known to hold bytes. Converting char to uint8_t keeps the bit pattern: a char of -1
// becomes 0xFF.
std::vector<uint8_t> Bytes(const fs::path& path) {
    const std::string text = ReadWhole(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and a child
// started next sees the whole file. An existing file is cut to nothing first, and zero bytes
// inside text are written too, since the string's length counts and not a terminator.
void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// ---------------------------------------------------------------- command line

TEST(QznctlCommandLine, ArgumentsGiveACommandOrAUsageError) {
    // One row is one command line. The struct stays an aggregate with default values on its last
    // members, so a row may stop after verify; a member added before those defaults would shift
    // the values of the rows below.
    struct Case {
        std::vector<std::string> args;
        ParseStatus status;
        int deviceLine;
        // The flags as parsed, compared only for rows that parse. In rows that expect a usage
        // error or the help these two and deviceLine are mere filler, as the loop leaves such a
        // row before looking at them.
        bool yes, verify;
        // When given: the command and its arguments as parsed.
        const char* name = nullptr;
        // Compared only when name is given. A row that names a command and leaves this empty thus
        // claims that the command got no arguments, as in the row of -- followed by status.
        std::vector<std::string> operands = {};
        // Compared for each row that parses, so the rows without --jobs also hold the default of
        // one device at a time.
        int jobs = 1;
    };
    // Rows come in pairs around a limit where there is one: 64 jobs parse and 65 do not, nine
    // digits after -d parse and eleven do not. When the parser gains an option, a row for its
    // missing value and one for its repetition keep the same cover.
    const Case cases[] = {
        {{"list"}, ParseStatus::Ok, -1, false, false},
        {{"-d", "2", "status"}, ParseStatus::Ok, 2, false, false},
        {{"-d1", "status"}, ParseStatus::Ok, 1, false, false},
        {{"fpga-write", "a.bit", "--verify", "--yes"}, ParseStatus::Ok, -1, true, true},
        {{"input", "pattern"}, ParseStatus::Ok, -1, false, false},
        {{"input", "3"}, ParseStatus::Ok, -1, false, false},
        {{"resolution", "Autodetect"}, ParseStatus::Ok, -1, false, false},
        // A negative number is an argument (here a file name), not an option.
        {{"fpga-read", "-1"}, ParseStatus::Ok, -1, false, false},
        {{"i2c-read", "0x50", "0x10", "-1"}, ParseStatus::UsageError, -1, false, false},
        {{"hid-write", "0B", "24"}, ParseStatus::Ok, -1, false, false},
        {{"status", "--help"}, ParseStatus::Help, -1, false, false},
        {{}, ParseStatus::UsageError, -1, false, false},
        {{"frobnicate"}, ParseStatus::UsageError, -1, false, false},
        {{"i2c-read", "0x50"}, ParseStatus::UsageError, -1, false, false},
        {{"status", "extra"}, ParseStatus::UsageError, -1, false, false},
        {{"input", "Composite"}, ParseStatus::UsageError, -1, false, false},
        {{"input", "4"}, ParseStatus::UsageError, -1, false, false},
        {{"resolution", "7"}, ParseStatus::UsageError, -1, false, false},
        {{"fpga-read", "a.bit", "--yes"}, ParseStatus::UsageError, -1, false, false},
        {{"-d", "x", "list"}, ParseStatus::UsageError, -1, false, false},
        {{"list", "-d"}, ParseStatus::UsageError, -1, false, false},
        {{"list", "--force"}, ParseStatus::UsageError, -1, false, false},
        {{"--path", "/dev/hidraw1", "status"}, ParseStatus::Ok, -1, false, false},
        {{"--path=/dev/hidraw1", "status"}, ParseStatus::Ok, -1, false, false},
        {{"--path", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"--path=", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"-d", "0", "--path", "/dev/hidraw1", "status"},
         ParseStatus::UsageError,
         -1,
         false,
         false},
        // -- ends the options: what follows is the command or its arguments.
        {{"--", "status"}, ParseStatus::Ok, -1, false, false, "status"},
        {{"-d", "0", "--", "status"}, ParseStatus::Ok, 0, false, false, "status"},
        {{"hid-write", "0B", "2", "--", "05"},
         ParseStatus::Ok,
         -1,
         false,
         false,
         "hid-write",
         {"0B", "2", "05"}},
        {{"fpga-read", "--", "-out.bit"},
         ParseStatus::Ok,
         -1,
         false,
         false,
         "fpga-read",
         {"-out.bit"}},
        {{"fpga-read", "--", "--"}, ParseStatus::Ok, -1, false, false, "fpga-read", {"--"}},
        // After --, a word that is no byte is still checked as one.
        {{"i2c-write", "0x50", "0x10", "1", "--", "-2", "--", "--json"},
         ParseStatus::UsageError,
         -1,
         false,
         false},
        {{"status", "--", "--json"}, ParseStatus::UsageError, -1, false, false},
        {{"--", "--help"}, ParseStatus::UsageError, -1, false, false},
        {{"--"}, ParseStatus::UsageError, -1, false, false},
        {{"--", "frobnicate"}, ParseStatus::UsageError, -1, false, false},
        {{"frobnicate", "--", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"hid-write", "0B", "2", "++"}, ParseStatus::UsageError, -1, false, false},
        // Options between and after the arguments; a command's name as an argument.
        {{"i2c-read", "1", "2", "3", "-d", "0"},
         ParseStatus::Ok,
         0,
         false,
         false,
         "i2c-read",
         {"1", "2", "3"}},
        {{"--yes", "fpga-write", "a.bit"},
         ParseStatus::Ok,
         -1,
         true,
         false,
         "fpga-write",
         {"a.bit"}},
        {{"fpga-read", "status"}, ParseStatus::Ok, -1, false, false, "fpga-read", {"status"}},
        {{"--json", "--json", "status"}, ParseStatus::Ok, -1, false, false, "status"},
        {{"status", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"frobnicate", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"STATUS"}, ParseStatus::UsageError, -1, false, false},
        // A dash and a letter is an option, also among the arguments.
        {{"-x", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"fpga-read", "-out.bit"}, ParseStatus::UsageError, -1, false, false},
        // -d: a decimal line number, once.
        {{"-d", "999999999", "status"}, ParseStatus::Ok, 999999999, false, false},
        {{"-d", "99999999999", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"-d", "-1", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"-d", "0x10", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"-d", "+1", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"-d", "", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"-dx", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"-d=1", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"-d", "1", "-d", "2", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"-d", "--", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"--path", "/dev/hidraw1", "--path", "/dev/hidraw2", "status"},
         ParseStatus::UsageError,
         -1,
         false,
         false},
        {{"--path", "", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"--serial", "SIM000002", "status"}, ParseStatus::Ok, -1, false, false, "status"},
        // history reads the local store: no device options, no arguments.
        {{"history"}, ParseStatus::Ok, -1, false, false, "history"},
        {{"--serial", "SIM000002", "history", "--since", "2026-12-01", "--csv"},
         ParseStatus::Ok,
         -1,
         false,
         false,
         "history"},
        {{"history", "-d", "1"}, ParseStatus::UsageError, -1, false, false},
        {{"--all", "history"}, ParseStatus::UsageError, -1, false, false},
        {{"history", "--yes"}, ParseStatus::UsageError, -1, false, false},
        {{"history", "old"}, ParseStatus::UsageError, -1, false, false},
        {{"history", "--since", "yesterday"}, ParseStatus::UsageError, -1, false, false},
        {{"history", "--json", "--csv"}, ParseStatus::UsageError, -1, false, false},
        {{"--serial=SIM000002", "list"}, ParseStatus::Ok, -1, false, false, "list"},
        {{"--serial", "", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"status", "--serial"}, ParseStatus::UsageError, -1, false, false},
        {{"--serial", "A", "--serial", "B", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"--serial", "A", "-d", "0", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"--serial", "A", "--path", "/dev/hidraw1", "status"},
         ParseStatus::UsageError,
         -1,
         false,
         false},
        {{"--all", "--serial", "A", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"--all", "status"}, ParseStatus::Ok, -1, false, false, "status"},
        {{"--all", "list"}, ParseStatus::UsageError, -1, false, false},
        {{"status", "--all", "-d", "1"}, ParseStatus::UsageError, -1, false, false},
        // --jobs: with --all only, 1 to 64 devices at once.
        {{"--all", "--jobs", "4", "status"}, ParseStatus::Ok, -1, false, false, "status", {}, 4},
        {{"status", "--all", "--jobs=64"}, ParseStatus::Ok, -1, false, false, "status", {}, 64},
        {{"--jobs", "2", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"--all", "--jobs", "0", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"--all", "--jobs", "65", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"--all", "--jobs", "2x", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"--all", "--jobs", "-1", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"--all", "status", "--jobs"}, ParseStatus::UsageError, -1, false, false},
        // No abbreviations, no other case, no values on flags.
        {{"--pat", "/dev/hidraw1", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"--js", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"--JSON", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"fpga-write", "a.bit", "--ye"}, ParseStatus::UsageError, -1, false, false},
        {{"--json=true", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"--json=", "status"}, ParseStatus::UsageError, -1, false, false},
        {{"fpga-write", "a.bit", "--verify=1"}, ParseStatus::UsageError, -1, false, false},
        // Help wherever it stands before --, also with something else wrong.
        {{"-h"}, ParseStatus::Help, -1, false, false},
        {{"i2c-read", "-h"}, ParseStatus::Help, -1, false, false},
        {{"frobnicate", "--help"}, ParseStatus::Help, -1, false, false},
        {{"-d", "0", "--all", "status", "--help"}, ParseStatus::Help, -1, false, false},
    };
    for (const Case& c : cases) {
        // Shown with a failure, so that the row can be found without counting. An empty argument
        // appears as two spaces in a row.
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        // A new Command for each row: the checks below compare fields the parser may leave alone,
        // such as jobs, and a value kept from the row before would spoil them.
        Command command;
        std::string error;
        // A row with an unexpected status ends the test, because the fields compared below mean
        // something only after a parse that succeeded.
        ASSERT_EQ(cli::ParseCommandLine(c.args, command, error), c.status);
        if (c.status == ParseStatus::UsageError) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        // Help rows end here. Their command may be incomplete or contradictory, as in -d 0 --all
        // status --help, so nothing in it is compared.
        if (c.status != ParseStatus::Ok) continue;
        EXPECT_EQ(command.deviceLine, c.deviceLine);
        // rfind with position 0 can match at the very start only, so this asks whether the first
        // argument begins with --path, in either spelling. It holds as long as rows that parse put
        // the option first and use /dev/hidraw1; a new row has to follow that, or the empty path
        // is expected.
        const bool byPath = c.args.size() >= 1 && c.args[0].rfind("--path", 0) == 0;
        EXPECT_EQ(command.devicePath, byPath ? std::string("/dev/hidraw1") : std::string());
        // The same convention for the serial number: the option comes first in a row that parses
        // and its value is SIM000002. The history row with --serial is covered too, although there
        // it filters records instead of choosing a device.
        const bool bySerial = c.args.size() >= 1 && c.args[0].rfind("--serial", 0) == 0;
        EXPECT_EQ(command.deviceSerial, bySerial ? std::string("SIM000002") : std::string());
        EXPECT_EQ(command.yes, c.yes);
        EXPECT_EQ(command.verify, c.verify);
        EXPECT_EQ(command.jobs, c.jobs);
        // Rows without a name check the options only; comparing a null pointer with a string must
        // not be reached.
        if (c.name == nullptr) continue;
        EXPECT_EQ(command.name, c.name);
        EXPECT_EQ(command.operands, c.operands);
    }
}

// Everything a user needs is in the help, in lines that fit a terminal.
// Scripts tell the failures apart by the exit status: every result code
// keeps its number, and a code the table does not know is still a failure.
TEST(QznctlCommandLine, EveryResultCodeIsItsOwnExitStatus) {
    // Walks the codes from 0 to UnknownI2cSize, that one included, and so takes it for the
    // highest. A code added above it is tested only after this bound is moved.
    for (int32_t code = 0; code <= ToInt(ResultCode::UnknownI2cSize); ++code)
        EXPECT_EQ(cli::ExitCodeOf(static_cast<ResultCode>(code)), code) << code;
    // Two values outside the table, one above it and one below. Both must give 1: a raw -1 would
    // reach the shell as 255, and a 0 would tell a script that the request succeeded.
    EXPECT_EQ(cli::ExitCodeOf(static_cast<ResultCode>(42)), 1);
    EXPECT_EQ(cli::ExitCodeOf(static_cast<ResultCode>(-1)), 1);
}

// Searches the usage text for fragments instead of comparing it whole, so wording may change
// freely while an option, a command or a setting that drops out fails the test. The names of
// inputs and resolutions come from the tables the program uses, and the last loop holds the width.
TEST(QznctlCommandLine, TheHelpNamesEveryOptionCommandAndSetting) {
    const std::string help = cli::UsageText();
    // The leading spaces and the trailing one tie a fragment to the start of its own help row: "
    // list " is not met by a longer word that begins with list, nor by the same word after a
    // single space in running text.
    std::vector<std::string> wanted = {
        "Usage: qznctl [-d N | --path PATH | --serial S | --all [--jobs N]] [--json]\n"
        "              COMMAND [ARGUMENTS]",
        "  --jobs N ",
        "  -d N ",
        "  --path PATH ",
        "  --serial S ",
        "HID entry",
        "  --all ",
        "  --json ",
        "  -h, --help ",
        "  list ",
        "  update-firmware ",
        "  fpga-write FILE [--yes] [--verify]",
        "  fpga-read FILE ",
        "  input INPUT ",
        "  resolution RESOLUTION ",
        "  status ",
        "  i2c-read DEVICE REGISTER COUNT",
        "  i2c-write DEVICE REGISTER BYTE...",
        "  lmh0394-read REGISTER ",
        "  lmh0394-write REGISTER BYTE...",
        "  camera-read REGISTER COUNT ",
        "  camera-write REGISTER BYTE...",
        "  hid-read ID LENGTH ",
        "  hid-write ID LENGTH [DATA...]",
        "  firmware-version ",
        "  fpga-version ",
        "After --",
        "0x1A as hexadecimal, 032 as octal, 26 as",
        "hexadecimal digits without a prefix (1A)",
        "0 success; 1-9 the request's result code; 10 nothing was started",
        "11 --verify found",
        "64 usage error",
        "130 interrupted by a stop signal",
        "QZN_SIMULATE",
        "QZN_SIM_FLASH",
        "QZN_SIM_TRACE",
        "QZN_VENDOR_ID_OWN",
        "vendor_id=",
        "/etc/qzn-kvt742q.conf",
        "0x04B4",
    };
    // Taken from the table, so that an input added there without a mention in the help fails here.
    // The form is the name followed by its code in brackets, the same that the status command
    // prints, for example Pattern (3).
    for (const SelectionEntry& e : INPUT_TABLE) {
        wanted.push_back(std::string(e.text) + " (" + std::to_string(e.code) + ")");
    }
    for (const SelectionEntry& e : RESOLUTION_TABLE) {
        wanted.push_back(std::string(e.text) + " (" + std::to_string(e.code) + ")");
    }
    for (const std::string& w : wanted) EXPECT_NE(help.find(w), std::string::npos) << w;

    // The limit is 80 bytes without the line break: a line of 80 passes, one of 81 fails. The
    // failing line is printed whole, so it can be found and broken.
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

// ---------------------------------------------------------------- the console sink

TEST(QznctlSurface, QuestionsAreAnsweredByYesByTheTerminalOrCancelled) {
    // What is set up for one question: how it may be answered, whether there is a terminal, and
    // what is typed. What must follow is the answer and the exact text on standard error.
    struct Case {
        cli::Confirm confirm;
        bool terminal;
        const char* typed;
        MsgAnswer answer;
        // The whole of standard error and not a part of it. A prompt answered by typing keeps the
        // cursor on its line, since the user's Enter is echoed by the terminal and not by the
        // program, so in these rows the error text follows the prompt directly.
        const char* err;
    };
    // The rows separate two things that both lead to Cancel: a user who said no, or ended the
    // input, is told that nothing was written, while a run without a terminal is told about --yes
    // as well. In the last row the y waiting in the input must not be taken, as there is no
    // terminal to have shown the question.
    const Case cases[] = {
        {cli::Confirm::Yes, false, "", MsgAnswer::Ok, ""},
        {cli::Confirm::Ask, true, "y\n", MsgAnswer::Ok, "Start? [y/N] "},
        {cli::Confirm::Ask, true, "n\n", MsgAnswer::Cancel,
         "Start? [y/N] error: cancelled: nothing was written.\n"},
        // The end of input leaves the prompt's line behind.
        {cli::Confirm::Ask, true, "", MsgAnswer::Cancel,
         "Start? [y/N] \nerror: cancelled: nothing was written.\n"},
        // Nobody saw it: the question is shown, the run is cancelled.
        {cli::Confirm::Ask, false, "y\n", MsgAnswer::Cancel,
         "info: Start?\nerror: cancelled: no terminal to ask (--yes answers OK); nothing was "
         "written.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        std::ostringstream out, err;
        std::istringstream in(c.typed);
        // The last two arguments are the two terminal flags. This test varies the last one, which
        // lets a question be asked of the input; the progress test below varies the one before it,
        // which lets the bar be drawn.
        cli::Console console(out, err, in, false, c.terminal);
        cli::HeadlessSurface surface(console, nullptr);
        surface.SetConfirm(c.confirm);
        EXPECT_EQ(surface.Question("Start?", MsgIcon::None, MsgButtons::OkCancel), c.answer);
        // The surface has to remember the refusal after Question has returned, so that a caller
        // other than the one who asked can learn of it. Only the Cancel rows may set it; an answer
        // of Ok leaves it false.
        EXPECT_EQ(surface.QuestionDeclined(), c.answer == MsgAnswer::Cancel);
        EXPECT_EQ(err.str(), c.err);
        // Questions and their outcome never go to standard output, where a script expects the log
        // alone.
        EXPECT_EQ(out.str(), "");
    }
}

// Plays one sequence of calls twice, once with a terminal for standard error and once without, and
// compares both streams whole. The log must be the same in both runs; only the drawing on standard
// error may differ.
TEST(QznctlSurface, ProgressIsDrawnOnATerminalOnlyAndNeverMixesWithTheLog) {
    for (bool terminal : {false, true}) {
        SCOPED_TRACE(terminal);
        std::ostringstream out, err;
        std::istringstream in;
        cli::Console console(out, err, in, terminal, false);
        cli::HeadlessSurface surface(console, nullptr);
        surface.ProgressStarted(ProgressMode::Percent);
        surface.ProgressValue(50);
        // The same value again must draw nothing: the expected text below holds one bar of 50%
        // before the first erase, not two.
        surface.ProgressValue(50);
        // A log line that arrives while the bar is shown needs three steps in this order: erase
        // the bar, write the line, draw the bar again at its last value. Without the erase the
        // line would land behind the bar on the same row of the screen.
        surface.LogText("Line\n");
        surface.ProgressValue(250);  // erase progress may pass the range
        surface.ProgressEnded();
        surface.Question("Done.", MsgIcon::Information, MsgButtons::Ok);
        EXPECT_EQ(out.str(), "Line\n");
        // Without a terminal the bar leaves no trace at all, not even the erase sequence, so that
        // a log file of standard error holds readable lines only.
        if (!terminal) {
            EXPECT_EQ(err.str(), "info: Done.\n");
            continue;
        }
        // The bar has 40 places and a percentage padded to three characters. At 50% that makes 40
        // * 50 / 100 = 20 marks and 20 dots; the value of 250 sent above is held at 100% and fills
        // the 40 places.
        const std::string bar0 = "\r[" + std::string(40, '.') + "]   0%";
        const std::string bar50 = "\r[" + std::string(20, '#') + std::string(20, '.') + "]  50%";
        const std::string bar100 = "\r[" + std::string(40, '#') + "] 100%";
        // A carriage return to the start of the row, then the terminal's control sequence that
        // clears from there to the end of the row.
        const std::string erase = "\r\033[K";
        // The calls in order: start draws 0%, the value 50 draws the half bar, the log line erases
        // and redraws it, 250 draws the full bar, and the end erases it before the closing message
        // is printed.
        EXPECT_EQ(err.str(), bar0 + bar50 + erase + bar50 + bar100 + erase + "info: Done.\n");
    }
}

// ---------------------------------------------------------------- --verify in process

struct CliRun {
    // What RunQznctl returned, which is the status the program would exit with.
    int status;
    std::string out;
    std::string err;
};

// Runs a whole command line inside the test process. The caller keeps the bus, so it can arm
// faults or a trace before the run and read the simulated flash after it, which a child process
// would not allow. interrupts, when given, is the object through which a test delivers stop
// signals.
CliRun RunInProcess(sim::SimulatedBus& bus, const std::vector<std::string>& args,
                    cli::Interrupts* interrupts = nullptr, int comebackMs = 20000) {
    // env receives plain pointers to this monitor and to the streams below, so they have to live
    // until RunQznctl has returned. They are locals of this function for that reason, and the
    // streams' text is copied into the result at the end.
    std::unique_ptr<DeviceMonitor> monitor = bus.NewMonitor({"hidraw", "usb"});
    std::ostringstream out;
    std::ostringstream err;
    // Left empty: nothing can be typed into a run made this way, so commands that write are called
    // with --yes.
    std::istringstream in;
    cli::Environment env;
    env.hid = &bus;
    env.usb = &bus;
    env.monitor = monitor.get();
    env.out = &out;
    env.err = &err;
    env.in = &in;
    env.settings.programPath = (SAMPLES / "qznctl").string();
    // The longest wait for a device to return after its reset. The default of 20 s leaves a slow
    // machine room; a test whose device never returns passes a short one, to keep its own time
    // short.
    env.comebackTimeoutMs = comebackMs;
    env.interrupts = interrupts;
    const int status = cli::RunQznctl(args, env);
    return {status, out.str(), err.str()};
}

// Writes a design with --verify while the simulator inverts one byte of one read-back, and demands
// the exact flash address in the message. The flash is read directly at the end, which proves that
// the write itself was good and only the answer was damaged.
TEST(QznctlVerify, ACorruptedReadBackGivesItsFlashAddressAndFails) {
    const std::vector<uint8_t> file = Bytes(SAMPLES / "sample.bit");
    // Makes sure the corrupted offsets, up to 0x400, lie inside the file, so that
    // file[c.fileOffset] below is a valid access.
    ASSERT_GT(file.size(), 0x600u);
    struct Case {
        const char* simulate;
        const char* line;
        sim::Exchange on;
        // The report ID on the HID road or the request number on the vendor road; which of them is
        // meant follows from on.
        int code;
        int nth;              // the size record is the first read of each road
        uint32_t fileOffset;  // of the corrupted byte
    };
    // How nth gives the offset: read 1 is the size record, so on the HID road read 2 is the page
    // at 0x000 and read 4 the one two pages on, at 2 * 256 = 0x200. On the vendor road read 2
    // starts at 0 and read 3 at 1024 = 0x400.
    const Case cases[] = {
        // HID: one 256-byte page per page-data report (ID 3).
        {"app", "0", sim::Exchange::HidGetInput, 3, 2, 0x000},
        {"app", "0", sim::Exchange::HidGetInput, 3, 4, 0x200},
        // Vendor requests: 1024 bytes per 0xC3 read.
        {"app+usb", "0", sim::Exchange::UsbIn, 0xC3, 3, 0x400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.simulate) + " nth " + std::to_string(c.nth));
        sim::SimulatedBus bus;
        ASSERT_TRUE(bus.AttachFromList(c.simulate, ""));
        sim::Fault fault;
        fault.kind = sim::FaultKind::Corrupt;
        fault.on = c.on;
        fault.code = c.code;
        fault.nth = c.nth;
        // The number is kept to ask later whether the fault took place. Without that check, a read
        // that never happened and a comparison that overlooked the byte would look alike when the
        // test fails.
        const int faultId = bus.Devices().at(0).InjectFault(fault);

        const CliRun run = RunInProcess(
            bus,
            {"-d", c.line, "fpga-write", (SAMPLES / "sample.bit").string(), "--yes", "--verify"});
        EXPECT_TRUE(bus.Devices().at(0).FaultFired(faultId));
        EXPECT_EQ(run.status, cli::EXIT_VERIFY_MISMATCH) << run.out << run.err;
        char expected[160];
        // The design starts at 0x40100, so offset 0x200 is reported as 0x00040300. The cast on the
        // inverted byte is needed because ~ works on int: for 0x41 it gives 0xffffffbe, which %02x
        // would print in full, while the cast leaves 0xbe.
        std::snprintf(expected, sizeof expected,
                      "verify: first difference at flash address 0x%08x: expected 0x%02x, "
                      "found 0x%02x; 1 byte(s) differ\n",
                      0x40100 + c.fileOffset, file[c.fileOffset],
                      static_cast<uint8_t>(~file[c.fileOffset]));
        EXPECT_NE(run.out.find(expected), std::string::npos) << run.out;
        EXPECT_NE(run.err.find("error: verification found a difference."), std::string::npos);
        // The flash itself holds the file: only the read-back was damaged.
        EXPECT_EQ(bus.Devices().at(0).ReadFlash(0x40100, file.size()), file);
    }
}

// The counterpart for exchanges that fail outright: kind is left at its default and the write has
// to end with the code of a failed request, not with the status kept for a verify mismatch.
TEST(QznctlFailures, AnExchangeThatFailsEndsWithTheRequestsResultCode) {
    struct Case {
        const char* simulate;
        sim::Exchange on;
        int code;
        int nth;
        // A log line that shows how far the write had come when the fault struck, so a run that
        // failed earlier for some other reason does not pass.
        const char* logged;
    };
    const Case cases[] = {
        // The third page write report (ID 4) of the HID road.
        {"app", sim::Exchange::HidSetOutput, 4, 3, "Writing to device failed.\n"},
        // The first erase request (0xC4) of the vendor road.
        {"app+usb", sim::Exchange::UsbOut, 0xC4, 1, "Erasing flash memory...\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.simulate);
        sim::SimulatedBus bus;
        ASSERT_TRUE(bus.AttachFromList(c.simulate, ""));
        sim::Fault fault;
        fault.on = c.on;
        fault.code = c.code;
        fault.nth = c.nth;
        bus.Devices().at(0).InjectFault(fault);
        const CliRun run = RunInProcess(
            bus, {"-d", "0", "fpga-write", (SAMPLES / "sample.bit").string(), "--yes"});
        // The status is the request's own result code and not a general 1 chosen by the test,
        // which ties this to the table that EveryResultCodeIsItsOwnExitStatus checks.
        EXPECT_EQ(run.status, ToInt(ResultCode::Failed)) << run.out << run.err;
        EXPECT_NE(run.out.find(c.logged), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("Transfer status: failed.\n"), std::string::npos) << run.out;
    }
}

// ---------------------------------------------------------------- versions

std::vector<std::string> LinesOf(const std::string& text) {
    // getline drops the line break and gives no empty line after the last one, so "a\nb\n" and
    // "a\nb" both give two lines and an empty text gives none. An empty line in the middle is
    // kept.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines of b after those it shares with a from the start.
std::vector<std::string> AfterShared(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b) {
    // Counts the equal lines from the start and stops at the first difference or at the end of the
    // shorter list. For a = {s, t, x} and b = {s, t, y, z} it stops at 2 and {y, z} is returned;
    // when b is only a beginning of a, the result is empty.
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return {b.begin() + static_cast<std::ptrdiff_t>(n), b.end()};
}

// What one run printed together with the exchanges it made, so a test can compare both against
// another run.
struct TracedRun {
    CliRun run;
    std::vector<std::string> trace;
};

// One qznctl run on a bus of its own, with fault armed on its first device.
TracedRun RunTraced(const char* simulate, const std::vector<std::string>& args,
                    const std::optional<sim::Fault>& fault = std::nullopt) {
    // The bus belongs to this function and is gone when it returns, so the trace is copied into
    // the result and no later run can meet a state left by this one.
    sim::SimulatedBus bus;
    // EXPECT and not ASSERT, because googletest's ASSERT macros return without a value and so
    // cannot stand in a function that returns one.
    EXPECT_TRUE(bus.AttachFromList(simulate, ""));
    // Shared with the sink, which holds a copy of the pointer: the list stays alive for as long as
    // the bus keeps the sink, whichever of the two goes first.
    auto trace = std::make_shared<std::vector<std::string>>();
    bus.SetTraceSink([trace](const std::string& line) { trace->push_back(line); });
    // The list "none" attaches no device, and at(0) would throw on it. A fault given for such a
    // run is left out.
    if (fault && !bus.Devices().empty()) bus.Devices().at(0).InjectFault(*fault);
    TracedRun result{RunInProcess(bus, args), {}};
    // Taken off before the lines are copied, so that nothing can still be added to the list while
    // it is read.
    bus.SetTraceSink(nullptr);
    result.trace = *trace;
    return result;
}

// versions logs and exchanges what firmware-version and then fpga-version
// would, after the same start-up.
TEST(QznctlVersions, LogAndWireAreThoseOfBothQueriesInTurn) {
    // Three runs on three buses of their own: each query alone, then both through versions. The
    // expected result is built from the first two, so the test needs no fixed text and goes on
    // holding when the start-up lines change.
    const TracedRun firmware = RunTraced("app", {"firmware-version"});
    const TracedRun fpga = RunTraced("app", {"fpga-version"});
    const TracedRun both = RunTraced("app", {"versions"});
    ASSERT_EQ(firmware.run.status, 0) << firmware.run.err;
    ASSERT_EQ(fpga.run.status, 0) << fpga.run.err;
    EXPECT_EQ(both.run.status, 0) << both.run.err;
    EXPECT_EQ(both.run.err, "");
    for (bool wire : {false, true}) {
        SCOPED_TRACE(wire ? "wire" : "log");
        const std::vector<std::string> one = wire ? firmware.trace : LinesOf(firmware.run.out);
        const std::vector<std::string> other = wire ? fpga.trace : LinesOf(fpga.run.out);
        std::vector<std::string> expected = one;
        // Both single runs begin with the same start-up. With start-up S, firmware part F and FPGA
        // part G the lists are S F and S G; the part after the shared lines is G, and the expected
        // list for versions is S F G, with the start-up once.
        const std::vector<std::string> fpgaPart = AfterShared(one, other);
        // If nothing were left after the shared lines, the comparison below would ask only for the
        // firmware's part and versions could leave out the second query unnoticed.
        ASSERT_FALSE(fpgaPart.empty());
        expected.insert(expected.end(), fpgaPart.begin(), fpgaPart.end());
        EXPECT_EQ(wire ? both.trace : LinesOf(both.run.out), expected);
    }
    EXPECT_NE(std::string(cli::UsageText()).find("\n  versions "), std::string::npos);
}

// Each way versions ends: both answered, a query the device does not answer
// (the rest is not sent), and the lines that cannot take it.
TEST(QznctlVersions, EachEndHasItsStatusWordsAndFields) {
    // Ends with a line break, as the log does. The JSON document carries the text without it,
    // which is why the check further down cuts the last character.
    const std::string firmwareLine =
        FirmwareVersionLine(std::string(sim::FACTORY_FIRMWARE_VERSION));
    const std::string fpgaLine = "FPGA : ver 1.1C\n";
    // Makes a fault from an exchange and a report ID. The kind and the occurrence stay at their
    // defaults.
    auto fail = [](sim::Exchange on, int code) {
        sim::Fault fault;
        fault.on = on;
        fault.code = code;
        return std::optional<sim::Fault>(fault);
    };
    struct Case {
        const char* name;
        const char* simulate;
        std::vector<std::string> selection;  // -d N, or none
        std::optional<sim::Fault> fault;
        int status;
        const char* err;  // found in standard error; "" none at all
        bool firmware;    // its line logged and in the JSON document
        bool fpga;        // the same, and its request sent
        // Whether the FPGA's request was seen on the wire. It is kept apart from fpga because a
        // request can be sent and still bring no version, as in the two rows where the FPGA does
        // not answer; after an unanswered firmware query it must not be sent at all.
        bool fpgaAsked;
    };
    const int failed = ToInt(ResultCode::Failed);
    // The rows follow the command's course: both answered, then a failure at each exchange in
    // turn, then three selections refused before any query. A failed query gives the request's
    // result code, a refused selection gives 10, which the help explains as nothing started.
    const Case cases[] = {
        {"answered", "app", {}, std::nullopt, 0, "", true, true, true},
        {"the firmware's unanswered",
         "app",
         {},
         fail(sim::Exchange::HidGetInput, HID_FIRMWARE_VERSION),
         failed,
         "error: the device did not answer the firmware version query.",
         false,
         false,
         false},
        {"the FPGA's request refused",
         "app",
         {},
         fail(sim::Exchange::HidSetOutput, HID_I2C_READ_REQUEST),
         failed,
         "error: the device did not answer the FPGA version query.",
         true,
         false,
         true},
        {"the FPGA's reply missing",
         "app",
         {},
         fail(sim::Exchange::HidGetInput, HID_I2C_READ_REPLY),
         failed,
         "error: the device did not answer the FPGA version query.",
         true,
         false,
         true},
        {"no device",
         "none",
         {},
         std::nullopt,
         10,
         "error: no device found: no HID or USB device with the vendor ID 0x04b4",
         false,
         false,
         false},
        {"a boot loader",
         "boot",
         {},
         std::nullopt,
         10,
         "error: this command needs a device running its application firmware; device 0 (",
         false,
         false,
         false},
        {"the vendor interface",
         "app+usb",
         {"-d", "0"},
         std::nullopt,
         10,
         ") is its vendor interface: choose its HID line",
         false,
         false,
         false},
    };
    // Each row runs twice, as plain text and with --json. The same words and the same status are
    // expected both times; only the stream that carries the log changes.
    for (const Case& c : cases) {
        for (bool json : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (json ? " --json" : ""));
            std::vector<std::string> args = c.selection;
            if (json) args.insert(args.begin(), "--json");
            args.push_back("versions");
            const TracedRun r = RunTraced(c.simulate, args, c.fault);
            EXPECT_EQ(r.run.status, c.status) << r.run.out << r.run.err;
            // For a run that succeeded only the word error is ruled out, not any text: with --json
            // the log itself goes to standard error, so that stream is not empty.
            if (*c.err == '\0') {
                EXPECT_EQ(r.run.err.find("error: "), std::string::npos) << r.run.err;
            } else {
                EXPECT_NE(r.run.err.find(c.err), std::string::npos) << r.run.err;
            }
            // With --json the log goes to standard error.
            const std::string log = json ? r.run.err : r.run.out;
            EXPECT_EQ(log.find(firmwareLine) != std::string::npos, c.firmware) << log;
            EXPECT_EQ(log.find(fpgaLine) != std::string::npos, c.fpga) << log;
            if (c.firmware && c.fpga) {
                // Both lines together in one search: the FPGA's version has to follow the
                // firmware's directly, with no other line between them.
                EXPECT_NE(log.find(firmwareLine + fpgaLine), std::string::npos);
            }
            // The bytes 09 10 00 01 are the I2C read request that the FPGA query sends.
            // TheSimulatedDeviceKeepsItsStateAcrossRuns writes the same four bytes by hand with
            // hid-write. Matching at the start of the line keeps out other exchanges that merely
            // contain them.
            bool asked = false;
            for (const std::string& line : r.trace)
                asked = asked || line.rfind("hid set_output 09100001", 0) == 0;
            EXPECT_EQ(asked, c.fpgaAsked);
            if (!json) continue;
            nlohmann::json doc;
            ASSERT_NO_THROW(doc = nlohmann::json::parse(r.run.out)) << r.run.out;
            EXPECT_EQ(doc["code"], c.status);
            // A version that was not obtained must be absent from the document, not present as
            // null or as an empty text, so that a script can test for the key.
            EXPECT_EQ(doc.contains("firmware"), c.firmware);
            EXPECT_EQ(doc.contains("fpga"), c.fpga);
            if (c.firmware) {
                EXPECT_EQ(doc["firmware"], firmwareLine.substr(0, firmwareLine.size() - 1));
            }
            if (c.fpga) {
                EXPECT_EQ(doc["fpga"], "FPGA : ver 1.1C");
            }
        }
    }
}

// ---------------------------------------------------------------- several devices

// Each row writes one device among others and checks every flash afterwards:
// the device written holds the image, the others what they held before. The
// boot loader's roads re-enumerate the device (boot loader, then its
// programmer) while the other devices stay listed.
TEST(QznctlDevices, TheWriteFollowsItsDeviceAmongOthers) {
    // Both images are read once and must not be empty: an empty image would equal any flash read
    // of length zero, and each row would pass without a write.
    const std::vector<uint8_t> firmware = Bytes(SAMPLES / "Update.img");
    const std::vector<uint8_t> design = Bytes(SAMPLES / "sample.bit");
    ASSERT_FALSE(firmware.empty());
    ASSERT_FALSE(design.empty());
    // Where each image lands: the firmware at 0, the design after its size record.
    constexpr uint32_t FIRMWARE_AT = 0;
    // The region starts at 0x40000 and its first 0x100 bytes belong to the size record, so the
    // design's own bytes begin at 0x40100.
    constexpr uint32_t DESIGN_AT = 0x40100;
    constexpr uint32_t COMPARED = 0x80000;  // both regions
    struct Case {
        const char* simulate;
        const char* line;  // -d; empty: the default selection
        bool fpga;         // fpga-write, else update-firmware
        // Counted in the order of the simulate list, while line counts in the order the program
        // lists the devices. The two differ, and mixing them up would look for the image in the
        // wrong flash.
        size_t written;    // the simulated device that must hold the image
    };
    const Case cases[] = {
        {"app,boot", "0", false, 1},      {"app,boot", "0", true, 1},
        {"boot,app", "0", false, 0},      {"boot,app", "0", true, 0},
        {"boot,boot,app", "0", false, 0}, {"boot,boot,app", "1", true, 1},
        {"boot,app,boot", "1", false, 2}, {"app+usb", "", false, 0},
        {"app+usb", "", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.simulate) + " -d '" + c.line + "' " +
                     (c.fpga ? "fpga-write" : "update-firmware"));
        sim::SimulatedBus bus;
        ASSERT_TRUE(bus.AttachFromList(c.simulate, ""));
        // Taken once before the run and used again after it, so index i means the same device on
        // both sides of the write, also when that device has left the bus and come back in
        // between.
        const std::vector<sim::SimDevice> devices = bus.Devices();
        // The contents of each device before the run. The devices that were not chosen are
        // compared with this over the whole range, so a stray write into either region shows.
        std::vector<std::vector<uint8_t>> before;
        for (const sim::SimDevice& device : devices)
            before.push_back(device.ReadFlash(0, COMPARED));

        std::vector<std::string> args;
        // An empty line leaves -d out altogether, which tests the default choice and not an empty
        // number.
        if (*c.line != '\0') args = {"-d", c.line};
        if (c.fpga) {
            args.insert(args.end(), {"fpga-write", (SAMPLES / "sample.bit").string(), "--yes"});
        } else {
            args.insert(args.end(),
                        {"update-firmware", (SAMPLES / "Update.img").string(), "--yes"});
        }
        const CliRun run = RunInProcess(bus, args);
        EXPECT_EQ(run.status, 0) << run.out << run.err;

        const std::vector<uint8_t>& image = c.fpga ? design : firmware;
        const uint32_t at = c.fpga ? DESIGN_AT : FIRMWARE_AT;
        for (size_t i = 0; i < devices.size(); ++i) {
            SCOPED_TRACE("device " + std::to_string(i));
            if (i == c.written) {
                EXPECT_EQ(devices[i].ReadFlash(at, image.size()), image);
            } else {
                EXPECT_TRUE(devices[i].ReadFlash(0, COMPARED) == before[i]) << "written too";
            }
        }
    }
}

// Without -d the HID entry of an application device is chosen: the commands
// that go through HID run on a device that is also listed on its vendor route.
TEST(QznctlDevices, TheDefaultIsTheApplicationDevicesHidEntry) {
    const std::vector<std::vector<std::string>> commands = {{"status"},
                                                            {"firmware-version"},
                                                            {"input", "0"},
                                                            {"i2c-read", "0x10", "0x00", "1"},
                                                            {"hid-read", "0A", "4"}};
    // In the second list a boot loader stands in front as well, so the default has to skip a
    // device that cannot answer at all, not just another entry of the same one.
    for (const char* simulate : {"app+usb", "boot,app+usb"}) {
        for (const std::vector<std::string>& command : commands) {
            SCOPED_TRACE(std::string(simulate) + " " + command[0]);
            // A bus for each command: input changes the device, and the commands after it should
            // meet the factory state.
            sim::SimulatedBus bus;
            ASSERT_TRUE(bus.AttachFromList(simulate, ""));
            const CliRun run = RunInProcess(bus, command);
            EXPECT_EQ(run.status, 0) << run.out << run.err;
        }
    }
}

// --all --jobs interrupted at points the trace gives: each device's reported
// end must be what its flash holds. The second signal of a pair insists, so
// a device still writing stops; one that has sent its last page is written.
TEST(QznctlDevices, JobsReportWhatEachFlashHolds) {
    // Interrupts a parallel write at chosen exchanges and then holds the end reported for a device
    // against its flash. The reference for a finished write comes from a device written alone, so
    // the test need not know how the size record is laid out.
    const std::vector<uint8_t> design = Bytes(SAMPLES / "sample.bit");
    constexpr uint32_t REGION = 0x40000;  // the size record, then the design
    // The record's 0x100 bytes and the design behind them. Including the record matters, because a
    // write stopped part-way may already have good pages while its record is still missing.
    const size_t span = 0x100 + design.size();
    // What a whole write leaves, from one device written alone.
    std::vector<uint8_t> whole;
    {
        sim::SimulatedBus bus;
        ASSERT_TRUE(bus.AttachFromList("app", ""));
        ASSERT_EQ(
            RunInProcess(bus, {"fpga-write", (SAMPLES / "sample.bit").string(), "--yes"}).status,
            0);
        whole = bus.Devices().at(0).ReadFlash(REGION, span);
    }
    struct Case {
        const char* name;
        const char* first;  // the exchange whose nth occurrence sends the first signal
        // Counted over the lines of all devices together, since they share one bus and one sink:
        // the 20th page report is the 20th sent by anyone, not by one device.
        int firstNth;
        const char* second;  // and the second; null: one signal only
        int secondNth;
        // The ends the case must show among the devices at least once.
        std::vector<std::string> shown;
    };
    // When both texts are the same the signals come at neighbouring exchanges, the 20th and the
    // 21st page report for example. In the last row they differ: the first signal comes during the
    // pages, the second at the first reset report, when that device already holds its whole image.
    const Case cases[] = {
        {"insisting during the erase",
         "hid set_output 05",
         1,
         "hid set_output 05",
         2,
         {"stopped part-way: no valid FPGA design now", "untouched"}},
        {"insisting during the pages",
         "hid set_output 04",
         20,
         "hid set_output 04",
         21,
         {"stopped part-way: no valid FPGA design now", "untouched"}},
        {"one signal only", "hid set_output 04", 20, nullptr, 0, {"written", "untouched"}},
        // The race of the report: the write has ended, its completion not yet handled.
        {"insisting as the first device resets",
         "hid set_output 04",
         20,
         "hid set_output 12",
         1,
         {"written", "untouched"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimulatedBus bus;
        ASSERT_TRUE(bus.AttachFromList("app,app,app", ""));
        const std::vector<sim::SimDevice> devices = bus.Devices();
        // Read from the first device and used as the earlier state of all three, which relies on
        // new devices of one kind starting with the same contents in this region.
        const std::vector<uint8_t> before = devices[0].ReadFlash(REGION, span);
        // If a new device already held the design, untouched and written would be the same
        // contents and the checks below could not tell them apart.
        ASSERT_NE(before, whole);
        cli::Interrupts interrupts;
        int firstSeen = 0, secondSeen = 0;
        // The sink runs under the bus's lock: the signal only posts to the sessions.
        bus.SetTraceSink([&](const std::string& line) {
            // Prefix matches are counted, and the signal goes out at exactly the nth, once. The
            // count runs on afterwards without effect, because the comparison is for equality.
            if (line.rfind(c.first, 0) == 0 && ++firstSeen == c.firstNth)
                interrupts.Deliver(WriteInterruption::Signal::Interrupt);
            // Also demands that the first signal was sent. The first condition is tested earlier
            // for the same line, so with equal texts the 20th line sends one signal and the 21st
            // the other. Should the second count be reached before the first signal is out, no
            // second one follows.
            if (c.second != nullptr && line.rfind(c.second, 0) == 0 &&
                ++secondSeen == c.secondNth && firstSeen >= c.firstNth)
                interrupts.Deliver(WriteInterruption::Signal::Interrupt);
        });
        // Two at once for three devices: one has to wait for a free place, and a signal that comes
        // in the meantime finds it not yet begun. That is how the rows can demand an untouched
        // device beside one that was written or stopped.
        const CliRun run = RunInProcess(bus,
                                        {"--all", "--jobs", "2", "--json", "fpga-write",
                                         (SAMPLES / "sample.bit").string(), "--yes"},
                                        &interrupts);
        // The sink refers to locals declared after the bus, which are destroyed before it. It is
        // removed here so that the bus cannot call it later.
        bus.SetTraceSink(nullptr);
        // With false as the last argument a text that does not parse gives a discarded value
        // instead of an exception; is_array is then false and the message shows what was printed.
        const auto docs = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_TRUE(docs.is_array()) << run.out << run.err;
        ASSERT_EQ(docs.size(), devices.size()) << run.out;
        std::vector<std::string> ends;
        for (const auto& doc : docs) {
            // value gives the default when the key is absent, so a document without a serial
            // number leads to an empty text, and the search by path below takes over.
            const std::string serial = doc.value("serial", std::string());
            SCOPED_TRACE(serial + " " + doc.dump());
            const sim::SimDevice* device = nullptr;
            for (const sim::SimDevice& d : devices)
                if (d.Serial() == serial) device = &d;
            if (!doc.contains("serial")) {
                // Left alone after the signal: named by its path.
                for (const sim::SimDevice& d : devices)
                    if (d.HidPath() == doc.value("device", std::string())) device = &d;
            }
            // Checked before the flash is read through the pointer: a document that names no
            // device of this bus ends the test here.
            ASSERT_NE(device, nullptr);
            const std::vector<uint8_t> flash = device->ReadFlash(REGION, span);
            const std::string end = doc.value("end", std::string());
            ends.push_back(end);
            // The three possible ends and what each promises: whole means the record and all
            // bytes, untouched means the contents before the run, and the remaining one must be
            // neither of them. Any other text fails at the comparison in the last branch.
            if (end == "written" || end == "written and verified") {
                EXPECT_TRUE(flash == whole);
            } else if (end == "untouched") {
                EXPECT_TRUE(flash == before);
            } else {
                EXPECT_EQ(end, "stopped part-way: no valid FPGA design now");
                EXPECT_TRUE(flash != whole && flash != before);
            }
            // Only a whole write exits without the interrupted status or a failure.
            if (doc["code"] == 0) {
                EXPECT_EQ(end, "written");
            }
        }
        // Guards against a row that proves nothing: if the signals came too late and all devices
        // were simply written, the checks above would pass, but the ends the row is about would be
        // missing.
        for (const std::string& end : c.shown)
            EXPECT_NE(std::find(ends.begin(), ends.end(), end), ends.end()) << end;
    }
}

// Waits with nothing being written end on the first signal: a device that
// never comes back (the boot programmer, a reset device) holds no run.
TEST(QznctlDevices, AWaitForADeviceEndsOnTheFirstSignal) {
    // The device is made to leave the bus and stay away, and the signal comes at that moment. The
    // run would otherwise wait for up to the 20 s that RunInProcess allows, and would end with
    // another status.
    struct Case {
        const char* simulate;
        std::vector<std::string> args;
        const char* said;
        const char* end;  // in the JSON document; empty: none
    };
    const Case cases[] = {
        {"boot,app",
         {"-d", "0", "update-firmware", (SAMPLES / "Update.img").string(), "--yes"},
         "error: interrupted before anything was erased: the flash is unchanged.",
         "untouched"},
        {"boot,app",
         {"-d", "0", "fpga-write", (SAMPLES / "sample.bit").string(), "--yes"},
         "error: interrupted before anything was erased: the flash is unchanged.",
         "untouched"},
        {"app,app", {"reset"}, "error: interrupted.", ""},
    };
    for (const Case& c : cases) {
        // Rows that choose a device have -d and its number in front, so the command's name is
        // their third argument; the reset row has its name first.
        SCOPED_TRACE(c.args[c.args.size() > 2 ? 2 : 0]);
        sim::SimulatedBus::Options options;
        options.reenumerationDelayMs = sim::SimulatedBus::MANUAL;  // it stays away
        sim::SimulatedBus bus(options);
        ASSERT_TRUE(bus.AttachFromList(c.simulate, ""));
        // Contents of the first device, which is the one that leaves the bus in the rows with -d
        // 0. It is compared after the run, because the message claims that the flash is unchanged.
        const std::vector<uint8_t> before = bus.Devices().at(0).ReadFlash(0, 0x80000);
        cli::Interrupts interrupts;
        bus.SetTraceSink([&interrupts](const std::string& line) {
            // The trace line of the device leaving is the earliest point at which the program can
            // be waiting for its return, so no timing has to be guessed.
            if (line.rfind("bus detach", 0) == 0)
                interrupts.Deliver(WriteInterruption::Signal::Interrupt);
        });
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--json");
        const CliRun run = RunInProcess(bus, args, &interrupts);
        bus.SetTraceSink(nullptr);
        EXPECT_EQ(run.status, cli::EXIT_INTERRUPTED) << run.out << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        const auto doc = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << run.out;
        // A document without the key gives the empty text here, which is what the reset row
        // expects: it writes nothing, so there is no end of a write to report.
        EXPECT_EQ(doc.value("end", std::string()), c.end);
        EXPECT_TRUE(bus.Devices().at(0).ReadFlash(0, 0x80000) == before);
        bus.Settle();
    }
}

// A write over HID is done only once the device is back from its reset: one
// that stays away fails, with or without a check of the flash.
TEST(QznctlDevices, AWriteWhoseDeviceStaysAwayFails) {
    // Begins with what went wrong and goes on to what the user can do; the search covers the start
    // of the advice, so both parts must be present.
    const std::string said = "error: the device did not come back after its reset. Reconnect it";
    // The last two rows differ in --verify only. The missing return has to be reported in the same
    // words whether or not the flash is checked, and the run must not count as success just
    // because the bytes were sent.
    const std::vector<std::vector<std::string>> commands = {
        {"update-firmware", (SAMPLES / "Update.img").string(), "--yes"},
        {"fpga-write", (SAMPLES / "sample.bit").string(), "--yes"},
        {"fpga-write", (SAMPLES / "sample.bit").string(), "--yes", "--verify"},
    };
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(args[0] + (args.size() > 3 ? " --verify" : ""));
        sim::SimulatedBus::Options options;
        options.reenumerationDelayMs = sim::SimulatedBus::MANUAL;  // it stays away
        sim::SimulatedBus bus(options);
        ASSERT_TRUE(bus.AttachFromList("app", ""));
        // 300 ms in place of 20 s. The device never returns in this test, so each run waits for
        // the full limit and a long one would only slow the suite down.
        const CliRun run = RunInProcess(bus, args, nullptr, 300);
        EXPECT_EQ(run.status, cli::ExitCodeOf(ResultCode::Failed)) << run.out << run.err;
        EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
        bus.Settle();
    }
}

// ---------------------------------------------------------------- the built program

class QznctlProcess : public ::testing::Test {
  protected:
    // Runs before each test of this fixture. A skip or a failed ASSERT here keeps the test's body
    // from running, so the bodies may rely on a program to start and on a folder to work in.
    void SetUp() override {
        if (g_qznctl.empty()) GTEST_SKIP() << "run with --qznctl=PATH";
        // TempDir leaves its path empty when the folder could not be made. The files of a run
        // would then land in the folder the tests were started from.
        ASSERT_FALSE(dir.Path().empty());
    }
    // Runs qznctl in folder cwd against the simulated devices, with its flash in flash.
    test::ProcessResult Run(const std::vector<std::string>& args, const std::string& simulate,
                            const fs::path& cwd, const fs::path& flash,
                            const std::optional<std::string>& trace = std::nullopt) {
        // The program's path goes first, as the child's own name and as the file RunProcess
        // executes; the arguments follow unchanged, without a shell that could split or expand
        // them.
        std::vector<std::string> argv = {g_qznctl};
        argv.insert(argv.end(), args.begin(), args.end());
        // A setting without a value is removed from the child's environment, not just left alone.
        // Variables set in the shell that started the tests, such as an armed fault, therefore
        // cannot leak into a run. RunProcess adds the history's variables itself.
        return RunProcess(argv,
                          {{"QZN_SIMULATE", simulate},
                           {"QZN_SIM_FLASH", flash.string()},
                           {"QZN_SIM_TRACE", trace},
                           {"QZN_SIM_FAULT", fault},
                           {"QZN_VENDOR_ID_OWN", ownVendorId}},
                          cwd);
    }
    // The short form uses one flash file for the whole test, so a device written by one call is
    // found written by the next. Tests that need a new device for each row call the long form with
    // a file of its own.
    test::ProcessResult Run(const std::vector<std::string>& args, const std::string& simulate) {
        return Run(args, simulate, dir.Path(), dir.Path() / "flash.bin");
    }

    // googletest makes a new fixture object for each test, so this folder and the two settings
    // below start fresh every time and the folder is removed when the test ends.
    TempDir dir;
    // Stays in force for each following run until the test resets it. A test that goes on with
    // runs meant to succeed, or to fail for another reason, has to reset it first.
    std::optional<std::string> fault;        // QZN_SIM_FAULT for the next runs
    std::optional<std::string> ownVendorId;  // QZN_VENDOR_ID_OWN for the next runs
};

// qznctl history reads back what the store holds, in each form, filtered;
// a file that is not a history is an error, not an empty list.
TEST_F(QznctlProcess, HistoryReadsTheLocalStoreBack) {
    // The folders of this path do not exist yet: the store has to make them, as it would for a
    // user's first write. Add below reports an error if it cannot.
    const fs::path data = dir.Path() / "data";
    const std::string database = (data / "qzn-kvt742q" / "history.sqlite").string();
    {
        // The block ends the store's life before the program is started, so the records are read
        // back by another process from the file and not from a connection that is still open.
        history::HistoryStore store(database);
        // Three records on three following days. The second belongs to SIM000002, the others to
        // SIM000001, and the third has the awkward file name; the filters below are chosen so that
        // their results can be counted from this.
        for (int i = 0; i < 3; ++i) {
            history::HistoryRecord r;
            r.id = history::NewRecordId();
            r.startedUtc = "2026-12-1" + std::to_string(i + 1) + "T08:00:00.000Z";
            r.endedUtc = "2026-12-1" + std::to_string(i + 1) + "T08:00:40.000Z";
            r.durationMs = 40000;
            r.deviceSerial = i == 1 ? "SIM000002" : "SIM000001";
            r.operation = history::HistoryOperation::FpgaWrite;
            r.road = history::HistoryRoad::Fpga;
            // The name =cmd,"quoted".bit needs two treatments in CSV. An apostrophe goes before
            // the equals sign, then the field is put in quotation marks with those inside doubled,
            // because it holds a comma and quotes: "'=cmd,""quoted"".bit".
            r.fileName = i == 2 ? "=cmd,\"quoted\".bit" : "sample.bit";
            r.program = "qznctl";
            // Add returns the error as text, and an empty text means the record was stored.
            ASSERT_EQ(store.Add(r), "");
        }
    }
    // Calls RunProcess directly instead of the fixture's Run, because the history's variables have
    // to be named here. RunProcess adds its defaults with insert, which keeps a key that is
    // already present, so the database given here wins.
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), g_qznctl);
        return RunProcess(args, {{"QZN_HISTORY_DB", database}, {"QZN_HISTORY_URL", ""}},
                          dir.Path());
    };
    const auto table = run({"history"});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("SIM000002"), std::string::npos) << table.out;
    EXPECT_LT(table.out.find("2026-12-13"), table.out.find("2026-12-11")) << "newest first";

    const auto json = run({"history", "--json", "--serial", "SIM000001"});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto doc = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(doc.is_array()) << json.out;
    // Two of the three records belong to SIM000001; a filter that did nothing would give three.
    EXPECT_EQ(doc.size(), 2u);

    // The day given is included: the record of the 12th, the only one of SIM000002, must be there,
    // and that of the 11th must not.
    const auto csv = run({"history", "--csv", "--since", "2026-12-12"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_NE(csv.out.find("SIM000002"), std::string::npos);
    EXPECT_EQ(csv.out.find("2026-12-11"), std::string::npos) << csv.out;
    // A file name from outside never reaches a spreadsheet as a formula.
    EXPECT_NE(csv.out.find("\"'=cmd,\"\"quoted\"\".bit\""), std::string::npos) << csv.out;

    // Overwrites the database with text. The two files removed next are SQLite's companions of a
    // database in write-ahead mode; without them the damaged file is all the program has to read.
    WriteFile(database, "not a database, but long enough to be read as one at all....");
    fs::remove(database + "-wal");
    fs::remove(database + "-shm");
    const auto damaged = run({"history"});
    // A failure and not an empty table with status 0, which a script would take for a device that
    // was never written.
    EXPECT_EQ(damaged.status, 1);
    EXPECT_NE(damaged.err.find("history"), std::string::npos) << damaged.err;
}

// With --json standard output is one JSON document (the log goes to stderr),
// errors included, with the same exit statuses.
TEST_F(QznctlProcess, JsonGivesOneDocumentWithTheExitStatus) {
    // Runs one command of each outcome with --json and parses standard output as a whole, so that
    // a stray log line before or after the document fails the parse. The rows then look at the
    // fields that belong to their command.
    const std::string sample = (SAMPLES / "sample.bit").string();
    struct Case {
        const char* name;
        const char* simulate;
        // Null for a run without a fault. The loop has to tell this apart, since a std::string
        // must not be made from a null pointer.
        const char* fault;
        std::vector<std::string> args;
        int status;
        // Receives the parsed document after the status and the code have been compared. It
        // returns nothing, which allows the ASSERT macros inside.
        std::function<void(const nlohmann::json&)> check;
    };
    const Case cases[] = {
        {"list",
         "app+usb",
         nullptr,
         {"--json", "list"},
         0,
         [](const nlohmann::json& doc) {
             ASSERT_EQ(doc["devices"].size(), 2u);
             EXPECT_EQ(doc["devices"][1]["path"], "sim-hidraw0");
             EXPECT_EQ(doc["devices"][1]["route"], "hid");
             EXPECT_EQ(doc["devices"][0]["tag"], "0x000200ea");
             EXPECT_EQ(doc["result"], "success");
         }},
        {"status by path",
         "app+usb",
         nullptr,
         {"--json", "--path", "sim-hidraw0", "status"},
         0,
         [](const nlohmann::json& doc) {
             EXPECT_EQ(doc["device"], "sim-hidraw0");
             EXPECT_EQ(doc["input"]["name"], "HDMI");
             EXPECT_EQ(doc["resolution"]["code"], 0);
             EXPECT_EQ(doc["format"], "1920x1080p");
         }},
        {"register read",
         "app",
         nullptr,
         {"--json", "camera-read", "0x3000", "2"},
         0,
         [](const nlohmann::json& doc) { EXPECT_EQ(doc["bytes"].size(), 2u); }},
        {"no such line",
         "app",
         nullptr,
         {"--json", "-d", "4", "status"},
         10,
         [](const nlohmann::json& doc) {
             // The code in the document repeats the exit status, so a caller that sees only the
             // output can still tell what happened.
             EXPECT_EQ(doc["code"], 10);
             EXPECT_NE(doc["error"].get<std::string>().find("no line 4"), std::string::npos);
         }},
        {"usage error",
         "app",
         nullptr,
         {"--json", "frobnicate"},
         64,
         [](const nlohmann::json& doc) {
             EXPECT_EQ(doc["code"], 64);
             EXPECT_TRUE(doc.contains("error"));
         }},
        {"verify mismatch",
         "app",
         "corrupt:hid_get_input:3:3",
         {"--json", "fpga-write", sample, "--yes", "--verify"},
         11,
         [](const nlohmann::json& doc) {
             const nlohmann::json& v = doc["verify"];
             EXPECT_EQ(v["match"], false);
             // The first report 3 is the size record, the second the page at 0x40100, and the
             // third, the corrupted one, the page at 0x40200. Its first byte differs and nothing
             // else, so differing is 1. JSON carries the address as a number, not as the
             // hexadecimal text of the log.
             EXPECT_EQ(v["first_difference"], 0x40200);
             EXPECT_EQ(v["differing"], 1);
             EXPECT_TRUE(v["expected"].is_number() && v["found"].is_number());
             EXPECT_EQ(doc["error"], "verification found a difference.");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault != nullptr) {
            fault = c.fault;
        } else {
            fault.reset();
        }
        // Rows share the flash file of the fixture's folder. That is harmless here because only
        // the last row writes, and what it checks is its own read-back.
        const auto run = Run(c.args, c.simulate);
        EXPECT_EQ(run.status, c.status) << run.err;
        nlohmann::json doc;
        ASSERT_NO_THROW(doc = nlohmann::json::parse(run.out)) << run.out;
        EXPECT_EQ(doc["code"], c.status);
        c.check(doc);
        // The log went to standard error.
        if (c.status != 64) {
            EXPECT_NE(run.err.find("device(s) detected."), std::string::npos);
        }
    }
}

// --all runs the command on each application-firmware device in turn, sums
// up, and exits with the worst status; with --json it gives an array.
TEST_F(QznctlProcess, AllRunsOnEveryDeviceAndExitsWithTheWorst) {
    // Three devices, of which the last runs its boot loader: --all must leave it out, go on after
    // the first device fails, and still report the failure in its exit status.
    const std::string sample = (SAMPLES / "sample.bit").string();
    fault = "fail:hid_set_feature:1";  // the first device cannot enter flash mode
    const auto run = Run({"--all", "fpga-write", sample, "--yes"}, "app,app,boot");
    // The worst of 1 for the first device and 0 for the second. The success of the last device
    // must not hide the failure before it.
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const size_t summary = run.out.find("\nsummary:\n");
    ASSERT_NE(summary, std::string::npos) << run.out;
    // From here on only the summary is searched. The paths also appear in the log above it, where
    // finding them would say nothing about the table.
    const std::string table = run.out.substr(summary);
    EXPECT_NE(table.find("sim-hidraw0"), std::string::npos);
    EXPECT_NE(table.find("sim-hidraw1"), std::string::npos);
    EXPECT_NE(table.find(" failed "), std::string::npos) << table;
    EXPECT_NE(table.find(" success "), std::string::npos) << table;
    EXPECT_EQ(table.find("usb"), std::string::npos) << "the boot loader is no application device";
    // Each device's block starts with its path.
    EXPECT_EQ(run.out.rfind("== sim-hidraw0\n", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\n== sim-hidraw1\n"), std::string::npos) << run.out;

    // The fault is still set, so the first device fails again. The array must hold a document for
    // it as well, in the order of the list, with its own code beside the success of the second.
    const auto json = Run({"--all", "--json", "fpga-write", sample, "--yes"}, "app,app");
    EXPECT_EQ(json.status, 1) << json.err;
    nlohmann::json docs;
    ASSERT_NO_THROW(docs = nlohmann::json::parse(json.out)) << json.out;
    ASSERT_TRUE(docs.is_array());
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0]["device"], "sim-hidraw0");
    EXPECT_EQ(docs[0]["code"], 1);
    EXPECT_EQ(docs[1]["code"], 0);
    EXPECT_TRUE(docs[1].contains("seconds"));

    // Without a fault and with nothing but a boot loader attached, the run ends with 10: there was
    // no device to run on, which is not the same as a command that failed on one.
    fault.reset();
    const auto none = Run({"--all", "status"}, "boot");
    EXPECT_EQ(none.status, 10);
    EXPECT_NE(none.err.find("error: no application-firmware device is listed."), std::string::npos);
}

// --all --jobs N: the devices side by side, each line of a device's log led
// by its serial number, one summary; a failure on one device leaves the others
// written and gives the exit status; --json gives one document per device. A
// write asks once for all of them, and devices that show no serial numbers of
// their own run in turn.
TEST_F(QznctlProcess, JobsRunTheDevicesSideBySide) {
    const std::string sample = (SAMPLES / "sample.bit").string();
    fault = "fail:hid_set_feature:1";  // SIM000001 cannot enter flash mode
    // Three places for three application devices, so that all of them may run at once and their
    // lines can mix. The boot loader at the end of the list takes no part.
    const auto run =
        Run({"--all", "--jobs", "3", "fpga-write", sample, "--yes"}, "app,app,app,boot");
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const size_t summary = run.out.find("\nsummary:\n");
    ASSERT_NE(summary, std::string::npos) << run.out;
    // The expression has to match the whole line. A line without a serial number in front, or one
    // broken into by another device's output, therefore fails.
    const std::regex led("SIM00000[123]: .*");
    // Standard error is held to the rule in full, standard output only up to the summary, whose
    // table belongs to no single device and has lines without a prefix.
    for (const std::string& text : {run.out.substr(0, summary), run.err}) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            EXPECT_TRUE(std::regex_match(line, led)) << line;
    }
    for (const char* serial : {"SIM000002", "SIM000003"}) {
        EXPECT_NE(run.out.find(std::string(serial) + ": Transfer status: success."),
                  std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find(std::string(serial) + ": FPGA design now: 1.1C (was 1.1C)"),
                  std::string::npos)
            << run.out;
    }
    EXPECT_NE(run.err.find("SIM000001: error: the FPGA write failed"), std::string::npos)
        << run.err;
    const std::string table = run.out.substr(summary);
    // A row of the table is matched across its columns, with any number of spaces between them, so
    // the widths may change but path, serial number and outcome must stand in one line.
    EXPECT_TRUE(std::regex_search(table, std::regex("sim-hidraw0 +SIM000001 +failed "))) << table;
    EXPECT_TRUE(std::regex_search(table, std::regex("sim-hidraw1 +SIM000002 +success "))) << table;
    EXPECT_TRUE(std::regex_search(table, std::regex("sim-hidraw2 +SIM000003 +success "))) << table;
    EXPECT_NE(table.find("3 devices in "), std::string::npos) << table;

    // The documents come in the order of the list and not in the order in which the devices
    // finish: the first device fails early, the second goes through a whole write.
    const auto json =
        Run({"--all", "--jobs", "2", "--json", "fpga-write", sample, "--yes"}, "app,app");
    EXPECT_EQ(json.status, 1) << json.err;
    nlohmann::json docs;
    ASSERT_NO_THROW(docs = nlohmann::json::parse(json.out)) << json.out;
    ASSERT_TRUE(docs.is_array());
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0]["serial"], "SIM000001");
    EXPECT_EQ(docs[0]["code"], 1);
    EXPECT_EQ(docs[1]["serial"], "SIM000002");
    EXPECT_EQ(docs[1]["code"], 0);
    EXPECT_EQ(docs[1]["fpga_after"], "1.1C");

    fault.reset();
    // Neither --yes nor a terminal, since RunProcess gives the child /dev/null as its input. The
    // question has to name both devices in one go, and the cancellation then holds for both.
    const auto unasked = Run({"--all", "--jobs", "2", "update-firmware"}, "app,app");
    EXPECT_EQ(unasked.status, 10) << unasked.out << unasked.err;
    EXPECT_NE(unasked.err.find("of 2 devices at once (SIM000001, SIM000002)"), std::string::npos)
        << unasked.err;
    EXPECT_NE(unasked.err.find("error: cancelled: no terminal to ask (--yes answers OK)"),
              std::string::npos)
        << unasked.err;
    // Searched in both streams together, as the log may be in either: no device may have begun a
    // transfer.
    EXPECT_EQ((unasked.out + unasked.err).find("Transfer status"), std::string::npos);

    // With two equal serial numbers the prefix could not tell the lines apart. The run has to
    // warn, fall back to one device after the other with the block headings of plain --all, and
    // still succeed.
    const auto alike =
        Run({"--all", "--jobs", "2", "fpga-write", sample, "--yes"}, "app:SAME,app:SAME");
    EXPECT_EQ(alike.status, 0) << alike.out << alike.err;
    EXPECT_NE(alike.err.find("warning: --jobs tells the devices apart by their serial numbers"),
              std::string::npos)
        << alike.err;
    EXPECT_EQ(alike.out.rfind("== sim-hidraw0\n", 0), 0u) << alike.out;
}

// Identical devices told apart by their serial numbers: list shows them, --json
// carries them (null for none), and --serial picks a device, through its HID
// entry when it is listed twice; a serial nobody or two devices show is refused.
TEST_F(QznctlProcess, SerialNumbersTellIdenticalDevicesApart) {
    // A row can check plain lines, a part of standard error, or a JSON document; what it does not
    // need it leaves empty or null, and the loop passes over it.
    struct Case {
        const char* name;
        const char* simulate;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> outLines;  // lines standard output holds
        const char* err;                    // what standard error holds; null: nothing asked
        std::function<void(const nlohmann::json&)> check = nullptr;
    };
    const Case cases[] = {
        {"list",
         "app:QZN-A1,app+usb:QZN-B2",
         {"list"},
         0,
         {"0 0x000200ea app sim-usb-001-003  S/N QZN-B2",
          "1 0x001000ea app sim-hidraw0  S/N QZN-A1", "2 0x001000ea app sim-hidraw1  S/N QZN-B2"},
         nullptr},
        {"json list, defaults and none",
         "app,app,app:,boot",
         {"--json", "list"},
         0,
         {},
         nullptr,
         [](const nlohmann::json& doc) {
             const auto& d = doc["devices"];
             // Four simulated devices and four lines. The boot loader was attached last but is
             // listed first, so the others are found one place further on: d[1] is the first app,
             // and d[3] the one that was given an empty serial number.
             ASSERT_EQ(d.size(), 4u);
             EXPECT_EQ(d[0]["mode"], "boot");
             EXPECT_TRUE(d[0]["serial"].is_null()) << "a boot loader has none";
             EXPECT_EQ(d[1]["serial"], "SIM000001");
             EXPECT_EQ(d[2]["serial"], "SIM000002");
             EXPECT_TRUE(d[3]["serial"].is_null());
         }},
        {"the first by its serial",
         "app:QZN-A1,app+usb:QZN-B2",
         {"--json", "--serial", "QZN-A1", "status"},
         0,
         {},
         nullptr,
         [](const nlohmann::json& doc) { EXPECT_EQ(doc["device"], "sim-hidraw0"); }},
        {"the second through its HID entry",
         "app:QZN-A1,app+usb:QZN-B2",
         {"--json", "--serial", "QZN-B2", "status"},
         0,
         {},
         nullptr,
         [](const nlohmann::json& doc) { EXPECT_EQ(doc["device"], "sim-hidraw1"); }},
        {"unknown",
         "app:QZN-A1,app+usb:QZN-B2",
         {"--serial", "QZN-C3", "status"},
         10,
         {},
         "error: no device in the list shows the serial number QZN-C3 (listed: QZN-B2, QZN-A1)."},
        {"case matters",
         "app:QZN-A1",
         {"--serial", "qzn-a1", "status"},
         10,
         {},
         "(listed: QZN-A1)"},
        {"none listed",
         "app:,boot",
         {"--serial", "QZN-A1", "status"},
         10,
         {},
         "(no device lists one)."},
        {"two devices, one serial",
         "app+usb:DUP,app:DUP",
         {"--serial", "DUP", "status"},
         10,
         {},
         "error: more than one device shows the serial number DUP (sim-usb-001-002, sim-hidraw0, "
         "sim-hidraw1): choose one with --path."},
        {"with -d",
         "app",
         {"--json", "-d", "0", "--serial", "SIM000001", "status"},
         64,
         {},
         "-d, --path, --serial and --all each choose the device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = Run(c.args, c.simulate);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        // The line break is part of the search, so the line has to end after the serial number and
        // may carry nothing more.
        for (const std::string& line : c.outLines)
            EXPECT_NE(run.out.find(line + "\n"), std::string::npos) << line << "\n" << run.out;
        if (c.err != nullptr) {
            EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        }
        if (c.check) {
            nlohmann::json doc;
            ASSERT_NO_THROW(doc = nlohmann::json::parse(run.out)) << run.out;
            c.check(doc);
        }
    }
}

// A bad own vendor ID setting is reported on stderr and left out; the run goes on.
TEST_F(QznctlProcess, ABadOwnVendorIdIsReportedAndIgnored) {
    // A valid number followed by a stray letter. The whole text must be refused; reading the first
    // digits and dropping the X would accept an ID the user did not write.
    ownVendorId = "0x1D6BX";
    const auto run = Run({"list"}, "app");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("qzn: QZN_VENDOR_ID_OWN=\"0x1D6BX\" is not a USB vendor ID"),
              std::string::npos)
        << run.err;
    // The device is still found by the program's regular vendor ID, which shows that only the
    // extra setting was dropped.
    EXPECT_NE(run.out.find("sim-hidraw0"), std::string::npos) << run.out;
}

TEST_F(QznctlProcess, AWriteThenAReadBackInASecondInvocationGivesTheFileBack) {
    // Two separate processes, joined by nothing but the simulator's flash file in the fixture's
    // folder. What the second one reads must therefore have reached the simulated flash and not
    // some memory of the first.
    const std::string sample = (SAMPLES / "sample.bit").string();
    const std::vector<uint8_t> file = Bytes(sample);

    const auto write = Run({"fpga-write", sample, "--yes"}, "app");
    ASSERT_EQ(write.status, 0) << write.out << write.err;
    // Neither a bar nor a box: standard error is no terminal.
    EXPECT_EQ(write.err, "");
    EXPECT_NE(write.out.find("Downloading FPGA firmware sample.bit...\n"), std::string::npos);

    // A relative name is taken from the child's working folder, which RunProcess sets to the
    // fixture's folder; the result is looked for there.
    const auto read = Run({"fpga-read", "back.bit"}, "app");
    ASSERT_EQ(read.status, 0) << read.out << read.err;
    // Exactly the stored bitstream, over HID too.
    EXPECT_EQ(Bytes(dir.Path() / "back.bit"), file);
}

// A read-back that fails leaves no file that looks like a design: an existing
// file of that name is kept as it was, and no temporary file stays behind.
TEST_F(QznctlProcess, AFailedReadBackLeavesNoFile) {
    // A design is stored first, through either kind of device. With an empty flash the read-backs
    // below would fail for want of a design, and the faults they are meant to meet would never be
    // reached.
    const std::string sample = (SAMPLES / "sample.bit").string();
    ASSERT_EQ(Run({"fpga-write", sample, "--yes"}, "app").status, 0);
    ASSERT_EQ(Run({"-d", "0", "fpga-write", sample, "--yes"}, "app+usb").status, 0);
    struct Case {
        const char* name;
        const char* simulate;
        const char* device;
        const char* fault;
    };
    // The last number of a fault is the occurrence: 1 hits the size record, 2 the first piece of
    // the design, and higher ones strike after data has already been received. Refused, shortened
    // and vanished answers all have to lead to the same clean end.
    const Case cases[] = {
        {"HID, size record", "app", "0", "fail:hid_get_input:3:1"},
        {"HID, first page", "app", "0", "fail:hid_get_input:3:2"},
        {"HID, middle page", "app", "0", "unplug:hid_get_input:3:20"},
        {"HID, short page", "app", "0", "short:hid_get_input:3:10"},
        {"vendor, size record", "app+usb", "0", "fail:usb_in:0xc3:1"},
        {"vendor, first chunk", "app+usb", "0", "fail:usb_in:0xc3:2"},
        {"vendor, middle chunk", "app+usb", "0", "short:usb_in:0xc3:3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool existing : {false, true}) {
            // A folder for the target alone. The child's output files are made in its working
            // folder, which is another one, so whatever is found here at the end was left by the
            // read-back itself.
            TempDir out;
            const fs::path target = out.Path() / "out.bit";
            if (existing) WriteFile(target, "an earlier read-back");
            fault = c.fault;
            const auto run = Run({"-d", c.device, "fpga-read", target.string()}, c.simulate);
            // Reset straight after the run, before the checks, so that a later run in this test
            // cannot inherit the fault.
            fault.reset();
            EXPECT_NE(run.status, 0) << run.out << run.err;
            EXPECT_NE(run.out.find("Transfer status: failed.\n"), std::string::npos) << run.out;
            if (existing) {
                std::ifstream in(target);
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
                          "an earlier read-back");
            } else {
                EXPECT_FALSE(fs::exists(target));
            }
            // Counts the entries of the folder: the earlier file alone, or nothing. A forgotten
            // temporary file would raise the number, whatever its name is.
            EXPECT_EQ(std::distance(fs::directory_iterator(out.Path()), fs::directory_iterator()),
                      existing ? 1 : 0);
        }
    }
}

// With QZN_SIM_FLASH the simulated device keeps its whole state across runs,
// as a powered device would: the input, the registers, a read request's answer.
TEST_F(QznctlProcess, TheSimulatedDeviceKeepsItsStateAcrossRuns) {
    // Each command is a process of its own, so what a later one sees must have come from the
    // simulator's state file. The input, a camera register and the reply to a request are tried in
    // turn.
    ASSERT_EQ(Run({"input", "Pattern"}, "app").status, 0);
    const auto status = Run({"status"}, "app");
    EXPECT_NE(status.out.find("input: Pattern (3)\n"), std::string::npos) << status.out;
    ASSERT_EQ(Run({"camera-write", "0x3012", "0x5a"}, "app").status, 0);
    const auto camera = Run({"camera-read", "0x3012", "1"}, "app");
    EXPECT_NE(camera.out.find("0x5a \n"), std::string::npos) << camera.out;
    // The README's HID panel example: an I2C read request, then its answer.
    ASSERT_EQ(Run({"hid-write", "09", "4", "09 10 00 01"}, "app").status, 0);
    // The request was sent by the process before this one. The reply has to wait in the device
    // until it is fetched, as the two halves are separate commands.
    const auto answer = Run({"hid-read", "0A", "4"}, "app");
    EXPECT_NE(answer.out.find("1C 00 00 00"), std::string::npos) << answer.out;
    // A damaged state file is named and left alone; the device starts afresh.
    std::ofstream(dir.Path() / "flash.bin.state", std::ios::app) << "garbage\n";
    // The input was set to Pattern above, and the damage stands at the end of the file. HDMI in
    // the answer shows that the intact lines before the damage were dropped too, so the device
    // never runs on half a state.
    const auto damaged = Run({"status"}, "app");
    EXPECT_NE(damaged.err.find("flash.bin.state: line"), std::string::npos) << damaged.err;
    EXPECT_NE(damaged.out.find("input: HDMI (0)\n"), std::string::npos) << damaged.out;
}

// The same file is written and verified over each road, and the message must give the full size of
// the file. A comparison that stopped early would report fewer bytes.
TEST_F(QznctlProcess, VerifyPassesOnEachRoadThatCanReadBack) {
    const std::string sample = (SAMPLES / "sample.bit").string();
    const std::string match = "verify: " + std::to_string(fs::file_size(sample)) +
                              " bytes match from flash address "
                              "0x00040100\n";
    struct Case {
        const char* simulate;
        const char* line;
        int status;
        const char* err;
    };
    const Case cases[] = {
        {"app", "0", 0, ""},
        {"app+usb", "0", 0, ""},  // the vendor interface
        {"app+usb", "1", 0, ""},  // its HID entry: the device resets and comes back
        // Read back through the boot programmer that wrote it.
        {"boot", "0", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.simulate) + " line " + c.line);
        // A flash file for each row, named after the device and the line. With a shared one the
        // design of the row before would already be there, and a write that did nothing would
        // still verify.
        const fs::path flash = dir.Path() / (std::string(c.simulate) + c.line + ".bin");
        const auto run = Run({"-d", c.line, "fpga-write", sample, "--yes", "--verify"}, c.simulate,
                             dir.Path(), flash);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        if (c.status == 0) {
            EXPECT_NE(run.out.find(match), std::string::npos) << run.out;
        }
    }
}

// The test of the in-process runs repeated on the built program, with the fault passed as text in
// the environment. It adds the road through the boot loader, whose read-back goes through the boot
// programmer.
TEST_F(QznctlProcess, VerifyFailsAtTheAddressTheSimulatorCorrupts) {
    const std::string sample = (SAMPLES / "sample.bit").string();
    const std::vector<uint8_t> file = Bytes(sample);
    // The larger index used below is 0x100, so the access into the file stays inside it.
    ASSERT_GT(file.size(), 0x300u);
    struct Case {
        const char* simulate;
        const char* fault;
        uint32_t address;  // the flash address of the corrupted byte
        size_t index;      // its place in the file
    };
    const Case cases[] = {
        // The third page data report is the second bitstream page (the size
        // record comes first): its first byte comes back inverted.
        {"app", "corrupt:hid_get_input:3:3", 0x40200, 0x100},
        // Through the boot programmer: the second read (after the size record)
        // is the first kilobyte of the bitstream.
        {"boot", "corrupt:usb_in:0xc3:2", 0x40100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.simulate);
        // Address and index describe the same byte: the design starts at 0x40100, so index 0x100
        // lies at 0x40200 and index 0 at 0x40100.
        fault = c.fault;
        const auto run = Run({"fpga-write", sample, "--yes", "--verify"}, c.simulate, dir.Path(),
                             dir.Path() / (std::string(c.simulate) + ".bin"));
        EXPECT_EQ(run.status, 11) << run.out << run.err;
        char expected[160];
        std::snprintf(expected, sizeof expected,
                      "verify: first difference at flash address 0x%08x: expected 0x%02x, "
                      "found 0x%02x; 1 byte(s) differ\n",
                      c.address, file[c.index], static_cast<uint8_t>(~file[c.index]));
        EXPECT_NE(run.out.find(expected), std::string::npos) << run.out;
        EXPECT_NE(run.err.find("error: verification found a difference."), std::string::npos);
    }
}

TEST_F(QznctlProcess, TheBootLoaderRoadRunsToItsEndBeforeTheProgramExits) {
    // The command below is given no file name and takes Update.img from its working folder, so the
    // sample has to be there under that name.
    fs::copy_file(SAMPLES / "Update.img", dir.Path() / "Update.img");
    const auto run = Run({"update-firmware", "--yes"}, "boot");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Compared whole: the closing request to the user is all that may appear on standard error,
    // with no progress bar and no warning.
    EXPECT_EQ(run.err, "info: Please restart your device now.\n");
    EXPECT_NE(run.out.find("Waiting for device to reenumerate...\n"), std::string::npos);
    EXPECT_NE(run.out.find("Downloading firmware...\n"), std::string::npos);
    const std::string suffix = "Transfer status: success.\n";
    // The log has to end with the success line. A program that left while the transfer was still
    // going on would have printed less, even if it exited with 0.
    EXPECT_EQ(run.out.substr(run.out.size() - suffix.size()), suffix) << run.out;
    // The second request wrote the image into the flash.
    const std::vector<uint8_t> image = Bytes(dir.Path() / "Update.img");
    std::vector<uint8_t> flash = Bytes(dir.Path() / "flash.bin");
    // The flash file is larger than the image, which is stored from address 0. It is cut to the
    // image's length for the comparison, after making sure that it is at least that long; resize
    // would otherwise fill up with zeros.
    ASSERT_GE(flash.size(), image.size());
    flash.resize(image.size());
    EXPECT_EQ(flash, image);
}

TEST_F(QznctlProcess, ExitStatusTellsWhatHappened) {
    const std::string sample = (SAMPLES / "sample.bit").string();
    // 33 data bytes, one more than the 32 that a single write takes, so the row meets the limit
    // exactly.
    std::vector<std::string> tooMany = {"i2c-write", "0x50", "0x10"};
    for (int i = 0; i < 33; ++i) tooMany.push_back("1");
    struct Case {
        const char* name;
        const char* simulate;
        std::vector<std::string> args;
        // Prepares the row's own folder before the run; null when nothing is needed.
        std::function<void(const fs::path&)> setUp;
        int status;
        const char* err;  // found in standard error
        const char* out;  // found in standard output
    };
    // The statuses fall into groups a script can rely on: 64 for a command line that was not
    // understood, 10 for a run that started nothing on the device, 1 for a request that ran and
    // failed, 0 for success. The message has to name the reason in each refused case.
    const Case cases[] = {
        // Said in the caller's terms: what was looked for, what the command needs.
        {"no device",
         "none",
         {"input", "HDMI"},
         nullptr,
         10,
         "error: no device found: no HID or USB device with the vendor ID 0x04b4 is attached",
         "0 device(s) detected.\n"},
        {"a version of a boot loader",
         "boot",
         {"firmware-version"},
         nullptr,
         10,
         "error: this command needs a device running its application firmware; device 0 (",
         ""},
        {"no such line",
         "app",
         {"-d", "3", "status"},
         nullptr,
         10,
         "error: there is no line 3",
         ""},
        {"no line shows the path",
         "app",
         {"--path", "/dev/hidraw7", "status"},
         nullptr,
         10,
         "error: no device in the list shows the path /dev/hidraw7",
         ""},
        {"the line of the path",
         "app+usb",
         {"--path", "sim-hidraw0", "status"},
         nullptr,
         0,
         "",
         "input: HDMI (0)\n"},
        {"question without terminal",
         "app",
         {"fpga-write", sample},
         nullptr,
         10,
         "error: cancelled: no terminal to ask (--yes answers OK); nothing was written.",
         "FPGA Check sum : "},
        // Operands out of their range are usage errors that name them.
        {"count refused",
         "app",
         {"i2c-read", "0x50", "0x10", "0"},
         nullptr,
         64,
         "qznctl: i2c-read: COUNT is 0: read 1 to 32 bytes (see qznctl --help)\n",
         ""},
        {"too many bytes", "app", tooMany, nullptr, 64,
         "qznctl: i2c-write: at most 32 bytes are written at once, not 33 (see qznctl --help)\n",
         ""},
        {"driver entry input",
         "app+usb",
         {"-d", "0", "input", "SDI"},
         nullptr,
         10,
         "error: this command goes through the device's HID entry; device 0 (",
         ""},
        {"status of a driver entry",
         "app+usb",
         {"-d", "0", "status"},
         nullptr,
         10,
         "error: the status is read only through the device's HID entry.\n",
         ""},
        {"no firmware image",
         "boot",
         {"update-firmware", "--yes"},
         nullptr,
         10,
         "error: Load img file failed.\n",
         ""},
        {"bad bitstream",
         "app",
         {"fpga-write", "bad.bit", "--yes"},
         [](const fs::path& d) { WriteFile(d / "bad.bit", std::string(300, 'x')); },
         10,
         "error: Bad bit file start marker.",
         ""},
        // Refused before the device is touched, with the path and the reason.
        {"unwritable read-back",
         "app",
         {"fpga-read", "no/such/folder/out.bit"},
         nullptr,
         10,
         "no/such/folder/out.bit: cannot create a file in",
         ""},
        {"empty image on the boot road",
         "boot",
         {"update-firmware", "--yes"},
         [](const fs::path& d) { WriteFile(d / "Update.img", ""); },
         10,
         "error: Update.img is not a firmware image",
         ""},
        {"random bytes as the image over HID",
         "app",
         {"update-firmware", "--yes"},
         [](const fs::path& d) { WriteFile(d / "Update.img", std::string(70000, '\x5a')); },
         10,
         "error: Update.img is not a firmware image",
         ""},
        {"firmware that does not start",
         "app",
         {"update-firmware", "--yes"},
         [](const fs::path& d) {
             // Whole in its structure, but no program the controller can start.
             sim::BootImage image;
             // The image has one section at the program's entry address, filled with 5000 bytes
             // that are no program. The check of its structure passes, so it is really written;
             // the device then returns in its boot loader. That is why this row expects 1, while
             // the damaged images above it end with 10.
             image.entry = sim::PROGRAM_ENTRY;
             image.sections.push_back({sim::PROGRAM_ENTRY, sim::Filler(5000, 7)});
             const std::vector<uint8_t> bytes = sim::BuildBootImage(image);
             WriteFile(d / "Update.img", std::string(bytes.begin(), bytes.end()));
         },
         1,
         "error: the device came back in its boot loader",
         "The device came back in its boot loader, not in its application firmware"},
        {"firmware update on the vendor interface",
         "app+usb",
         {"-d", "0", "update-firmware", "--yes"},
         [](const fs::path& d) { fs::copy_file(SAMPLES / "Update.img", d / "Update.img"); },
         10,
         "its firmware is updated through its HID entry (qznctl --path sim-hidraw0 "
         "update-firmware). Nothing was written.",
         ""},
        {"unknown command",
         "app",
         {"frobnicate"},
         nullptr,
         64,
         "qznctl: unknown command \"frobnicate\" (see qznctl --help)",
         ""},
        {"missing argument",
         "app",
         {"camera-read", "0x3012"},
         nullptr,
         64,
         "camera-read takes",
         ""},
        {"unknown input", "app", {"input", "Composite"}, nullptr, 64, "unknown input", ""},
        {"help", "app", {"--help"}, nullptr, 0, "", "Usage: qznctl"},
        {"help after the command", "app", {"status", "--help"}, nullptr, 0, "", "Usage: qznctl"},
        {"line number out of range",
         "app",
         {"-d", "99999999999", "status"},
         nullptr,
         64,
         "qznctl: -d: expected a line number",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row has its own folder and flash file, so an Update.img made for one row is not
        // found by the next, and a device written by one row is not the device of another.
        TempDir caseDir;
        // A function made from nullptr is empty, and calling it would throw, hence the test.
        if (c.setUp) c.setUp(caseDir.Path());
        const auto run = Run(c.args, c.simulate, caseDir.Path(), caseDir.Path() / "flash.bin");
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    }
}

// ---------------------------------------------------------------- the same log as the window

// The window's controller on the recording surface, against the same
// simulated device setup, driven as the Qt window drives it.
class Window {
  public:
    // The trace file is set before the devices are attached, and the window starts up afterwards.
    // The trace is compared with that of qznctl from its first byte, so nothing may happen on the
    // bus before it is being recorded.
    Window(const std::string& simulate, const fs::path& flash, const fs::path& trace) {
        bus.SetTraceFile(trace.string());
        bus.AttachFromList(simulate, flash.string());
        // Settle takes a visible progress bar for a request that is still running, so the control
        // has to begin hidden.
        surface.m_controls[IDC_PROGRESS].visible = false;
        surface.m_controls[IDC_VIDEO_FORMAT].text = "1920x1080";
        monitor = bus.NewMonitor({"hidraw", "usb"});
        // The monitor's callback does not touch the window. It posts the change to the loop, and
        // DevicesChanged runs there together with the window's other work.
        monitor->Start([this](const DeviceEvent&) { loop.Post([this] { dlg.DevicesChanged(); }); });
        dlg.OnInitDialog("/opt/qzn/configurator");
        // The start-up is finished before a test acts, so its log lines stand complete in front of
        // those of the action, as they do in a run of qznctl.
        Settle();
    }
    // The monitor is stopped first, so that no device event can be posted for a window that is
    // being taken down.
    ~Window() {
        monitor->Stop();
        dlg.OnDestroy();
    }
    // Until what is posted ran, no request is pending and every completion,
    // with what it posted, has been handled.
    void Settle() {
        // Once before the wait, so that work already posted can begin its request and the
        // condition below does not look idle too early; once after it, for what the last
        // completion posted.
        Drain();
        // Idle means three things together: no request in progress, no progress bar shown, and no
        // completion put off. Any one of them alone can be true for a moment between two steps of
        // a request.
        loop.RunUntil(
            [this] {
                return !dlg.RequestInProgress() && !surface.IsControlVisible(IDC_PROGRESS) &&
                       !dlg.Deferred();
            },
            20000);
        Drain();
    }
    void Drain() {
        // Posts a marker behind what is already waiting and runs the loop until the marker has
        // been reached. Work posted by that earlier work may come after the marker and is not
        // waited for.
        bool drained = false;
        loop.Post([&drained] { drained = true; });
        loop.RunUntil([&drained] { return drained; }, 20000);
    }

    // The order of the members matters: dlg is given the surface, the loop and the bus, so it
    // comes after them and is destroyed before them.
    sim::SimulatedBus bus;
    FakeSurface surface;
    LoopDispatcher loop;
    test::ConfiguratorOnSurface dlg{surface, loop, &bus, &bus};
    std::unique_ptr<DeviceMonitor> monitor;
};

// Builds the line that the status command prints from the window's own list: label, text of the
// selected entry and its code, for example "input: HDMI (0)". The text comes from the control, so
// the two programs are compared and not two constants.
std::string ListLine(const FakeSurface& s, const char* label, int id) {
    const int entry = s.ListGetSelection(id);
    return std::string(label) + ": " + s.ListItemText(id, entry) + " (" +
           std::to_string(s.ListItemData(id, entry)) + ")\n";
}

// Carries out one action in the window and the matching command in qznctl, each on a new simulated
// device, and compares the log and the exchanges byte for byte. What the window shows in a control
// instead of its log is returned by act and expected after the log.
TEST_F(QznctlProcess, StandardOutputIsTheWindowsLogLineForLine) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Drives the window; returns what qznctl shows after the log.
        std::function<std::string(Window&, const fs::path&)> act;
    };
    const Case cases[] = {
        {"fpga-read",
         {"fpga-read", "read.bit"},
         [](Window& w, const fs::path& d) {
             // The path is queued before the click, because the handler asks the surface for a
             // file name while it runs.
             w.surface.m_paths.push_back((d / "read.bit").string());
             w.dlg.OnBnClickedFpgaUpload();
             w.Settle();
             return std::string();
         }},
        {"input",
         {"input", "Pattern"},
         [](Window& w, const fs::path&) {
             // Selecting the entry is not enough to send anything: the handler of a finished
             // selection has to be called after it, as the real window would do. The third index
             // stands for Pattern, whose code is 3.
             w.surface.ListSetSelection(IDC_INPUT_LIST, 3);
             w.dlg.OnCbnSelendokInput();
             w.Settle();
             return std::string();
         }},
        {"i2c-read",
         {"i2c-read", "0x10", "0", "2"},
         [](Window& w, const fs::path&) {
             // The dialog gets a surface of its own, while log and requests go through the main
             // window. It must stay alive until Settle has returned, because the reply is put into
             // its controls, from where it is read.
             FakeSurface dialogSurface;
             CDlgCommunication dialog(w.dlg, w.loop, TargetI2c, dialogSurface, &w.dlg.Panel());
             dialog.OnInitDialog();
             dialogSurface.SetControlText(IDC_COMM_DEVICE_ADDRESS, "0x10");
             dialogSurface.SetControlText(IDC_COMM_REGISTER_ADDRESS, "0");
             dialogSurface.SetControlText(IDC_COMM_BYTE_COUNT, "2");
             dialog.OnBnClickedRead();
             w.Settle();
             return dialogSurface.GetControlText(IDC_COMM_READ_DATA) + "\n";
         }},
        {"status",
         {"status"},
         [](Window& w, const fs::path&) {
             return ListLine(w.surface, "input", IDC_INPUT_LIST) +
                    ListLine(w.surface, "resolution", IDC_RESOLUTION_LIST) +
                    "format: " + w.surface.GetControlText(IDC_VIDEO_FORMAT) + "\n";
         }},
        {"hid-read",
         {"hid-read", "14", "C"},
         [](Window& w, const fs::path&) {
             w.surface.SetControlText(IDC_HID_VALUE, "14");
             w.surface.SetControlText(IDC_HID_LENGTH, "C");
             w.dlg.OnBnClickedHidRead();
             // Read directly after the click, without Settle: the handler is expected to have
             // filled the field by the time it returns.
             return w.surface.GetControlText(IDC_HID_DATA) + "\n";
         }},
        {"firmware-version",
         {"firmware-version"},
         [](Window& w, const fs::path&) {
             w.dlg.OnBnClickedGetFirmwareVersion();
             return std::string();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two folders give two flash files and two traces. With a shared flash the second program
        // would meet the state left by the first, and the read-outs could differ for that reason
        // alone.
        TempDir windowDir;
        TempDir toolDir;
        std::string log;
        std::string shown;
        {
            // The inner block destroys the window before the traces are compared, so its monitor
            // has been stopped and no more exchanges can be added. The log is copied while the
            // surface still exists.
            Window window("app", windowDir.Path() / "flash.bin", windowDir.Path() / "trace.txt");
            shown = c.act(window, windowDir.Path());
            log = window.surface.Log();
        }
        // Two empty logs would be equal as well; the comparison is worth something only if the
        // window logged something.
        ASSERT_FALSE(log.empty());
        const auto run = Run(c.args, "app", toolDir.Path(), toolDir.Path() / "flash.bin",
                             (toolDir.Path() / "trace.txt").string());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, log + shown);
        // The same exchanges on the wire.
        EXPECT_EQ(ReadWhole(toolDir.Path() / "trace.txt"),
                  ReadWhole(windowDir.Path() / "trace.txt"));
    }
}

// ---------------------------------------------------------------- off the happy path

// The flash as the simulator keeps it in its file.
std::vector<uint8_t> FlashAt(const fs::path& flash, size_t address, size_t length) {
    // A file too short for the range gives an empty result instead of reading past its end, so a
    // comparison with the expected bytes fails cleanly. For address 0x40000 and length 8 the file
    // needs at least 0x40008 bytes.
    std::vector<uint8_t> bytes = Bytes(flash);
    if (bytes.size() < address + length) return {};
    return std::vector<uint8_t>(bytes.begin() + static_cast<long>(address),
                                bytes.begin() + static_cast<long>(address + length));
}

// Finds the text anywhere in the trace, not just at the start of a line. A trace that does not
// exist reads as empty and gives false, so a check that something was not sent also holds for a
// run that never made the file.
bool TraceHas(const fs::path& trace, const std::string& exchange) {
    return ReadWhole(trace).find(exchange) != std::string::npos;
}

// A read-back goes where cp would put it: files replaced whole, links followed,
// devices and FIFOs written through, "-" standard output; folders and paths
// that cannot be written are refused before the device is touched.
TEST_F(QznctlProcess, ReadBackTargetsAreWrittenAsCpWritesThem) {
    // Stores a design once, then reads it back to one kind of target after the other. Rows share
    // the folder and the device, so each uses names of its own; one FIFO made along the way is
    // used again after the loop.
    const std::string sample = (SAMPLES / "sample.bit").string();
    ASSERT_EQ(Run({"fpga-write", sample, "--yes"}, "app").status, 0);
    const std::vector<uint8_t> design = Bytes(sample);
    const fs::path d = dir.Path();
    // Root passes over file permissions and may create device nodes, so some rows act differently
    // or are left out when the tests run as root.
    const bool root = geteuid() == 0;
    struct Case {
        const char* name;
        std::function<std::string()> setUp;  // the path to give
        int status;
        std::function<void(const test::ProcessResult&, const std::string&)> check;
    };
    // Reads through a link, so it checks the contents that a user of the path would get. Whether
    // the link itself survived is checked separately.
    auto holdsDesign = [&](const fs::path& path) { EXPECT_EQ(Bytes(path), design) << path; };
    // Three checks for a refused target: the system's reason, the assurance that nothing was read,
    // and the trace, which must not hold feature report 1, the one that switches the flash mode
    // before a transfer.
    auto untouched = [&](const test::ProcessResult& run, const char* reason) {
        EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("Nothing was read from the device."), std::string::npos) << run.err;
        // Refused before the device was asked for anything.
        EXPECT_FALSE(TraceHas(d / "trace", "hid set_feature 0101")) << ReadWhole(d / "trace");
    };
    const Case cases[] = {
        {"a new name", [&] { return (d / "new.bit").string(); }, 0,
         [&](const test::ProcessResult&, const std::string& p) { holdsDesign(p); }},
        {"a regular file keeps its mode",
         [&] {
             // 0640 differs from the 0644 that a new file gets under a common umask, so a
             // replacement that forgot to carry the mode over would show.
             WriteFile(d / "old.bit", "old");
             fs::permissions(d / "old.bit", fs::perms(0640));
             return (d / "old.bit").string();
         },
         0,
         [&](const test::ProcessResult&, const std::string& p) {
             holdsDesign(p);
             EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0640));
         }},
        {"a symbolic link is followed",
         [&] {
             WriteFile(d / "target.bit", "old");
             // The link names its target relative to its own folder, so following it has to start
             // from there and not from the program's working folder.
             fs::create_symlink("target.bit", d / "link.bit");
             return (d / "link.bit").string();
         },
         0,
         [&](const test::ProcessResult&, const std::string& p) {
             EXPECT_TRUE(fs::is_symlink(fs::symlink_status(p)));
             holdsDesign(d / "target.bit");
         }},
        {"a character device is written through",
         [&] {
             // The null device's numbers: what is written is lost, nothing replaced.
             if (root && mknod((d / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
                 return (d / "null").string();
             // Without root, or where the node cannot be made, the system's null device is used.
             // In either case the check is the same: the path must still be a character device
             // afterwards and not a regular file put in its place.
             return std::string("/dev/null");
         },
         0,
         [&](const test::ProcessResult&, const std::string& p) {
             EXPECT_TRUE(fs::is_character_file(p)) << p;
         }},
        {"a folder is refused", [&] { return d.string(); }, 10,
         [&](const test::ProcessResult& run, const std::string&) {
             untouched(run, "Is a directory");
         }},
        {"a folder that is a file",
         [&] {
             WriteFile(d / "plain", "x");
             // A plain file stands where a folder is needed, which gives another reason than a
             // missing folder and has to be reported as such.
             return (d / "plain" / "out.bit").string();
         },
         10,
         [&](const test::ProcessResult& run, const std::string&) {
             untouched(run, "Not a directory");
         }},
        {"a missing folder", [&] { return (d / "missing" / "out.bit").string(); }, 10,
         [&](const test::ProcessResult& run, const std::string&) {
             untouched(run, "cannot create a file in");
         }},
        {"a FIFO nobody reads",
         [&] {
             // This FIFO is not removed at the end of its row: the part after the loop opens it
             // again with a reader. Dropping or renaming the row would take that part's FIFO away.
             mkfifo((d / "fifo").c_str(), 0600);
             return (d / "fifo").string();
         },
         10,
         [&](const test::ProcessResult& run, const std::string&) {
             untouched(run, "nothing is reading from this FIFO");
         }},
        {"a read-only file is refused",
         [&] {
             if (root) return std::string();  // root may write it all the same
             WriteFile(d / "ro.bit", "old");
             fs::permissions(d / "ro.bit", fs::perms(0444));
             return (d / "ro.bit").string();
         },
         10,
         [&](const test::ProcessResult& run, const std::string& p) {
             untouched(run, "Permission denied");
             EXPECT_EQ(ReadWhole(p), "old");
         }},
        {"a dangling symbolic link makes the file it names",
         [&] {
             fs::create_symlink("made.bit", d / "dangling.bit");
             return (d / "dangling.bit").string();
         },
         0,
         [&](const test::ProcessResult&, const std::string& p) {
             EXPECT_TRUE(fs::is_symlink(fs::symlink_status(p)));
             holdsDesign(d / "made.bit");
         }},
        {"a full device says why", [&] { return std::string("/dev/full"); }, 1,
         [&](const test::ProcessResult& run, const std::string& p) {
             // Writing to /dev/full always fails with this reason. The target cannot be known as
             // full beforehand, so the design has been read by then and the status is 1, not the
             // 10 of a refusal.
             EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
             EXPECT_TRUE(fs::is_character_file(p));
         }},
        {"- is standard output", [&] { return std::string("-"); }, 0,
         [&](const test::ProcessResult& run, const std::string&) {
             // The output has to equal the design exactly, so a single log line mixed into it
             // would fail.
             EXPECT_EQ(std::vector<uint8_t>(run.out.begin(), run.out.end()), design);
             // The log went to standard error instead.
             EXPECT_NE(run.err.find("Transfer status: success."), std::string::npos);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Called directly before the run and not when the table is built, as the files of one row
        // may only appear once the rows before it are done.
        const std::string path = c.setUp();
        if (path.empty()) continue;
        const auto run =
            Run({"fpga-read", path}, "app", d, d / "flash.bin", (d / "trace").string());
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        c.check(run, path);
        // The next row must not find this row's exchanges in the trace, or its check that nothing
        // was sent would fail.
        fs::remove(d / "trace");
    }
    // A FIFO with a reader gets the design through it. The reader holds it
    // open before the run starts: one that came late would find it refused.
    std::vector<uint8_t> got;
    // Opening without blocking returns at once although no writer exists yet. From this moment the
    // program finds a reader, also when the thread below has not begun to read.
    test::FifoReader fifo(d / "fifo");
    ASSERT_TRUE(fifo.Open());
    bool closed = false;
    // Reading needs a thread, because RunProcess returns only after the child has ended, and a
    // child whose output does not fit the pipe's buffer waits for a reader before it can end.
    std::thread reader([&] { closed = fifo.Read(got); });
    const auto run = Run({"fpga-read", (d / "fifo").string()}, "app");
    // Joined before got and closed are looked at: the thread writes both, and they are complete
    // only after it has finished.
    reader.join();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(closed) << "the writer never closed the FIFO";
    EXPECT_EQ(got, design);
    EXPECT_TRUE(fs::is_fifo(d / "fifo"));
}

// Every command that reads an image, crossed with every kind of file: what
// can be read whole is, the rest is refused with the reason before anything
// is erased, and a FIFO nobody writes ends on the first stop signal.
TEST_F(QznctlProcess, ImagesAreReadFromEveryKindOfFileOrRefusedWithTheReason) {
    // Two commands are crossed with all kinds of files. For each pair the test checks the status,
    // the reason, and by comparing the flash file whether anything was written.
    const fs::path d = dir.Path();
    const bool root = geteuid() == 0;
    // Local to this test and unrelated to cli::Command, whose name it hides here: a command's name
    // and the bytes of an image it accepts.
    struct Command {
        const char* name;
        std::string sample;
    };
    const Command commands[] = {{"update-firmware", ReadWhole(SAMPLES / "Update.img")},
                                {"fpga-write", ReadWhole(SAMPLES / "sample.bit")}};
    struct Kind {
        const char* name;
        // The path to give; empty skips the row.
        std::function<std::string(const std::string& sample)> setUp;
        // -1 stands for any failure: in these rows the two commands need not end alike, so only a
        // status other than 0 and some text on standard error are demanded.
        int status;
        const char* err;  // in standard error
        bool writes;      // the flash takes the image
    };
    // Each row makes its file and returns the path to pass. Names are used again by several rows,
    // which works because the loop removes them before it calls setUp.
    const Kind kinds[] = {
        {"regular",
         [&](const std::string& sample) {
             WriteFile(d / "image", sample);
             return (d / "image").string();
         },
         0, "", true},
        {"empty",
         [&](const std::string&) {
             WriteFile(d / "image", "");
             return (d / "image").string();
         },
         -1, "", false},
        {"truncated",
         [&](const std::string& sample) {
             WriteFile(d / "image", sample.substr(0, sample.size() / 2));
             return (d / "image").string();
         },
         -1, "", false},
        {"garbage",
         [&](const std::string& sample) {
             WriteFile(d / "image", std::string(sample.size(), '\x5a'));
             return (d / "image").string();
         },
         -1, "", false},
        {"directory", [&](const std::string&) { return d.string(); }, 10, "Is a directory", false},
        {"character device", [&](const std::string&) { return std::string("/dev/null"); }, 10,
         "a character device, not a file", false},
        {"symlink",
         [&](const std::string& sample) {
             WriteFile(d / "target", sample);
             fs::create_symlink("target", d / "link");
             return (d / "link").string();
         },
         0, "", true},
        {"dangling symlink",
         [&](const std::string&) {
             fs::create_symlink("nowhere", d / "link");
             return (d / "link").string();
         },
         10, "No such file or directory", false},
        {"unreadable",
         [&](const std::string& sample) {
             if (root) return std::string();  // root reads it all the same
             WriteFile(d / "image", sample);
             fs::permissions(d / "image", fs::perms::none);
             return (d / "image").string();
         },
         10, "Permission denied", false},
        {"over the limit",
         [&](const std::string& sample) {
             // Sparse: 3 GiB named, nothing stored.
             WriteFile(d / "image", sample);
             // The shift is done in uintmax_t: 3 << 30 is 3221225472, which does not fit a 32-bit
             // int.
             fs::resize_file(d / "image", uintmax_t(3) << 30);
             return (d / "image").string();
         },
         10, "too large", false},
        {"FIFO with a writer",
         [&](const std::string&) {
             mkfifo((d / "fifo").c_str(), 0600);
             return (d / "fifo").string();
         },
         0, "", true},
        {"FIFO without a writer",
         [&](const std::string&) {
             mkfifo((d / "fifo").c_str(), 0600);
             return (d / "fifo").string();
         },
         130, "interrupted before anything was erased: the flash is unchanged", false},
        {"- with a pipe", [&](const std::string&) { return std::string("-"); }, 0, "", true},
    };
    for (const Command& command : commands) {
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(std::string(command.name) + ", " + kind.name);
            std::error_code ec;
            // Brings each pair back to an empty folder and a factory device, the simulator's state
            // file included. A name that is not there is no error, and other failures go into ec
            // instead of throwing.
            for (const char* name :
                 {"image", "target", "link", "fifo", "flash.bin", "flash.bin.state"})
                fs::remove(d / name, ec);
            const std::string path = kind.setUp(command.sample);
            if (path.empty()) continue;
            // The factory's flash, to tell a write from none.
            ASSERT_EQ(Run({"status"}, "app").status, 0);
            // Read after a harmless status run, which makes the simulator create its flash file.
            // Without that run the first write would be compared with a missing file, and any
            // command would look like a change.
            const std::string before = ReadWhole(d / "flash.bin");
            std::vector<std::string> argv = {g_qznctl, command.name, path, "--yes"};
            std::thread writer;
            // True from the start, so that rows without a writer thread pass the check after the
            // run.
            bool written = true;
            std::function<void(pid_t)> during;
            // The special rows are found by their names, so a change of such a name in the table
            // has to be made here as well; otherwise the FIFO would get no writer or no signal.
            if (std::string(kind.name) == "FIFO with a writer") {
                writer = std::thread(
                    [&] { written = test::WriteFifoWhenRead(d / "fifo", command.sample); });
            } else if (std::string(kind.name) == "FIFO without a writer") {
                during = [&](pid_t pid) {
                    // Signalled once the FIFO is open: the wait has begun. One
                    // that never opens it is ended, so that the test fails
                    // rather than waits for ever.
                    const bool waiting = test::WaitUntilOpen(pid, d / "fifo");
                    EXPECT_TRUE(waiting) << "qznctl never opened the FIFO";
                    // SIGINT leads to the status 130 that the row expects. After SIGKILL the child
                    // has not exited normally, RunProcess gives -1, and the row fails on its
                    // status too, besides the message above.
                    kill(pid, waiting ? SIGINT : SIGKILL);
                };
            } else if (path == "-") {
                // Standard input a pipe that a shell fills.
                argv = {"/bin/sh", "-c",   "cat image.src | \"$0\" \"$@\"", g_qznctl, command.name,
                        "-",       "--yes"};
                // In the shell command "$0" becomes the program and "$@" the command's name, the
                // dash and --yes, so no path has to be quoted. The shell's status is that of the
                // last program in the pipe, which is qznctl, and image.src is found because the
                // child runs in this folder.
                WriteFile(d / "image.src", command.sample);
            }
            // Called directly because Run has no place for during or for another program in front.
            // The variables have to match those in Run: settings without a value are removed from
            // the child's environment.
            const auto run = RunProcess(argv,
                                        {{"QZN_SIMULATE", "app"},
                                         {"QZN_SIM_FLASH", (d / "flash.bin").string()},
                                         {"QZN_SIM_TRACE", std::nullopt},
                                         {"QZN_SIM_FAULT", std::nullopt},
                                         {"QZN_VENDOR_ID_OWN", std::nullopt}},
                                        d, during);
            // The thread uses variables of this pass and sets written, so it has to end before
            // that is read and before they go out of scope.
            if (writer.joinable()) writer.join();
            EXPECT_TRUE(written) << "qznctl did not read the FIFO whole";
            if (kind.status >= 0) {
                EXPECT_EQ(run.status, kind.status) << run.out << run.err;
            } else {
                EXPECT_NE(run.status, 0) << run.out << run.err;
            }
            EXPECT_NE(run.err.find(kind.err), std::string::npos) << run.err;
            // A refusal has to say something. For the rows that give no reason in the table this
            // is the only demand on the message.
            if (kind.status != 0) {
                EXPECT_NE(run.err, "") << "refused without a word";
            }
            if (kind.status == 130) {
                // One word for one stop.
                EXPECT_EQ(run.err.find("nothing was started"), std::string::npos) << run.err;
            }
            // Holds in both directions: an accepted image must change the factory flash and a
            // refused one must leave each byte as it was.
            EXPECT_EQ(ReadWhole(d / "flash.bin") != before, kind.writes);
            fs::remove(d / "image.src", ec);
            // The unreadable row leaves its file without any permissions; they are given back
            // here. The form with ec is used because most rows have no such file or need no
            // change.
            fs::permissions(d / "image", fs::perms::owner_all, ec);
        }
    }
}

// Damaged images are refused whole before the device is opened, on both roads;
// the flash keeps what it held.
TEST_F(QznctlProcess, DamagedImagesAreRefusedBeforeAnythingIsErased) {
    // Starts from good samples and damages each in one way, so a refusal can be put down to that
    // damage alone. The same damage is tried on both roads, where the checks come before different
    // exchanges.
    const std::string image = ReadWhole(SAMPLES / "Update.img");
    const std::string bit = ReadWhole(SAMPLES / "sample.bit");
    struct Case {
        const char* name;
        const char* simulate;
        std::string file;  // written as Update.img, or as t.bit for the FPGA
        bool fpga;
        const char* err;
    };
    // A first section of four words that loads nowhere the controller has memory.
    const std::string garbage =
        std::string("CY\x1c\xb0\x04\x00\x00\x00", 8) + std::string(5000, '\x7f');
    // The sample with four bytes added at its end. Its size of 72028 bytes divides by four and
    // still does with the addition, so the refusal has to come from the checksum and not from an
    // image cut in the middle of a word.
    std::string badChecksum = image;
    badChecksum += std::string("\x01\x02\x03\x04", 4);
    const Case cases[] = {
        {"firmware cut short, HID", "app", image.substr(0, 1000), false, "is cut short"},
        {"firmware cut short, boot loader", "boot", image.substr(0, 1000), false, "is cut short"},
        {"garbage after CY, HID", "app", garbage, false, "outside the controller's memory"},
        {"garbage after CY, boot loader", "boot", garbage, false,
         "outside the controller's memory"},
        {"a checksum that does not match", "app", badChecksum, false, "does not match"},
        {"a bitstream cut short", "app", bit.substr(0, 100), true, "is cut short"},
        {"a bitstream cut short, vendor road", "app+usb", bit.substr(0, bit.size() - 1), true,
         "is cut short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        const fs::path flash = work.Path() / "flash.bin";
        // A first run makes the flash file: the device as it was.
        ASSERT_EQ(Run({"list"}, c.simulate, work.Path(), flash).status, 0);
        // Taken after a list run has made the flash file, so before holds the factory contents and
        // not an empty list.
        const std::vector<uint8_t> before = Bytes(flash);
        std::vector<std::string> args = {"update-firmware", "--yes"};
        if (c.fpga) {
            WriteFile(work.Path() / "t.bit", c.file);
            args = {"-d", "0", "fpga-write", "t.bit", "--yes", "--verify"};
        } else {
            WriteFile(work.Path() / "Update.img", c.file);
        }
        const auto run =
            Run(args, c.simulate, work.Path(), flash, (work.Path() / "trace").string());
        EXPECT_EQ(run.status, 10) << run.out << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("verify:"), std::string::npos) << run.out;
        EXPECT_TRUE(Bytes(flash) == before) << "the flash was changed";
        // One search for a HID exchange and one for a USB exchange, as the rows cover both roads;
        // on the road a row does not use, the check holds by itself.
        EXPECT_FALSE(TraceHas(work.Path() / "trace", "hid set_feature 0101"));
        EXPECT_FALSE(TraceHas(work.Path() / "trace", "usb out a0"));
    }
    // The images the project makes are still taken.
    fs::copy_file(SAMPLES / "Update.img", dir.Path() / "Update.img");
    // The counterpart to the refusals: a program that turned every image away would pass all rows
    // above, but not these two runs.
    EXPECT_EQ(Run({"update-firmware", "--yes"}, "app").status, 0);
    EXPECT_EQ(
        Run({"fpga-write", (SAMPLES / "sample.bit").string(), "--yes", "--verify"}, "app").status,
        0);
}

// A write that fails or stops part-way leaves no size record: the read-back
// says that no complete design is stored, on both roads.
TEST_F(QznctlProcess, AnInterruptedFpgaWriteNeverReadsBackAsADesign) {
    // A first write puts a complete design with its record into the flash, a second one is broken
    // off, and a read-back must then find no design. Without the first write there would be no old
    // record that could wrongly survive.
    const std::string sample = (SAMPLES / "sample.bit").string();
    struct Case {
        const char* name;
        const char* simulate;
        const char* fault;
    };
    // The faults strike well after the erase: the 30th page report on the HID road, the fifth data
    // request on the vendor road. Some of the new design is in the flash by then, which is the
    // state that must not pass for a whole one.
    const Case cases[] = {
        {"HID, unplugged mid-way", "app", "unplug:hid_set_output:4:30"},
        {"HID, a page refused", "app", "fail:hid_set_output:4:30"},
        {"vendor, a chunk refused", "app+usb", "fail:usb_out:0xc2:5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        const fs::path flash = work.Path() / "flash.bin";
        ASSERT_EQ(
            Run({"-d", "0", "fpga-write", sample, "--yes"}, c.simulate, work.Path(), flash).status,
            0);
        fault = c.fault;
        const auto write =
            Run({"-d", "0", "fpga-write", sample, "--yes"}, c.simulate, work.Path(), flash);
        // Reset before the read-back, so that its failure comes from what the flash holds and not
        // from another injected fault.
        fault.reset();
        EXPECT_EQ(write.status, 1) << write.out << write.err;
        // The record is erased: the region holds no length a read-back would take.
        EXPECT_EQ(FlashAt(flash, 0x40000, 8), std::vector<uint8_t>(8, 0xFF));
        const auto read = Run({"-d", "0", "fpga-read", "back.bit"}, c.simulate, work.Path(), flash);
        EXPECT_EQ(read.status, 1) << read.out << read.err;
        EXPECT_NE(read.err.find("no complete FPGA design is stored"), std::string::npos)
            << read.err;
        EXPECT_FALSE(fs::exists(work.Path() / "back.bit"));
    }
}

// Numbers that are not numbers, or too large for their field, are usage errors
// naming the operand; nothing reaches the device.
TEST_F(QznctlProcess, NumbersAreReadStrictly) {
    struct Case {
        std::vector<std::string> args;
        const char* err;
    };
    // Leading characters choose the base for most operands, so 08 is refused as an octal number
    // with a digit out of range. The HID commands take hexadecimal without a prefix, which makes
    // 0x0A wrong there. Where two operands are bad, as in the first row, the first of them is
    // named.
    const Case cases[] = {
        {{"i2c-write", "0x10", "0x101", "0x1ab"}, "REGISTER \"0x101\" is too large: at most 0xff"},
        {{"i2c-write", "0x10", "0x01", "0x1ab"}, "BYTE \"0x1ab\" is too large"},
        {{"i2c-read", "zz", "0", "1"}, "DEVICE \"zz\" is not a number"},
        {{"i2c-read", "0x10", "0xzz", "1"}, "REGISTER \"0xzz\" is not a number"},
        {{"i2c-read", "0x10", "08", "1"}, "REGISTER \"08\" is not a number"},
        {{"i2c-read", "0x10", "-1", "1"}, "REGISTER \"-1\" is not a number"},
        {{"i2c-read", "0x10", "0", "999999999999"}, "COUNT \"999999999999\" is too large"},
        {{"i2c-read", "0x10", "0", "0"}, "COUNT is 0"},
        {{"camera-write", "0x3012", "256"}, "BYTE \"256\" is too large"},
        {{"camera-read", "0x10000", "1"}, "REGISTER \"0x10000\" is too large: at most 0xffff"},
        {{"lmh0394-write", "0x02", ""}, "BYTE is empty"},
        {{"hid-read", "0x0A", "4"}, "ID \"0x0A\" is not a number"},
        {{"hid-read", "ZZ", "4"}, "ID \"ZZ\" is not a number"},
        {{"hid-read", "0A", "99999"}, "LENGTH \"99999\" is too large: at most 100"},
        {{"hid-read", "0A", "0"}, "LENGTH is 0"},
        {{"hid-write", "09", "4", "09 1G"}, "DATA byte \"1G\" is not a number"},
        // Bytes past LENGTH would be dropped, and "Success" said.
        {{"hid-write", "09", "4", "09 10 00 01 02 03 04"},
         "hid-write: DATA holds 7 bytes, more than LENGTH 4 (hexadecimal) sends (see"},
        {{"hid-write", "09", "4", "09", "10", "00", "01", "02"}, "DATA holds 5 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const auto run = Run(c.args, "app", dir.Path(), dir.Path() / "flash.bin",
                             (dir.Path() / "trace").string());
        EXPECT_EQ(run.status, 64) << run.out << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        // A usage error may end the program before the trace file is made, so its absence is fine;
        // if it exists, it must hold no output report.
        EXPECT_FALSE(fs::exists(dir.Path() / "trace") &&
                     TraceHas(dir.Path() / "trace", "hid set_output"));
    }
    // The same fields in range still work; the HID read gives its bytes as numbers.
    EXPECT_EQ(Run({"i2c-write", "0x10", "0xff", "0xab"}, "app").status, 0);
    // Sends the request whose reply the next process fetches; the simulator keeps the reply
    // between the two runs.
    ASSERT_EQ(Run({"hid-write", "09", "4", "09 10 00 01"}, "app").status, 0);
    const auto read = Run({"--json", "hid-read", "0A", "4"}, "app");
    ASSERT_EQ(read.status, 0) << read.err;
    const auto doc = nlohmann::json::parse(read.out);
    // The bytes are JSON numbers, so the first arrives as 28, which is 0x1C. The text field beside
    // them keeps the spelling of the plain output.
    EXPECT_EQ(doc["data"], nlohmann::json::array({0x1C, 0, 0, 0}));
    EXPECT_EQ(doc["text"], "1C 00 00 00");
}

// A write that fails ends with one verdict: each failure logged once, then on
// standard error where it failed, how far it came and what to do; in JSON too.
TEST_F(QznctlProcess, AFailedWriteEndsWithOneVerdict) {
    // The device disappears while the firmware is being written. The test counts how often the
    // failure is logged, then looks for one closing message with the address, the progress and the
    // advice.
    fs::copy_file(SAMPLES / "Update.img", dir.Path() / "Update.img");
    fault = "unplug:hid:-1:50";
    const auto run = Run({"update-firmware", "--yes"}, "app");
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    size_t failures = 0;
    // The search goes on one character after the last match, so each occurrence is counted once
    // and the loop ends when find gives npos.
    for (size_t at = run.out.find("Writing to device failed."); at != std::string::npos;
         at = run.out.find("Writing to device failed.", at + 1))
        ++failures;
    EXPECT_EQ(failures, 1u) << run.out;
    EXPECT_NE(run.err.find("error: the firmware update failed while writing at flash address 0x"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("bytes written. The device may have no valid firmware now"),
              std::string::npos)
        << run.err;

    // A second flash file gives this run a new device. The first one was left with half an image,
    // and the run would otherwise start from that. The fault is still set and strikes again.
    const auto json =
        Run({"--json", "update-firmware", "--yes"}, "app", dir.Path(), dir.Path() / "flash2.bin");
    fault.reset();
    const auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["code"], 1);
    EXPECT_EQ(doc["step"], "writing");
    EXPECT_TRUE(doc["address"].is_number());
    EXPECT_NE(doc["error"].get<std::string>().find("failed while writing"), std::string::npos);
    EXPECT_NE(doc["advice"].get<std::string>().find("keep it connected"), std::string::npos);
}

// A failure names the step that failed and what the flash holds after it:
// nothing erased, every byte written before a verify read or reset failed,
// a read-back that a boot loader cannot serve.
TEST_F(QznctlProcess, FailuresNameTheStepThatFailed) {
    // For each step that can fail the row gives the words that must appear and those that must
    // not, since a message that also claimed lost data after a complete write would send the user
    // the wrong way. The flash is then compared with that claim.
    const std::string sample = (SAMPLES / "sample.bit").string();
    const std::vector<uint8_t> image = Bytes(SAMPLES / "Update.img");
    struct Case {
        const char* name;
        const char* simulate;
        const char* fault;
        std::vector<std::string> args;
        const char* says;
        // Phrases that would contradict what happened, such as a count of written bytes that is
        // really the count of verified ones.
        std::vector<std::string> never;
        bool flashUnchanged;  // else: the flash starts with Update.img
    };
    // The numbers of the second row: the device vanishes at the 20th page read, so 19 pages of 256
    // bytes were compared, 19 * 256 = 4864 bytes. The firmware starts at address 0, so the failing
    // page is at 4864 = 0x1300. All 72028 bytes had been written before the reading began.
    const Case cases[] = {
        {"flash mode refused",
         "app",
         "fail:hid_set_feature:1:1",
         {"fpga-write", sample, "--yes"},
         "failed while switching the device's flash mode, before any erase: the flash is "
         "unchanged.",
         {"may have no complete FPGA design", "0x040000"},
         true},
        {"unplugged while verifying",
         "app",
         "unplug:hid_get_input:3:20",
         {"update-firmware", "--yes"},
         "failed while reading back to verify at flash address 0x001300: all 72028 bytes were "
         "written, 4864 of them verified.",
         {"4864 of 72028 bytes written"},
         false},
        {"reset refused",
         "app",
         "fail:hid_set_output:0x12:1",
         {"update-firmware", "--yes"},
         "failed while resetting the device: all 72028 bytes were written and verified.",
         {"0x000000", "may have no valid firmware"},
         false},
        {"read-back on a boot loader",
         "boot",
         "",
         {"fpga-read", "out.bit"},
         "the device runs its boot loader, which cannot read the flash",
         {"try again"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        fs::copy_file(SAMPLES / "Update.img", work.Path() / "Update.img");
        const fs::path flash = work.Path() / "flash.bin";
        ASSERT_EQ(Run({"list"}, c.simulate, work.Path(), flash).status, 0);
        const std::vector<uint8_t> before = Bytes(flash);
        // Set for rows that have a fault only; the boot loader row fails because of the device it
        // runs on.
        if (*c.fault) fault = c.fault;
        const auto run = Run(c.args, c.simulate, work.Path(), flash);
        fault.reset();
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        for (const std::string& wrong : c.never)
            EXPECT_EQ(run.err.find(wrong), std::string::npos) << run.err;
        const std::vector<uint8_t> after = Bytes(flash);
        if (c.flashUnchanged) {
            EXPECT_TRUE(after == before);
        } else {
            // The size is checked first, because std::equal with three iterators reads as many
            // bytes from the flash as the image has.
            ASSERT_GE(after.size(), image.size());
            EXPECT_TRUE(std::equal(image.begin(), image.end(), after.begin()));
        }
        EXPECT_FALSE(fs::exists(work.Path() / "out.bit"));
    }
}

// Text a device sends reaches the terminal, the log and JSON escaped.
TEST_F(QznctlProcess, DeviceTextIsEscaped) {
    // The device is made to send an awkward version text by giving it a firmware that contains it:
    // an escape sequence, a bell character and a byte that is not valid UTF-8. The image is built
    // properly, so the update accepts it and the next query returns the text.
    const std::vector<uint8_t> image = sim::BuildApplicationImage("V1\x1b]0;x\x07\xff");
    std::ofstream(dir.Path() / "Update.img", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    ASSERT_EQ(Run({"update-firmware", "--yes"}, "app").status, 0);
    for (bool json : {false, true}) {
        std::vector<std::string> args = {"firmware-version"};
        if (json) args.insert(args.begin(), "--json");
        const auto run = Run(args, "app");
        ASSERT_EQ(run.status, 0) << run.err;
        // The raw escape character may appear in neither stream, as a terminal would act on it
        // instead of showing it.
        EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
        EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
        // With --json the backslash of the escaped form is itself escaped by JSON, so \x1b is
        // found as \\x1b in the document.
        const std::string escaped = json ? R"(V1\\x1b]0;x\\x07\\xff)" : R"(V1\x1b]0;x\x07\xff)";
        EXPECT_NE((run.out + run.err).find(escaped), std::string::npos) << run.out << run.err;
    }
}

// update-firmware takes an image from anywhere; one it cannot load is named
// with the reason; reset restarts the device and waits for it.
TEST_F(QznctlProcess, UpdateFirmwareFromAnyPathAndReset) {
    // The image lies in a folder other than the working one and under another name, and no
    // Update.img is present, so a program that ignored the argument could not succeed.
    TempDir other;
    fs::copy_file(SAMPLES / "Update.img", other.Path() / "fw.img");
    const fs::path trace = dir.Path() / "trace";
    auto run = Run({"update-firmware", "--yes", (other.Path() / "fw.img").string()}, "app",
                   dir.Path(), dir.Path() / "flash.bin");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The log gives the file's name without its folder, while the error messages below give the
    // full path, so the user can see which file was looked for.
    EXPECT_NE(run.out.find("Downloading USB firmware fw.img...\n"), std::string::npos) << run.out;
    const std::vector<uint8_t> image = Bytes(other.Path() / "fw.img");
    std::vector<uint8_t> flash = Bytes(dir.Path() / "flash.bin");
    ASSERT_GE(flash.size(), image.size());
    // The image begins at address 0 of the flash file; the rest of the file is cut off for the
    // comparison.
    flash.resize(image.size());
    EXPECT_EQ(flash, image);

    run = Run({"update-firmware", "--yes", (other.Path() / "missing.img").string()}, "app");
    EXPECT_EQ(run.status, 10) << run.out << run.err;
    EXPECT_NE(
        run.err.find((other.Path() / "missing.img").string() + ": No such file or directory."),
        std::string::npos)
        << run.err;
    // Run without --yes: the reason must be that the path is a folder, although a missing answer
    // would end the run with the same status.
    run = Run({"update-firmware", other.Path().string()}, "app");
    EXPECT_EQ(run.status, 10);
    EXPECT_NE(run.err.find(other.Path().string() + ": Is a directory."), std::string::npos)
        << run.err;

    // The only run of this test that is given a trace, so the reset report found in it below
    // cannot come from the updates before.
    run = Run({"reset"}, "app", dir.Path(), dir.Path() / "flash.bin", trace.string());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Resetting the device...\n"), std::string::npos) << run.out;
    EXPECT_TRUE(TraceHas(trace, "hid set_output 1200"));
    // A boot loader has no HID entry to reset.
    EXPECT_EQ(Run({"reset"}, "boot").status, 10);
}

// update-firmware asks once, as fpga-write does: without --yes and without a
// terminal nothing is written. With it, the versions before and after and the
// read-back; --no-verify leaves the read-back out.
TEST_F(QznctlProcess, UpdateFirmwareAsksShowsVersionsAndVerifies) {
    // Three runs on one device: without an answer, with --yes, and with the check left out. The
    // flash, the trace and the messages are compared to see which steps took place in each.
    fs::copy_file(SAMPLES / "Update.img", dir.Path() / "Update.img");
    const fs::path flash = dir.Path() / "flash.bin";
    const fs::path trace = dir.Path() / "trace";
    // Makes the flash file before its contents are noted as the state that the cancelled update
    // has to leave.
    ASSERT_EQ(Run({"list"}, "app", dir.Path(), flash).status, 0);
    const std::vector<uint8_t> before = Bytes(flash);
    auto run = Run({"update-firmware"}, "app", dir.Path(), flash, trace.string());
    EXPECT_EQ(run.status, 10) << run.out << run.err;
    EXPECT_NE(run.err.find("Update the USB controller firmware?"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Running firmware: V1.02.0003"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--yes answers OK"), std::string::npos) << run.err;
    EXPECT_TRUE(Bytes(flash) == before) << "the flash was changed";
    EXPECT_FALSE(TraceHas(trace, "hid set_feature 0101"));

    run = Run({"--json", "update-firmware", "--yes"}, "app", dir.Path(), flash, trace.string());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto doc = nlohmann::json::parse(run.out);
    // The version before the update is the one the question above showed; the one after it comes
    // from the sample image. Both are asked of the device, so the new one proves that it restarted
    // with the new firmware.
    EXPECT_EQ(doc["firmware_before"], "V1.02.0003");
    EXPECT_EQ(doc["firmware_after"], "V1.03.0001");
    EXPECT_NE(run.err.find("Verify: the flash holds the image."), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Firmware now: V1.03.0001 (was V1.02.0003)"), std::string::npos)
        << run.err;
    EXPECT_TRUE(TraceHas(trace, "hid set_output 02"));  // the pages read back

    // A trace of its own, because the first file already holds the read requests of the verified
    // update and the search for them below would find those.
    const fs::path unverified = dir.Path() / "trace2";
    run = Run({"update-firmware", "--yes", "--no-verify"}, "app", dir.Path(), flash,
              unverified.string());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("Verify"), std::string::npos) << run.out;
    // Report 4 carries the pages to the device and report 2 asks for them back: this update must
    // show the first kind and none of the second.
    EXPECT_TRUE(TraceHas(unverified, "hid set_output 04"));
    EXPECT_FALSE(TraceHas(unverified, "hid set_output 02"));

    // Two usage errors: options that contradict each other, and an option given to a command that
    // writes nothing and so has nothing to verify.
    EXPECT_EQ(Run({"update-firmware", "--verify", "--no-verify"}, "app").status, 64);
    EXPECT_EQ(Run({"status", "--no-verify"}, "app").status, 64);
}

}  // namespace
}  // namespace qzn

// googletest takes its own options out of argv first; what is left is searched for the path of the
// program to test. Arguments that are not known are passed over in silence.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const std::string option = "--qznctl=";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Matches at the start of the argument only and takes what follows the equals sign, so
        // --qznctl=/x/qznctl gives /x/qznctl. When the option is given twice the last one counts,
        // and without it the process tests are skipped.
        if (arg.rfind(option, 0) == 0) g_qznctl = arg.substr(option.size());
    }
    // Has to come after the loop, since the fixture reads g_qznctl when each of its tests is set
    // up.
    return RUN_ALL_TESTS();
}
