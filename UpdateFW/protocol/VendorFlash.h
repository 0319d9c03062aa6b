// FPGA flash programming and read-back on the vendor road (requests 0xC2,
// 0xC3, 0xC4 on the default control endpoint).
#pragma once

#include <cstdint>

#include "core/ImageBytes.h"
#include "core/RequestResult.h"
#include "files/FileBytes.h"
#include "protocol/OperationContext.h"

namespace qzn {

class ControlEndpoint;

// Erases the FPGA region, writes the size record and the bitstream (checked
// first). erasePollLimitMs bounds how long a sector may stay busy.
RequestResult VendorProgramFpga(ControlEndpoint* endpoint, const ImageBytes& image,
                                int erasePollLimitMs, const OperationContext& context);
// Reads the stored bitstream into file (committed only when all of it came).
RequestResult VendorUploadFpga(ControlEndpoint* endpoint, ReadBackSink& file,
                               const OperationContext& context);

}  // namespace qzn
