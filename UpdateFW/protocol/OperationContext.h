// What a protocol operation may reach of its caller: progress, log lines,
// the progress phase, message boxes, and the waits that end early on abort.
// Every member is optional; an unset one does nothing (a wait then does not wait).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/FlashFailure.h"

namespace qzn {

struct OperationContext {
    // The progress value as the bar takes it (a percentage, or above 100 where
    // the road's scale runs past it).
    std::function<void(int32_t value)> progress;
    std::function<void(const std::string& line)> log;
    // Names what the progress counts (erasing, writing).
    std::function<void(const std::string& phase)> phase;
    // Shows a refusal to the user and returns once it is closed.
    std::function<void(const std::string& text)> message;
    // Waits ms; false when the request is being aborted (the wait ended early).
    std::function<bool(int ms)> sleep;
    // Asked right before the first erase: false when the user has cancelled,
    // and then nothing is erased.
    std::function<bool()> beginErase;
    // Asked between exchanges: true when the user wants the request ended now.
    std::function<bool()> stopRequested;
    // Told where an operation failed (the first failure of a request counts).
    std::function<void(const FlashFailure& failure)> failed;

    void Progress(int32_t value) const {
        if (progress) progress(value);
    }
    void Log(const std::string& line) const {
        if (log) log(line);
    }
    void Phase(const std::string& name) const {
        if (phase) phase(name);
    }
    void Message(const std::string& text) const {
        if (message) message(text);
    }
    bool Sleep(int ms) const { return sleep ? sleep(ms) : true; }
    bool BeginErase() const { return beginErase ? beginErase() : true; }
    bool StopRequested() const { return stopRequested ? stopRequested() : false; }
    void Failed(FlashStep step, uint32_t address, uint64_t done = 0, uint64_t total = 0) const {
        if (failed) failed(FlashFailure{step, address, done, total});
    }
};

}  // namespace qzn
