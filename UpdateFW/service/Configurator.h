// The configurator's service: the device list model, the worker thread that
// carries out every device request, the busy and deferral rules and the
// lifecycle. It never touches a widget: it tells its client through
// ServiceEvents and reaches the UI thread through the Dispatcher, so the Qt
// window, the command-line tool and tests share it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Dispatcher.h"
#include "core/BootHandOver.h"
#include "core/DeviceEntry.h"
#include "core/DeviceFollow.h"
#include "core/FlashFailure.h"
#include "core/ImageBytes.h"
#include "core/ImagePolicy.h"
#include "core/ProgressText.h"
#include "core/RequestKind.h"
#include "core/ResultCode.h"
#include "files/FileBytes.h"
#include "protocol/FirmwareDownload.h"
#include "protocol/OperationContext.h"
#include "service/ConfiguratorService.h"
#include "service/DeviceSession.h"
#include "service/FlashWrites.h"
#include "service/HidExchange.h"
#include "service/OperationHost.h"
#include "service/Requests.h"
#include "service/Worker.h"
#include "service/WorkerOperation.h"
#include "service/WriteHistory.h"
#include "transport/HidTransport.h"
#include "transport/UsbTransport.h"

namespace qzn {

class VendorUsbDevice;
class ControlEndpoint;

enum DeviceMode : int32_t {
    DeviceModeNone = 0,
    DeviceModeApplication = 1,
    DeviceModeBootLoader = 2
};

enum ControlEvent : int32_t {
    AppDeviceSelected = 0,
    BootDeviceSelected = 1,
    NoDevice = 2,
    WorkerBusy = 3,
    WorkerIdle = 4,
};

class Configurator : public ConfiguratorService, private OperationHost, private ExchangeHost {
  public:
    // events: the client, told on the dispatcher's thread. hidBus and usbBus
    // may be null (no such transport on this system).
    Configurator(ServiceEvents& events, Dispatcher& dispatcher, HidBus* hidBus, UsbBus* usbBus);
    // Runs OnDestroy if the owner has not. Owners that override CarryOutRequest
    // must call OnDestroy themselves before their own members go away.
    virtual ~Configurator();
    Configurator(const Configurator&) = delete;
    Configurator& operator=(const Configurator&) = delete;

    // Window initialisation after the window itself is sized and iconed.
    // programPath is the running program's full path (for the boot programmer).
    void OnInitDialog(const std::string& programPath);
    // Window destruction: timer killed, worker ended (bounded wait), device closed.
    void OnDestroy();

    // Which images may be written (the programs' main knows whether the devices are real).
    void SetImagePolicy(std::shared_ptr<const ImagePolicy> policy) {
        m_imagePolicy = std::move(policy);
    }
    // The device maker's own vendor ID (the installation's setting).
    void SetOwnVendorId(std::optional<uint16_t> vendorId) { m_ownVendorId = vendorId; }

    // ---- the service (ConfiguratorService.h) ----
    void Start(const ServiceSettings& settings) override;
    // A device arrived or left: the enumeration pass.
    void DevicesChanged() override;
    void ShutDown() override { OnDestroy(); }
    void SetInterruption(WriteInterruption* interruption) override {
        m_interruption = interruption;
    }
    void SetRegisterResultSink(RegisterResultSink* sink) override { m_registerSink = sink; }
    RegisterResultSink* RegisterSink() const override { return m_registerSink; }
    const DeviceList& Devices() const override { return m_devices; }
    void SelectDevice(int index) override;
    void TakeDeviceChoice(int index) override;
    StartResult StartWrite(std::shared_ptr<const FlashWrite> write,
                           const WriteDecision& decide) override {
        return Attempt([&] { return StartFlashWrite(write, decide); });
    }
    ImageBytes LastFpgaImage() const override { return m_lastFpgaImage; }
    StartResult ReadFpgaFile(const std::string& path,
                             ReadBackUse use = ReadBackUse::Upload) override {
        return Attempt([&] { return StartFpgaRead(path, use); });
    }
    StartResult StartOperation(const WorkerOperation& operation) override {
        return Attempt([&] { return StartWorkerOperation(operation); });
    }
    using ConfiguratorService::RunExchange;
    OperationOutcome RunExchange(HidExchange& exchange) override;
    bool Busy() override;
    // True from a request's hand-over until its completion has been handled;
    // while it holds, the open device stays untouched.
    bool RequestInProgress() override;
    std::string CloseQuestion() override;
    bool AwaitingBootProgrammer() const override;
    VideoStatus LastVideoStatus() const override;
    std::vector<uint8_t> RegisterBytes() const override { return m_registerBytes; }
    void SetFirmwareVerify(bool verify) override { m_verifyFirmware = verify; }
    bool FirmwareVerify() const override { return m_verifyFirmware; }
    void SetFpgaVerifyFollows(bool follows) override { m_fpgaVerifyFollows = follows; }
    VersionChange LastVersionChange() const override { return m_versionChange; }
    VersionChange ReadVersionAfterWrite() override;
    Comeback DeviceComeback() const override { return m_comeback; }

    // ---- state, for the programs and their tests ----
    // No request in progress and the worker done with the last one.
    bool Idle();
    // True while a firmware or FPGA update request runs: stopping it part-way
    // leaves the device without valid firmware or FPGA design (the question names which).
    bool FlashWriteInProgress();
    bool WorkerRunning() const { return m_worker.Running(); }
    // True once the window is ending and the worker was asked to stop its
    // request at the next exchange (the wait for it has expired).
    bool Aborting() const { return m_worker.Aborting(); }
    // Where the boot loader's hand-over stands.
    BootStage HandOverStage() const { return m_bootHandOver.stage; }
    DeviceMode Mode() const { return m_deviceMode; }
    // The boot programmer: the first of its folders that holds it, else the
    // path in the first folder.
    std::string BootProgrammerPath() const;
    // Where the boot programmer is looked for, in order.
    const std::vector<std::string>& BootProgrammerFolders() const {
        return m_bootProgrammerFolders;
    }

    // ---- the service step by step: what the programs' tests and benches drive ----
    // Hands request to the worker and wakes it (the end of every start).
    void StartRequest(std::shared_ptr<DeviceRequest> request);
    // A request's completion, as the worker posts it (UI thread).
    void OnCompletion(const DeviceRequest& request, const RequestResult& result);
    // The open device and its flash.
    DeviceSession& Session() { return m_session; }
    // The abort flag, for vendor device objects (VendorUsbDevice's abort).
    const std::atomic<bool>* AbortFlag() const { return m_worker.AbortFlag(); }
    // The worker's waits: returns false early when the request is being aborted.
    bool WorkerSleep(int ms);
    // A request's progress, posted from the worker.
    void PostProgress(int32_t value);
    void AppendLog(const std::string& text);
    void UpdateControlStates(ControlEvent event);
    // The enable rule's flags as they are, without an event.
    void SetEnableFlags(bool application, bool bootLoader, bool idle);
    bool AnyDeviceSeen() const { return m_appDeviceSeen != 0 || m_bootDeviceSeen != 0; }
    void ShowTransferStatus(ResultCode code) override;
    void PrepareProgressPercent();
    void PrepareProgressMarquee();
    // Closes what is open, then opens list entry index by its tag.
    // programmerAnswers: the request is one a running boot programmer serves
    // (the read-back), so a boot programmer entry skips the presence request.
    OpenEntryResult OpenDeviceEntry(int index, uint32_t tag, bool programmerAnswers = false);
    void OpenSelectedDevice();
    // A register request without fields: op a RegisterOp 0-5, count the byte
    // count of a read. Returns 0.
    int32_t OnRegisterRequest(int32_t op, int32_t count);
    // A selection or an open waits for the running request's completion.
    bool Deferred() const { return m_deferredOpen || m_deferredSelection; }

  protected:
    // Carries out one request on the worker. The default runs it against the
    // open device; a test's or bench's own carries out what it scripts.
    virtual RequestResult CarryOutRequest(DeviceRequest& request);
    // A request's progress, as the worker posts it (UI thread).
    void OnProgress(int32_t value);
    // The progress bar's text with the bytes done and the time left (worker).
    void PostProgressText(std::string text);
    // How an entry whose boot loader does not answer is refused: in a box, or
    // in the log (the automatic query; the FPGA write with the advice).
    enum class NoBootLoaderTold { Box, LogWithAdvice, LogLine };
    // Each refusal of a start: the box (when text is given) and the reason
    // its caller returns; both return false.
    bool Refuse(Refusal reason, const std::string& text, MsgIcon icon);
    bool Refused(Refusal reason, const std::string& text = {});
    StartResult Attempt(const std::function<bool()>& start);
    bool TellOpenFailed();
    // OpenDeviceEntry for a request; false when it failed, once told why.
    bool OpenOrRefuse(int index, uint32_t tag, NoBootLoaderTold told,
                      bool programmerAnswers = false);
    // Reads path whole into image; false when it cannot, once told why (a wait
    // for a FIFO's writer that a stop signal ended is the caller's to report).
    bool ReadImageOrRefuse(const std::string& path, ImageBytes& image, const ImageReadWords& words);

  private:
    // How a wait for a pipe's or FIFO's writer ends: on a stop signal where
    // there is one (qznctl); the window has none, so there it gives up after
    // IMAGE_WRITER_WAIT_S and sets *gaveUp rather than hang.
    StopCheck ImageWaitStop(bool* gaveUp) const;
    // ---- status log, progress and the outcome line ----
    void ShowVideoFormat(const std::string& text);
    void ApplyEnableRule();
    void CloseDevice();
    // Names the phase the progress bar counts (worker): a long erase shows as
    // its own phase instead of a bar that stands still.
    void SetProgressPhase(const std::string& phase);
    void StopProgressMarquee() override;
    // The outcome line of the normal view: how the last update or read-back
    // ended and, when it failed, what to do next. Kept until the next one starts.
    void ShowFirmwareOutcome(ResultCode code) override;
    void ShowFpgaWriteOutcome(ResultCode code) override;
    void ShowReadBackOutcome(ResultCode code, const std::string& path,
                             const std::string& fileError) override;
    // verdict and advice: the line; the advice is kept when it failed.
    void ShowFlashOutcome(bool ok, const std::string& verdict, const std::string& advice);
    void ShowOutcomeText(const std::string& text);
    // ---- the rest of a request's end (OperationHost) ----
    void SetHandOverStage(BootStage stage) override { m_bootHandOver.stage = stage; }
    void ReleaseHandOverImage() override;
    void EndRestartingWrite(RestartRoad road, bool written) override;
    void TellRestartDevice() override;
    void AwaitFpgaVersionAfter() override;
    void KeepComparison(const ImageComparison& comparison) override {
        m_lastComparison = comparison;
    }
    void KeepRegisterBytes(const std::vector<uint8_t>& bytes, bool write) override;
    void ShowVideoStatus(ResultCode code, uint8_t input, uint8_t resolution,
                         const std::string& format) override;
    // ---- what an exchange on the caller's thread uses (ExchangeHost) ----
    RequestResult RunOnDevice(DeviceRequest& request) override;
    void LogLine(const std::string& text) override { AppendLog(text); }
    void RestartStarts(RestartRoad road) override { NoteRestartStart(road); }
    void DeviceRestarts() override;
    // Shows a refusal of the bitstream reader from the worker: the UI thread
    // shows the box while the worker waits.
    void ShowWorkerMessage(const std::string& text);

    // ---- worker ----
    // One request on the worker thread, between WorkerBusy and WorkerIdle.
    void CarryOutNext();
    void PostCompletion(std::shared_ptr<DeviceRequest> request, const RequestResult& result);
    // The worker's sinks for the protocol objects: log, progress, phase,
    // message boxes and the waits that end early on abort.
    OperationContext WorkerContext();
    // Window timer handler (the re-enumeration step).
    void OnTimer(int id);
    BootProgrammerSource BootProgrammer() const;
    // The version the selected device runs, read without a log line or box:
    // "" when it cannot tell (not in its application firmware over HID, or no answer).
    std::string ReadRunningVersion(RequestKind kind);
    // The running version as the write's question and log name it.
    std::string RunningVersionLine(RequestKind kind);
    // Records what runs before a write of kind to the selected device.
    void NoteVersionBefore(RequestKind kind, const std::string& before);
    // Reads the version after the write when the device written is selected
    // again; true when it was read (and told).
    bool ReadVersionAfter();
    // The updated device is back in its application firmware.
    void FirmwareBack();
    void CheckFpgaReload();
    // text with the version after the write and the one before, when known.
    std::string VersionOutcome(const std::string& text) const;
    // The plan of a write put to the client's decision: the stock question,
    // the device's running version and the file's name, size and checksum.
    // verify, when given, is offered as a choice and takes the answer.
    bool DecideWrite(const WriteDecision& decide, const FlashWrite& write,
                     const std::string& runningLine, const ImageBytes& image, bool* verify);
    // On a boot loader's entry without a boot programmer to send: says where it
    // was looked for, in a box, and returns true (nothing may start).
    bool RefuseWithoutBootProgrammer();

    // ---- the history of writes (WriteHistory.cpp) ----
    // A firmware write, FPGA write or read-back starts: its record begins.
    void HistoryWriteStarted(RequestKind kind) override { HistoryStarted(kind, {}); }
    void HistoryWriteGoesOn() override { m_history.GoOn(); }
    void HistoryReadBackStarted(const std::string& path) override {
        HistoryStarted(RequestKind::UploadFpga, path);
    }
    // readBackPath: the file a read-back writes (none for a write).
    void HistoryStarted(RequestKind kind, const std::string& readBackPath);
    // Its request ended, with this outcome.
    void HistoryEnded(const OperationOutcome& outcome);
    // Keeps the record once nothing follows the write (the boot programmer's
    // return, the device's restart, the version after it); ending: now, as it stands.
    void HistorySettle(bool ending = false);

    // ---- device list ----
    // The enumeration pass of start-up and of every device change.
    void RunEnumerationPass();
    // Builds the device list; returns the number of entries.
    int32_t EnumerateDevices();
    // Opens the path that entry index shows (null on failure).
    HidDevice* OpenHidDevice(int index);
    // True when a device line is chosen; else says so in a box.
    bool DeviceChosen();
    // While a request is in progress, shows the "request in progress" message
    // and returns true: the caller must then leave the open device alone.
    bool RefuseWhileBusy();
    // A device-list selection or a pass's open that came while a request was
    // in progress runs once that request's completion has been handled, so the
    // running request keeps its device (UI thread only).
    void DeferUntilIdle(bool selection);
    void RunDeferred();
    // The opening shared by the exchanges on the caller's thread.
    bool OpenPanelDevice(const std::function<std::string()>& refusal = {});
    // The start shared by the worker's operations (WorkerOperation.h).
    bool StartWorkerOperation(const WorkerOperation& operation);
    // An operation's own refusal: in a box when it has words.
    bool RefuseAs(const StartRefusal& refusal);

    // ---- firmware restart watch ----
    // The start shared by the writes (FlashWrites.h).
    bool StartFlashWrite(const std::shared_ptr<const FlashWrite>& write,
                         const WriteDecision& decide);
    bool StartFpgaRead(const std::string& path, ReadBackUse use);
    // A device that restarts (a HID firmware update or FPGA write, a reset)
    // is watched until it is back: running its application firmware, in its
    // boot loader (a firmware written that does not start), or not at all
    // within the limit. What the list shows is taken when the write starts,
    // since the device may leave and come back before the completion is handled.
    void NoteRestartStart(RestartRoad road);
    // The selected device is about to be written or reset: the list keeps it
    // selected through its re-enumeration, whatever else is attached.
    void FollowSelectedDevice();
    // No longer followed; with nothing selected, the default line is.
    void StopFollowing() override;
    // The write ended and the device restarts now: the watch runs.
    void ArmRestartWatch();
    // The write failed: nothing restarts.
    void DropRestartWatch();
    void CheckRestart();
    void EndRestartWatch(bool timedOut);
    void DeviceBack();

    ServiceEvents& m_events;
    Dispatcher& m_dispatcher;
    HidBus* m_hidBus;
    UsbBus* m_usbBus;
    AliveToken m_alive;
    Worker m_worker{m_dispatcher};
    DeviceSession m_session{m_hidBus, m_usbBus, m_worker.AbortFlag()};
    bool m_destroyed = false;
    bool m_initialised = false;

    // The request handed to the worker: set on the UI thread under the
    // worker's lock, taken by the worker at its hand-over.
    std::shared_ptr<DeviceRequest> m_pending;
    std::shared_ptr<DeviceRequest> m_running;  // the worker's, from the hand-over
    std::atomic<RequestKind> m_requestKind{RequestKind::UpdateUsbFirmware};
    std::atomic<bool> m_quit{false};
    std::atomic<int32_t> m_busy{0};

    // The outcome of the last flash request, as the UI thread shows it.
    FlashFailure m_lastFailure;
    std::string m_outcomeAdvice;
    std::vector<std::string> m_bootProgrammerFolders;
    std::vector<std::string> m_extraProgrammerFolders;
    BootHandOver m_bootHandOver;
    // The write a boot loader's hand-over goes on with once its programmer is
    // back, and the image it writes.
    std::shared_ptr<const FlashWrite> m_handOverWrite;
    ImageBytes m_handOverImage;
    ImageBytes m_lastFpgaImage;
    ImageComparison m_lastComparison;  // the last read-back's verify, if it was one
    std::atomic<DeviceMode> m_deviceMode{DeviceModeNone};
    uint8_t m_currentInput = 0;
    uint8_t m_currentResolution = 0;
    std::vector<uint8_t> m_registerBytes;
    RegisterResultSink* m_registerSink = nullptr;

    int32_t m_deviceCount = -1;
    DeviceList m_devices;
    VideoStatus m_videoStatus;
    WriteInterruption* m_interruption = nullptr;
    // Set by the programs' main: with real devices the simulator's samples are refused.
    std::shared_ptr<const ImagePolicy> m_imagePolicy = ImagePolicyFor(false);
    // The device maker's own vendor ID, set by the programs from the
    // installation's setting; unset, only 0x04B4 is listed.
    std::optional<uint16_t> m_ownVendorId;

    // The three flags of the enable rule: m_appDeviceSeen/m_bootDeviceSeen
    // are written on the UI thread only, m_workerIdle on the worker only, both
    // threads read them.
    std::atomic<int32_t> m_appDeviceSeen{0};
    std::atomic<int32_t> m_bootDeviceSeen{0};
    std::atomic<int32_t> m_workerIdle{1};

    bool m_deferredOpen = false;
    bool m_deferredSelection = false;
    std::shared_ptr<bool> m_deferAlive = std::make_shared<bool>(true);

    bool m_firmwareOverHid = false;
    bool m_fpgaOverHid = false;  // the FPGA write running goes over HID: the device resets
    bool m_verifyFirmware = true;
    bool m_fpgaVerifyFollows = false;
    bool m_versionAfterOnReturn = true;
    std::string m_versionSerial;  // the serial number of the device written
    std::string m_outcomeText;    // the outcome line shown last
    VersionChange m_versionChange;
    // Why the last start was refused (UI thread).
    StartResult m_refusal;
    // The version after the write is still to be read once the device is back
    // (the FPGA: after a device pass that followed the write's end).
    bool m_versionAfterPending = false;
    int m_devicePassesAtWriteEnd = 0;
    bool m_fpgaDeviceLeft = false;  // seen gone since the FPGA write ended
    RestartRoad m_restartRoad = RestartRoad::Firmware;
    Comeback m_comeback = Comeback::None;
    int m_comebackLimitMs = COMEBACK_LIMIT_MS;
    bool m_watchRestart = false;
    bool m_restartDeviceLeft = false;  // a pass since the start did not list it
    int m_devicePasses = 0;            // passes run for device changes
    int m_devicePassesAtStart = 0;
    int m_devicePassesAtArm = 0;
    std::string m_restartPath;
    DeviceMark m_following;       // the device being written, while it may re-enumerate
    bool m_followedLeft = false;  // it has left the list since
    std::vector<std::string> m_bootEntriesBeforeRestart;
    std::vector<std::string> m_appEntriesBeforeRestart;
    WriteHistory m_history;
};

}  // namespace qzn
