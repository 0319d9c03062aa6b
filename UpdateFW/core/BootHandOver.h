// The hand-over from the boot loader to the boot programmer: the RAM download
// starts the programmer, the device re-enumerates as 0x4720, and the
// re-enumeration step carries the same request on with it.
#pragma once

#include <cstdint>
#include <optional>

#include "core/RequestKind.h"

namespace qzn {

enum class BootStage : int32_t {
    None = 0,
    FirmwareProgrammerStarted = 1,  // firmware road: waiting for the programmer
    FirmwareProgrammerBack = 2,     // the programmer is open: write the firmware
    FirmwareWritten = 3,            // the user restarts the device now
    FpgaProgrammerStarted = 4,      // FPGA road: waiting for the programmer
    FpgaProgrammerBack = 5,         // the programmer is open: write the bitstream
};

struct BootHandOver {
    BootStage stage = BootStage::None;

    // The programmer was started and is not yet back.
    bool AwaitingProgrammer() const {
        return stage == BootStage::FirmwareProgrammerStarted ||
               stage == BootStage::FpgaProgrammerStarted;
    }
    // Once the programmer is back: the request to carry on and its stage.
    struct Next {
        RequestKind kind;
        BootStage stage;
    };
    std::optional<Next> WhenProgrammerBack() const {
        if (stage == BootStage::FirmwareProgrammerStarted)
            return Next{RequestKind::UpdateUsbFirmware, BootStage::FirmwareProgrammerBack};
        if (stage == BootStage::FpgaProgrammerStarted)
            return Next{RequestKind::ProgramFpga, BootStage::FpgaProgrammerBack};
        return std::nullopt;
    }
    void Reset() { stage = BootStage::None; }
};

}  // namespace qzn
