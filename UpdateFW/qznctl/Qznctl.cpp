#include "Qznctl.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "CommandLine.h"
#include "HeadlessSurface.h"
#include "LoopDispatcher.h"
#include "Resource.h"
#include "SideBySide.h"
#include "core/DeviceFollow.h"
#include "core/DeviceIdentity.h"
#include "core/DeviceText.h"
#include "core/SelectionTables.h"
#include "files/FileBytes.h"
#include "portable/Files.h"
#include "protocol/FlashLayout.h"
#include "service/Configurator.h"
#include "service/ConfiguratorService.h"
#include "service/ProtocolTexts.h"
#include "service/RegisterFields.h"

namespace qzn::cli {

using namespace res;

namespace {

std::string JoinWords(const std::vector<std::string>& words, size_t from) {
    std::string text;
    for (size_t i = from; i < words.size(); ++i) {
        if (i > from) text += ' ';
        text += words[i];
    }
    return text;
}

// True when a read-back into path lands on standard output (- itself, or a
// name for the same file, pipe or terminal).
bool IsStandardOutput(const std::string& path) {
    return path == "-" || portable::IsStandardOutput(path);
}

// What a file dialog gives: the full path (the name itself if that fails);
// "-" stays standard output.
std::string FullPath(const std::string& name) {
    if (name == "-") return name;
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(name, ec);
    return ec ? name : full.string();
}

int ExitOf(int32_t result) {
    return result >= 0 && result <= 9 ? result : 1;
}

// Device changes are polled on this timer when no monitor reports them.
constexpr int TIMER_POLL_CHANGES = 0x7E01;
// Wakes the loop when the quiet time after the last change ends: the loop
// would otherwise look only every 50 ms.
constexpr int TIMER_QUIET_END = 0x7E02;
constexpr int POLL_CHANGES_MS = 500;
// A device that came back is used once no change has arrived for this long.
constexpr int QUIET_MS = 500;
// How long a reset device may take to leave the bus before it is taken as gone and back.
constexpr int LEAVE_WAIT_MS = 10000;
constexpr int FOREVER_MS = INT_MAX;

// One run of a command: the controller behind the headless surface, driven
// through its service API only.
// One slot per request kind (the kinds are small numbers).
constexpr size_t KIND_COUNT = static_cast<size_t>(RequestKind::Quit) + 1;

class Session {
  public:
    explicit Session(const Environment& env)
        : m_env(env),
          m_console(*env.out, *env.err, *env.in, env.errIsTerminal, env.inIsTerminal),
          m_surface(m_console, &m_loop),
          m_controller(m_surface, m_loop, env.hid, env.usb),
          m_service(m_controller) {
        m_surface.OnRequestDone(
            [this](RequestKind kind, ResultCode code) { RequestDone(kind, code); });
        if (m_env.interrupts != nullptr) {
            m_service.SetInterruption(&m_env.interrupts->State());
            m_console.SetInterruptCheck([this] { return Interrupted(); });
            m_env.interrupts->SetListener(
                [this, alive = std::weak_ptr<bool>(m_alive)](WriteInterruption::Effect effect) {
                    m_loop.Post([this, alive, effect] {
                        if (!alive.expired()) OnInterrupt(effect);
                    });
                });
        }
    }
    ~Session() { Shutdown(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int Run(const Command& command);
    // The application-firmware devices' HID entries, as the start-up
    // enumeration lists them.
    std::vector<DeviceEntry> ApplicationDevices();
    // How a write command left the flash, once Run has returned; empty when
    // the command writes nothing or that is not known.
    std::string WriteEndText() const;

    void RequestDone(RequestKind kind, ResultCode code) {
        const auto index = static_cast<size_t>(kind);
        if (index < m_done.size()) {
            m_results[index] = ToInt(code);
            ++m_done[index];
        }
    }

  private:
    using Clock = std::chrono::steady_clock;

    int RunCommand(const Command& command);
    nlohmann::json ResultDocument(const Command& command, int rc) const;
    int Start(const Command& command);
    void Shutdown();
    void OnDeviceChange();
    void MarkChange() {
        m_lastChange = Clock::now();
        if (m_quietTimer) m_loop.SetTimer(TIMER_QUIET_END, QUIET_MS, [] {});
    }
    bool Interrupted() const {
        return m_env.interrupts != nullptr && m_env.interrupts->State().StopRequested();
    }
    void OnInterrupt(WriteInterruption::Effect effect);
    int ReportInterruption();

    int Done(RequestKind kind) const { return m_done[static_cast<size_t>(kind)]; }
    int32_t Result(RequestKind kind) const { return m_results[static_cast<size_t>(kind)]; }
    void WaitIdle() {
        m_loop.RunUntil([this] { return !m_service.Busy(); }, FOREVER_MS);
    }
    void Drain();
    int NotStarted(int messagesBefore);
    int RunRequest(RequestKind kind, const std::function<bool()>& start);
    // A write request that has ended leaves a whole image (or its failure) behind.
    void EndOfRequest(RequestKind kind) {
        if (kind != RequestKind::ProgramFpga && kind != RequestKind::UpdateUsbFirmware) return;
        if (m_env.interrupts != nullptr) m_env.interrupts->State().WriteEnded();
        if (m_service.AwaitingBootProgrammer()) return;
        m_writeEnded = true;
        // Whole only on success: a stop signal that came after the last
        // exchange changes nothing the flash holds.
        m_writeWhole = Result(kind) == ToInt(ResultCode::Success);
    }
    enum class WriteEnd { Unknown, Untouched, StoppedPartWay, Written, Verified };
    WriteEnd End() const;
    const DeviceEntry* Selected() const { return m_service.Devices().Selected(); }
    bool WaitForComeback(int removalsBefore, const DeviceMark& mark);

    int List();
    int Status();
    int UpdateFirmware(const Command& command);
    // The running version before a write and the one after it, when known.
    void ReportVersions();
    int Reset();
    int FpgaWrite(const Command& command);
    int FpgaRead(const std::string& file);
    int Verify(const std::string& file, bool reset, int removalsBefore, const DeviceMark& mark);
    int Selection(bool input, const std::string& arg);
    int Register(CommTarget target, bool read, const std::vector<std::string>& operands);
    int HidPanel(bool read, const std::vector<std::string>& operands);
    int Version(bool fpga);
    // The one verdict of a failed flash request: where it failed, how far it
    // had come and what to do next, on standard error and in the JSON document.
    int FlashVerdict(RequestKind kind, int rc);

    const Environment& m_env;
    Console m_console;
    LoopDispatcher m_loop;
    HeadlessSurface m_surface;
    Configurator m_controller;
    ConfiguratorService& m_service;

    // Requests ended per kind and each kind's last result (UI thread).
    std::array<int, KIND_COUNT> m_done{};
    nlohmann::json m_result = nlohmann::json::object();  // what --json shows
    std::array<int32_t, KIND_COUNT> m_results{};
    bool m_monitoring = false;
    bool m_polling = false;
    bool m_quietTimer = false;  // TIMER_QUIET_END runs
    bool m_shutDown = false;
    // Removals seen by the monitor's thread or by a polled pass.
    std::atomic<int> m_removals{0};
    Clock::time_point m_lastChange = Clock::now();
    // What the flash holds that this run's write replaces ("FPGA design",
    // "firmware"); empty when the command writes no flash.
    std::string m_writes;
    bool m_writeEnded = false;  // a flash write of this run ran to its end
    bool m_writeWhole = false;  // ... and succeeded: the flash holds the whole image
    bool m_verified = false;    // ... and was read back equal to the image
    std::string m_serial;       // the chosen device's serial number, if it has one
    int m_errorsBeforeRequest = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

int Session::Run(const Command& command) {
    m_console.SetJson(command.json);
    // Set before the first log line: standard output then carries the design only.
    if (command.name == "fpga-read" && IsStandardOutput(command.operands[0]))
        m_console.SetOutputIsData(true);
    if (command.name == "fpga-write") m_writes = "FPGA design";
    if (command.name == "update-firmware") m_writes = "firmware";
    int rc = RunCommand(command);
    Shutdown();
    if (Interrupted()) rc = ReportInterruption();
    if (const std::string end = WriteEndText(); !end.empty()) m_result["end"] = end;
    if (command.json)
        *m_env.out << ResultDocument(command, rc)
                          .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                   << '\n';
    return rc;
}

// The one JSON document: what the command found, its exit code, and either
// "result" (the request's text) or "error". Bytes a device sent that are not
// UTF-8 (a version text) are written as U+FFFD instead of ending the run.
nlohmann::json Session::ResultDocument(const Command& command, int rc) const {
    nlohmann::json doc = m_result;
    doc["command"] = command.name;
    doc["code"] = rc;
    if (rc == EXIT_SUCCESS_CODE) {
        doc["result"] = "success";
        return doc;
    }
    std::string error = m_console.LastError();
    if (error.empty() && rc >= 1 && rc <= 9) error = TransferStatusText(rc);
    if (error.empty()) error = "nothing was started";
    // A flash request's verdict names its failure without the advice beside it.
    if (!doc.contains("error")) doc["error"] = error;
    return doc;
}

int Session::RunCommand(const Command& command) {
    if (const int rc = Start(command); rc != 0) return rc;
    if (Interrupted()) return EXIT_INTERRUPTED;
    if (command.name != "list" && m_service.Devices().Count() == 0) {
        char vendors[64];
        std::snprintf(vendors, sizeof vendors, "0x04b4%s",
                      m_env.settings.ownVendorId ? " and 0x" : "");
        std::string looked = vendors;
        if (m_env.settings.ownVendorId) {
            char own[8];
            std::snprintf(own, sizeof own, "%04x", *m_env.settings.ownVendorId);
            looked += own;
        }
        m_console.Message("error: ", "no device found: no HID or USB device with the vendor ID " +
                                         looked +
                                         " is attached, in its application firmware or its "
                                         "boot loader.");
        return EXIT_NOT_STARTED;
    }
    if (const DeviceEntry* device = Selected()) m_result["device"] = device->path;
    const std::string& c = command.name;
    const std::vector<std::string>& ops = command.operands;
    int rc = EXIT_SUCCESS_CODE;
    if (c == "list") {
        rc = List();
    } else if (c == "status") {
        rc = Status();
    } else if (c == "update-firmware") {
        rc = UpdateFirmware(command);
    } else if (c == "fpga-write") {
        rc = FpgaWrite(command);
    } else if (c == "fpga-read") {
        rc = FpgaRead(ops[0]);
    } else if (c == "input") {
        rc = Selection(true, ops[0]);
    } else if (c == "resolution") {
        rc = Selection(false, ops[0]);
    } else if (c == "i2c-read" || c == "i2c-write") {
        rc = Register(TargetI2c, c == "i2c-read", ops);
    } else if (c == "lmh0394-read" || c == "lmh0394-write") {
        rc = Register(TargetLmh0394, c == "lmh0394-read", ops);
    } else if (c == "camera-read" || c == "camera-write") {
        rc = Register(TargetCamera, c == "camera-read", ops);
    } else if (c == "hid-read" || c == "hid-write") {
        rc = HidPanel(c == "hid-read", ops);
    } else if (c == "firmware-version" || c == "fpga-version") {
        rc = Version(c == "fpga-version");
    } else if (c == "reset") {
        rc = Reset();
    }
    return rc;
}

// The line --serial names: the device's HID entry (the one requests go
// through) when it is listed on both routes. Two devices that show the same
// serial number are an error, not a guess. -1 with the reason in *error.
int SerialLine(const DeviceList& devices, const std::string& serial, std::string* error) {
    int hid = -1, usb = -1;
    int hidCount = 0, usbCount = 0;
    std::vector<std::string> paths, listed;
    for (int i = 0; i < devices.Count(); ++i) {
        const DeviceEntry& entry = devices.entries[static_cast<size_t>(i)];
        if (!entry.serial.empty() &&
            std::find(listed.begin(), listed.end(), entry.serial) == listed.end())
            listed.push_back(entry.serial);
        if (entry.serial != serial) continue;
        paths.push_back(entry.path);
        if (entry.OverHid()) {
            hid = i;
            ++hidCount;
        } else {
            usb = i;
            ++usbCount;
        }
    }
    if (hidCount > 1 || usbCount > 1) {
        std::string lines;
        for (const std::string& p : paths) lines += (lines.empty() ? "" : ", ") + p;
        *error = "more than one device shows the serial number " + EscapeDeviceText(serial) + " (" +
                 lines + "): choose one with --path.";
        return -1;
    }
    if (hid >= 0) return hid;
    if (usb >= 0) return usb;
    std::string names;
    for (const std::string& n : listed) names += (names.empty() ? "" : ", ") + EscapeDeviceText(n);
    *error = "no device in the list shows the serial number " + EscapeDeviceText(serial) + " (" +
             (names.empty() ? std::string("no device lists one") : "listed: " + names) + ").";
    return -1;
}

// As the window starts: the enumeration pass, the count line, the selected
// device opened and queried. Then the line that -d names is chosen.
int Session::Start(const Command& command) {
    if (m_env.monitor != nullptr) {
        m_monitoring =
            m_env.monitor->Start([this, alive = std::weak_ptr<bool>(m_alive),
                                  watched = command.devicePath](const DeviceEvent& event) {
                // With the other devices' events about, only the node this run
                // started on counts (a pass that no longer lists it counts too).
                if (!event.added && (!m_env.oneDevice || event.path == watched)) ++m_removals;
                m_loop.Post([this, alive] {
                    if (!alive.expired()) OnDeviceChange();
                });
            });
    }
    ServiceSettings settings = m_env.settings;
    // The versions after a write are read once the device is back (ReportVersions).
    settings.versionAfterOnReturn = false;
    m_service.Start(settings);
    WaitIdle();

    if (!command.devicePath.empty()) {
        const DeviceList& devices = m_service.Devices();
        int line = -1;
        for (int i = 0; i < devices.Count() && line < 0; ++i)
            if (devices.entries[static_cast<size_t>(i)].path == command.devicePath) line = i;
        if (line < 0) {
            m_console.Message("error: ", "no device in the list shows the path " +
                                             command.devicePath + " (\"qznctl list\" shows them).");
            return EXIT_NOT_STARTED;
        }
        m_service.SelectDevice(line);
        WaitIdle();
    } else if (!command.deviceSerial.empty()) {
        std::string error;
        const int line = SerialLine(m_service.Devices(), command.deviceSerial, &error);
        if (line < 0) {
            m_console.Message("error: ", error);
            return EXIT_NOT_STARTED;
        }
        m_service.SelectDevice(line);
        WaitIdle();
    } else if (command.deviceLine >= 0) {
        const int count = m_service.Devices().Count();
        if (command.deviceLine >= count) {
            m_console.Message("error: ", "there is no line " + std::to_string(command.deviceLine) +
                                             " in the device list (" + std::to_string(count) +
                                             " line(s)).");
            return EXIT_NOT_STARTED;
        }
        m_service.SelectDevice(command.deviceLine);
        WaitIdle();
    }
    if (const DeviceEntry* device = Selected()) m_serial = device->serial;
    return 0;
}

void Session::Shutdown() {
    if (m_shutDown) return;
    m_shutDown = true;
    if (m_env.interrupts != nullptr) m_env.interrupts->SetListener(nullptr);
    if (m_monitoring) m_env.monitor->Stop();
    m_alive.reset();
    if (m_polling) m_loop.KillTimer(TIMER_POLL_CHANGES);
    m_service.ShutDown();
    m_console.EndLogLine();
}

void Session::OnDeviceChange() {
    if (!m_env.oneDevice) {
        MarkChange();
        m_service.DevicesChanged();
        return;
    }
    // Buses that show this device only: the other devices' changes leave the
    // list as it was and do not count, and a pass that lists no HID entry has
    // seen this one leave.
    const std::vector<DeviceEntry> before = m_service.Devices().entries;
    m_service.DevicesChanged();
    const std::vector<DeviceEntry>& after = m_service.Devices().entries;
    bool same = before.size() == after.size();
    for (size_t i = 0; same && i < after.size(); ++i)
        same = before[i].path == after[i].path && before[i].route == after[i].route;
    if (!same) MarkChange();
    bool listed = false;
    for (const DeviceEntry& entry : after) listed = listed || entry.OverHid();
    if (!listed) ++m_removals;
}

// Said at once: a cancel is reported when the run ends, a moment later.
void Session::OnInterrupt(WriteInterruption::Effect effect) {
    const std::string what = m_writes == "firmware" ? std::string("valid firmware")
                             : m_writes.empty()     ? std::string("a valid image")
                                                    : "a valid " + m_writes;
    const std::string seconds = std::to_string(WriteInterruption::CONFIRM_WINDOW.count());
    switch (effect) {
        case WriteInterruption::Effect::Warn:
            m_console.Message(
                "warning: ", "the flash is being written: stopping now leaves the device without " +
                                 what +
                                 ". The write goes on; to stop anyway, interrupt again within " +
                                 seconds + " seconds.");
            break;
        case WriteInterruption::Effect::Stop:
            m_console.Message(
                "warning: ",
                "stopping at the next exchange: the device is left without " + what + ".");
            break;
        case WriteInterruption::Effect::Cancel:
        case WriteInterruption::Effect::Again:
            break;
    }
}

Session::WriteEnd Session::End() const {
    if (m_writes.empty()) return WriteEnd::Unknown;
    if (m_writeWhole) return m_verified ? WriteEnd::Verified : WriteEnd::Written;
    // Without the signal state it is not known whether anything was erased.
    if (m_env.interrupts == nullptr) return WriteEnd::Unknown;
    return m_env.interrupts->State().EraseBegun() ? WriteEnd::StoppedPartWay : WriteEnd::Untouched;
}

std::string Session::WriteEndText() const {
    switch (End()) {
        case WriteEnd::Unknown:
            return {};
        case WriteEnd::Untouched:
            return "untouched";
        case WriteEnd::StoppedPartWay:
            return "stopped part-way: no valid " + m_writes + " now";
        case WriteEnd::Written:
            return "written";
        case WriteEnd::Verified:
            return "written and verified";
    }
    return {};
}

// The run's last word after a stop signal; the exit status is 130. What it
// says follows what the flash holds, not how many signals came.
int Session::ReportInterruption() {
    const WriteEnd end = End();
    if (m_writes.empty()) {
        m_console.Message("error: ", "interrupted.");
    } else if (end == WriteEnd::Written || end == WriteEnd::Verified) {
        m_console.Message("error: ", "interrupted after the write had ended.");
    } else if (end == WriteEnd::StoppedPartWay) {
        const std::string again =
            m_writes == "firmware"
                ? "Do not unplug it or switch it off: write it again now (qznctl update-firmware)."
                : "Write one again (qznctl fpga-write FILE) before you use it.";
        m_console.Message(
            "error: ", "stopped part-way: the device has no valid " + m_writes + " now. " + again);
    } else {
        m_console.Message("error: ",
                          "interrupted before anything was erased: the flash is unchanged.");
    }
    return EXIT_INTERRUPTED;
}

// Runs what is posted now (a register request, a completion).
void Session::Drain() {
    bool done = false;
    m_loop.Post([&done] { done = true; });
    m_loop.RunUntil([&done] { return done; }, FOREVER_MS);
}

int Session::NotStarted(int messagesBefore) {
    // A refusal without a box (a driver entry for a HID-only request) would
    // otherwise end without a word: say what the command needs.
    if (m_surface.BoxCount() != messagesBefore) return EXIT_NOT_STARTED;
    const DeviceList& devices = m_service.Devices();
    const DeviceEntry* entry = devices.Selected();
    if (entry == nullptr) {
        m_console.Message("error: ", "nothing was started: no device is chosen.");
    } else if (entry->InBootLoader()) {
        m_console.Message("error: ",
                          "this command needs a device running its application "
                          "firmware; device " +
                              std::to_string(devices.selected) + " (" + entry->path +
                              ") is in its boot loader.");
    } else if (!entry->OverHid()) {
        m_console.Message("error: ", "this command goes through the device's HID entry; device " +
                                         std::to_string(devices.selected) + " (" + entry->path +
                                         ") is its vendor interface: choose its HID line (see "
                                         "qznctl list).");
    } else {
        m_console.Message("error: ", "nothing was started.");
    }
    return EXIT_NOT_STARTED;
}

// Starts a request, waits for its end and, on the boot-loader road, for the
// second request that the re-enumeration step starts.
int Session::RunRequest(RequestKind kind, const std::function<bool()>& start) {
    m_errorsBeforeRequest = m_console.ErrorCount();
    const int before = Done(kind);
    const int messages = m_surface.BoxCount();
    start();
    Drain();
    WaitIdle();
    if (Done(kind) == before) return NotStarted(messages);
    int32_t result = Result(kind);
    EndOfRequest(kind);

    if (result == ToInt(ResultCode::Success) && m_service.AwaitingBootProgrammer() &&
        !Interrupted()) {
        const int first = Done(kind);
        if (!m_monitoring) {
            m_polling = true;
            m_loop.SetTimer(TIMER_POLL_CHANGES, POLL_CHANGES_MS, [this] { OnDeviceChange(); });
        }
        const bool back = m_loop.RunUntil(
            [&] { return (Done(kind) > first || Interrupted()) && !m_service.Busy(); },
            m_env.comebackTimeoutMs);
        if (m_polling) m_loop.KillTimer(TIMER_POLL_CHANGES);
        m_polling = false;
        if (Interrupted()) return EXIT_INTERRUPTED;
        EndOfRequest(kind);
        if (!back) {
            m_console.Message("error: ", "the device did not come back as the boot programmer.");
            return ToInt(ResultCode::Failed);
        }
        result = Result(kind);
    }
    return ExitOf(result);
}

// After a reset the device leaves the bus and comes back booted from its
// flash. Waits for both, then for the passes they cause to settle, and keeps
// the device written selected (the list's own rule for it).
bool Session::WaitForComeback(int removalsBefore, const DeviceMark& mark) {
    const DeviceList& devices = m_service.Devices();
    if (!m_monitoring) {
        m_polling = true;
        m_loop.SetTimer(TIMER_POLL_CHANGES, POLL_CHANGES_MS, [this, &mark, &devices] {
            OnDeviceChange();
            if (FindMarkedDevice(devices.entries, mark) < 0) ++m_removals;
        });
    }
    // A device that never seems to leave was quicker than the changes: go on.
    m_loop.RunUntil([&] { return m_removals.load() > removalsBefore || Interrupted(); },
                    LEAVE_WAIT_MS);
    // The removal's pass may still be queued: until it has run, the list still
    // shows the device that left, so the quiet time counts from here.
    m_lastChange = Clock::now();
    m_quietTimer = true;
    m_loop.SetTimer(TIMER_QUIET_END, QUIET_MS, [] {});
    const auto deadline = Clock::now() + std::chrono::milliseconds(m_env.comebackTimeoutMs);
    bool back = false;
    while (!back && Clock::now() < deadline && !Interrupted()) {
        m_loop.RunUntil(
            [&] {
                if (Interrupted()) return true;
                return !m_service.Busy() && FindMarkedDevice(devices.entries, mark) >= 0 &&
                       Clock::now() - m_lastChange >= std::chrono::milliseconds(QUIET_MS);
            },
            static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count()));
        const int line = FindMarkedDevice(devices.entries, mark);
        back = !m_service.Busy() && line >= 0;
        if (!back || line == devices.selected) break;
        m_service.SelectDevice(line);
        WaitIdle();
        break;
    }
    if (m_polling) m_loop.KillTimer(TIMER_POLL_CHANGES);
    m_polling = false;
    m_loop.KillTimer(TIMER_QUIET_END);
    m_quietTimer = false;
    return back;
}

// ---------------------------------------------------------------- commands

int Session::List() {
    const DeviceList& devices = m_service.Devices();
    m_result["devices"] = nlohmann::json::array();
    for (int i = 0; i < devices.Count(); ++i) {
        const DeviceEntry& entry = devices.entries[static_cast<size_t>(i)];
        char head[48];
        std::snprintf(head, sizeof head, "%d 0x%08x %s ", i, static_cast<unsigned>(entry.Tag()),
                      entry.InBootLoader() ? "boot" : "app");
        m_console.PrintLine(head + DeviceLineText(entry));
        char tag[16], vendor[8], product[8];
        std::snprintf(tag, sizeof tag, "0x%08x", static_cast<unsigned>(entry.Tag()));
        std::snprintf(vendor, sizeof vendor, "%04x", entry.vendorId);
        std::snprintf(product, sizeof product, "%04x", entry.productId);
        m_result["devices"].push_back(
            {{"index", i},
             {"tag", tag},
             {"mode", entry.InBootLoader() ? "boot" : "app"},
             {"route", entry.OverHid() ? "hid" : "usb"},
             {"path", entry.path},
             {"vendor_id", vendor},
             {"product_id", product},
             {"serial",
              entry.serial.empty() ? nlohmann::json(nullptr) : nlohmann::json(entry.serial)}});
    }
    return EXIT_SUCCESS_CODE;
}

// What the start-up query (or the query of the line -d chose) read.
int Session::Status() {
    const DeviceEntry* selected = Selected();
    if (selected == nullptr) {
        m_console.Message("info: ", IDS_SELECT_DEVICE);
        return EXIT_NOT_STARTED;
    }
    // A driver entry's query exchanges nothing and "succeeds": the lists would
    // show their first entries as if the device had reported them.
    if (!selected->OverHid()) {
        m_console.Message("error: ", "the status is read only through the device's HID entry.");
        return EXIT_NOT_STARTED;
    }
    if (Done(RequestKind::QueryVideoStatus) == 0) {
        m_console.Message("error: ", "the selected device was not queried.");
        return EXIT_NOT_STARTED;
    }
    const int32_t result = Result(RequestKind::QueryVideoStatus);
    if (result != ToInt(ResultCode::Success)) {
        m_console.Message("error: ", std::string("the status query ended with \"") +
                                         TransferStatusText(result) + "\".");
        return ExitOf(result);
    }
    const VideoStatus status = m_service.LastVideoStatus();
    auto name = [](const char* text) { return std::string(text != nullptr ? text : "?"); };
    m_console.PrintLine("input: " + name(InputName(status.input)) + " (" +
                        std::to_string(status.input) + ")");
    m_console.PrintLine("resolution: " + name(ResolutionName(status.resolution)) + " (" +
                        std::to_string(status.resolution) + ")");
    m_console.PrintLine("format: " + status.format);
    m_result["input"] = {{"name", name(InputName(status.input))}, {"code", status.input}};
    m_result["resolution"] = {{"name", name(ResolutionName(status.resolution))},
                              {"code", status.resolution}};
    m_result["format"] = status.format;
    return EXIT_SUCCESS_CODE;
}

// Over HID the device resets itself onto the new firmware: the update has
// worked only when it comes back running it.
int Session::UpdateFirmware(const Command& command) {
    const std::string file =
        command.operands.empty() ? std::string(FIRMWARE_IMAGE_FILE) : command.operands[0];
    // The window's box names its button; here the way is the HID entry's path.
    if (const DeviceEntry* entry = Selected();
        entry != nullptr && !entry->OverHid() && !entry->InBootLoader()) {
        std::string hid;
        for (const DeviceEntry& other : m_service.Devices().entries)
            if (other.OverHid() && other.productId == entry->productId) hid = other.path;
        m_console.Message(
            "error: ",
            "device " + std::to_string(m_service.Devices().selected) +
                " is the vendor interface of a device that runs its application "
                "firmware: its firmware is updated through its HID entry" +
                (hid.empty() ? std::string(".") : " (qznctl --path " + hid + " update-firmware).") +
                " Nothing was written.");
        return EXIT_NOT_STARTED;
    }
    const bool overHid = Selected() != nullptr && Selected()->OverHid();
    const DeviceMark mark = MarkDevice(m_service.Devices().entries, m_service.Devices().selected);
    const int removals = m_removals.load();
    m_surface.SetConfirm(command.yes ? Confirm::Yes : Confirm::Ask);
    m_service.SetFirmwareVerify(!command.noVerify);
    const int rc = FlashVerdict(RequestKind::UpdateUsbFirmware,
                                RunRequest(RequestKind::UpdateUsbFirmware, [this, &file] {
                                    return m_service.UpdateFirmware(file);
                                }));
    // The update's own read-back has compared the flash with the image.
    m_verified = m_writeWhole && !command.noVerify;
    if (rc != EXIT_SUCCESS_CODE || !overHid) return rc;
    if (!WaitForComeback(removals, mark)) {
        if (Interrupted()) return EXIT_INTERRUPTED;
        m_console.Message("error: ",
                          "the device did not come back after its reset. Reconnect it; if it "
                          "then shows as a boot loader, update it again on that entry with the "
                          "device maker's image.");
        return ToInt(ResultCode::Failed);
    }
    if (m_service.FirmwareFailedToStart()) {
        m_console.Message("error: ",
                          "the device came back in its boot loader: the firmware "
                          "written does not start. Update it again on the boot loader entry "
                          "with the device maker's image.");
        return ToInt(ResultCode::Failed);
    }
    ReportVersions();
    return rc;
}

void Session::ReportVersions() {
    // Read here, once the device is back and its passes have settled, so that
    // the exchanges keep one order.
    const VersionChange change = m_service.ReadVersionAfterWrite();
    const bool firmware = change.kind == RequestKind::UpdateUsbFirmware;
    auto known = [](const std::string& text) {
        return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
    };
    m_result[firmware ? "firmware_before" : "fpga_before"] = known(change.before);
    m_result[firmware ? "firmware_after" : "fpga_after"] = known(change.after);
    // The service has logged the change when it read the version after.
    if (change.after.empty())
        m_console.Message("warning: ", std::string("the device did not report its ") +
                                           (firmware ? "firmware" : "FPGA design") +
                                           " version after the write.");
}

int Session::FpgaWrite(const Command& command) {
    // The file dialog gives a full path.
    const std::string file = FullPath(command.operands[0]);
    const bool reset = Selected() != nullptr && Selected()->OverHid();
    const DeviceMark mark = MarkDevice(m_service.Devices().entries, m_service.Devices().selected);
    const int removals = m_removals.load();

    m_surface.SetConfirm(command.yes ? Confirm::Yes : Confirm::Ask);
    const int rc =
        FlashVerdict(RequestKind::ProgramFpga, RunRequest(RequestKind::ProgramFpga, [this, &file] {
                         return m_service.ProgramFpgaFile(file);
                     }));
    if (rc != EXIT_SUCCESS_CODE) return rc;
    if (!command.verify) {
        if (reset && WaitForComeback(removals, mark)) ReportVersions();
        return rc;
    }
    const int verified = Verify(file, reset, removals, mark);
    m_verified = verified == EXIT_SUCCESS_CODE;
    if (verified == EXIT_SUCCESS_CODE && reset) ReportVersions();
    return verified;
}

int Session::FpgaRead(const std::string& file) {
    const std::string full = FullPath(file);
    return FlashVerdict(RequestKind::UploadFpga, RunRequest(RequestKind::UploadFpga, [this, &full] {
                            return m_service.ReadFpgaFile(full);
                        }));
}

int Session::FlashVerdict(RequestKind kind, int rc) {
    if (rc < 1 || rc > 9 || Interrupted()) return rc;
    const char* what = kind == RequestKind::UpdateUsbFirmware ? "the firmware update"
                       : kind == RequestKind::ProgramFpga     ? "the FPGA write"
                                                              : "the FPGA read-back";
    const FlashFailure failure = m_service.LastFailure();
    // A failure of the run itself (the device not back) has said its word.
    if (failure.step == FlashStep::None && m_console.ErrorCount() > m_errorsBeforeRequest)
        return rc;
    std::string text = std::string(what) + " failed";
    if (failure.step == FlashStep::Verify) {
        char where[160];
        std::snprintf(where, sizeof where,
                      ": read back, the flash differs from the image at flash address 0x%06x "
                      "(byte %llu of %llu).",
                      static_cast<unsigned>(failure.address),
                      static_cast<unsigned long long>(failure.done),
                      static_cast<unsigned long long>(failure.total));
        text += where;
    } else if (failure.step == FlashStep::NoDesign) {
        text +=
            ": no complete FPGA design is stored on the device (its size record is erased "
            "or damaged).";
    } else if (failure.flash == FlashState::Unchanged) {
        text += std::string(" while ") + FlashStepText(failure.step) +
                ", before any erase: the flash is unchanged.";
    } else if (failure.flash != FlashState::Unknown && failure.step == FlashStep::Read) {
        // The write completed: what failed is the read-back that checks it.
        char where[160];
        std::snprintf(where, sizeof where,
                      " while reading back to verify at flash address 0x%06x: all %llu bytes "
                      "were written, %llu of them verified.",
                      static_cast<unsigned>(failure.address),
                      static_cast<unsigned long long>(failure.total),
                      static_cast<unsigned long long>(failure.done));
        text += where;
    } else if (failure.flash != FlashState::Unknown) {
        // Every byte is in: the step after the write failed, at no address.
        text += std::string(" while ") + FlashStepText(failure.step) + ": all " +
                std::to_string(failure.total) + " bytes were written" +
                (failure.flash == FlashState::Verified ? " and verified." : ".");
    } else if (failure.step != FlashStep::None) {
        char where[96];
        std::snprintf(where, sizeof where, " while %s at flash address 0x%06x",
                      FlashStepText(failure.step), static_cast<unsigned>(failure.address));
        text += where;
        if (failure.total > 0) {
            text += ": " + std::to_string(failure.done) + " of " + std::to_string(failure.total) +
                    (kind == RequestKind::UploadFpga ? " bytes read." : " bytes written.");
        } else {
            text += ".";
        }
    } else {
        text += std::string(": ") + TransferStatusText(rc) + ".";
    }
    const std::string advice = m_service.LastAdvice();
    m_console.Message("error: ", advice.empty() ? text : text + " " + advice);
    m_result["error"] = text;
    if (failure.step != FlashStep::None) {
        m_result["step"] = FlashStepText(failure.step);
        m_result["address"] = failure.address;
    }
    if (!advice.empty()) m_result["advice"] = advice;
    return rc;
}

// Reads the FPGA region back with the window's "Upload" into a temporary file
// and compares it with the file written; the read-back holds exactly the length
// of the size record on both roads.
int Session::Verify(const std::string& file, bool reset, int removalsBefore,
                    const DeviceMark& mark) {
    const ImageBytes written = m_service.LastFpgaImage();
    const std::vector<uint8_t>& expected = written.Bytes();
    if (expected.empty()) {
        m_console.Message("error: ", "verification has no image for " + PrintablePath(file) + ".");
        return ToInt(ResultCode::Failed);
    }
    if (reset && !WaitForComeback(removalsBefore, mark)) {
        if (Interrupted()) return EXIT_INTERRUPTED;
        m_console.Message("error: ", "the device did not come back after its reset.");
        return ToInt(ResultCode::Failed);
    }

    const std::string temp = portable::CreateTemporaryFile("qznctl-verify-", ".bit");
    if (temp.empty()) {
        m_console.Message("error: ", "verification cannot create a temporary file.");
        return ToInt(ResultCode::Failed);
    }
    const int rc = FlashVerdict(
        RequestKind::UploadFpga, RunRequest(RequestKind::UploadFpga, [this, &temp] {
            return m_service.ReadFpgaFile(temp, ConfiguratorService::ReadBackUse::Verify);
        }));
    std::vector<uint8_t> found;
    const FileRead read = ReadFileBytes(temp, found, FLASH_ADDRESS_LIMIT);
    std::remove(temp.c_str());
    if (Interrupted()) return EXIT_INTERRUPTED;
    if (rc != EXIT_SUCCESS_CODE) {
        // The write itself went through: a read-back that could not start is a failure.
        m_console.Message("error: ", "verification could not read the FPGA region back.");
        return rc == EXIT_NOT_STARTED ? ToInt(ResultCode::Failed) : rc;
    }
    if (read != FileRead::Ok) found.clear();

    const size_t span = std::max(expected.size(), found.size());
    size_t differing = 0;
    size_t first = 0;
    for (size_t i = 0; i < span; ++i) {
        const bool same = i < expected.size() && i < found.size() && expected[i] == found[i];
        if (same) continue;
        if (differing++ == 0) first = i;
    }
    char line[160];
    if (differing == 0) {
        std::snprintf(line, sizeof line, "verify: %zu bytes match from flash address 0x%08x",
                      expected.size(), static_cast<unsigned>(FPGA_DATA_ADDRESS));
        m_console.PrintLine(line);
        m_result["verify"] = {
            {"match", true}, {"address", FPGA_DATA_ADDRESS}, {"bytes", expected.size()}};
        return EXIT_SUCCESS_CODE;
    }
    auto byteText = [](const std::vector<uint8_t>& bytes, size_t i) {
        char text[8];
        if (i >= bytes.size()) return std::string("none");
        std::snprintf(text, sizeof text, "0x%02x", bytes[i]);
        return std::string(text);
    };
    std::snprintf(line, sizeof line,
                  "verify: first difference at flash address 0x%08x: expected %s, found %s; "
                  "%zu byte(s) differ",
                  static_cast<unsigned>(FPGA_DATA_ADDRESS + first),
                  byteText(expected, first).c_str(), byteText(found, first).c_str(), differing);
    m_console.PrintLine(line);
    auto byteValue = [](const std::vector<uint8_t>& bytes, size_t i) {
        return i < bytes.size() ? nlohmann::json(bytes[i]) : nlohmann::json(nullptr);
    };
    m_result["verify"] = {{"match", false},
                          {"address", FPGA_DATA_ADDRESS},
                          {"bytes", expected.size()},
                          {"first_difference", FPGA_DATA_ADDRESS + first},
                          {"expected", byteValue(expected, first)},
                          {"found", byteValue(found, first)},
                          {"differing", differing}};
    m_console.Message("error: ", "verification found a difference.");
    return EXIT_VERIFY_MISMATCH;
}

int Session::Selection(bool input, const std::string& arg) {
    // The command line has checked that the list has this code.
    const int code = input ? FindInputCode(arg) : FindResolutionCode(arg);
    const std::optional<uint32_t> chosen =
        code >= 0 ? std::optional<uint32_t>(static_cast<uint32_t>(code)) : std::nullopt;
    return RunRequest(
        input ? RequestKind::SetInput : RequestKind::SetResolution, [this, input, chosen] {
            return input ? m_service.ChooseInput(chosen) : m_service.ChooseResolution(chosen);
        });
}

// The register dialog's fields filled in as a user would fill them.
int Session::Register(CommTarget target, bool read, const std::vector<std::string>& operands) {
    if (m_service.Busy()) {
        m_surface.Question(IDS_REQUEST_IN_PROGRESS, MsgIcon::Warning, MsgButtons::Ok);
        return EXIT_NOT_STARTED;
    }
    RegisterFieldTexts texts;
    size_t next = 0;
    texts.deviceAddress = target == TargetI2c ? operands[next++] : "0x00";
    texts.registerAddress = operands[next++];
    texts.byteCount = "1";
    if (read && target != TargetLmh0394) texts.byteCount = operands[next++];
    if (!read) texts.writeData = JoinWords(operands, next);

    RegisterRequest request;
    if (const std::string refusal = BuildRegisterRequest(target, read, texts, request);
        !refusal.empty()) {
        m_surface.Question(refusal, MsgIcon::Warning, MsgButtons::Ok);
        return EXIT_NOT_STARTED;
    }
    static const RequestKind READS[] = {RequestKind::ReadI2c, RequestKind::ReadLmh0394,
                                        RequestKind::ReadCamera};
    static const RequestKind WRITES[] = {RequestKind::WriteI2c, RequestKind::WriteLmh0394,
                                         RequestKind::WriteCamera};
    const RequestKind kind = (read ? READS : WRITES)[target - 1];
    // The dialog posts its request to the main window, as here.
    const int rc = RunRequest(kind, [this, &request] {
        m_loop.Post([this, request] { m_service.AccessRegisters(request); });
        return true;
    });
    // A failed read leaves stale bytes behind: they are not shown.
    if (read && rc == EXIT_SUCCESS_CODE) {
        m_console.PrintLine(FormatRegisterBytes(m_service.RegisterBytes()));
        m_result["bytes"] = m_service.RegisterBytes();
    }
    return rc;
}

// The HID panel's fields filled in, then its Read or Write. The panel works
// on the calling thread.
int Session::HidPanel(bool read, const std::vector<std::string>& operands) {
    const int messages = m_surface.BoxCount();
    const PanelResult result =
        read ? m_service.HidPanelRead(operands[0], operands[1])
             : m_service.HidPanelWrite(operands[0], operands[1], JoinWords(operands, 2));
    switch (result.outcome) {
        case PanelOutcome::Success:
            if (read) {
                m_console.PrintLine(result.text);
                std::string text = result.text;
                while (!text.empty() && text.back() == ' ') text.pop_back();
                m_result["data"] = result.bytes;
                m_result["text"] = text;
            }
            return EXIT_SUCCESS_CODE;
        case PanelOutcome::Failed:
            return ToInt(ResultCode::Failed);
        case PanelOutcome::NotStarted:
            break;
    }
    return NotStarted(messages);
}

// The reset a write ends with: the device leaves and is back when listed again.
int Session::Reset() {
    const int messages = m_surface.BoxCount();
    const DeviceMark mark = MarkDevice(m_service.Devices().entries, m_service.Devices().selected);
    const int removals = m_removals.load();
    const PanelResult result = m_service.ResetDevice();
    if (result.outcome == PanelOutcome::NotStarted) return NotStarted(messages);
    if (result.outcome == PanelOutcome::Failed) {
        m_console.Message("error: ", "the device did not take the reset.");
        return ToInt(ResultCode::Failed);
    }
    if (!WaitForComeback(removals, mark)) {
        if (Interrupted()) return EXIT_INTERRUPTED;
        m_console.Message("error: ", "the device did not come back after its reset. Reconnect it.");
        return ToInt(ResultCode::Failed);
    }
    return EXIT_SUCCESS_CODE;
}

int Session::Version(bool fpga) {
    const int messages = m_surface.BoxCount();
    const PanelResult result = fpga ? m_service.FpgaVersion() : m_service.FirmwareVersion();
    switch (result.outcome) {
        case PanelOutcome::Success: {
            std::string line = result.text;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            m_result["version"] = line;
            return EXIT_SUCCESS_CODE;
        }
        case PanelOutcome::NotStarted:
            return NotStarted(messages);
        case PanelOutcome::Failed:
            break;
    }
    // The query itself says nothing when the device does not answer.
    m_console.Message("error: ", "the device did not answer the version query.");
    return ToInt(ResultCode::Failed);
}

}  // namespace

// ---------------------------------------------------------------- entry points

std::string UsageErrorJson(const std::string& error) {
    return nlohmann::json{{"error", error}, {"code", EXIT_USAGE}}.dump(
        2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<DeviceEntry> Session::ApplicationDevices() {
    std::vector<DeviceEntry> devices;
    Command list;
    list.name = "list";
    if (Start(list) == 0) {
        for (const DeviceEntry& entry : m_service.Devices().entries)
            if (entry.OverHid() && !entry.InBootLoader()) devices.push_back(entry);
    }
    Shutdown();
    return devices;
}

namespace {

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
    nlohmann::json document;  // --json: the device's own document
    std::string end;          // a write's end: what the device's flash holds
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

nlohmann::json DocumentOf(const std::string& text, int rc, double seconds) {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) doc = {{"error", "no document"}, {"code", rc}};
    doc["seconds"] = std::round(seconds * 10) / 10;
    return doc;
}

// A device left alone after a stop signal.
Outcome NotStartedAfterSignal(const Command& command, const DeviceEntry& device) {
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

void RunInTurn(const Command& command, const Environment& env,
               const std::vector<DeviceEntry>& devices, std::vector<Outcome>& outcomes) {
    for (const DeviceEntry& device : devices) {
        // After a stop signal the devices that follow are left alone.
        if (env.interrupts != nullptr && env.interrupts->Signalled()) {
            outcomes.push_back(NotStartedAfterSignal(command, device));
            continue;
        }
        Command one = command;
        one.all = false;
        one.devicePath = device.path;
        std::ostringstream document;
        Environment each = env;
        if (command.json) {
            each.out = &document;
        } else {
            // Each device's block starts with its path, so that the blocks tell apart.
            *env.out << (outcomes.empty() ? "" : "\n") << "== " << device.path << '\n';
            env.out->flush();
        }
        const auto start = std::chrono::steady_clock::now();
        int rc = 0;
        std::string end;
        {
            Session session(each);
            rc = session.Run(one);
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
    outcomes.assign(devices.size(), Outcome{});
    std::mutex lines;  // one line at a time on the shared streams
    MonitorFanOut monitor(env.monitor);
    std::atomic<size_t> next{0};
    auto work = [&] {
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
            std::istringstream noAnswers;
            OneDeviceHidBus hid(*env.hid, device.serial);
            std::optional<OneDeviceUsbBus> usb;
            if (env.usb != nullptr) usb.emplace(*env.usb, device.serial);
            const std::unique_ptr<DeviceMonitor> tap = monitor.Tap();
            Interrupts interrupts;
            Environment each = env;
            each.hid = &hid;
            each.usb = usb ? &*usb : nullptr;
            each.monitor = tap.get();
            each.out = command.json ? static_cast<std::ostream*>(&document) : &out;
            each.err = &err;
            each.in = &noAnswers;
            each.errIsTerminal = each.inIsTerminal = false;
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
            if (env.interrupts != nullptr) env.interrupts->Detach(&interrupts);
            out.flush();
            err.flush();
            const double seconds = SecondsSince(start);
            outcomes[i] = {device.path, device.serial, rc, seconds, nullptr, end};
            if (command.json) {
                outcomes[i].document = DocumentOf(document.str(), rc, seconds);
                outcomes[i].document["serial"] = device.serial;
            }
        }
    };
    std::vector<std::thread> threads;
    const size_t count = std::min(devices.size(), static_cast<size_t>(jobs));
    for (size_t t = 1; t < count; ++t) threads.emplace_back(work);
    work();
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
        command.operands.empty() ? std::string(FIRMWARE_IMAGE_FILE) : command.operands[0];
    const std::string question =
        std::string(firmware ? "Update the USB controller firmware" : "Write the FPGA design") +
        " of " + std::to_string(devices.size()) + " devices at once (" + serials + ") from " +
        FullPath(file) + "? Keep every device connected until the updates have ended.";
    if (console.Ask(question)) return true;
    if (!console.CanAsk()) console.Message("info: ", question);
    console.Message("error: ", CancelledText(console.CanAsk()));
    return false;
}

void PrintSummary(const Environment& env, const std::vector<Outcome>& outcomes, bool serials,
                  double seconds) {
    *env.out << "\nsummary:\n";
    double longest = 0.0;
    for (const Outcome& o : outcomes) {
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
    if (serials) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "%zu devices in %.1f s; the longest of them took %.1f s on its own\n",
                      outcomes.size(), seconds, longest);
        *env.out << line;
    }
}

int RunOnAll(const Command& command, const Environment& env) {
    std::vector<DeviceEntry> devices;
    {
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
            if (env.interrupts != nullptr && env.interrupts->Signalled()) return EXIT_INTERRUPTED;
            if (command.json)
                *env.out << nlohmann::json{{"error", CancelledText(env.inIsTerminal)},
                                           {"code", EXIT_NOT_STARTED}}
                                .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                         << '\n';
            return EXIT_NOT_STARTED;
        }
        each.yes = true;
    }

    const auto start = std::chrono::steady_clock::now();
    std::vector<Outcome> outcomes;
    if (sideBySide)
        RunSideBySide(each, env, devices, command.jobs, outcomes);
    else
        RunInTurn(each, env, devices, outcomes);
    int worst = EXIT_SUCCESS_CODE;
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
            if (WantsJson(args)) *env.out << UsageErrorJson(error) << '\n';
            return EXIT_USAGE;
        case ParseStatus::Ok:
            break;
    }
    return RunCommand(command, env);
}

}  // namespace qzn::cli
