// Number texts typed by the user: the register dialog's fields and the HID
// panel's hexadecimal fields. The readers take any text; the checks below come
// first, so that a typo or a value too large for its field is refused with a
// message instead of being written as 0 or cut to the field's width.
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

enum class NumberCheck { Ok, Empty, NotANumber, TooLarge };

// The whole text (white space around it aside) is one number in the notation
// of its prefix (0x hexadecimal, a leading 0 octal, else decimal), no sign,
// at most max.
NumberCheck CheckNumber(const std::string& text, uint32_t max);
// The whole text is hexadecimal digits without a prefix, at most max.
NumberCheck CheckHex(const std::string& text, uint32_t max);

// Tokens separated by runs of spaces and tabs.
std::vector<std::string> SplitTokens(const std::string& text);

// A report goes out as its first `length` bytes: data bytes past them would be
// dropped without a word, so they are refused, as are more than the buffer holds.
enum class ReportDataCheck { Ok, MoreThanBuffer, MoreThanLength };
ReportDataCheck CheckReportData(size_t dataBytes, uint32_t length, size_t bufferSize);

}  // namespace qzn
