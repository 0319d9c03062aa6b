// The kinds of request the worker carries out. The values are those the
// request record has always held.
#pragma once

#include <cstdint>

namespace qzn {

enum class RequestKind : int32_t {
    UpdateUsbFirmware = 0,
    ProgramFpga = 2,
    UploadFpga = 3,
    SetInput = 4,
    SetResolution = 5,
    ReadI2c = 6,
    WriteI2c = 7,
    ReadLmh0394 = 8,
    WriteLmh0394 = 9,
    ReadCamera = 10,
    WriteCamera = 11,
    QueryVideoStatus = 12,
    Quit = 13,
    // Exchanged on the caller's thread, never by the worker.
    PanelRead = 14,
    PanelWrite = 15,
    FirmwareVersion = 16,
    FpgaVersion = 17,
    Reset = 18,
    Versions = 19,  // the firmware's and the FPGA design's, one after the other
};

}  // namespace qzn
