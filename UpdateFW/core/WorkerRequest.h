// The request kinds the worker carries out; their numbers are the worker's.
#pragma once

#include <cstdint>

namespace qzn {

enum WorkerRequest : int32_t {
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
};

}  // namespace qzn
