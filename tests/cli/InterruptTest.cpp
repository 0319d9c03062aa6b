// Stop signals: how WriteInterruption weighs them, and qznctl run as a process
// against a slowed simulated device, signalled before the first erase, in the
// middle of an erase and in the middle of programming, on each road.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessRunner.h"
#include "core/WriteInterruption.h"

namespace fs = std::filesystem;

namespace {

std::string g_qznctl;  // the built program, from --qznctl=PATH

}  // namespace

namespace qzn {
namespace {

using Effect = WriteInterruption::Effect;
using Signal = WriteInterruption::Signal;
using namespace std::chrono_literals;

// A path set by the build. The fixture copies from it, so the runs do not work on the samples
// themselves.
const fs::path SAMPLES = QZN_SAMPLES_DIR;

// ---------------------------------------------------------------- the rules

TEST(WriteInterruption, SignalsCancelBeforeTheEraseAndNeedConfirmingAfterIt) {
    // One call on the object under test. at is an offset from a common start and no real wait.
    struct Step {
        enum { Raise, BeginErase, WriteEnded } what;
        Signal signal = Signal::Interrupt;
        std::chrono::milliseconds at{0};
        Effect effect = Effect::Warn;  // Raise: what it gives; BeginErase: Cancel means refused
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // What the object must report at the end. The two are separate: cancelled means nothing of
        // this write was erased or the write was over, stopped means it was broken off.
        bool cancelled, stopped;
    };
    // The times sit on both sides of a five-second window: 4900 ms after the first signal stops,
    // 5100 ms warns. That late signal is a new first one, so 5200 ms, 100 ms after it, stops. In
    // the hang-up case the interrupts at 20 and 40 ms both warn, though they are close together:
    // the hang-up at 30 ms between them disarms the first.
    const Case cases[] = {
        {"before the erase a signal cancels, and the erase is refused",
         {{Step::Raise, Signal::Interrupt, 0ms, Effect::Cancel},
          {Step::BeginErase, {}, 0ms, Effect::Cancel},
          {Step::Raise, Signal::Interrupt, 1ms, Effect::Again}},
         true,
         false},
        {"a hang-up before the erase cancels too",
         {{Step::Raise, Signal::HangUp, 0ms, Effect::Cancel}},
         true,
         false},
        {"during the write the first warns, a second within the window stops",
         {{Step::BeginErase, {}, 0ms, Effect::Warn},
          {Step::Raise, Signal::Interrupt, 0ms, Effect::Warn},
          {Step::Raise, Signal::Interrupt, 4900ms, Effect::Stop},
          {Step::Raise, Signal::Interrupt, 4950ms, Effect::Again}},
         false,
         true},
        {"a second signal after the window warns again",
         {{Step::BeginErase, {}, 0ms, Effect::Warn},
          {Step::Raise, Signal::Interrupt, 0ms, Effect::Warn},
          {Step::Raise, Signal::Interrupt, 5100ms, Effect::Warn},
          {Step::Raise, Signal::Interrupt, 5200ms, Effect::Stop}},
         false,
         true},
        {"hang-ups only warn, and do not arm the second signal",
         {{Step::BeginErase, {}, 0ms, Effect::Warn},
          {Step::Raise, Signal::HangUp, 0ms, Effect::Warn},
          {Step::Raise, Signal::HangUp, 10ms, Effect::Warn},
          {Step::Raise, Signal::Interrupt, 20ms, Effect::Warn},
          {Step::Raise, Signal::HangUp, 30ms, Effect::Warn},
          {Step::Raise, Signal::Interrupt, 40ms, Effect::Warn}},
         false,
         false},
        {"after the write has ended a signal cancels what follows",
         {{Step::BeginErase, {}, 0ms, Effect::Warn},
          {Step::Raise, Signal::Interrupt, 0ms, Effect::Warn},
          {Step::WriteEnded},
          {Step::Raise, Signal::Interrupt, 10ms, Effect::Cancel}},
         true,
         false},
        {"a stop outlives the end of the write",
         {{Step::BeginErase, {}, 0ms, Effect::Warn},
          {Step::Raise, Signal::Interrupt, 0ms, Effect::Warn},
          {Step::Raise, Signal::Interrupt, 10ms, Effect::Stop},
          {Step::WriteEnded},
          {Step::BeginErase, {}, 0ms, Effect::Cancel}},
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case, as a cancel or a stop lasts for the rest of its life.
        WriteInterruption interruption;
        const auto start = WriteInterruption::Clock::now();
        for (const Step& step : c.steps) {
            switch (step.what) {
                case Step::Raise:
                    // The time is passed in, so a case that spans five seconds takes none.
                    EXPECT_EQ(interruption.Raise(step.signal, start + step.at), step.effect);
                    break;
                case Step::BeginErase:
                    // BeginErase returns a bool; the table writes its refusal as Cancel and its
                    // consent as Warn.
                    EXPECT_EQ(interruption.BeginErase(), step.effect != Effect::Cancel);
                    break;
                case Step::WriteEnded:
                    interruption.WriteEnded();
                    break;
            }
        }
        EXPECT_EQ(interruption.WasCancelled(), c.cancelled);
        EXPECT_EQ(interruption.WasStopped(), c.stopped);
        // The worker's view: either reason is enough to stop.
        EXPECT_EQ(interruption.StopRequested(), c.cancelled || c.stopped);
    }
}

// The signal thread and the worker race for the first move: whichever wins,
// either nothing is erased and the run is cancelled, or the erase goes on and
// the signal only warned.
TEST(WriteInterruption, ASignalRacingTheFirstEraseIsEitherACancelOrAWarning) {
    // Which thread comes first is left to the scheduler. The rounds give both orders a chance to
    // occur, and each round is checked against the order it had.
    for (int round = 0; round < 200; ++round) {
        WriteInterruption interruption;
        bool began = false;
        std::thread worker([&] { began = interruption.BeginErase(); });
        const Effect effect = interruption.Raise(Signal::Interrupt);
        // began is a plain bool written by the worker, so it may be read only after the join.
        worker.join();
        if (began) {
            // The erase was allowed first, so the signal must find a write under way. A cancel
            // here would report an untouched flash while it is being erased.
            EXPECT_EQ(effect, Effect::Warn);
            EXPECT_FALSE(interruption.StopRequested());
        } else {
            EXPECT_EQ(effect, Effect::Cancel);
            EXPECT_TRUE(interruption.WasCancelled());
        }
    }
}

// ---------------------------------------------------------------- qznctl as a process

// The simulator's trace, read as it grows.
struct Trace {
    std::vector<std::string> lines;

    // A snapshot: the child may still be writing, so the last line can be incomplete. It already
    // counts if its prefix is there.
    static Trace Read(const fs::path& path) {
        Trace trace;
        std::istringstream in(test::ReadWhole(path));
        std::string line;
        while (std::getline(in, line)) trace.lines.push_back(line);
        return trace;
    }
    int Count(const std::string& prefix) const {
        int n = 0;
        // rfind with position 0 can match at the start of the line only, which makes it a test for
        // a prefix.
        for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    // The last exchange with the device (bus changes left out).
    std::string LastExchange() const {
        // Runs backwards and skips "bus " lines, because a device that comes or goes at the end
        // would hide the exchange the checks ask for.
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->rfind("bus ", 0) != 0) return *it;
        return {};
    }
};

// The exchanges the checks count, as the trace writes them.
const char* const HID_ERASE = "hid set_output 05";
const char* const HID_PAGE = "hid set_output 04";
// Leaves flash mode; the same request with 0101 enters it. The checks compare the two counts, or
// expect this one as the last exchange of a stopped run.
const char* const HID_FLASH_MODE_OFF = "hid set_feature 0100";
const char* const HID_RESET = "hid set_output 12";
const char* const USB_PAGE = "usb out c2";
const char* const USB_ERASE = "usb out c4";

// One signal, sent once the trace shows at least count exchanges that begin
// with prefix, or (count 0) once standard error shows prefix: a second signal
// waits for the first one's warning, as two signals sent at once can merge.
struct Send {
    const char* prefix;
    int count;
    int signal;
};
// The part of the warning that the FPGA and the firmware texts share. It is searched for anywhere
// in the output, so a serial number in front of it, as with --jobs, does not matter.
const char* const WARNED = "warning: the flash is being written";

// Runs the real program on simulated devices in a temporary folder and signals it at moments read
// from its trace or its standard error. The folder lives for one test, so the cases of a table
// share it and Run has to clear what the last one left behind.
class QznctlSignals : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without the option the test is skipped, not failed, so the rules above can be tested
        // without the program.
        if (g_qznctl.empty()) GTEST_SKIP() << "run with --qznctl=PATH";
        ASSERT_FALSE(dir.Path().empty());
        std::error_code ec;
        for (const char* name : {"sample.bit", "Update.img"})
            fs::copy_file(SAMPLES / name, dir.Path() / name, ec);
        ASSERT_FALSE(ec) << ec.message();
    }

    // Runs qznctl with every exchange slowed by delayMs and sends the signals
    // in turn; a signal whose moment never comes (the run ended) is not sent.
    test::ProcessResult Run(const std::vector<std::string>& args, const std::string& simulate,
                            int delayMs, const std::vector<Send>& sends) {
        const fs::path trace = dir.Path() / "trace";
        // The last run's trace and output must not set off this run's signals.
        std::error_code ec;
        fs::remove(trace, ec);
        fs::remove(dir.Path() / "child.stderr", ec);
        // Each case meets devices fresh from the factory: a write an earlier
        // case stopped part-way leaves an image that no longer starts.
        fs::remove(dir.Path() / "flash.bin", ec);
        fs::remove(dir.Path() / "flash.bin.state", ec);
        std::vector<std::string> argv = {g_qznctl};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::RunProcess(argv,
                                {{"QZN_SIMULATE", simulate},
                                 {"QZN_SIM_FLASH", (dir.Path() / "flash.bin").string()},
                                 {"QZN_SIM_TRACE", trace.string()},
                                 {"QZN_SIM_EXCHANGE_MS", std::to_string(delayMs)},
                                 {"QZN_SIM_FAULT", std::nullopt},
                                 {"QZN_VENDOR_ID_OWN", std::nullopt}},
                                dir.Path(), [&](pid_t pid) {
                                    // Strictly in order: the second signal is not looked at until
                                    // the first is sent. When a moment does not come, the
                                    // remaining ones are dropped too.
                                    for (const Send& send : sends) {
                                        if (!WaitFor(pid, send)) return;
                                        kill(pid, send.signal);
                                    }
                                });
    }
    Trace ReadTrace() const { return Trace::Read(dir.Path() / "trace"); }

    test::TempDir dir;

  private:
    // False when the child ended first (or after a minute, which no case needs).
    bool WaitFor(pid_t pid, const Send& send) const {
        // A limit for a child that hangs, taken from the steady clock so that a change of the
        // system time cannot move it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < deadline) {
            // The condition is tested before the child's end, so a moment that has already shown
            // in the files counts even if the child has just exited.
            if (send.count == 0 ? test::ReadWhole(dir.Path() / "child.stderr").find(send.prefix) !=
                                      std::string::npos
                                : ReadTrace().Count(send.prefix) >= send.count)
                return true;
            siginfo_t info{};
            // WNOHANG also returns 0 while the child is running, with si_pid left at 0, hence the
            // comparison. WNOWAIT leaves an ended child uncollected, so its exit status can still
            // be fetched.
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid)
                return false;
            // Shorter than the smallest exchange delay in the table, 5 ms, so a signal follows
            // closely on the exchange it waits for.
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
};

TEST_F(QznctlSignals, AWriteIsCancelledBeforeItsEraseAndStoppedOnlyWhenTheUserInsists) {
    struct Case {
        const char* name;
        const char* simulate;
        std::vector<std::string> args;
        // Stretches each exchange so that a signal lands where the case wants it: 80 ms to hit the
        // time around an erase, 5 ms where the write has to run to its end.
        int delayMs;
        std::vector<Send> sends;
        // 130 is 128 + SIGINT. It is expected for each interrupted run, also when the second
        // signal is a SIGTERM.
        int status;
        std::vector<const char*> said;  // on standard error, or standard output
        // Judges the trace after the run: the messages say what the program claims, the trace what
        // reached the device.
        std::function<void(const Trace&)> check;
    };
    const std::vector<std::string> fpgaWrite = {"fpga-write", "sample.bit", "--yes"};
    const Case cases[] = {
        {"HID: a signal before the first erase cancels, nothing is erased",
         "app",
         fpgaWrite,
         80,
         {{"bus attach", 1, SIGINT}},
         130,
         {"error: interrupted before anything was erased: the flash is unchanged."},
         [](const Trace& t) {
             // The signal goes out on the first "bus attach" line, before the program has reached
             // its erase.
             EXPECT_EQ(t.Count(HID_ERASE), 0);
             EXPECT_EQ(t.Count(HID_PAGE), 0);
             // Flash mode, if it was entered, was left again.
             EXPECT_EQ(t.Count("hid set_feature 0101"), t.Count(HID_FLASH_MODE_OFF));
         }},
        {"HID: one signal in the middle of programming only warns; the write ends well",
         "app",
         fpgaWrite,
         5,
         {{HID_PAGE, 3, SIGINT}},
         0,
         {"warning: the flash is being written: stopping now leaves the device without a valid "
          "FPGA design. The write goes on; to stop anyway, interrupt again within 5 seconds."},
         [](const Trace& t) { EXPECT_EQ(t.Count(HID_RESET), 1); }},
        {"HID: a second signal in the middle of an erase stops before programming, out of "
         "flash mode",
         "app",
         fpgaWrite,
         80,
         {{HID_ERASE, 1, SIGINT}, {WARNED, 0, SIGINT}},
         130,
         {"warning: stopping at the next exchange: the device is left without a valid FPGA design.",
          "error: stopped part-way: the device has no valid FPGA design now. Write one again "
          "(qznctl fpga-write FILE) before you use it."},
         [](const Trace& t) {
             // The first erase had already begun and is counted; nothing that follows it in a
             // write may appear.
             EXPECT_EQ(t.Count(HID_ERASE), 1);
             EXPECT_EQ(t.Count(HID_PAGE), 0);
             // A stopped run must still take the device out of flash mode, and as its very last
             // exchange. The trace line goes on after the prefix, so the test is for its start.
             EXPECT_EQ(t.LastExchange().rfind(HID_FLASH_MODE_OFF, 0), 0u) << t.LastExchange();
             // A completed write shows exactly one reset, so none here means that the program did
             // not go on to its normal end.
             EXPECT_EQ(t.Count(HID_RESET), 0);
         }},
        {"HID: a second signal in the middle of programming stops at the next page, out of "
         "flash mode",
         "app",
         fpgaWrite,
         10,
         {{HID_PAGE, 3, SIGINT}, {WARNED, 0, SIGTERM}},
         130,
         {"error: stopped part-way"},
         [](const Trace& t) {
             // At least 3, because the first signal waits for the third page. The upper bound
             // leaves room for the pages sent while the warning is printed, noticed and answered
             // by the second signal, yet stays low enough to show that the write broke off.
             EXPECT_GE(t.Count(HID_PAGE), 3);
             EXPECT_LT(t.Count(HID_PAGE), 40);
             EXPECT_EQ(t.LastExchange().rfind(HID_FLASH_MODE_OFF, 0), 0u) << t.LastExchange();
             EXPECT_EQ(t.Count(HID_RESET), 0);
         }},
        {"HID: a hang-up warns and never counts as the first of two",
         "app",
         fpgaWrite,
         5,
         {{HID_PAGE, 3, SIGHUP}, {WARNED, 0, SIGINT}},
         0,
         {"warning: the flash is being written"},
         [](const Trace& t) { EXPECT_EQ(t.Count(HID_RESET), 1); }},
        {"vendor road: a second signal in the middle of programming stops",
         "app+usb",
         {"-d", "0", "fpga-write", "sample.bit", "--yes"},
         10,
         {{USB_PAGE, 3, SIGINT}, {WARNED, 0, SIGINT}},
         130,
         {"error: stopped part-way: the device has no valid FPGA design now."},
         [](const Trace& t) {
             // Shows that the run had got beyond its erase, so the stop really fell into
             // programming.
             EXPECT_GE(t.Count(USB_ERASE), 1);
             EXPECT_LT(t.Count(USB_PAGE), 20);
         }},
        {"boot-loader road: a second signal in the middle of the firmware write stops",
         "boot",
         {"update-firmware", "--yes"},
         10,
         {{USB_PAGE, 3, SIGINT}, {WARNED, 0, SIGINT}},
         130,
         {"warning: the flash is being written: stopping now leaves the device without valid "
          "firmware.",
          "error: stopped part-way: the device has no valid firmware now. Do not unplug it or "
          "switch it off: write it again now (qznctl update-firmware)."},
         [](const Trace& t) { EXPECT_LT(t.Count(USB_PAGE), 20); }},
        {"--all: after a signal no further device is started",
         "app,app",
         {"--all", "fpga-write", "sample.bit", "--yes"},
         5,
         {{HID_PAGE, 3, SIGINT}},
         130,
         {"warning: the flash is being written", "sim-hidraw0              success",
          "sim-hidraw1              interrupted"},
         [](const Trace& t) { EXPECT_EQ(t.Count(HID_RESET), 1); }},
        {"--all --jobs: the signals reach every device being written, as for one",
         "app,app",
         {"--all", "--jobs", "2", "fpga-write", "sample.bit", "--yes"},
         10,
         {{HID_ERASE, 2, SIGINT}, {WARNED, 0, SIGINT}},
         130,
         {"SIM000001: warning: the flash is being written",
          "SIM000002: warning: the flash is being written",
          "SIM000001: error: stopped part-way: the device has no valid FPGA design now.",
          "SIM000002: error: stopped part-way: the device has no valid FPGA design now.",
          "SIM000001        interrupted", "SIM000002        interrupted"},
         [](const Trace& t) {
             // Both devices write to one trace, so the counts are sums. That is why the first
             // signal waits for two erases and the page limit is higher than for a single device.
             EXPECT_EQ(t.Count(HID_RESET), 0);
             EXPECT_LT(t.Count(HID_PAGE), 60);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs the child to its end, signals included, so the trace read below is complete.
        const test::ProcessResult run = Run(c.args, c.simulate, c.delayMs, c.sends);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        // Standard error and standard output are searched as one text, so a case need not say
        // which of them carries a message.
        for (const char* text : c.said)
            EXPECT_NE((run.err + run.out).find(text), std::string::npos) << run.err << run.out;
        c.check(ReadTrace());
    }
}

}  // namespace
}  // namespace qzn

int main(int argc, char** argv) {
    // Comes first because it takes the test library's own flags out of argv and leaves the others
    // for the loop.
    testing::InitGoogleTest(&argc, argv);
    const std::string option = "--qznctl=";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Arguments that do not match are ignored, and the last --qznctl wins. An empty path has
        // the same effect as none: the process tests are skipped.
        if (arg.rfind(option, 0) == 0) g_qznctl = arg.substr(option.size());
    }
    return RUN_ALL_TESTS();
}
