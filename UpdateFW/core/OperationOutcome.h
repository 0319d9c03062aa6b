// How one operation ended, as a value: the clients make their words and exit
// codes from it, and whatever keeps a record of operations takes it whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/FlashFailure.h"
#include "core/ImageComparison.h"
#include "core/RequestKind.h"
#include "core/ResultCode.h"
#include "core/StartResult.h"

namespace qzn {

struct OperationOutcome {
    RequestKind kind = RequestKind::UpdateUsbFirmware;
    ResultCode code = ResultCode::Success;
    // A flash operation's first failure: the step, the address and how far it
    // had come (step None: it failed at no place, or it succeeded).
    FlashFailure where;
    // What the user should do next; empty after a success.
    std::string advice;
    // A read-back that verifies a write: the region compared with the image.
    ImageComparison verify;
    // Whether it started; refused before any exchange, start says why (and
    // code is Failed).
    StartResult start{true, Refusal::None, {}, false};
    // The answer of an exchange on the caller's thread (the HID panel, the
    // versions): the data read or the version line, and the bytes read.
    std::string text;
    std::vector<uint8_t> bytes;

    bool ok() const { return code == ResultCode::Success; }
};

}  // namespace qzn
