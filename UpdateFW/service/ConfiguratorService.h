// What the configurator can do, as the window and qznctl both ask for it:
// operations that take their arguments, results as values, and the events of
// ServiceEvents.h (log, progress, outcome, questions, device list, controls)
// delivered to the client that created it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/DeviceEntry.h"
#include "core/FlashFailure.h"
#include "core/ImageBytes.h"
#include "core/ImagePolicy.h"
#include "core/RequestKind.h"
#include "core/WriteInterruption.h"
#include "service/ServiceEvents.h"

namespace qzn {

// The device list: its lines and the one selected (-1: none).
struct DeviceList {
    std::vector<DeviceEntry> entries;
    int selected = -1;

    int Count() const { return static_cast<int>(entries.size()); }
    const DeviceEntry* Selected() const {
        return selected >= 0 && selected < Count() ? &entries[static_cast<size_t>(selected)]
                                                   : nullptr;
    }
};

// A register access as the register dialog asks for it: op 0-5 (RegisterOp),
// the device and register address, the byte count of a read, the bytes of a write.
struct RegisterRequest {
    int32_t op = 0;
    uint8_t deviceAddress = 0;
    uint16_t registerAddress = 0;
    int32_t count = 0;
    std::vector<uint8_t> data;
};

// What the last video status query read, as the input and resolution lists
// show it (a code outside their tables leaves the line shown before).
struct VideoStatus {
    bool queried = false;  // a query has ended since the device was opened
    int32_t result = 0;
    uint32_t input = 0;
    uint32_t resolution = 0;
    std::string format;
};

// The HID panel's and the version queries' outcome (they run on the caller's thread).
enum class PanelOutcome {
    Success,
    Failed,      // the exchange failed ("Failed" in the log, or no answer)
    NotStarted,  // refused before any exchange (a box says why, or nothing can)
};

struct PanelResult {
    PanelOutcome outcome = PanelOutcome::NotStarted;
    std::string text;            // the data read, or the version line
    std::vector<uint8_t> bytes;  // the data read, as numbers
};

// The versions around the last firmware or FPGA design write: what ran
// before it and what the device reports once it is back ("" when unknown).
struct VersionChange {
    RequestKind kind = RequestKind::UpdateUsbFirmware;  // or ProgramFpga
    std::string path;                                   // the device written
    std::string before;
    std::string after;
};

// What a program tells the service once, before it starts.
struct ServiceSettings {
    // The running program's full path: the boot programmer is looked for beside it.
    std::string programPath;
    // Which images may be written (with real devices the simulator's samples are refused).
    std::shared_ptr<const ImagePolicy> imagePolicy = ImagePolicyFor(false);
    // The device maker's own vendor ID (the installation's setting); unset,
    // only 0x04B4 is listed.
    std::optional<uint16_t> ownVendorId = std::nullopt;
    // Where else the boot programmer is looked for, after the program's folder.
    std::vector<std::string> bootProgrammerFolders = {};
    // The version after a write is read as soon as the device is seen back
    // (the window); false: only when ReadVersionAfterWrite asks (a client
    // that waits for the device itself, and wants its exchanges in order).
    bool versionAfterOnReturn = true;
};

// Told when a register request has ended (the open register dialog). Posted
// (never run inline) on the UI thread.
class RegisterResultSink {
  public:
    virtual ~RegisterResultSink() = default;
    // wParam 0 read, 1 write.
    virtual void PostRegisterResult(int32_t wParam, int32_t lParam) = 0;
};

class ConfiguratorService {
  public:
    virtual ~ConfiguratorService() = default;

    // ---- lifecycle, on the UI thread ----
    // Starts the worker and runs the first device pass.
    virtual void Start(const ServiceSettings& settings) = 0;
    // A device arrived or left: the list is rebuilt and the selection reopened.
    virtual void DevicesChanged() = 0;
    // Ends the worker (a bounded wait) and closes the device; safe to call twice.
    virtual void ShutDown() = 0;

    // The user's stop signals, asked by the flash writes and reads between
    // exchanges; null (the default): nothing interrupts them. Not while busy.
    virtual void SetInterruption(WriteInterruption* interruption) = 0;
    // The open register dialog, told when each register request ends; null: none.
    virtual void SetRegisterResultSink(RegisterResultSink* sink) = 0;
    virtual RegisterResultSink* RegisterSink() const = 0;

    // ---- device list ----
    virtual const DeviceList& Devices() const = 0;
    // As a user's choice of a list line: an application entry is opened and queried.
    virtual void SelectDevice(int index) = 0;
    // The line the client shows as chosen, taken as it is (nothing opened): a
    // request started next goes to it.
    virtual void TakeDeviceChoice(int index) = 0;

    // ---- requests on the worker: true when one was started; RequestDone ends it ----
    // The firmware image at path (by default Update.img in the current
    // folder), to the selected device.
    virtual bool UpdateFirmware(const std::string& path) = 0;
    // Both writes ask first, in one box with OK and Cancel that names the
    // device's running version and the file's name, size and checksum.
    virtual bool ProgramFpgaFile(const std::string& path) = 0;
    // The bytes the last FPGA write was started with: a check reads the flash
    // back against these, not against the file again (a pipe is read once).
    virtual ImageBytes LastFpgaImage() const = 0;
    // Whether a firmware write is read back and compared before it counts as
    // done (and, over HID, before the device restarts onto it). On by default.
    virtual void SetFirmwareVerify(bool verify) = 0;
    virtual bool FirmwareVerify() const = 0;
    // Verify: the read-back that checks a write, shown as verifying and
    // without the (temporary) file's name.
    enum class ReadBackUse { Upload, Verify };
    virtual bool ReadFpgaFile(const std::string& path, ReadBackUse use = ReadBackUse::Upload) = 0;
    // nullopt: no line chosen in the list.
    virtual bool ChooseInput(std::optional<uint32_t> code) = 0;
    virtual bool ChooseResolution(std::optional<uint32_t> code) = 0;
    virtual bool AccessRegisters(const RegisterRequest& request) = 0;

    // ---- exchanges on the caller's thread ----
    virtual PanelResult HidPanelRead(const std::string& value, const std::string& length) = 0;
    virtual PanelResult HidPanelWrite(const std::string& value, const std::string& length,
                                      const std::string& data) = 0;
    virtual PanelResult FirmwareVersion() = 0;
    virtual PanelResult FpgaVersion() = 0;
    // Resets the selected HID device (it restarts its firmware and comes back).
    virtual PanelResult ResetDevice() = 0;

    // ---- state ----
    // A request handed over, running, or its completion or a deferred open pending.
    virtual bool Busy() = 0;
    // A request handed over or running, or its completion not yet handled.
    virtual bool RequestInProgress() = 0;
    // Asks before the client closes during a flash write; true when it may close.
    virtual bool ConfirmClose() = 0;
    // The boot programmer was started; the re-enumeration step goes on with it.
    virtual bool AwaitingBootProgrammer() const = 0;
    virtual VideoStatus LastVideoStatus() const = 0;
    // The bytes of the last register read.
    virtual std::vector<uint8_t> RegisterBytes() const = 0;
    // The device came back in its boot loader after the last HID firmware update.
    virtual bool FirmwareFailedToStart() const = 0;
    // Where the last flash request failed (step None when it did not).
    virtual FlashFailure LastFailure() const = 0;
    // What the window advises after the last flash request's verdict.
    virtual std::string LastAdvice() const = 0;
    virtual VersionChange LastVersionChange() const = 0;
    // Reads the version after the last write now, when it is still to be read
    // and the device written is selected and idle; returns the change as it stands.
    virtual VersionChange ReadVersionAfterWrite() = 0;
};

}  // namespace qzn
