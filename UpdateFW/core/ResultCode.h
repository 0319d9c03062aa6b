// Result codes of every request (their texts: service/ProtocolTexts.h).
#pragma once

#include <cstdint>

namespace qzn {

enum class ResultCode : int32_t {
    Success = 0,
    Failed = 1,
    InvalidMediaType = 2,
    InvalidSignature = 3,
    DeviceCreateFailed = 4,
    IncorrectImageLength = 5,
    InvalidFile = 6,
    EraseFailed = 7,
    CorruptImage = 8,
    UnknownI2cSize = 9,
};

// Completions travel as 32-bit integers.
constexpr int32_t ToInt(ResultCode code) {
    return static_cast<int32_t>(code);
}

}  // namespace qzn
