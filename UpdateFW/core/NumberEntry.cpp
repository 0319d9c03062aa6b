/*
 * Reads and checks numbers typed as text. ParseNumber and HexToInt return a value whatever the
 * text; CheckNumber and CheckHex trim it and hand the digits to CheckDigits, which says whether
 * they form a number within a limit. Both pairs rely on DigitValue and stop or refuse at a digit
 * that reaches the base.
 */
#include "core/NumberEntry.h"

namespace qzn {

namespace {

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // Above every base used here, so the callers' test against the base rejects the character.
    return 99;
}

bool IsSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

uint32_t ParseNumber(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < text.size() && text[i] == '0') {
        base = 8;
        // The prefix counts only with a hexadecimal digit after it: "0xg" stays octal, reads the 0
        // and stops at the x.
        if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
            DigitValue(text[i + 2]) < 16) {
            base = 16;
            i += 2;
        }
    }
    uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        const int d = DigitValue(text[i]);
        if (d >= base) break;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (value > 0xFFFFFFFFull) {
            overflow = true;
            value = 0xFFFFFFFFull;  // keeps the product in range; the result is fixed anyway
        }
    }
    // Returned before the sign is applied: "-4294967296" reads 4294967295, not its negation 1.
    if (overflow) return 0xFFFFFFFFu;
    const uint32_t v = static_cast<uint32_t>(value);
    return negative ? static_cast<uint32_t>(0u - v) : v;
}

uint32_t HexToInt(const std::string& text) {
    uint32_t value = 0;
    for (char c : text) {
        const int d = DigitValue(c);
        if (d >= 16) return 0;
        // Unsigned arithmetic wraps, so "123456789" ends as 0x23456789.
        value = value * 16u + static_cast<uint32_t>(d);
    }
    return value;
}

namespace {

std::string Trimmed(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsSpace(text[begin])) ++begin;
    while (end > begin && IsSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

NumberCheck CheckDigits(const std::string& digits, int base, uint32_t max) {
    if (digits.empty()) return NumberCheck::NotANumber;
    uint64_t value = 0;
    for (char c : digits) {
        const int d = DigitValue(c);
        if (d >= base) return NumberCheck::NotANumber;
        // value was at most max before this step, so 64 bits hold the product.
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (value > max) {
            // Still a number: the rest only decides whether it is one.
            for (char rest : digits)
                if (DigitValue(rest) >= base) return NumberCheck::NotANumber;
            return NumberCheck::TooLarge;
        }
    }
    return NumberCheck::Ok;
}

}  // namespace

NumberCheck CheckNumber(const std::string& text, uint32_t max) {
    const std::string t = Trimmed(text);
    if (t.empty()) return NumberCheck::Empty;
    // "0x" alone leaves no digits, which CheckDigits reports as NotANumber.
    if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
        return CheckDigits(t.substr(2), 16, max);
    // Read as octal, "08" is not a number, while a lone "0" is one.
    if (t[0] == '0') return CheckDigits(t, 8, max);
    return CheckDigits(t, 10, max);
}

NumberCheck CheckHex(const std::string& text, uint32_t max) {
    const std::string t = Trimmed(text);
    if (t.empty()) return NumberCheck::Empty;
    return CheckDigits(t, 16, max);
}

std::vector<std::string> SplitTokens(const std::string& text) {
    std::vector<std::string> tokens;
    std::string token;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!token.empty()) tokens.push_back(std::move(token));
            // A moved-from string has an unspecified value, so it is emptied before the next token
            // is gathered.
            token.clear();
        } else {
            token += c;
        }
    }
    if (!token.empty()) tokens.push_back(std::move(token));
    return tokens;
}

ReportDataCheck CheckReportData(size_t dataBytes, uint32_t length, size_t bufferSize) {
    // The buffer is checked first: when both limits are exceeded, the answer is MoreThanBuffer.
    if (dataBytes > bufferSize) return ReportDataCheck::MoreThanBuffer;
    if (dataBytes > length) return ReportDataCheck::MoreThanLength;
    return ReportDataCheck::Ok;
}

}  // namespace qzn
