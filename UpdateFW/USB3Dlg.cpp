/*
 * Runs the dialog: it keeps the device list current, hands requests to one worker thread and shows
 * their results. StartRequest stores a kind in m_requestKind and wakes the worker; CarryOutNext
 * carries it out and posts the code, which OnOperationStatus handles. That handler reads the kind
 * again from m_requestKind, so no new request may start until the last completion has been
 * handled; RequestInProgress tells. OnInitDialog must come first, as it starts the worker and the
 * timer, and OnDestroy stops both before the device is closed.
 */
#include "USB3Dlg.h"

#include <chrono>
#include <climits>
#include <span>

#include "Resource.h"
#include "device/InputResolution.h"
#include "protocol/VendorUsbDevice.h"
#include "service/ProtocolTexts.h"

namespace qzn {

using namespace res;

CUSB3Dlg::CUSB3Dlg(DialogSurface& surface, Dispatcher& dispatcher, HidBus* hidBus, UsbBus* usbBus)
    : m_hidBus(hidBus), m_usbBus(usbBus), m_surface(surface), m_dispatcher(dispatcher) {}

// OnDestroy may already have run when the window ended; its own guard makes this second call do
// nothing.
CUSB3Dlg::~CUSB3Dlg() {
    OnDestroy();
}

// ---------------------------------------------------------------- start-up

void CUSB3Dlg::OnInitDialog(const std::string& programPath) {
    // A second call would start the worker and the timer again.
    if (m_initialised) return;
    m_initialised = true;

    // Step 3 (the input and resolution tables) belongs to the input and
    // resolution lists; FillSelectionLists is empty until they exist.
    FillSelectionLists();
    // The first row of each table stands as the current choice until a successful status query
    // brings a code found in the tables.
    m_videoStatus.input = INPUT_TABLE[0].code;
    m_videoStatus.resolution = RESOLUTION_TABLE[0].code;
    m_surface.ShowControl(IDC_OUTCOME, false);  // nothing has ended yet

    AppendLog(IDS_LOG_BANNER);
    // No list has this count, so the first pass sees a change even with no device attached: it
    // logs "0 device(s) detected." and applies the NoDevice state.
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
    // The path "/opt/tool/update" gives the folder "/opt/tool"; a bare "update" gives ".", the
    // current folder.
    const std::string folder =
        slash == std::string::npos ? std::string(".") : programPath.substr(0, slash);
    m_bootProgrammerPath = folder + "/" + BOOT_PROGRAMMER_FILE;

    m_dispatcher.SetTimer(TIMER_REENUMERATE, TIMER_REENUMERATE_MS,
                          [this] { OnTimer(TIMER_REENUMERATE); });

    RunEnumerationPass();
}

// ---------------------------------------------------------------- log and enable rule

void CUSB3Dlg::AppendLog(const std::string& text) {
    // The text is captured by reference, so this relies on Invoke finishing the call before it
    // returns.
    m_dispatcher.Invoke([&] { m_surface.AppendText(IDC_STATUS_LOG, text); });
}

void CUSB3Dlg::SetControlTextFromAnyThread(int id, const std::string& text) {
    // The video format is also kept as a member, because OnOperationStatus copies it into the
    // status record. Writer and reader use the worker's lock, as they may be on different threads.
    if (id == IDC_VIDEO_FORMAT) m_worker.Locked([&] { m_videoFormat = text; });
    m_dispatcher.Invoke([&] { m_surface.SetControlText(id, text); });
}

// Turns an event into flags and then recomputes the controls from all of them. The two device
// flags are independent: selecting one kind of device does not clear the other's flag, and only
// NoDevice clears both. m_deviceMode, in contrast, holds just the latest selection.
void CUSB3Dlg::UpdateControlStates(ControlEvent event) {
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

void CUSB3Dlg::ApplyEnableRule() {
    // Computed on the calling thread from the flags as they are now; the later
    // computation wins.
    const bool app = m_appDeviceSeen != 0;
    // With only a boot loader seen and the worker idle, the update and upload buttons are enabled
    // while the I2C, LMH0394, camera and list controls stay off. While the worker is busy, all
    // eight are off.
    const bool any = app || m_bootDeviceSeen != 0;
    const bool idle = m_workerIdle != 0;
    const std::pair<int, bool> states[] = {
        {IDC_USB_UPDATE, any && idle},  {IDC_FPGA_UPDATE, any && idle},
        {IDC_FPGA_UPLOAD, any && idle}, {IDC_I2C, app && idle},
        {IDC_LMH0394, app && idle},     {IDC_CAMERA, app && idle},
        {IDC_INPUT_LIST, app && idle},  {IDC_RESOLUTION_LIST, app && idle},
    };
    m_dispatcher.Invoke([&] {
        for (const auto& [id, enable] : states) m_surface.EnableControl(id, enable);
        // The panel's exchanges go through a HID entry of a device that runs its
        // application firmware, and would only be refused while a request runs.
        const DeviceEntry* selected = m_devices.Selected();
        // Unlike the flags above, this follows the entry selected at the moment the call runs. An
        // empty selection disables the panel.
        const bool panel =
            idle && selected != nullptr && selected->OverHid() && !selected->InBootLoader();
        for (int id : {IDC_HID_READ, IDC_HID_WRITE, IDC_GET_FW_VERSION, IDC_GET_FPGA_VERSION})
            m_surface.EnableControl(id, panel);
    });
}

// Releases whichever handle is open and may be called when none is. The control endpoint was
// obtained from the device object, so its pointer is cleared along with it; CarryOutNext would
// otherwise reset an endpoint that is gone.
void CUSB3Dlg::CloseDevice() {
    if (m_device) {
        m_device->Close();
        m_device.reset();
        m_controlEndpoint = nullptr;
    }
    m_hidHandle.reset();
}

void CUSB3Dlg::OnBnClickedAbout() {
    m_surface.MessageBox(IDS_ABOUT, MsgIcon::Information, MsgButtons::Ok);
}

// ---------------------------------------------------------------- progress bar

void CUSB3Dlg::SetProgressPhase(const std::string& phase) {
    SetControlTextFromAnyThread(IDC_PROGRESS, phase);
}

void CUSB3Dlg::PrepareProgressPercent() {
    m_surface.SetControlText(IDC_PROGRESS, "");
    m_surface.ProgressSetRange(IDC_PROGRESS, 0, 100);
    m_surface.ProgressSetPos(IDC_PROGRESS, 0);
    m_surface.ShowControl(IDC_PROGRESS, true);
}

void CUSB3Dlg::PrepareProgressMarquee() {
    m_surface.ProgressSetMarquee(IDC_PROGRESS, true, MARQUEE_INTERVAL_MS);
    m_surface.ShowControl(IDC_PROGRESS, true);
}

void CUSB3Dlg::StopProgressMarquee() {
    m_surface.ProgressSetMarquee(IDC_PROGRESS, false, MARQUEE_INTERVAL_MS);
}

// ---------------------------------------------------------------- worker

void CUSB3Dlg::StartRequest(WorkerRequest kind) {
    // These three kinds end in an outcome text, so the previous one is hidden and its failure
    // details dropped. Otherwise ShowOutcome could explain a new failure with an old cause.
    if (kind == UpdateUsbFirmware || kind == ProgramFpga || kind == UploadFpga) {
        m_surface.ShowControl(IDC_OUTCOME, false);
        m_lastFailure = FlashFailure{};
        m_outcomeAdvice.clear();
    }
    // Stored before the wake-up, because the worker reads the kind as soon as it runs.
    m_requestKind = kind;
    WakeWorker();
}

void CUSB3Dlg::WakeWorker() {
    m_worker.Wake();
}

bool CUSB3Dlg::WorkerSleep(int ms) {
    return m_worker.Sleep(ms);
}

namespace {

// Fails every report once the window is ending and the worker must stop.
class GuardedHidDevice : public HidDevice {
  public:
    GuardedHidDevice(std::unique_ptr<HidDevice> inner, const std::atomic<bool>* abort)
        : m_inner(std::move(inner)), m_abort(abort) {}
    bool SetFeature(const uint8_t* buffer, size_t length) override {
        // The flag is tested before each report, so a sequence of reports ends at the next one; a
        // report already under way is not interrupted.
        return !m_abort->load() && m_inner->SetFeature(buffer, length);
    }
    bool GetFeature(uint8_t* buffer, size_t length) override {
        return !m_abort->load() && m_inner->GetFeature(buffer, length);
    }
    bool SetOutputReport(const uint8_t* buffer, size_t length) override {
        return !m_abort->load() && m_inner->SetOutputReport(buffer, length);
    }
    bool GetInputReport(uint8_t* buffer, size_t length) override {
        return !m_abort->load() && m_inner->GetInputReport(buffer, length);
    }

  private:
    std::unique_ptr<HidDevice> m_inner;
    // Not owned: it points to the worker's flag, so the worker must outlive this wrapper.
    const std::atomic<bool>* m_abort;
};

}  // namespace

// Takes ownership of the handle. A null handle stays null and is not wrapped, so a later test for
// an open handle still works.
std::unique_ptr<HidDevice> CUSB3Dlg::GuardHidDevice(std::unique_ptr<HidDevice> device) {
    if (!device) return nullptr;
    return std::make_unique<GuardedHidDevice>(std::move(device), m_worker.AbortFlag());
}

void CUSB3Dlg::PostOperationStatus(int32_t wParam, int32_t lParam) {
    // lParam 1 marks the end of a request, with the result code in wParam; lParam 0 marks
    // progress, with the bar position in wParam.
    const bool completion = lParam == 1;
    m_worker.PostToUi(
        [this, alive = m_alive.Weak(), wParam, lParam] {
            // The posted call can run after the dialog has ended, so the weak pointer is tested
            // before any member is touched.
            if (!alive.expired()) OnOperationStatus(wParam, lParam);
        },
        completion,
        [this, alive = m_alive.Weak(), wParam, completion] {
            // Progress posts end here: listeners hear only of completions. The kind is read when
            // this runs, not when it was posted.
            if (alive.expired() || !completion || m_events == nullptr) return;
            m_events->RequestDone(static_cast<WorkerRequest>(m_requestKind.load()), wParam);
        });
}

// One request on the worker thread, after its hand-over (step 8 comes first:
// the thread is created asleep).
void CUSB3Dlg::CarryOutNext() {
    // Copied once, so the check below and the call work on the same kind.
    const int32_t kind = m_requestKind;
    UpdateControlStates(WorkerBusy);
    m_busy = 1;
    if (m_controlEndpoint != nullptr) m_controlEndpoint->Reset();

    // Kinds that name no request are skipped without a completion.
    const bool known =
        kind == UpdateUsbFirmware || (kind >= ProgramFpga && kind <= QueryVideoStatus);
    if (known) {
        const int32_t code = CarryOutRequest(static_cast<WorkerRequest>(kind));
        // Posted before the worker is marked idle. The other way round, the UI could find it idle
        // with no completion pending and start a request under which this result would be read.
        PostOperationStatus(code, 1);
    }

    UpdateControlStates(WorkerIdle);
    m_busy = 0;
}

int32_t CUSB3Dlg::OnOperationStatus(int32_t wParam, int32_t lParam) {
    // The message does not carry its kind, so it is taken from the request last started. Progress
    // messages only move the bar and break out early; completions go on to the log, the outcome
    // text and the clean-up.
    const int32_t kind = m_requestKind;
    switch (kind) {
        case UpdateUsbFirmware:
            if (lParam == 0) {
                m_surface.ProgressSetPos(IDC_PROGRESS, wParam);
                break;
            }
            ShowTransferStatus(wParam);
            m_surface.ShowControl(IDC_PROGRESS, false);
            StopProgressMarquee();
            // Must come before the lines that clear m_firmwareOverHid and the stage, since
            // ShowOutcome reads both to choose its advice.
            ShowOutcome(UpdateUsbFirmware, wParam);
            if (m_firmwareOverHid && wParam == ResultSuccess) ArmFirmwareRestartWatch();
            m_firmwareOverHid = false;
            if (m_bootHandOver.stage == BootStage::FirmwareWritten) {
                // Reset before the message box, which waits for the user, so the finished
                // hand-over is not still on record meanwhile.
                m_bootHandOver.stage = BootStage::None;
                m_surface.MessageBox(IDS_RESTART_DEVICE, MsgIcon::Information, MsgButtons::Ok);
            }
            break;
        case ProgramFpga:
        case UploadFpga:
            if (lParam == 0) {
                m_surface.ProgressSetPos(IDC_PROGRESS, wParam);
                break;
            }
            ShowTransferStatus(wParam);
            m_surface.ShowControl(IDC_PROGRESS, false);
            ShowOutcome(static_cast<WorkerRequest>(kind), wParam);
            break;
        case SetInput:
        case SetResolution:
            ShowTransferStatus(wParam);
            m_surface.ShowControl(IDC_PROGRESS, false);
            StopProgressMarquee();
            break;
        case ReadI2c:
        case ReadLmh0394:
        case ReadCamera:
        case WriteI2c:
        case WriteLmh0394:
        case WriteCamera: {
            const bool write = kind == WriteI2c || kind == WriteLmh0394 || kind == WriteCamera;
            // The register dialog may not be open; the first argument is 1 for a write and 0 for a
            // read.
            if (m_commDialog != nullptr) m_commDialog->PostRegisterResult(write ? 1 : 0, 0);
            ShowTransferStatus(wParam);
            m_surface.ShowControl(IDC_PROGRESS, false);
            StopProgressMarquee();
            break;
        }
        case QueryVideoStatus:
            m_surface.ShowControl(IDC_PROGRESS, false);
            StopProgressMarquee();
            if (wParam == 0) {
                // The record takes over only a code that the list can show. An unknown code leaves
                // both the selection and the recorded value as they were.
                if (SelectByItemData(IDC_INPUT_LIST, m_currentInput))
                    m_videoStatus.input = m_currentInput;
                if (SelectByItemData(IDC_RESOLUTION_LIST, m_currentResolution))
                    m_videoStatus.resolution = m_currentResolution;
            }
            m_videoStatus.queried = true;
            m_videoStatus.result = wParam;
            m_videoStatus.format = m_worker.Locked([this] { return m_videoFormat; });
            break;
        default:
            break;
    }
    return 0;
}

// Selects the row whose table code equals data, relying on the list having its rows in table
// order: a match in the third table entry selects row 2. A list ID other than the input list's is
// taken as the resolution list.
bool CUSB3Dlg::SelectByItemData(int listId, uint32_t data) {
    const std::span<const SelectionEntry> table =
        listId == IDC_INPUT_LIST ? std::span<const SelectionEntry>(INPUT_TABLE)
                                 : std::span<const SelectionEntry>(RESOLUTION_TABLE);
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i].code == data) {
            m_surface.ListSetSelection(listId, static_cast<int>(i));
            return true;
        }
    }
    return false;
}

bool CUSB3Dlg::Busy() {
    // Wider than RequestInProgress: an opening or a selection that was put off also counts as work
    // still to come.
    return RequestInProgress() || m_deferredOpen || m_deferredSelection;
}

bool CUSB3Dlg::AwaitingBootProgrammer() const {
    return m_bootHandOver.AwaitingProgrammer();
}

VideoStatus CUSB3Dlg::LastVideoStatus() const {
    return m_videoStatus;
}

void CUSB3Dlg::ShowTransferStatus(int32_t code) {
    AppendLog(std::string("Transfer status: ") + TransferStatusText(code) + ".\n");
}

void CUSB3Dlg::ShowOutcomeText(const std::string& text) {
    m_surface.SetControlText(IDC_OUTCOME, text);
    m_surface.ShowControl(IDC_OUTCOME, true);
}

void CUSB3Dlg::ShowOutcome(WorkerRequest kind, int32_t code) {
    // The verdict names the result and the advice says what to do next. Within the update branch
    // the order of the tests matters: the hand-over stages come before the general success, which
    // would otherwise report a started programmer as finished work.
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
        // OnOperationStatus calls this for three kinds only, so what is left here is UploadFpga.
        verdict = std::string("FPGA read-back: ") + TransferStatusText(code) + ". ";
        if (ok) {
            advice = "The design was saved to " + m_fpgaPath + ".";
        } else if (m_lastFailure.step == FlashStep::NoDesign) {
            advice = "No complete FPGA design is stored on the device: write one first.";
        } else {
            advice = "No file was written; try again.";
        }
    }
    // Kept only for failures; a success clears it, although its advice is still shown.
    m_outcomeAdvice = ok ? std::string() : advice;
    ShowOutcomeText(verdict + advice);
}

// ---------------------------------------------------------------- device list

void CUSB3Dlg::RunEnumerationPass() {
    const int32_t count = EnumerateDevices();
    // Only a changed count is logged. If one device is swapped for another the count stays 1 and
    // nothing is logged, but the steps below still run.
    if (count != m_deviceCount) {
        m_deviceCount = count;
        AppendLog(std::to_string(count) + " device(s) detected.\n");
        if (count == 0) UpdateControlStates(NoDevice);
    }
    // Outside the count test on purpose: a device that restarts into its boot loader can leave the
    // count unchanged.
    CheckFirmwareRestart();
    // While a request runs the worker is using the open handle, so the device must not be reopened
    // under it.
    if (m_deviceCount > 0 && !RequestInProgress()) OpenSelectedDevice();
}

bool CUSB3Dlg::RequestInProgress() {
    // From the hand-over until the completion has been handled: a request
    // started earlier would have its completion read under the new kind.
    return m_worker.InProgress([this] { return m_workerIdle != 0; });
}

bool CUSB3Dlg::FlashWriteInProgress() {
    // m_requestKind keeps its value after a request has ended, so it means something only together
    // with RequestInProgress. UploadFpga is left out because it reads the design and writes no
    // flash.
    const int32_t kind = m_requestKind;
    return (kind == UpdateUsbFirmware || kind == ProgramFpga) && RequestInProgress();
}

bool CUSB3Dlg::ConfirmClose() {
    // Without a flash write there is nothing to lose, so closing needs no question; during one,
    // only a Yes lets the window close.
    if (!FlashWriteInProgress()) return true;
    std::string text = IDS_CLOSE_DURING_WRITE;
    text.replace(text.find("%s"), 2,
                 m_requestKind == UpdateUsbFirmware ? "firmware" : "FPGA design");
    return m_surface.MessageBox(text, MsgIcon::Warning, MsgButtons::YesNo) == MsgAnswer::Yes;
}

int32_t CUSB3Dlg::OnDeviceChange(uintptr_t /*wParam*/, intptr_t /*lParam*/) {
    ++m_devicePasses;
    RunEnumerationPass();
    return 1;
}

// ---------------------------------------------------------------- end

void CUSB3Dlg::OnDestroy() {
    if (m_destroyed) return;
    m_destroyed = true;
    // The order matters. The timers go first so that no tick starts another request, then the
    // worker is told to quit and waited for, and only then is the device it uses closed. Last,
    // m_alive is ended so that calls still queued drop out without touching the dialog.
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
