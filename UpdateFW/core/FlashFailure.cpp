/*
 * Turns the step at which a flash operation stopped into a phrase for a message, as a constant
 * string with nothing to free.
 */
#include "core/FlashFailure.h"

namespace qzn {

const char* FlashStepText(FlashStep step) {
    switch (step) {
        case FlashStep::FlashMode:
            return "switching the device's flash mode";
        case FlashStep::Erase:
            return "erasing";
        case FlashStep::Write:
            return "writing";
        case FlashStep::SizeRecord:
            return "writing the size record";
        case FlashStep::Read:
            return "reading";
        case FlashStep::NoDesign:
            return "reading the size record";
        case FlashStep::Reset:
            return "resetting the device";
        case FlashStep::File:
            return "writing the file";
        case FlashStep::None:
            break;
    }
    // Placed after the switch so that None yields an empty text, never a null pointer.
    return "";
}

}  // namespace qzn
