// qznctl's driver: parses the command line and runs one command on one
// device, or on every device (--all) in turn or side by side.
#include "Qznctl.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CommandLine.h"
#include "Session.h"
#include "SideBySide.h"
#include "core/DeviceText.h"
#include "service/ProtocolTexts.h"
#include "service/ServiceTexts.h"

namespace qzn::cli {

namespace {

// A request's own result code is its exit status, as the window's status
// line numbers it.
struct ExitRow {
    ResultCode code;
    int exit;
};
// Codes 1 to 9 are the range that ExitText and Session::ResultDocument turn into words with
// TransferStatusText, so a row with an exit status outside it would get no text of its own there.
constexpr ExitRow EXIT_CODES[] = {
    {ResultCode::Success, EXIT_SUCCESS_CODE},
    {ResultCode::Failed, 1},
    {ResultCode::InvalidMediaType, 2},
    {ResultCode::InvalidSignature, 3},
    {ResultCode::DeviceCreateFailed, 4},
    {ResultCode::IncorrectImageLength, 5},
    {ResultCode::InvalidFile, 6},
    {ResultCode::EraseFailed, 7},
    {ResultCode::CorruptImage, 8},
    {ResultCode::UnknownI2cSize, 9},
};

}  // namespace

int ExitCodeOf(ResultCode code) {
    for (const ExitRow& row : EXIT_CODES)
        if (row.code == code) return row.exit;
    // A code no table names is a failure all the same.
    return 1;
}

int ExitCodeOf(Refusal /*reason*/) {
    // Scripts tell a refusal from a failure, not one refusal from another:
    // the words say which.
    return EXIT_NOT_STARTED;
}

// The message can quote an argument as typed. With the replace handler, bytes that are not UTF-8
// come out as U+FFFD; the default handler would throw from dump instead.
std::string UsageErrorJson(const std::string& error) {
    return nlohmann::json{{"error", error}, {"code", EXIT_USAGE}}.dump(
        2, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The summary's words for an exit status. The named cases are those a session can end with;
// another number falls through to its digits, so 64 would read "exit 64".
std::string ExitText(int rc) {
    if (rc == EXIT_SUCCESS_CODE) return "success";
    if (rc >= 1 && rc <= 9) return TransferStatusText(rc);
    if (rc == EXIT_NOT_STARTED) return "not started";
    if (rc == EXIT_VERIFY_MISMATCH) return "verify found a difference";
    if (rc == EXIT_INTERRUPTED) return "interrupted";
    return "exit " + std::to_string(rc);
}

// --all without --jobs: one device after another. Each run follows the
// list's changes, so in turn one run never takes another's device coming back
// for its own, and the logs stay readable.
struct Outcome {
    std::string path;
    std::string serial;
    int rc = EXIT_SUCCESS_CODE;
    double seconds = 0.0;
    // Stays null without --json, when the session writes its text straight to the user's streams.
    nlohmann::json document;  // --json: the device's own document
    // Empty when the command writes no flash, or when the session cannot tell what the flash
    // holds; PrintSummary then leaves the column out.
    std::string end;          // a write's end: what the device's flash holds
};

// The steady clock never goes back, so setting the system time during a long write does not
// falsify the duration.
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Turns the text a session wrote under --json back into a value, so that RunOnAll can put the
// documents of all devices into one array.
nlohmann::json DocumentOf(const std::string& text, int rc, double seconds) {
    // With exceptions switched off, text that does not parse, empty text included, gives a
    // discarded value. The next line replaces it with an error object, so the device still has its
    // entry in the array.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) doc = {{"error", "no document"}, {"code", rc}};
    // Rounded to a tenth: 12.34 s becomes 123.4, then 123, then 12.3.
    doc["seconds"] = std::round(seconds * 10) / 10;
    return doc;
}

// A device left alone after a stop signal.
Outcome NotStartedAfterSignal(const Command& command, const DeviceEntry& device) {
    // Only these two commands change the flash, so only they report an end. No session ran for
    // this device, hence "untouched" without asking one.
    const bool write = command.name == "update-firmware" || command.name == "fpga-write";
    Outcome o{device.path, device.serial, EXIT_INTERRUPTED, 0.0, nullptr, write ? "untouched" : ""};
    if (command.json) {
        o.document = {{"command", command.name},
                      {"device", device.path},
                      {"code", EXIT_INTERRUPTED},
                      {"error", "not started: interrupted"}};
        if (write) o.document["end"] = o.end;
    }
    return o;
}

// Fills outcomes in list order, one entry for each device, also for those skipped after a signal.
// A device that fails does not stop the ones after it.
void RunInTurn(const Command& command, const Environment& env,
               const std::vector<DeviceEntry>& devices, std::vector<Outcome>& outcomes) {
    for (const DeviceEntry& device : devices) {
        // After a stop signal the devices that follow are left alone.
        if (env.interrupts != nullptr && env.interrupts->Signalled()) {
            outcomes.push_back(NotStartedAfterSignal(command, device));
            continue;
        }
        // Session::Start looks at the path before a serial number or a list line, so setting it on
        // the copy is enough to choose the device.
        Command one = command;
        one.all = false;
        one.devicePath = device.path;
        std::ostringstream document;
        Environment each = env;
        if (command.json) {
            // Documents written straight to the output would stand there one after another and not
            // form one JSON value. Each is caught here and RunOnAll prints them together.
            each.out = &document;
        } else {
            // Each device's block starts with its path, so that the blocks tell apart.
            *env.out << (outcomes.empty() ? "" : "\n") << "== " << device.path << '\n';
            // The session may write its next line to err, which is a separate stream; without the
            // flush the heading could appear after it.
            env.out->flush();
        }
        const auto start = std::chrono::steady_clock::now();
        int rc = 0;
        std::string end;
        {
            Session session(each);
            rc = session.Run(one);
            // Read after Run, when the write's result is settled, and before the session goes out
            // of scope.
            end = session.WriteEndText();
        }
        const double seconds = SecondsSince(start);
        outcomes.push_back({device.path, device.serial, rc, seconds,
                            command.json ? DocumentOf(document.str(), rc, seconds) : nullptr, end});
    }
}

// --jobs: up to N sessions at once, each on buses that show its own device
// only, its lines led by the device's serial number. Every device then needs
// a serial number that no other device shows.
bool SerialsTellApart(const std::vector<DeviceEntry>& devices) {
    std::vector<std::string> seen;
    for (const DeviceEntry& device : devices) {
        if (device.serial.empty() ||
            std::find(seen.begin(), seen.end(), device.serial) != seen.end())
            return false;
        seen.push_back(device.serial);
    }
    return true;
}

void RunSideBySide(const Command& command, const Environment& env,
                   const std::vector<DeviceEntry>& devices, int jobs,
                   std::vector<Outcome>& outcomes) {
    // Sized before the threads start, so the vector never grows while they run. Each worker writes
    // only the elements whose index it drew, which is why the outcomes need no lock and keep the
    // list's order.
    outcomes.assign(devices.size(), Outcome{});
    std::mutex lines;  // one line at a time on the shared streams
    MonitorFanOut monitor(env.monitor);
    std::atomic<size_t> next{0};
    auto work = [&] {
        // The atomic counter hands each index to one worker. With 5 devices and 3 workers, indexes
        // 0 to 4 go to whoever is free, and each worker ends when it draws 5 or more.
        for (size_t i = next++; i < devices.size(); i = next++) {
            const DeviceEntry& device = devices[i];
            if (env.interrupts != nullptr && env.interrupts->Signalled()) {
                outcomes[i] = NotStartedAfterSignal(command, device);
                continue;
            }
            Command one = command;
            one.all = false;
            one.jobs = 1;
            one.devicePath = device.path;
            const std::string prefix = EscapeDeviceText(device.serial) + ": ";
            PrefixedLines outLines(*env.out, lines, prefix);
            PrefixedLines errLines(*env.err, lines, prefix);
            std::ostream out(&outLines);
            std::ostream err(&errLines);
            std::ostringstream document;
            // An empty input: several sessions cannot share one terminal for answers, so a read
            // here meets the end of input at once.
            std::istringstream noAnswers;
            OneDeviceHidBus hid(*env.hid, device.serial);
            std::optional<OneDeviceUsbBus> usb;
            if (env.usb != nullptr) usb.emplace(*env.usb, device.serial);
            // A session starts the monitor it is given and stops it in Shutdown. With a tap of its
            // own, it does not do that to the monitor the other sessions depend on.
            const std::unique_ptr<DeviceMonitor> tap = monitor.Tap();
            // Session::End asks this state whether erasing has begun, which differs from device to
            // device. A shared one would let one device's erase count as another's.
            Interrupts interrupts;
            // The copy holds plain pointers to the locals above. They must outlive the session, so
            // they are declared before it and the session has an inner scope.
            Environment each = env;
            each.hid = &hid;
            each.usb = usb ? &*usb : nullptr;
            each.monitor = tap.get();
            each.out = command.json ? static_cast<std::ostream*>(&document) : &out;
            each.err = &err;
            each.in = &noAnswers;
            each.errIsTerminal = each.inIsTerminal = false;
            // Makes Session::OnDeviceChange compare the list before and after a change, so another
            // device's reset does not restart this one's quiet time.
            each.oneDevice = true;
            if (env.interrupts != nullptr) {
                env.interrupts->Attach(&interrupts);
                each.interrupts = &interrupts;
            }
            const auto start = std::chrono::steady_clock::now();
            int rc = 0;
            std::string end;
            {
                Session session(each);
                rc = session.Run(one);
                end = session.WriteEndText();
            }
            // Detached only after the session has ended, so signals reach it during the whole run,
            // and before interrupts goes out of scope, so that env.interrupts keeps no pointer to
            // it.
            if (env.interrupts != nullptr) env.interrupts->Detach(&interrupts);
            out.flush();
            err.flush();
            const double seconds = SecondsSince(start);
            outcomes[i] = {device.path, device.serial, rc, seconds, nullptr, end};
            if (command.json) {
                outcomes[i].document = DocumentOf(document.str(), rc, seconds);
                // Side by side the serial number is what leads each line, so the document carries
                // it too.
                outcomes[i].document["serial"] = device.serial;
            }
        }
    };
    std::vector<std::thread> threads;
    // No more workers than devices. The loop starts at 1 because the calling thread is a worker as
    // well: --jobs 4 with 3 devices makes two threads.
    const size_t count = std::min(devices.size(), static_cast<size_t>(jobs));
    for (size_t t = 1; t < count; ++t) threads.emplace_back(work);
    work();
    // The threads use this function's locals by reference, so all must have ended before it
    // returns.
    for (std::thread& thread : threads) thread.join();
}

// The one question for all the devices a write goes to at once: answered on
// the terminal before any session starts (their own questions then say OK).
bool ConfirmSideBySide(const Command& command, const Environment& env,
                       const std::vector<DeviceEntry>& devices) {
    if (command.yes) return true;
    Console console(*env.out, *env.err, *env.in, false, env.inIsTerminal);
    if (env.interrupts != nullptr)
        console.SetInterruptCheck([&env] { return env.interrupts->Signalled(); });
    const bool firmware = command.name == "update-firmware";
    std::string serials;
    for (const DeviceEntry& device : devices)
        serials += (serials.empty() ? "" : ", ") + EscapeDeviceText(device.serial);
    const std::string file =
        command.operands.empty() ? std::string(texts::FIRMWARE_IMAGE_FILE) : command.operands[0];
    const std::string question =
        std::string(firmware ? "Update the USB controller firmware" : "Write the FPGA design") +
        " of " + std::to_string(devices.size()) + " devices at once (" + serials + ") from " +
        FullPath(file) + "? Keep every device connected until the updates have ended.";
    if (console.Ask(question)) return true;
    // Where no question can be asked, the text is still printed, so the log shows what would have
    // needed a yes.
    if (!console.CanAsk()) console.Message("info: ", question);
    console.Message("error: ", CancelledText(console.CanAsk()));
    return false;
}

void PrintSummary(const Environment& env, const std::vector<Outcome>& outcomes, bool serials,
                  double seconds) {
    *env.out << "\nsummary:\n";
    double longest = 0.0;
    for (const Outcome& o : outcomes) {
        // snprintf cuts a line that is too long instead of overrunning the buffer. The write's end
        // is streamed separately below, so a long path cannot cut it off.
        char line[320];
        if (serials)
            std::snprintf(line, sizeof line, "%-24s %-16s %-28s %6.1f s", o.path.c_str(),
                          EscapeDeviceText(o.serial).c_str(), ExitText(o.rc).c_str(), o.seconds);
        else
            std::snprintf(line, sizeof line, "%-24s %-28s %6.1f s", o.path.c_str(),
                          ExitText(o.rc).c_str(), o.seconds);
        // "interrupted" alone would not tell a broken device from a written one.
        *env.out << line << (o.end.empty() ? "" : "  " + o.end) << '\n';
        longest = std::max(longest, o.seconds);
    }
    // Two devices taking 20 s and 30 s side by side show about 30 s in all, with 30.0 s as the
    // longest.
    if (serials) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "%zu devices in %.1f s; the longest of them took %.1f s on its own\n",
                      outcomes.size(), seconds, longest);
        *env.out << line;
    }
}

// Lists the devices with a silent session, chooses how to run them, and returns the highest exit
// status among them.
int RunOnAll(const Command& command, const Environment& env) {
    std::vector<DeviceEntry> devices;
    {
        // The listing's log lines and messages are collected here and dropped; the sessions that
        // follow write their own. An enumeration that fails gives an empty list, reported below.
        std::ostringstream quiet;
        std::istringstream noAnswers;
        Environment listing = env;
        listing.out = &quiet;
        listing.err = &quiet;
        listing.in = &noAnswers;
        listing.errIsTerminal = listing.inIsTerminal = false;
        Session probe(listing);
        devices = probe.ApplicationDevices();
    }
    auto fail = [&](const std::string& error) {
        *env.err << "error: " << error << '\n';
        if (command.json)
            *env.out << nlohmann::json{{"error", error}, {"code", EXIT_NOT_STARTED}}.dump(
                            2, ' ', false, nlohmann::json::error_handler_t::replace)
                     << '\n';
        return EXIT_NOT_STARTED;
    };
    if (devices.empty()) return fail("no application-firmware device is listed.");

    bool sideBySide = command.jobs > 1 && devices.size() > 1 && env.hid != nullptr;
    if (sideBySide && !SerialsTellApart(devices)) {
        sideBySide = false;
        *env.err << "warning: --jobs tells the devices apart by their serial numbers, and not "
                    "every device shows one of its own (qznctl list shows them): they run one "
                    "after another.\n";
    }
    const bool write = command.name == "update-firmware" || command.name == "fpga-write";
    Command each = command;
    if (sideBySide && write) {
        if (!ConfirmSideBySide(command, env, devices)) {
            // A signal during the question also makes it return false; the exit status keeps that
            // (130) apart from a plain no (10).
            if (env.interrupts != nullptr && env.interrupts->Signalled()) return EXIT_INTERRUPTED;
            if (command.json)
                *env.out << nlohmann::json{{"error", CancelledText(env.inIsTerminal)},
                                           {"code", EXIT_NOT_STARTED}}
                                .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                         << '\n';
            return EXIT_NOT_STARTED;
        }
        // The sessions get an empty input and could not answer their own question, so the one
        // answer given here counts for all of them.
        each.yes = true;
    }

    const auto start = std::chrono::steady_clock::now();
    std::vector<Outcome> outcomes;
    if (sideBySide)
        RunSideBySide(each, env, devices, command.jobs, outcomes);
    else
        RunInTurn(each, env, devices, outcomes);
    int worst = EXIT_SUCCESS_CODE;
    // The highest number wins, not the first failure: 0, 7 and 10 give 10, and an interrupted
    // device gives 130 whatever the others did.
    for (const Outcome& o : outcomes) worst = std::max(worst, o.rc);
    if (command.json) {
        nlohmann::json documents = nlohmann::json::array();
        for (const Outcome& o : outcomes) documents.push_back(o.document);
        *env.out << documents.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        return worst;
    }
    PrintSummary(env, outcomes, sideBySide, SecondsSince(start));
    return worst;
}

}  // namespace

int RunCommand(const Command& command, const Environment& env) {
    if (command.all) return RunOnAll(command, env);
    Session session(env);
    return session.Run(command);
}

int RunQznctl(const std::vector<std::string>& args, const Environment& env) {
    Command command;
    std::string error;
    switch (ParseCommandLine(args, command, error)) {
        case ParseStatus::Help:
            *env.out << UsageText();
            return EXIT_SUCCESS_CODE;
        case ParseStatus::Version:
            *env.out << VERSION_LINE << '\n';
            return EXIT_SUCCESS_CODE;
        case ParseStatus::UsageError:
            *env.err << UsageErrorLine(error);
            // The raw arguments are searched for --json because parsing failed, so command cannot
            // be relied on to hold it. The usage line on err is written either way.
            if (WantsJson(args)) *env.out << UsageErrorJson(error) << '\n';
            return EXIT_USAGE;
        case ParseStatus::Ok:
            break;
    }
    return RunCommand(command, env);
}

}  // namespace qzn::cli
