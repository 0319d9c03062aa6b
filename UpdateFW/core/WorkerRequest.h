// The request record holds a RequestKind as an int32_t; these names convert
// both ways (the worker's completions, the service's events).
#pragma once

#include <cstdint>

#include "core/RequestKind.h"

namespace qzn {

enum WorkerRequest : int32_t {
    UpdateUsbFirmware = static_cast<int32_t>(RequestKind::UpdateUsbFirmware),
    ProgramFpga = static_cast<int32_t>(RequestKind::ProgramFpga),
    UploadFpga = static_cast<int32_t>(RequestKind::UploadFpga),
    SetInput = static_cast<int32_t>(RequestKind::SetInput),
    SetResolution = static_cast<int32_t>(RequestKind::SetResolution),
    ReadI2c = static_cast<int32_t>(RequestKind::ReadI2c),
    WriteI2c = static_cast<int32_t>(RequestKind::WriteI2c),
    ReadLmh0394 = static_cast<int32_t>(RequestKind::ReadLmh0394),
    WriteLmh0394 = static_cast<int32_t>(RequestKind::WriteLmh0394),
    ReadCamera = static_cast<int32_t>(RequestKind::ReadCamera),
    WriteCamera = static_cast<int32_t>(RequestKind::WriteCamera),
    QueryVideoStatus = static_cast<int32_t>(RequestKind::QueryVideoStatus),
    Quit = static_cast<int32_t>(RequestKind::Quit),
};

}  // namespace qzn
