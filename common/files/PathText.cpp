/*
 * Turns arbitrary bytes into printable text: printable ASCII and well-formed UTF-8 outside the C1
 * controls pass through, and each other byte becomes \x and two hex digits. PrintableText asks
 * SequenceLength about a byte from 0x80 up. On 0 it escapes that one byte and resumes at the next,
 * so a broken sequence cannot swallow the text behind it.
 */
#include <cstdio>
#include <string>

#include "files/FileBytes.h"

namespace qzn {

namespace {

// The length of the well-formed UTF-8 sequence at p (0: not one).
size_t SequenceLength(const unsigned char* p, size_t left) {
    const unsigned char b = p[0];
    size_t n = 0;
    unsigned min = 0;
    unsigned cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2, min = 0x80, cp = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3, min = 0x800, cp = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4, min = 0x10000, cp = b & 0x07u;
    } else {
        return 0;
    }
    if (left < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        // C3 A9 starts with cp 3 and ends with 3 << 6 | 0x29 = 0xE9, which is not below min 0x80,
        // so the length is 2.
        cp = cp << 6 | (p[i] & 0x3Fu);
    }
    // Overlong forms, surrogates, past U+10FFFF and the C1 controls are not text.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF || (cp >= 0x80 && cp < 0xA0))
        return 0;
    return n;
}

}  // namespace

std::string PrintableText(std::string_view bytes, bool keepBackslash) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char b = p[i];
        // With keepBackslash false a backslash comes out as \x5c, so it cannot be mistaken for an
        // escape.
        if (b >= 0x20 && b < 0x7F && (b != '\\' || keepBackslash)) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        if (b >= 0x80) {
            if (const size_t n = SequenceLength(p + i, bytes.size() - i); n > 0) {
                out.append(bytes.substr(i, n));
                i += n;
                continue;
            }
        }
        char text[5];
        std::snprintf(text, sizeof text, "\\x%02x", b);
        out += text;
        ++i;
    }
    return out;
}

std::string PrintablePath(const std::string& path) {
    return PrintableText(path, true);
}

}  // namespace qzn
