#include "service/Configurator.h"

#include <chrono>
#include <climits>

#include "Resource.h"
#include "core/SelectionTables.h"
#include "protocol/VendorUsbDevice.h"
#include "service/ProtocolTexts.h"

namespace qzn {

using namespace res;

Configurator::Configurator(ServiceEvents& events, Dispatcher& dispatcher, HidBus* hidBus,
                           UsbBus* usbBus)
    : m_hidBus(hidBus), m_usbBus(usbBus), m_events(events), m_dispatcher(dispatcher) {}

Configurator::~Configurator() {
    OnDestroy();
}

// ---------------------------------------------------------------- start-up

void Configurator::Start(const ServiceSettings& settings) {
    SetImagePolicy(settings.imagePolicy);
    SetOwnVendorId(settings.ownVendorId);
    OnInitDialog(settings.programPath);
}

void Configurator::OnInitDialog(const std::string& programPath) {
    if (m_initialised) return;
    m_initialised = true;

    m_videoStatus.input = INPUT_TABLE[0].code;
    m_videoStatus.resolution = RESOLUTION_TABLE[0].code;
    m_events.Outcome({});  // nothing has ended yet

    AppendLog(IDS_LOG_BANNER);
    m_deviceCount = -1;

    // The worker starts asleep: it waits for its first wake-up.
    m_worker.Start(
        [this] {
            // Taken under the worker's lock so that RequestInProgress has no
            // gap between the hand-over and WorkerBusy (the UI would reopen
            // the device then).
            if (m_requestKind == Quit) return false;
            m_workerIdle = 0;
            return true;
        },
        [this] { CarryOutNext(); });

    // The folder of the running program, then the boot programmer's name.
    const size_t slash = programPath.find_last_of("/\\");
    const std::string folder =
        slash == std::string::npos ? std::string(".") : programPath.substr(0, slash);
    m_bootProgrammerPath = folder + "/" + BOOT_PROGRAMMER_FILE;

    m_dispatcher.SetTimer(TIMER_REENUMERATE, TIMER_REENUMERATE_MS,
                          [this] { OnTimer(TIMER_REENUMERATE); });

    RunEnumerationPass();
}

// ---------------------------------------------------------------- log and enable rule

void Configurator::AppendLog(const std::string& text) {
    m_dispatcher.Invoke([&] { m_events.LogText(text); });
}

void Configurator::ShowVideoFormat(const std::string& text) {
    m_worker.Locked([&] { m_videoFormat = text; });
    m_dispatcher.Invoke([&] { m_events.VideoFormatShown(text); });
}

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
        const DeviceEntry* selected = m_devices.Selected();
        states.panelDevice =
            selected != nullptr && selected->OverHid() && !selected->InBootLoader();
        m_events.ControlsChanged(states);
    });
}

void Configurator::CloseDevice() {
    m_session.Close();
}

// ---------------------------------------------------------------- progress bar

void Configurator::SetProgressPhase(const std::string& phase) {
    m_dispatcher.Invoke([&] { m_events.ProgressPhase(phase); });
}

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

void Configurator::StartRequest(WorkerRequest kind) {
    if (kind == UpdateUsbFirmware || kind == ProgramFpga || kind == UploadFpga) {
        m_events.Outcome({});
        m_lastFailure = FlashFailure{};
        m_outcomeAdvice.clear();
    }
    m_requestKind = kind;
    WakeWorker();
}

void Configurator::WakeWorker() {
    m_worker.Wake();
}

bool Configurator::WorkerSleep(int ms) {
    return m_worker.Sleep(ms);
}

void Configurator::PostProgress(int32_t value) {
    m_worker.PostToUi(
        [this, alive = m_alive.Weak(), value] {
            if (!alive.expired()) OnProgress(value);
        },
        false);
}

void Configurator::PostCompletion(int32_t code) {
    m_worker.PostToUi(
        [this, alive = m_alive.Weak(), code] {
            if (!alive.expired()) OnCompletion(code);
        },
        true,
        [this, alive = m_alive.Weak(), code] {
            if (alive.expired()) return;
            m_events.RequestDone(static_cast<WorkerRequest>(m_requestKind.load()), code);
        });
}

// One request on the worker thread, after its hand-over (the thread is
// created asleep).
void Configurator::CarryOutNext() {
    const int32_t kind = m_requestKind;
    UpdateControlStates(WorkerBusy);
    m_busy = 1;
    if (ControlEndpoint* endpoint = m_session.Endpoint()) endpoint->Reset();

    // Kinds that name no request are skipped without a completion.
    const bool known =
        kind == UpdateUsbFirmware || (kind >= ProgramFpga && kind <= QueryVideoStatus);
    if (known) {
        const int32_t code = CarryOutRequest(static_cast<WorkerRequest>(kind));
        PostCompletion(code);
    }

    UpdateControlStates(WorkerIdle);
    m_busy = 0;
}

void Configurator::OnProgress(int32_t value) {
    const int32_t kind = m_requestKind;
    if (kind == UpdateUsbFirmware || kind == ProgramFpga || kind == UploadFpga)
        m_events.ProgressValue(value);
}

void Configurator::OnCompletion(int32_t code) {
    const int32_t kind = m_requestKind;
    switch (kind) {
        case UpdateUsbFirmware:
            ShowTransferStatus(code);
            StopProgressMarquee();
            ShowOutcome(UpdateUsbFirmware, code);
            if (m_firmwareOverHid && code == ResultSuccess) ArmFirmwareRestartWatch();
            m_firmwareOverHid = false;
            if (m_bootHandOver.stage == BootStage::FirmwareWritten) {
                m_bootHandOver.stage = BootStage::None;
                m_events.Question(IDS_RESTART_DEVICE, MsgIcon::Information, MsgButtons::Ok);
            }
            break;
        case ProgramFpga:
        case UploadFpga:
            ShowTransferStatus(code);
            StopProgressMarquee();
            ShowOutcome(static_cast<WorkerRequest>(kind), code);
            break;
        case SetInput:
        case SetResolution:
            ShowTransferStatus(code);
            StopProgressMarquee();
            break;
        case ReadI2c:
        case ReadLmh0394:
        case ReadCamera:
        case WriteI2c:
        case WriteLmh0394:
        case WriteCamera: {
            const bool write = kind == WriteI2c || kind == WriteLmh0394 || kind == WriteCamera;
            if (m_commDialog != nullptr) m_commDialog->PostRegisterResult(write ? 1 : 0, 0);
            ShowTransferStatus(code);
            StopProgressMarquee();
            break;
        }
        case QueryVideoStatus:
            StopProgressMarquee();
            if (code == 0) {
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
            m_videoStatus.queried = true;
            m_videoStatus.result = code;
            m_videoStatus.format = m_worker.Locked([this] { return m_videoFormat; });
            break;
        default:
            break;
    }
}

bool Configurator::Busy() {
    return RequestInProgress() || m_deferredOpen || m_deferredSelection;
}

bool Configurator::AwaitingBootProgrammer() const {
    return m_bootHandOver.AwaitingProgrammer();
}

VideoStatus Configurator::LastVideoStatus() const {
    return m_videoStatus;
}

void Configurator::ShowTransferStatus(int32_t code) {
    AppendLog(std::string("Transfer status: ") + TransferStatusText(code) + ".\n");
}

void Configurator::ShowOutcomeText(const std::string& text) {
    m_events.Outcome(text);
}

void Configurator::ShowOutcome(WorkerRequest kind, int32_t code) {
    const bool ok = code == ResultSuccess;
    std::string verdict;
    std::string advice;
    if (kind == UpdateUsbFirmware) {
        verdict = std::string("Firmware update: ") + TransferStatusText(code) + ". ";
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
        } else if (code == ResultInvalidFile) {
            advice =
                "Put the device maker's Update.img in the current folder and "
                "CyBootProgrammer.img beside the program, then update again.";
        } else if (code == ResultInvalidSignature) {
            advice = "Update.img is not a firmware image: use the device maker's file.";
        } else {
            advice =
                "The device may have no valid firmware now: keep it connected (reconnect "
                "it if it left) and update it again before restarting it.";
        }
    } else if (kind == ProgramFpga) {
        verdict = std::string("FPGA update: ") + TransferStatusText(code) + ". ";
        if (ok && m_bootHandOver.stage == BootStage::FpgaProgrammerStarted) {
            advice = "Boot programmer started; waiting for the device to come back.";
        } else if (ok) {
            advice = "FPGA design written.";
        } else {
            advice =
                "The device may have no complete FPGA design now: keep it connected "
                "(reconnect it if it left) and write the design again.";
        }
    } else {
        verdict = std::string("FPGA read-back: ") + TransferStatusText(code) + ". ";
        if (ok) {
            advice = "The design was saved to " + m_fpgaPath + ".";
        } else if (m_lastFailure.step == FlashStep::NoDesign) {
            advice = "No complete FPGA design is stored on the device: write one first.";
        } else {
            advice = "No file was written; try again.";
        }
    }
    m_outcomeAdvice = ok ? std::string() : advice;
    ShowOutcomeText(verdict + advice);
}

// ---------------------------------------------------------------- device list

void Configurator::RunEnumerationPass() {
    const int32_t count = EnumerateDevices();
    if (count != m_deviceCount) {
        m_deviceCount = count;
        AppendLog(std::to_string(count) + " device(s) detected.\n");
        if (count == 0) UpdateControlStates(NoDevice);
    }
    CheckFirmwareRestart();
    if (m_deviceCount > 0 && !RequestInProgress()) OpenSelectedDevice();
}

bool Configurator::RequestInProgress() {
    // From the hand-over until the completion has been handled: a request
    // started earlier would have its completion read under the new kind.
    return m_worker.InProgress([this] { return m_workerIdle != 0; });
}

bool Configurator::FlashWriteInProgress() {
    const int32_t kind = m_requestKind;
    return (kind == UpdateUsbFirmware || kind == ProgramFpga) && RequestInProgress();
}

bool Configurator::ConfirmClose() {
    if (!FlashWriteInProgress()) return true;
    std::string text = IDS_CLOSE_DURING_WRITE;
    text.replace(text.find("%s"), 2,
                 m_requestKind == UpdateUsbFirmware ? "firmware" : "FPGA design");
    return m_events.Question(text, MsgIcon::Warning, MsgButtons::YesNo) == MsgAnswer::Yes;
}

int32_t Configurator::OnDeviceChange(uintptr_t /*wParam*/, intptr_t /*lParam*/) {
    ++m_devicePasses;
    RunEnumerationPass();
    return 1;
}

// ---------------------------------------------------------------- end

void Configurator::OnDestroy() {
    if (m_destroyed) return;
    m_destroyed = true;
    m_dispatcher.KillTimer(TIMER_REENUMERATE);
    m_dispatcher.KillTimer(TIMER_FIRMWARE_RESTART_WATCH);
    if (m_worker.Running()) {
        StartRequest(Quit);
        m_worker.Join(WORKER_QUIT_WAIT_MS);
    }
    CloseDevice();
    m_alive.Kill();
}

}  // namespace qzn
