// Converts one captured image to 32-bit pixels (B, G, R, X), rows bottom-up.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qzn::capture {

constexpr uint32_t Fourcc(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}

// True when Convert handles the format.
bool IsConvertible(uint32_t fourcc);
// src: the source image with bytesPerLine per row (0: packed); srcLength the
// bytes the driver filled. dst: width x height x 4 bytes. False when the
// format is unknown or the source is too short (dst then holds no frame).
bool Convert(uint32_t fourcc, const uint8_t* src, size_t srcLength, int bytesPerLine, int width,
             int height, uint8_t* dst);

}  // namespace qzn::capture
