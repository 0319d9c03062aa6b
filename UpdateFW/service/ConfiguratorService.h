// What the configurator can do, as the window and qznctl both ask for it:
// operations that take their arguments, results as values, and the events of
// ServiceEvents.h (log, progress, outcome, questions, device list, controls)
// delivered to the client that created it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/DeviceEntry.h"
#include "core/FlashFailure.h"
#include "core/ImageBytes.h"
#include "core/ImagePolicy.h"
#include "core/RequestKind.h"
#include "core/StartResult.h"
#include "core/WriteInterruption.h"
#include "service/ServiceEvents.h"
#include "service/ServiceTimers.h"

namespace qzn {

class FlashWrite;
class HidExchange;
class WorkerOperation;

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

// A firmware update on the selected line: refused on the vendor interface of
// a device that runs its application firmware (its firmware is updated through
// its HID entry). hidEntry names that entry when the list shows exactly one
// for the product; two are no answer, the other may be another device's.
struct VendorEntryRefusal {
    bool refused = false;
    std::string hidEntry;
};
VendorEntryRefusal RefuseUpdateOnVendorEntry(const DeviceList& devices);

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

// The versions around the last firmware or FPGA design write: what ran
// before it and what the device reports once it is back ("" when unknown).
struct VersionChange {
    RequestKind kind = RequestKind::UpdateUsbFirmware;  // or ProgramFpga
    std::string path;                                   // the device written
    std::string before;
    std::string after;
    // The firmware written does not start: the device came back in its boot loader.
    bool backInBootLoader = false;
};

// What a program tells the service once, before it starts.
// What a write will do, made before anything is written: the client puts it
// to the user (or takes the command line's yes) and decides.
struct WritePlan {
    RequestKind kind = RequestKind::UpdateUsbFirmware;
    std::string question;     // the stock question of this write
    std::string runningLine;  // the version the device runs now, as a line
    std::string file;         // the file, named in full
    size_t size = 0;
    uint8_t checksum = 0;
    // The words of the choice of a read-back after the write (the
    // firmware's); empty: none is offered.
    std::string verifyOption;

    // The question as the user sees it, the same words on every client.
    std::string Text() const;
};

// The client's decision on a plan: true to write; verify takes the user's
// choice when the plan offers one.
using WriteDecision = std::function<bool(const WritePlan& plan, bool& verify)>;

// How a device that restarts after a write or a reset has come back.
enum class Comeback {
    None,              // no restart is watched
    Waiting,           // restarting: not back yet
    Back,              // listed again running its application firmware
    BackInBootLoader,  // back in its boot loader: the firmware written does not start
    NotBack,           // not back within the limit
};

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
    // Each write is recorded in the history of writes (the programs; a test
    // that leaves it off keeps none).
    bool keepHistory = false;
    // How long a device that restarts may take to come back (DeviceComeback).
    int comebackLimitMs = COMEBACK_LIMIT_MS;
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

    // ---- requests on the worker: started, or refused with its reason; RequestDone ends one
    // started ----
    // A write of the flash (service/FlashWrites.h: the firmware image, the
    // FPGA design) to the selected device: its file and the device are
    // checked, then its plan is put to decide (nothing is written unless it
    // says yes; a no is Refusal::Declined).
    virtual StartResult StartWrite(std::shared_ptr<const FlashWrite> write,
                                   const WriteDecision& decide) = 0;
    // The bytes the last FPGA write was started with: a check reads the flash
    // back against these, not against the file again (a pipe is read once).
    virtual ImageBytes LastFpgaImage() const = 0;
    // Whether a firmware write is read back and compared before it counts as
    // done (and, over HID, before the device restarts onto it). On by default.
    virtual void SetFirmwareVerify(bool verify) = 0;
    virtual bool FirmwareVerify() const = 0;
    // A read-back that checks the next FPGA write follows it (ReadBackUse::
    // Verify): the write's record in the history waits for its comparison.
    virtual void SetFpgaVerifyFollows(bool follows) = 0;
    // Verify: the read-back that checks a write, shown as verifying and
    // without the (temporary) file's name.
    enum class ReadBackUse { Upload, Verify };
    virtual StartResult ReadFpgaFile(const std::string& path,
                                     ReadBackUse use = ReadBackUse::Upload) = 0;
    // Starts operation (service/WorkerOperations.h: an input or resolution
    // choice, a register access) on the selected device, or refuses it.
    virtual StartResult StartOperation(const WorkerOperation& operation) = 0;

    // ---- exchanges on the caller's thread ----
    // Runs exchange (service/HidExchanges.h) on the selected HID entry; it has
    // ended when this returns: refused (start), failed ("Failed" in the log,
    // or no answer), or done with its answer (text, bytes).
    virtual OperationOutcome RunExchange(HidExchange& exchange) = 0;
    // An exchange whose object the caller does not read afterwards.
    OperationOutcome RunExchange(HidExchange&& exchange) { return RunExchange(exchange); }

    // ---- state ----
    // A request handed over, running, or its completion or a deferred open pending.
    virtual bool Busy() = 0;
    // A request handed over or running, or its completion not yet handled.
    virtual bool RequestInProgress() = 0;
    // The question a client puts before it closes during a flash write (it
    // names what is being written); empty when closing loses nothing.
    virtual std::string CloseQuestion() = 0;
    // The boot programmer was started; the re-enumeration step goes on with it.
    virtual bool AwaitingBootProgrammer() const = 0;
    virtual VideoStatus LastVideoStatus() const = 0;
    // The bytes of the last register read.
    virtual std::vector<uint8_t> RegisterBytes() const = 0;
    virtual VersionChange LastVersionChange() const = 0;
    // Where the device written or reset stands in its restart: Waiting from
    // the write's end (the reset's) until it is back, back in its boot loader
    // (a firmware update only) or not back within comebackLimitMs.
    virtual Comeback DeviceComeback() const = 0;
    // Reads the version after the last write now, when it is still to be read
    // and the device written is selected and idle; returns the change as it stands.
    virtual VersionChange ReadVersionAfterWrite() = 0;
};

}  // namespace qzn
