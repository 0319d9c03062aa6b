// What a request may do to the service around it when it starts and once it
// has ended (UI thread): each request finishes itself through these, so the
// service keeps no list of request kinds to tell them apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/BootHandOver.h"
#include "core/ImageComparison.h"
#include "core/RequestKind.h"
#include "core/ResultCode.h"

namespace qzn {

// The writes after which the device restarts, watched until it is back.
enum class RestartRoad { Firmware, FpgaWrite, Reset };

class OperationHost {
  public:
    // ---- the end every request shows ----
    // "Transfer status: ..." in the log.
    virtual void ShowTransferStatus(ResultCode code) = 0;
    virtual void StopProgressMarquee() = 0;

    // ---- the flash writes and the read-back ----
    // Where the boot loader's hand-over stands after a write's step.
    virtual void SetHandOverStage(BootStage stage) = 0;
    // The image a boot loader's write carries on with, let go once no
    // programmer is awaited.
    virtual void ReleaseHandOverImage() = 0;
    // The outcome line of each, with what to do next.
    virtual void ShowFirmwareOutcome(ResultCode code) = 0;
    virtual void ShowFpgaWriteOutcome(ResultCode code) = 0;
    virtual void ShowReadBackOutcome(ResultCode code, const std::string& path,
                                     const std::string& fileError) = 0;
    // A write over the road that restarts the device ended: its watch runs
    // (written) or is dropped (failed).
    virtual void EndRestartingWrite(RestartRoad road, bool written) = 0;
    // The device written is no longer kept selected through its re-enumeration.
    virtual void StopFollowing() = 0;
    // The boot loader's firmware is written: the user restarts the device.
    virtual void TellRestartDevice() = 0;
    // An FPGA design was written: its version is read once the device reloads it.
    virtual void AwaitFpgaVersionAfter() = 0;
    // A read-back's comparison with the image it verifies (none when it verifies nothing).
    virtual void KeepComparison(const ImageComparison& comparison) = 0;

    // ---- the other answers ----
    // The bytes a register request read or wrote.
    virtual void KeepRegisterBytes(const std::vector<uint8_t>& bytes, bool write) = 0;
    // The device's video status: the codes (those shown before when it gave
    // none) and its signal format.
    virtual void ShowVideoStatus(ResultCode code, uint8_t input, uint8_t resolution,
                                 const std::string& format) = 0;

    // ---- the history of writes ----
    // A firmware or FPGA write's first step starts, with the image handed over.
    virtual void HistoryWriteStarted(RequestKind kind) = 0;
    // A boot loader's second step starts: the record its first began waits for its end.
    virtual void HistoryWriteGoesOn() = 0;
    // A read-back into path starts (one that verifies a write is that write's).
    virtual void HistoryReadBackStarted(const std::string& path) = 0;

  protected:
    ~OperationHost() = default;
};

}  // namespace qzn
