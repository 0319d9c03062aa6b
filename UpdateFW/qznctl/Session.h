// qznctl's run of one command on one device, shared by the command groups'
// files. Internal to qznctl.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "HeadlessSurface.h"
#include "LoopDispatcher.h"
#include "Qznctl.h"
#include "core/DeviceFollow.h"
#include "service/Configurator.h"
#include "service/ConfiguratorService.h"
#include "service/RegisterFields.h"

namespace qzn::cli {

std::string JoinWords(const std::vector<std::string>& words, size_t from);
// True when a read-back into path lands on standard output (- itself, or a
// name for the same file, pipe or terminal).
bool IsStandardOutput(const std::string& path);
// What a file dialog gives: the full path (the name itself if that fails);
// "-" stays standard output.
std::string FullPath(const std::string& name);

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

// One slot per request kind (the kinds are small numbers).
constexpr size_t KIND_COUNT = static_cast<size_t>(RequestKind::Quit) + 1;

// One run of a command: the controller behind the headless surface, driven
// through its service API only. Its commands are defined one file per group:
// Session.cpp (start, device changes, requests, the come-back wait),
// DeviceCommands.cpp, FlashCommands.cpp, RegisterCommands.cpp.
class Session {
  public:
    explicit Session(const Environment& env)
        : m_env(env),
          m_console(*env.out, *env.err, *env.in, env.errIsTerminal, env.inIsTerminal),
          m_surface(m_console, &m_loop),
          m_controller(m_surface, m_loop, env.hid, env.usb),
          m_service(m_controller) {
        m_surface.OnRequestDone([this](const OperationOutcome& outcome) { RequestDone(outcome); });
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

    void RequestDone(const OperationOutcome& outcome) {
        const auto index = static_cast<size_t>(outcome.kind);
        if (index < m_done.size()) {
            m_outcomes[index] = outcome;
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
    const OperationOutcome& Outcome(RequestKind kind) const {
        return m_outcomes[static_cast<size_t>(kind)];
    }
    void WaitIdle() {
        m_loop.RunUntil([this] { return !m_service.Busy(); }, FOREVER_MS);
    }
    void Drain();
    int NotStarted(const StartResult& refusal);
    int RunRequest(RequestKind kind, const std::function<StartResult()>& start);
    // A write request that has ended leaves a whole image (or its failure) behind.
    void EndOfRequest(RequestKind kind) {
        if (kind != RequestKind::ProgramFpga && kind != RequestKind::UpdateUsbFirmware) return;
        if (m_env.interrupts != nullptr) m_env.interrupts->State().WriteEnded();
        if (m_service.AwaitingBootProgrammer()) return;
        m_writeEnded = true;
        // Whole only on success: a stop signal that came after the last
        // exchange changes nothing the flash holds.
        m_writeWhole = Outcome(kind).ok();
    }
    enum class WriteEnd { Unknown, Untouched, StoppedPartWay, Written, Verified };
    WriteEnd End() const;
    const DeviceEntry* Selected() const { return m_service.Devices().Selected(); }
    // How the device written or reset came back; Back once it is selected
    // again and its passes have settled.
    Comeback WaitForComeback(const DeviceMark& mark);
    // After a write of kind over HID: 0 once the device is back running its
    // application firmware, else the exit status, with the error said.
    int DeviceBackAfterWrite(RequestKind kind, const DeviceMark& mark);

    int List();
    int Status();
    int UpdateFirmware(const Command& command);
    // The running version before a write and the one after it, when known.
    void ReportVersions();
    int Reset();
    int FpgaWrite(const Command& command);
    int FpgaRead(const std::string& file);
    WriteDecision AskWrite();
    int Verify(const std::string& file, bool reset, const DeviceMark& mark);
    int Selection(bool input, const std::string& arg);
    int Register(CommTarget target, bool read, const std::vector<std::string>& operands);
    int HidPanel(bool read, const std::vector<std::string>& operands);
    int Version(bool fpga);
    int Versions();
    // The one verdict of a failed flash request: where it failed, how far it
    // had come and what to do next, on standard error and in the JSON document.
    int FlashVerdict(RequestKind kind, int rc);

    const Environment& m_env;
    Console m_console;
    LoopDispatcher m_loop;
    HeadlessSurface m_surface;
    Configurator m_controller;
    ConfiguratorService& m_service;

    // Requests ended per kind (UI thread).
    std::array<int, KIND_COUNT> m_done{};
    nlohmann::json m_result = nlohmann::json::object();  // what --json shows
    // Each kind's last outcome (UI thread).
    std::array<OperationOutcome, KIND_COUNT> m_outcomes{};
    bool m_monitoring = false;
    bool m_polling = false;
    bool m_quietTimer = false;  // TIMER_QUIET_END runs
    bool m_shutDown = false;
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

}  // namespace qzn::cli
