/*
 * Gives the text of a result code as a constant string.
 */
#include "core/ResultCode.h"

namespace qzn {

const char* TransferStatusText(int32_t code) {
    // Indexed by the code, so the order must follow the values of ResultCode; the range test below
    // guards the lookup.
    static const char* const TEXTS[] = {
        "success",
        "failed",
        "invalid media type",
        "invalid firmware signature",
        "device create failed",
        "incorrect image length",
        "invalid file",
        "SPI flash erase failed",
        "corrupt firmware image file",
        "I2C E2PROM unknown I2C size",
    };
    if (code < 0 || code > 9) return "unknown error";
    return TEXTS[code];
}

}  // namespace qzn
