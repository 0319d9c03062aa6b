// How a flash operation or a firmware download ended, the same on the HID and
// the vendor road: the result code and, after a failure, where it happened.
#pragma once

#include <cstdint>

#include "core/FlashFailure.h"
#include "core/ResultCode.h"

namespace qzn {

struct RequestResult {
    ResultCode code = ResultCode::Success;
    // The first failure located in the flash (step None when the operation
    // failed before any exchange, or was refused or stopped).
    FlashFailure where;

    bool ok() const { return code == ResultCode::Success; }
};

// A request's verdict names its first failure: keeps result.where in first
// unless first already holds one. Returns the code as completions carry it.
inline int32_t KeepFirstFailure(const RequestResult& result, FlashFailure& first) {
    if (first.step == FlashStep::None) first = result.where;
    return ToInt(result.code);
}

}  // namespace qzn
