#include "core/DeviceText.h"

#include <cstdint>
#include <cstdio>

namespace qzn {

namespace {

void Escape(std::string& out, uint8_t byte) {
    char text[5];
    std::snprintf(text, sizeof text, "\\x%02x", byte);
    out += text;
}

// The length of the well-formed UTF-8 sequence at p (0: not one).
size_t SequenceLength(const uint8_t* p, size_t left) {
    const uint8_t b = p[0];
    size_t n = 0;
    uint32_t min = 0;
    uint32_t cp = 0;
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
        cp = cp << 6 | (p[i] & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    // C1 controls (the 8-bit CSI among them) are escaped like C0 ones.
    if (cp >= 0x80 && cp <= 0x9F) return 0;
    return n;
}

}  // namespace

std::string EscapeDeviceText(std::string_view bytes) {
    std::string out;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t size = bytes.size();
    for (size_t i = 0; i < size;) {
        const uint8_t b = p[i];
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        if (b >= 0x80) {
            if (const size_t n = SequenceLength(p + i, size - i); n > 0) {
                out.append(bytes.substr(i, n));
                i += n;
                continue;
            }
        }
        Escape(out, b);
        ++i;
    }
    return out;
}

std::string DeviceLineText(const DeviceEntry& entry) {
    if (entry.serial.empty()) return entry.path;
    return entry.path + "  S/N " + EscapeDeviceText(entry.serial);
}

}  // namespace qzn
