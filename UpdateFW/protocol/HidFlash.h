// HID flash access: writing an image into the device flash and reading the
// FPGA region back, through the flash-mode reports of the application firmware.
#pragma once

#include <cstdint>

#include "core/ImageBytes.h"
#include "core/RequestResult.h"
#include "files/FileBytes.h"
#include "protocol/OperationContext.h"

namespace qzn {

class HidDevice;

// Writes image at flashAddress; withSizeRecord: a bitstream, checked first and
// preceded by its size record. Notes and progress, no completion; any failure
// is ResultCode::Failed.
RequestResult HidFlashWrite(HidDevice& hid, const ImageBytes& image, uint32_t flashAddress,
                            bool withSizeRecord, const OperationContext& context);
// Reads the FPGA region's bitstream into file (committed only when all of it came).
RequestResult HidFlashRead(HidDevice& hid, ReadBackSink& file, const OperationContext& context);

}  // namespace qzn
