// Whether a request was started, or why not, as a value: the clients decide
// from it (an exit status, whether to say more) instead of counting boxes.
#pragma once

#include <string>

namespace qzn {

// Why a request was not started.
enum class Refusal {
    None,              // it was started
    Busy,              // another request still runs
    NoDevice,          // no device chosen, or none listed
    WrongEntry,        // the chosen entry cannot take it (vendor, HID or boot loader entry)
    OpenFailed,        // the device cannot be opened
    NoBootLoader,      // the boot loader does not answer
    NoBootProgrammer,  // the boot programmer is missing
    ImageUnreadable,   // the file cannot be read
    ImageRejected,     // the file was read but cannot be written
    OutputUnwritable,  // the file to read into cannot be written
    NoChoice,          // no line chosen in the list
    BadArguments,      // fields or counts the device cannot take
    Declined,          // the user answered Cancel
};

struct StartResult {
    bool started = false;
    Refusal reason = Refusal::None;
    // The words of the refusal, empty when it has none of its own.
    std::string text;
    // The user has seen it already (a box, the log line with its advice, or
    // the question declined); otherwise the client says it in its own words.
    bool told = false;

    explicit operator bool() const { return started; }
};

}  // namespace qzn
