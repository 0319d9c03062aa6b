#include "Session.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/DeviceText.h"
#include "portable/Files.h"
#include "service/ProtocolTexts.h"
#include "service/ServiceTexts.h"

namespace qzn::cli {

using namespace texts;

std::string JoinWords(const std::vector<std::string>& words, size_t from) {
    std::string text;
    for (size_t i = from; i < words.size(); ++i) {
        if (i > from) text += ' ';
        text += words[i];
    }
    return text;
}

bool IsStandardOutput(const std::string& path) {
    return path == "-" || portable::IsStandardOutput(path);
}

std::string FullPath(const std::string& name) {
    if (name == "-") return name;
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(name, ec);
    return ec ? name : full.string();
}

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
    } else if (c == "versions") {
        rc = Versions();
    } else if (c == "reset") {
        rc = Reset();
    }
    return rc;
}

// The line --serial names: the device's HID entry (the one requests go
// through) when it is listed on both routes. Two devices that show the same
// serial number are an error, not a guess. -1 with the reason in *error.
namespace {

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

}  // namespace

// As the window starts: the enumeration pass, the count line, the selected
// device opened and queried. Then the line that -d names is chosen.
int Session::Start(const Command& command) {
    if (m_env.monitor != nullptr) {
        m_monitoring =
            m_env.monitor->Start([this, alive = std::weak_ptr<bool>(m_alive)](const DeviceEvent&) {
                m_loop.Post([this, alive] {
                    if (!alive.expired()) OnDeviceChange();
                });
            });
    }
    ServiceSettings settings = m_env.settings;
    settings.comebackLimitMs = m_env.comebackTimeoutMs;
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
    // list as it was and do not count for the quiet time.
    const std::vector<DeviceEntry> before = m_service.Devices().entries;
    m_service.DevicesChanged();
    const std::vector<DeviceEntry>& after = m_service.Devices().entries;
    bool same = before.size() == after.size();
    for (size_t i = 0; same && i < after.size(); ++i)
        same = before[i].path == after[i].path && before[i].route == after[i].route;
    if (!same) MarkChange();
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

int Session::NotStarted(const StartResult& refusal) {
    // A refusal the user was not told of (a driver entry for a HID-only
    // request) would otherwise end without a word: say what the command needs.
    if (refusal.told) return ExitCodeOf(refusal.reason);
    // Stopped by a signal: the stop's own last word says what the flash holds.
    if (Interrupted()) return EXIT_INTERRUPTED;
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
    return ExitCodeOf(refusal.reason);
}

// Starts a request, waits for its end and, on the boot-loader road, for the
// second request that the re-enumeration step starts.
int Session::RunRequest(RequestKind kind, const std::function<StartResult()>& start) {
    m_errorsBeforeRequest = m_console.ErrorCount();
    const int before = Done(kind);
    const StartResult started = start();
    Drain();
    WaitIdle();
    if (!started) return NotStarted(started);
    // Started, it ends in a completion; without one nothing was done.
    if (Done(kind) == before) return NotStarted(StartResult{});
    EndOfRequest(kind);

    if (Outcome(kind).ok() && m_service.AwaitingBootProgrammer() && !Interrupted()) {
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
            return ExitCodeOf(ResultCode::Failed);
        }
    }
    return ExitCodeOf(Outcome(kind).code);
}

// After a reset the device leaves the bus and comes back booted from its
// flash: the service's watch says when it is back (or not). Then the passes
// it caused settle, and the device written stays selected (the list's own
// rule for it).
Comeback Session::WaitForComeback(const DeviceMark& mark) {
    const DeviceList& devices = m_service.Devices();
    if (!m_monitoring) {
        m_polling = true;
        m_loop.SetTimer(TIMER_POLL_CHANGES, POLL_CHANGES_MS, [this] { OnDeviceChange(); });
    }
    // The watch ends by its own limit; the loop's is a backstop.
    m_loop.RunUntil(
        [&] { return m_service.DeviceComeback() != Comeback::Waiting || Interrupted(); },
        m_env.comebackTimeoutMs + POLL_CHANGES_MS);
    Comeback comeback = m_service.DeviceComeback();
    if (comeback == Comeback::Waiting) comeback = Comeback::NotBack;
    if (comeback == Comeback::Back && !Interrupted()) {
        // The pass that saw it back may not be the last: the quiet time counts from here.
        m_lastChange = Clock::now();
        m_quietTimer = true;
        m_loop.SetTimer(TIMER_QUIET_END, QUIET_MS, [] {});
        const bool settled = m_loop.RunUntil(
            [&] {
                if (Interrupted()) return true;
                return !m_service.Busy() && FindMarkedDevice(devices.entries, mark) >= 0 &&
                       Clock::now() - m_lastChange >= std::chrono::milliseconds(QUIET_MS);
            },
            m_env.comebackTimeoutMs);
        const int line = FindMarkedDevice(devices.entries, mark);
        if (!settled || Interrupted() || m_service.Busy() || line < 0) {
            comeback = Comeback::NotBack;
        } else if (line != devices.selected) {
            m_service.SelectDevice(line);
            WaitIdle();
        }
        m_loop.KillTimer(TIMER_QUIET_END);
        m_quietTimer = false;
    }
    if (m_polling) m_loop.KillTimer(TIMER_POLL_CHANGES);
    m_polling = false;
    return comeback;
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

}  // namespace qzn::cli
