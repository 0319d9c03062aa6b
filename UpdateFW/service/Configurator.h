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
#include "core/FileBytes.h"
#include "core/FlashFailure.h"
#include "core/ImageBytes.h"
#include "core/ImagePolicy.h"
#include "core/RequestKind.h"
#include "core/ResultCode.h"
#include "core/WorkerRequest.h"
#include "protocol/FirmwareDownload.h"
#include "protocol/OperationContext.h"
#include "service/ConfiguratorService.h"
#include "service/DeviceSession.h"
#include "service/Worker.h"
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

// Completions carry result codes as int32_t: the names the controller uses.
constexpr int32_t ResultSuccess = ToInt(ResultCode::Success);
constexpr int32_t ResultFailed = ToInt(ResultCode::Failed);
constexpr int32_t ResultInvalidMediaType = ToInt(ResultCode::InvalidMediaType);
constexpr int32_t ResultInvalidSignature = ToInt(ResultCode::InvalidSignature);
constexpr int32_t ResultDeviceCreateFailed = ToInt(ResultCode::DeviceCreateFailed);
constexpr int32_t ResultIncorrectImageLength = ToInt(ResultCode::IncorrectImageLength);
constexpr int32_t ResultInvalidFile = ToInt(ResultCode::InvalidFile);
constexpr int32_t ResultEraseFailed = ToInt(ResultCode::EraseFailed);
constexpr int32_t ResultCorruptImage = ToInt(ResultCode::CorruptImage);
constexpr int32_t ResultUnknownI2cSize = ToInt(ResultCode::UnknownI2cSize);

// Receiver of WM_REGISTER_RESULT: the open register dialog.
class RegisterResultSink {
  public:
    virtual ~RegisterResultSink() = default;
    // Posted (never run inline) on the UI thread. wParam 0 read, 1 write.
    virtual void PostRegisterResult(int32_t wParam, int32_t lParam) = 0;
};

class Configurator : public ConfiguratorService {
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

    // ---- the service (ConfiguratorService.h) ----
    void Start(const ServiceSettings& settings) override;
    void DevicesChanged() override { OnDeviceChange(0, 0); }
    void ShutDown() override { OnDestroy(); }
    void SetInterruption(WriteInterruption* interruption) override {
        m_interruption = interruption;
    }
    const DeviceList& Devices() const override { return m_devices; }
    void SelectDevice(int index) override;
    void TakeDeviceChoice(int index) override;
    bool UpdateFirmware() override;
    bool ProgramFpgaFile(const std::string& path) override;
    bool ReadFpgaFile(const std::string& path) override;
    bool ChooseInput(std::optional<uint32_t> code) override;
    bool ChooseResolution(std::optional<uint32_t> code) override;
    bool AccessRegisters(const RegisterRequest& request) override;
    PanelResult HidPanelRead(const std::string& value, const std::string& length) override;
    PanelResult HidPanelWrite(const std::string& value, const std::string& length,
                              const std::string& data) override;
    PanelResult FirmwareVersion() override;
    PanelResult FpgaVersion() override;
    bool Busy() override;
    bool AwaitingBootProgrammer() const override;
    VideoStatus LastVideoStatus() const override;
    std::vector<uint8_t> RegisterBytes() const override { return m_registerData; }
    bool FirmwareFailedToStart() const override { return m_firmwareFailedToStart; }
    FlashFailure LastFailure() const override { return m_lastFailure; }
    std::string LastAdvice() const override { return m_outcomeAdvice; }

    // ---- set by the programs before OnInitDialog ----
    // Which images may be written (the programs' main knows whether the devices are real).
    void SetImagePolicy(std::shared_ptr<const ImagePolicy> policy) {
        m_imagePolicy = std::move(policy);
    }
    // The device maker's own vendor ID (the installation's setting).
    void SetOwnVendorId(std::optional<uint16_t> vendorId) { m_ownVendorId = vendorId; }

    // ---- status log and enable rule ----
    void AppendLog(const std::string& text);
    void UpdateControlStates(ControlEvent event);
    void CloseDevice();

    // ---- worker ----
    // A request's progress value, and its completion with its result code (UI thread).
    void OnProgress(int32_t value);
    void OnCompletion(int32_t code);
    void ShowTransferStatus(int32_t code);
    // The outcome line of the normal view: how the last update or read-back
    // ended and, when it failed, what to do next. Kept until the next one starts.
    void ShowOutcome(WorkerRequest kind, int32_t code);
    void ShowOutcomeText(const std::string& text);
    // Sets m_requestKind and wakes the worker (the hand-off of every handler).
    void StartRequest(WorkerRequest kind);
    // Wakes the worker for the m_requestKind already set.
    void WakeWorker();
    // True from a request's hand-over until its completion has been handled;
    // while it holds, the open device and the request record stay untouched.
    bool RequestInProgress() override;
    bool WorkerRunning() const { return m_worker.Running(); }
    // True while a firmware or FPGA update request runs: stopping it part-way
    // leaves the device without valid firmware or FPGA design (the question names which).
    bool FlashWriteInProgress();
    // Asks before the window closes during a flash write; true when it may close.
    bool ConfirmClose() override;
    // True once the window is ending and the worker was asked to stop its
    // request at the next exchange (the wait for it has expired).
    bool Aborting() const { return m_worker.Aborting(); }
    // The worker's waits: returns false early when the request is being aborted.
    bool WorkerSleep(int ms);
    // The abort flag, for vendor device objects (VendorUsbDevice's abort).
    const std::atomic<bool>* AbortFlag() const { return m_worker.AbortFlag(); }
    // Progress and completion posting (worker).
    void PostProgress(int32_t value);
    void PostCompletion(int32_t code);
    // The video format line, from either thread (the worker reads it).
    void ShowVideoFormat(const std::string& text);

    // Progress bar preparation (UI thread).
    void PrepareProgressPercent();
    // Names the phase the progress bar counts (worker): a long erase shows as
    // its own phase instead of a bar that stands still.
    void SetProgressPhase(const std::string& phase);
    void PrepareProgressMarquee();
    void StopProgressMarquee();

    // ---- device list (discovery) ----
    // The enumeration pass of start-up and of every device change.
    void RunEnumerationPass();
    // Builds the device list; returns the number of entries.
    int32_t EnumerateDevices();
    void OpenSelectedDevice();
    int32_t OnDeviceChange(uintptr_t wParam, intptr_t lParam);

    // Closes what is open, then opens list entry index by its tag.
    // programmerAnswers: the request is one a running boot programmer serves
    // (the read-back), so a boot programmer entry skips the presence request.
    OpenEntryResult OpenDeviceEntry(int index, uint32_t tag, bool programmerAnswers = false);
    // Opens the path that entry index shows into m_hidHandle (null on failure).
    HidDevice* OpenHidDevice(int index);
    // The 0xA0 presence request on m_device: true when the transfer succeeds.
    bool CheckBootLoader();
    // True when a device line is chosen; else says so in a box.
    bool DeviceChosen();

    // ---- device access and register tools (input, resolution, registers, HID panel) ----
    // A register request without fields: op a RegisterOp 0-5, count the byte
    // count of a read. Returns 0.
    int32_t OnRegisterRequest(int32_t op, int32_t count);
    // The same with the dialog's fields, taken only once no request holds the record.
    bool StartRegisterRequest(int32_t op, int32_t count, const RegisterRequest* fields);
    // While a request is in progress, shows the "request in progress" message
    // and returns true: the caller must then leave the request record and the
    // open device alone.
    bool RefuseWhileBusy();

    // The worker's HID procedures (kinds 4-12); each returns a result code.
    int32_t HidSetSelect(uint8_t reportId);
    int32_t HidRegisterRead(WorkerRequest kind);
    int32_t HidRegisterWrite(WorkerRequest kind);
    int32_t HidQueryVideoStatus();

    // A device-list selection or a pass's open that came while a request was
    // in progress runs once that request's completion has been handled, so the
    // running request keeps its device (UI thread only).
    void DeferUntilIdle(bool selection);
    void RunDeferred();
    bool m_deferredOpen = false;
    bool m_deferredSelection = false;
    std::shared_ptr<bool> m_deferAlive = std::make_shared<bool>(true);

    // ---- firmware and FPGA update ----
    // The worker's sinks for the protocol objects: log, progress, phase,
    // message boxes and the waits that end early on abort.
    OperationContext WorkerContext();
    // The worker's update requests; each returns its result code.
    int32_t DoUpdateUsbFirmware();
    int32_t DoProgramFpga();
    int32_t DoUploadFpga();
    // Shows a refusal of the bitstream reader from the worker: the UI thread
    // shows the box while the worker waits.
    void ShowWorkerMessage(const std::string& text);
    // Refuses "Update" on the vendor interface of an application-firmware device.
    void RefuseVendorEntryUpdate(uint32_t tag);
    // A HID firmware update ends only when the device is back: running its
    // application firmware (success), in its boot loader (the firmware written
    // does not start), or not at all within the watch's time. What the list
    // shows is taken when the write starts, since the device may leave and come
    // back before the completion is handled.
    void NoteFirmwareRestartStart();
    void ArmFirmwareRestartWatch();
    void CheckFirmwareRestart();
    void EndFirmwareRestartWatch(bool timedOut);
    bool m_firmwareFailedToStart = false;
    bool m_firmwareOverHid = false;
    bool m_watchFirmwareRestart = false;
    bool m_restartDeviceLeft = false;  // a pass since the start did not list it
    int m_devicePasses = 0;            // passes run for device changes
    int m_devicePassesAtStart = 0;
    int m_devicePassesAtArm = 0;
    std::string m_restartPath;
    std::vector<std::string> m_bootEntriesBeforeRestart;
    std::vector<std::string> m_appEntriesBeforeRestart;

    ServiceEvents& Events() { return m_events; }
    // The open device and its flash.
    DeviceSession& Session() { return m_session; }
    Dispatcher& GetDispatcher() { return m_dispatcher; }

    // ---- request record (Part of the hand-off between the two threads) ----
    std::atomic<int32_t> m_requestKind{UpdateUsbFirmware};
    std::atomic<int32_t> m_busy{0};
    std::string m_firmwarePath;
    std::string m_fpgaPath;
    // The images as checksummed and confirmed on the UI thread: the worker
    // writes exactly these bytes.
    ImageBytes m_firmwareImage;
    ImageBytes m_fpgaImage;
    // The read-back's target, opened by ReadFpgaFile before the request starts.
    std::unique_ptr<ReadBackFile> m_readBackFile;
    // The first failure of the running (or last) flash request; worker-written
    // until the completion, read on the UI thread after it.
    FlashFailure m_lastFailure;
    // The outcome line's advice after its verdict, as the window shows it.
    std::string m_outcomeAdvice;
    std::string m_bootProgrammerPath;
    FirmwareMedium m_firmwareMedium = FirmwareMedium::SpiFlash;
    BootHandOver m_bootHandOver;
    std::atomic<int32_t> m_deviceMode{DeviceModeNone};
    uint32_t m_selectValue = 0;
    uint8_t m_currentInput = 0;
    uint8_t m_currentResolution = 0;
    uint8_t m_deviceAddress = 0;
    uint16_t m_registerAddress = 0;
    std::vector<uint8_t> m_registerData;
    RegisterResultSink* m_commDialog = nullptr;

    int32_t m_deviceCount = -1;
    DeviceList m_devices;
    VideoStatus m_videoStatus;
    std::string m_videoFormat;  // written by the worker, under the worker's lock
    WriteInterruption* m_interruption = nullptr;
    // Set by the programs' main: with real devices the simulator's samples are refused.
    std::shared_ptr<const ImagePolicy> m_imagePolicy = ImagePolicyFor(false);
    // The device maker's own vendor ID, set by the programs from the
    // installation's setting; unset, only 0x04B4 is listed.
    std::optional<uint16_t> m_ownVendorId;

    // The three flags of the enable rule. One window per process, so they live
    // here; m_appDeviceSeen/m_bootDeviceSeen are written on the UI thread only,
    // m_workerIdle on the worker only, both threads read them.
    std::atomic<int32_t> m_appDeviceSeen{0};
    std::atomic<int32_t> m_bootDeviceSeen{0};
    std::atomic<int32_t> m_workerIdle{1};

  protected:
    // Carries out one request on the worker, returns its result code.
    virtual int32_t CarryOutRequest(WorkerRequest kind);

    HidBus* m_hidBus;
    UsbBus* m_usbBus;

    // Window timer handler (the re-enumeration step).
    void OnTimer(int id);

  private:
    // One request on the worker thread, between WorkerBusy and WorkerIdle.
    void CarryOutNext();
    void ApplyEnableRule();
    ServiceEvents& m_events;
    Dispatcher& m_dispatcher;
    AliveToken m_alive;

    Worker m_worker{m_dispatcher};
    DeviceSession m_session{m_hidBus, m_usbBus, m_worker.AbortFlag()};
    bool m_destroyed = false;
    bool m_initialised = false;
};

}  // namespace qzn
