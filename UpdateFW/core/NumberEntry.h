// Number texts typed by the user: the register dialog's fields and the HID
// panel's hexadecimal fields. Neither ever reports an error for the text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qzn {

// Unsigned 32-bit number in the notation of its prefix: 0x/0X hexadecimal, a
// leading 0 octal, else decimal. Leading white space is skipped, one sign is
// taken (minus negates modulo 2^32), reading stops at the first non-digit,
// no digits read 0, and a value above 2^32-1 reads 2^32-1.
uint32_t ParseNumber(const std::string& text);

// Hexadecimal digits only, no prefix: any other character makes it 0; more
// than eight digits keep the low 32 bits; empty is 0.
uint32_t HexToInt(const std::string& text);

// Tokens separated by runs of spaces and tabs.
std::vector<std::string> SplitTokens(const std::string& text);

}  // namespace qzn
