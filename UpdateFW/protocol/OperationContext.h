// What a protocol operation may reach of its caller: progress, notes for the
// status log, the progress phase, refusals shown to the user, and the waits
// that end early on abort. All of it as values: the words are the caller's.
// Every member is optional; an unset one does nothing (a wait then does not wait).
#pragma once

#include <cstdint>
#include <functional>

#include "protocol/BitFile.h"
#include "protocol/ProtocolNote.h"

namespace qzn {

struct OperationContext {
    // The progress value as the bar takes it (a percentage, or above 100 where
    // the road's scale runs past it).
    std::function<void(int32_t value)> progress;
    // A status log line.
    std::function<void(ProtocolNote note)> note;
    // Names what the progress counts (erasing, writing).
    std::function<void(ProgressPhase phase)> phase;
    // Shows a refused bitstream to the user and returns once the refusal is closed.
    CBitFile::MessageSink refused;
    // Waits ms; false when the request is being aborted (the wait ended early).
    std::function<bool(int ms)> sleep;
    // Asked right before the first erase: false when the user has cancelled,
    // and then nothing is erased.
    std::function<bool()> beginErase;
    // Asked between exchanges: true when the user wants the request ended now.
    std::function<bool()> stopRequested;
    // Bytes done of the phase's total, as they go (written, read back).
    std::function<void(uint64_t done, uint64_t total)> amount;
    // A firmware write is read back and compared before it counts as done
    // (and, over HID, before the device is reset onto it).
    bool verifyWrite = false;

    void Progress(int32_t value) const {
        if (progress) progress(value);
    }
    void Note(ProtocolNote what) const {
        if (note) note(what);
    }
    void Phase(ProgressPhase what) const {
        if (phase) phase(what);
    }
    void Amount(uint64_t done, uint64_t total) const {
        if (amount) amount(done, total);
    }
    bool Sleep(int ms) const { return sleep ? sleep(ms) : true; }
    bool BeginErase() const { return beginErase ? beginErase() : true; }
    bool StopRequested() const { return stopRequested ? stopRequested() : false; }
};

}  // namespace qzn
