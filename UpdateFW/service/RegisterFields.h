// The register dialog's fields: what they ask for, checked whole, and how read
// bytes are shown. Shared by the register dialog and qznctl.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/ConfiguratorService.h"

namespace qzn {

enum CommTarget : int32_t { TargetI2c = 1, TargetLmh0394 = 2, TargetCamera = 3 };

enum RegisterOp : int32_t {
    RegReadI2c = 0,
    RegWriteI2c = 1,
    RegReadLmh0394 = 2,
    RegWriteLmh0394 = 3,
    RegReadCamera = 4,
    RegWriteCamera = 5,
};

// At most this many bytes are read or written by one access.
constexpr int32_t MAX_REGISTER_BYTES = 32;

// The register dialog's fields as typed.
struct RegisterFieldTexts {
    std::string deviceAddress;
    std::string registerAddress;
    std::string byteCount;
    std::string writeData;
};

// The request the fields ask for; the text of the warning box when they ask
// for none (a field that is no number or too large for its width, a count
// outside 1-32, no bytes or too many to write), else empty.
std::string BuildRegisterRequest(CommTarget target, bool read, const RegisterFieldTexts& texts,
                                 RegisterRequest& request);
// Read bytes as the dialog shows them: "0x12 0x34 ".
std::string FormatRegisterBytes(const std::vector<uint8_t>& bytes);

}  // namespace qzn
