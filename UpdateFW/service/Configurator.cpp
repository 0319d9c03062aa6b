/*
 * Hands device requests from the UI thread to one worker thread and turns their results into what
 * the client is shown. A start stores the request under the worker's lock and wakes the thread;
 * the worker runs it on the session and posts progress and completion back, where its Finish uses
 * the hooks here to word the outcome and arm the restart watch. Device changes run an enumeration
 * pass that also moves the restart and version checks on, by pass counts noted earlier. Settings
 * come before initialisation, and teardown ends the worker before it closes the device.
 */
#include "service/Configurator.h"

#include <chrono>
#include <climits>

#include "StartupTrace.h"
#include "core/SelectionTables.h"
#include "protocol/VendorUsbDevice.h"
#include "service/ProtocolTexts.h"
#include "service/ServiceTexts.h"
#include "service/ServiceTimers.h"

namespace qzn {

using namespace texts;

// The worker and the session are built by their initialisers in the class from the dispatcher and
// the buses set here, so these members must stay declared ahead of them.
Configurator::Configurator(ServiceEvents& events, Dispatcher& dispatcher, HidBus* hidBus,
                           UsbBus* usbBus)
    : m_events(events), m_dispatcher(dispatcher), m_hidBus(hidBus), m_usbBus(usbBus) {}

// After an earlier ShutDown this returns at once, through m_destroyed.
Configurator::~Configurator() {
    OnDestroy();
}

// ---------------------------------------------------------------- start-up

void Configurator::Start(const ServiceSettings& settings) {
    SetImagePolicy(settings.imagePolicy);
    SetOwnVendorId(settings.ownVendorId);
    m_extraProgrammerFolders = settings.bootProgrammerFolders;
    m_versionAfterOnReturn = settings.versionAfterOnReturn;
    if (settings.keepHistory) m_history.Enable(settings.programPath);
    m_comebackLimitMs = settings.comebackLimitMs;
    // Last, because initialisation already uses the settings: it builds the programmer folders and
    // runs the first enumeration pass, which may open a device.
    OnInitDialog(settings.programPath);
}

void Configurator::OnInitDialog(const std::string& programPath) {
    // A second call would start the worker and the timer again.
    if (m_initialised) return;
    m_initialised = true;

    // The first row of each table stands in until a query succeeds; m_videoStatus.queried tells
    // whether one has ended.
    m_videoStatus.input = INPUT_TABLE[0].code;
    m_videoStatus.resolution = RESOLUTION_TABLE[0].code;
    m_events.Outcome({});  // nothing has ended yet

    AppendLog(IDS_LOG_BANNER);
    // No real count equals -1, so the first pass logs its count even when it is 0, and then also
    // reports NoDevice.
    m_deviceCount = -1;

    // The worker starts asleep: it waits for its first wake-up.
    m_worker.Start(
        [this] {
            // Taken under the worker's lock so that RequestInProgress has no
            // gap between the hand-over and WorkerBusy (the UI would reopen
            // the device then).
            if (m_quit) return false;
            m_workerIdle = 0;
            // The move leaves m_pending empty, so a wake-up with no new request hands over null,
            // which CarryOutNext skips.
            m_running = std::move(m_pending);
            return true;
        },
        [this] { CarryOutNext(); });

    // The boot programmer: beside the running program first, then where the
    // installation's settings say a package puts data.
    const size_t slash = programPath.find_last_of("/\\");
    // "/opt/tool/app" gives "/opt/tool"; a bare "app" has no separator and gives ".", the current
    // folder.
    const std::string folder =
        slash == std::string::npos ? std::string(".") : programPath.substr(0, slash);
    std::vector<std::string> folders{folder};
    // The comparison is by text and with the program's folder alone; the order is kept, since the
    // first folder that holds the programmer is the one used.
    for (const std::string& extra : m_extraProgrammerFolders)
        if (extra != folder) folders.push_back(extra);
    m_bootProgrammerFolders = std::move(folders);

    m_dispatcher.SetTimer(TIMER_REENUMERATE, TIMER_REENUMERATE_MS,
                          [this] { OnTimer(TIMER_REENUMERATE); });

    // Called directly, not through DevicesChanged, so m_devicePasses stays 0: the start-up pass
    // does not count as a device change.
    RunEnumerationPass();
}

// ---------------------------------------------------------------- log and enable rule

void Configurator::AppendLog(const std::string& text) {
    // The lambda refers to the caller's string, so this relies on Invoke having run it before it
    // returns. The worker logs through here too.
    m_dispatcher.Invoke([&] { m_events.LogText(text); });
}

void Configurator::ShowVideoFormat(const std::string& text) {
    m_dispatcher.Invoke([&] { m_events.VideoFormatShown(text); });
}

// A selection sets its own seen flag and leaves the other one; NoDevice is the event that clears
// both. m_deviceMode follows the latest selection.
void Configurator::UpdateControlStates(ControlEvent event) {
    switch (event) {
        case AppDeviceSelected:
            m_appDeviceSeen = 1;
            m_deviceMode = DeviceModeApplication;
            break;
        case BootDeviceSelected:
            m_bootDeviceSeen = 1;
            m_deviceMode = DeviceModeBootLoader;
            break;
        case NoDevice:
            m_appDeviceSeen = 0;
            m_bootDeviceSeen = 0;
            m_deviceMode = DeviceModeNone;
            break;
        case WorkerBusy:
            // The hand-over has cleared this flag already; what the event adds is telling the
            // client through ApplyEnableRule.
            m_workerIdle = 0;
            break;
        case WorkerIdle:
            m_workerIdle = 1;
            break;
    }
    ApplyEnableRule();
}

void Configurator::ApplyEnableRule() {
    // Computed on the calling thread from the flags as they are now; the later
    // computation wins.
    ControlStates states;
    states.applicationDevice = m_appDeviceSeen != 0;
    states.bootDevice = m_bootDeviceSeen != 0;
    states.idle = m_workerIdle != 0;
    m_dispatcher.Invoke([&] {
        // The device list belongs to the UI thread, so it is read inside the lambda: the worker
        // also gets here, with WorkerBusy and WorkerIdle.
        const DeviceEntry* selected = m_devices.Selected();
        states.panelDevice =
            selected != nullptr && selected->OverHid() && !selected->InBootLoader();
        m_events.ControlsChanged(states);
    });
}

// m_deviceMode stays as it is, and the client learns of the new flags at the next
// UpdateControlStates.
void Configurator::SetEnableFlags(bool application, bool bootLoader, bool idle) {
    m_appDeviceSeen = application ? 1 : 0;
    m_bootDeviceSeen = bootLoader ? 1 : 0;
    m_workerIdle = idle ? 1 : 0;
}

void Configurator::CloseDevice() {
    m_session.Close();
}

// ---------------------------------------------------------------- progress bar

void Configurator::SetProgressPhase(const std::string& phase) {
    m_dispatcher.Invoke([&] { m_events.ProgressPhase(phase); });
}

// Calls the client without the dispatcher, so it must run on the UI thread, unlike
// SetProgressPhase, which the worker may call.
void Configurator::PrepareProgressPercent() {
    m_events.ProgressStarted(ProgressMode::Percent);
}

void Configurator::PrepareProgressMarquee() {
    m_events.ProgressStarted(ProgressMode::Busy);
}

void Configurator::StopProgressMarquee() {
    m_events.ProgressEnded();
}

// ---------------------------------------------------------------- worker

static bool IsFlashRequest(RequestKind kind) {
    // The read-back counts too: it writes nothing to the flash, but has the same progress bar,
    // failure place and outcome line.
    return kind == RequestKind::UpdateUsbFirmware || kind == RequestKind::ProgramFpga ||
           kind == RequestKind::UploadFpga;
}

// The order matters: the request prepares itself, the last outcome is cleared and the kind is set
// before the worker can wake, because progress and FlashWriteInProgress are judged by
// m_requestKind.
void Configurator::StartRequest(std::shared_ptr<DeviceRequest> request) {
    request->Started(*this);
    const RequestKind kind = request->Kind();
    if (IsFlashRequest(kind)) {
        m_events.Outcome({});
        // Cleared for each flash request, or OnCompletion would keep the failure place of the one
        // before.
        m_lastFailure = FlashFailure{};
        m_outcomeAdvice.clear();
        m_lastComparison = ImageComparison{};
    }
    m_requestKind = kind;
    m_worker.Locked([&] { m_pending = std::move(request); });
    m_worker.Wake();
}

bool Configurator::WorkerSleep(int ms) {
    return m_worker.Sleep(ms);
}

void Configurator::PostProgress(int32_t value) {
    m_worker.PostToUi(
        [this, alive = m_alive.Weak(), value] {
            // The callback may still be queued when OnDestroy has run; the expired token then
            // keeps it from touching this object.
            if (!alive.expired()) OnProgress(value);
        },
        false);
}

void Configurator::PostProgressText(std::string text) {
    m_worker.PostToUi(
        [this, alive = m_alive.Weak(), text = std::move(text)] {
            if (!alive.expired() && IsFlashRequest(m_requestKind)) m_events.ProgressPhase(text);
        },
        false);
}

// The posted callbacks share ownership of the request, so it outlives the worker's own reference
// until Finish has run. The kind and code are copied for the report that follows.
void Configurator::PostCompletion(std::shared_ptr<DeviceRequest> request,
                                  const RequestResult& result) {
    m_worker.PostToUi(
        [this, alive = m_alive.Weak(), request, result] {
            if (!alive.expired()) OnCompletion(*request, result);
        },
        true,
        [this, alive = m_alive.Weak(), kind = request->Kind(), code = result.code] {
            // Tested again, in case handling the completion ended the service.
            if (alive.expired()) return;
            OperationOutcome outcome;
            outcome.kind = kind;
            outcome.code = code;
            // The flash verdict was made by the completion just handled.
            if (IsFlashRequest(kind)) {
                outcome.where = m_lastFailure;
                outcome.advice = m_outcomeAdvice;
            }
            if (kind == RequestKind::UploadFpga) outcome.verify = m_lastComparison;
            // The record takes the outcome before the client hears of it, so a write started from
            // RequestDone cannot get ahead of the finished one.
            HistoryEnded(outcome);
            m_events.RequestDone(outcome);
        });
}

RequestResult Configurator::CarryOutRequest(DeviceRequest& request) {
    return request.Run(m_session, WorkerContext());
}

// One request on the worker thread, after its hand-over (the thread is
// created asleep).
void Configurator::CarryOutNext() {
    std::shared_ptr<DeviceRequest> request = std::move(m_running);
    UpdateControlStates(WorkerBusy);
    // Idle() needs this flag as well as RequestInProgress: it drops last, after the idle state has
    // been reported.
    m_busy = 1;
    if (ControlEndpoint* endpoint = m_session.Endpoint()) endpoint->Reset();

    // A wake-up without a request is skipped without a completion.
    if (request) {
        const RequestResult result = CarryOutRequest(*request);
        // Posted while the worker still counts as busy. With the idle flag set first there would
        // be a moment when nothing seems in progress although the completion is still to come.
        PostCompletion(std::move(request), result);
    }

    UpdateControlStates(WorkerIdle);
    m_busy = 0;
}

void Configurator::OnProgress(int32_t value) {
    if (IsFlashRequest(m_requestKind)) m_events.ProgressValue(value);
}

void Configurator::OnCompletion(const DeviceRequest& request, const RequestResult& result) {
    // A failure place noted earlier for this request wins over the result's. It must be settled
    // before Finish, because the outcome texts choose their advice by it.
    if (IsFlashRequest(request.Kind()) && m_lastFailure.step == FlashStep::None)
        m_lastFailure = result.where;
    request.Finish(*this, result);
}

void Configurator::ReleaseHandOverImage() {
    // While the boot programmer is awaited the image must stay, since the write goes on from it
    // once the device is back.
    if (!m_bootHandOver.AwaitingProgrammer()) m_handOverImage = ImageBytes();
}

void Configurator::EndRestartingWrite(RestartRoad road, bool written) {
    // Each road has its own flag, set for a write over HID; without it neither branch runs.
    // ShowFirmwareOutcome reads the firmware flag for its waiting text, so it has to come before
    // the flag is cleared here.
    bool& restarts = road == RestartRoad::Firmware ? m_firmwareOverHid : m_fpgaOverHid;
    // Arming checks the device list at once, so a device that is already back can bring the final
    // outcome within this call.
    if (restarts && written) ArmRestartWatch();
    if (restarts && !written) DropRestartWatch();
    restarts = false;
}

void Configurator::TellRestartDevice() {
    m_events.Notify({NoticeKind::RestartDevice, IDS_RESTART_DEVICE, MsgIcon::Information});
}

void Configurator::AwaitFpgaVersionAfter() {
    // Without a version from before the write there is nothing to compare, so no later read is
    // planned.
    if (m_versionChange.kind != RequestKind::ProgramFpga || m_versionChange.before.empty()) return;
    m_versionAfterPending = true;
    m_fpgaDeviceLeft = false;
    m_devicePassesAtWriteEnd = m_devicePasses;
}

void Configurator::KeepRegisterBytes(const std::vector<uint8_t>& bytes, bool write) {
    // Stored before the sink is told, so that a sink asking for RegisterBytes gets the new ones.
    m_registerBytes = bytes;
    if (m_registerSink != nullptr) m_registerSink->PostRegisterResult(write ? 1 : 0, 0);
}

void Configurator::ShowVideoStatus(ResultCode code, uint8_t input, uint8_t resolution,
                                   const std::string& format) {
    // Taken even from a failed query; the status and the client get them below on success alone.
    m_currentInput = input;
    m_currentResolution = resolution;
    if (code == ResultCode::Success) {
        // A code outside its table leaves the line shown before.
        if (InputName(m_currentInput) != nullptr) {
            m_videoStatus.input = m_currentInput;
            m_events.InputShown(m_currentInput);
        }
        if (ResolutionName(m_currentResolution) != nullptr) {
            m_videoStatus.resolution = m_currentResolution;
            m_events.ResolutionShown(m_currentResolution);
        }
    }
    // A failed query counts as queried too, with its code in result.
    m_videoStatus.queried = true;
    m_videoStatus.result = ToInt(code);
    m_videoStatus.format = format;
    MarkStartup("queried");
    // The device answers again: the version after a write can be read,
    // once this completion is out of the way.
    if (m_versionAfterPending && m_versionAfterOnReturn && code == ResultCode::Success) {
        m_dispatcher.Post([this, alive = m_alive.Weak()] {
            if (alive.expired()) return;
            // An FPGA version read without a device pass since the write could still be the old
            // design's: with 4 passes noted at the write's end, a count of 4 returns and 5 reads
            // on.
            if (m_versionChange.kind == RequestKind::ProgramFpga &&
                m_devicePasses <= m_devicePassesAtWriteEnd)
                return;
            if (ReadVersionAfter()) m_events.Outcome(VersionOutcome(m_outcomeText));
        });
    }
}

bool Configurator::Busy() {
    // A deferred open or selection still has to run after the completion, so the service stays
    // busy for it although no request is in progress.
    return RequestInProgress() || m_deferredOpen || m_deferredSelection;
}

bool Configurator::AwaitingBootProgrammer() const {
    return m_bootHandOver.AwaitingProgrammer();
}

VideoStatus Configurator::LastVideoStatus() const {
    return m_videoStatus;
}

void Configurator::ShowTransferStatus(ResultCode code) {
    AppendLog(std::string("Transfer status: ") + TransferStatusText(code) + ".\n");
}

void Configurator::ShowOutcomeText(const std::string& text) {
    // Kept because VersionOutcome later adds the versions to this text, and stored before the
    // history is asked to settle.
    m_outcomeText = text;
    m_events.Outcome(text);
    HistorySettle();
}

void Configurator::ShowFlashOutcome(bool ok, const std::string& verdict,
                                    const std::string& advice) {
    // The advice is kept for a failure, but the line shown carries it either way.
    m_outcomeAdvice = ok ? std::string() : advice;
    ShowOutcomeText(verdict + advice);
}

// The first branch that fits wins: success is split by the hand-over stage and the HID route,
// failure first by its code and then by what the flash holds.
void Configurator::ShowFirmwareOutcome(ResultCode code) {
    const bool ok = code == ResultCode::Success;
    std::string verdict = std::string("Firmware update: ") + TransferStatusText(code) + ". ";
    std::string advice;
    if (ok && m_bootHandOver.stage == BootStage::FirmwareProgrammerStarted) {
        advice = "Boot programmer started; waiting for the device to come back.";
    } else if (ok && m_bootHandOver.stage == BootStage::FirmwareWritten) {
        advice = "Firmware written. Restart the device to run it.";
    } else if (ok && m_firmwareOverHid) {
        // Not a success yet: that is known once the device is back.
        verdict = "Firmware update: written. ";
        advice = "Waiting for the device to restart with the new firmware...";
    } else if (ok) {
        advice = "Nothing more to do.";
    } else if (code == ResultCode::InvalidFile) {
        advice =
            "Put the device maker's CyBootProgrammer.img beside the program or into "
            "~/.local/share/qzn-kvt742q, then update again.";
    } else if (code == ResultCode::InvalidSignature) {
        advice = "Update.img is not a firmware image: use the device maker's file.";
    } else if (m_lastFailure.flash == FlashState::Unchanged) {
        advice = "Nothing was erased: the firmware on the device is unchanged. Update again.";
    } else if (m_lastFailure.flash == FlashState::Verified) {
        advice = "The new firmware is in the flash: restart the device to run it.";
    } else if (m_lastFailure.flash == FlashState::Written &&
               m_lastFailure.step != FlashStep::Verify) {
        advice =
            "Every byte was written but not confirmed: keep the device connected "
            "(reconnect it if it left) and update it again before restarting it.";
    } else {
        // A write whose bytes were all written but which failed in the verify step also ends here,
        // because its content is then in doubt.
        advice =
            "The device may have no valid firmware now: keep it connected (reconnect "
            "it if it left) and update it again before restarting it.";
    }
    ShowFlashOutcome(ok, verdict, advice);
}

void Configurator::ShowFpgaWriteOutcome(ResultCode code) {
    const bool ok = code == ResultCode::Success;
    const std::string verdict = std::string("FPGA update: ") + TransferStatusText(code) + ". ";
    std::string advice;
    if (ok && m_bootHandOver.stage == BootStage::FpgaProgrammerStarted) {
        advice = "Boot programmer started; waiting for the device to come back.";
    } else if (ok) {
        advice = "FPGA design written.";
    } else if (m_lastFailure.flash == FlashState::Unchanged) {
        advice = "Nothing was erased: the FPGA design on the device is unchanged. Try again.";
    } else if (m_lastFailure.flash != FlashState::Unknown &&
               m_lastFailure.step != FlashStep::Verify) {
        // Unchanged was taken above and Unknown is ruled out. A failure in the verify step goes to
        // the last branch instead, which asks for a new write.
        advice = "The whole design is in the flash: reconnect the device to load it.";
    } else {
        advice =
            "The device may have no complete FPGA design now: keep it connected "
            "(reconnect it if it left) and write the design again.";
    }
    ShowFlashOutcome(ok, verdict, advice);
}

void Configurator::ShowReadBackOutcome(ResultCode code, const std::string& path,
                                       const std::string& fileError) {
    const bool ok = code == ResultCode::Success;
    const std::string verdict = std::string("FPGA read-back: ") + TransferStatusText(code) + ". ";
    // The failure place is asked before the device's mode. A file failure without an error text
    // falls through to the later branches.
    std::string advice;
    if (ok) {
        advice = "The design was saved to " + PrintablePath(path) + ".";
    } else if (m_lastFailure.step == FlashStep::NoDesign) {
        advice = "No complete FPGA design is stored on the device: write one first.";
    } else if (m_lastFailure.step == FlashStep::File && !fileError.empty()) {
        // The device is fine: trying again helps only once the file can take it.
        advice = "The file could not be written: " + fileError + ".";
    } else if (m_deviceMode == DeviceModeBootLoader) {
        // The boot loader serves only its RAM requests, never a flash read.
        advice =
            "No file was written: the device runs its boot loader, which cannot read the "
            "flash. Let it start its firmware (restart it, or update the firmware), then "
            "read again.";
    } else {
        advice = "No file was written; try again.";
    }
    ShowFlashOutcome(ok, verdict, advice);
}

StopCheck Configurator::ImageWaitStop(bool* gaveUp) const {
    *gaveUp = false;
    // With an interruption *gaveUp stays false, so the caller can tell a stop signal from a wait
    // that ran out.
    if (m_interruption != nullptr) return [this] { return m_interruption->StopRequested(); };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(IMAGE_WRITER_WAIT_S);
    // The deadline counts from the call of ImageWaitStop, not from the first check. The check
    // writes through gaveUp, so that variable must outlive it.
    return [until, gaveUp] { return *gaveUp = std::chrono::steady_clock::now() >= until; };
}

// ---------------------------------------------------------------- device list

void Configurator::RunEnumerationPass() {
    const int32_t count = EnumerateDevices();
    // One device swapped for another leaves the count equal: nothing is logged, but the checks and
    // the open below still run.
    if (count != m_deviceCount) {
        m_deviceCount = count;
        AppendLog(std::to_string(count) + " device(s) detected.\n");
        if (count == 0) UpdateControlStates(NoDevice);
    }
    // Both checks read the list just built, so they have to follow EnumerateDevices.
    CheckRestart();
    CheckFpgaReload();
    // While the device being written is away nothing is selected, and nothing is asked.
    if (m_deviceCount > 0 && !RequestInProgress() &&
        (m_devices.Selected() != nullptr || m_following.Empty()))
        OpenSelectedDevice();
}

// After a HID FPGA write the device resets: once seen gone and back, the
// design it loaded is asked for its version.
void Configurator::CheckFpgaReload() {
    // A firmware update has its version read by FirmwareBack, so FPGA writes alone go on from
    // here.
    if (!m_versionAfterPending || !m_versionAfterOnReturn ||
        m_versionChange.kind != RequestKind::ProgramFpga)
        return;
    // Until a device change is counted after the write's end, the list says nothing about the
    // restart.
    if (m_devicePasses <= m_devicePassesAtWriteEnd || RequestInProgress()) return;
    bool listed = false;
    for (const DeviceEntry& entry : m_devices.entries)
        listed = listed || (entry.path == m_versionChange.path && entry.OverHid());
    if (!listed) {
        m_fpgaDeviceLeft = true;
        return;
    }
    // This takes two passes: after 4 at the write's end, pass 5 misses the device and pass 6 lists
    // it again. A device that no pass saw leave is left to ShowVideoStatus, which asks just for a
    // later pass.
    if (m_fpgaDeviceLeft && ReadVersionAfter()) m_events.Outcome(VersionOutcome(m_outcomeText));
}

bool Configurator::RequestInProgress() {
    // From the hand-over until the completion has been handled: a request
    // started earlier would have its completion read under the new kind.
    return m_worker.InProgress([this] { return m_workerIdle != 0; });
}

bool Configurator::Idle() {
    return !RequestInProgress() && m_busy == 0;
}

bool Configurator::FlashWriteInProgress() {
    // The kind stays set after its request ends, and starts out as a firmware update, so it means
    // something only together with RequestInProgress.
    const RequestKind kind = m_requestKind;
    return !m_quit &&
           (kind == RequestKind::UpdateUsbFirmware || kind == RequestKind::ProgramFpga) &&
           RequestInProgress();
}

std::string Configurator::CloseQuestion() {
    if (!FlashWriteInProgress()) return {};
    std::string text = IDS_CLOSE_DURING_WRITE;
    // The text must contain "%s": without it find returns npos and replace throws
    // std::out_of_range.
    text.replace(text.find("%s"), 2,
                 m_requestKind == RequestKind::UpdateUsbFirmware ? "firmware" : "FPGA design");
    return text;
}

void Configurator::DevicesChanged() {
    // Counted before the pass, so that the checks inside it see a number above the one noted when
    // the write started or ended.
    ++m_devicePasses;
    RunEnumerationPass();
}

// ---------------------------------------------------------------- end

void Configurator::OnDestroy() {
    if (m_destroyed) return;
    m_destroyed = true;
    // The timers go first, so that neither a pass nor the end of the restart watch comes in during
    // the teardown.
    m_dispatcher.KillTimer(TIMER_REENUMERATE);
    m_dispatcher.KillTimer(TIMER_COMEBACK_WATCH);
    if (m_worker.Running()) {
        // Set before the wake-up: the woken worker finds it at the hand-over and ends without
        // taking a pending request.
        m_quit = true;
        m_worker.Wake();
        m_worker.Join(WORKER_QUIT_WAIT_MS);
    }
    // Closed after the wait for the worker, whose request uses this session.
    CloseDevice();
    // Nothing can follow the write any more, so a record still waiting for a restart or a version
    // is kept as it stands.
    HistorySettle(true);
    // Callbacks still queued for the UI thread find the token expired and return without using
    // this object.
    m_alive.Kill();
}

}  // namespace qzn
