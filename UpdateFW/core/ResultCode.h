// Result codes of every request and their texts.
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

// The text of a result code; anything outside 0-9 is "unknown error".
const char* TransferStatusText(int32_t code);
inline const char* TransferStatusText(ResultCode code) {
    return TransferStatusText(ToInt(code));
}

}  // namespace qzn
