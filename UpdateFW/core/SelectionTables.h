// The input and resolution tables: (code, text) in list order.
#pragma once

#include <cstdint>

namespace qzn {

struct SelectionEntry {
    uint32_t code;
    const char* text;
};

extern const SelectionEntry INPUT_TABLE[4];
extern const SelectionEntry RESOLUTION_TABLE[7];

// The text of a code in its table; null for a code the table lacks.
const char* InputName(uint32_t code);
const char* ResolutionName(uint32_t code);

}  // namespace qzn
