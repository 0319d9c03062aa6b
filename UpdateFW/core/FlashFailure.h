// Where a flash write or read stopped: the step, the flash address of the
// exchange that failed, and how far the operation had come. The one verdict
// at the end of a failed operation is made from it.
#pragma once

#include <cstdint>

namespace qzn {

enum class FlashStep {
    None,
    FlashMode,   // entering or leaving the device's flash mode
    Erase,       // erasing the sector at address
    Write,       // programming the page at address
    SizeRecord,  // writing the FPGA region's size record
    Read,        // reading the page at address
    NoDesign,    // the size record says no complete design is stored
    Reset,       // the device reset after the write
    File,        // the read-back file could not take the bytes
    Verify,      // the byte at address read back other than written
};

// What the failed operation left in the flash, where it knows.
enum class FlashState {
    Unknown,
    Unchanged,  // it failed before the first erase
    Written,    // every byte was written; a later step failed (verify, leave, reset)
    Verified,   // every byte was written and read back equal; a later step failed
};

struct FlashFailure {
    FlashStep step = FlashStep::None;
    uint32_t address = 0;
    uint64_t done = 0;   // bytes written or read before the failure
    uint64_t total = 0;  // bytes the operation was to write or read (0: unknown)
    FlashState flash = FlashState::Unknown;
};

}  // namespace qzn
