// Serial numbers arrive as UTF-16 (USB string descriptors, Windows) or as
// wchar_t text (hidapi: UTF-32 on Linux, UTF-16 on Windows); the core keeps
// UTF-8. A unit that is not text (a lone surrogate, a value above U+10FFFF)
// becomes U+FFFD rather than ending the listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qzn {

inline void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// count UTF-16 code units; stops early at a NUL unit.
inline std::string Utf8FromUtf16(const uint16_t* units, size_t count) {
    std::string out;
    if (units == nullptr) return out;
    for (size_t i = 0; i < count && units[i] != 0; ++i) {
        const uint32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
            ++i;
        } else {
            AppendUtf8(out, u);  // a lone surrogate becomes U+FFFD
        }
    }
    return out;
}

// A NUL-terminated wide text; null reads as empty (no serial number).
inline std::string Utf8FromWide(const wchar_t* text) {
    std::string out;
    if (text == nullptr) return out;
    if constexpr (sizeof(wchar_t) == 2) {
        size_t n = 0;
        while (text[n] != 0) ++n;
        return Utf8FromUtf16(reinterpret_cast<const uint16_t*>(text), n);
    } else {
        for (; *text != 0; ++text) AppendUtf8(out, static_cast<uint32_t>(*text));
    }
    return out;
}

}  // namespace qzn
