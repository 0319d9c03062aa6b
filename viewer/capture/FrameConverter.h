// Converts one captured image to 32-bit pixels (B, G, R, X), rows top-down or
// bottom-up as the destination asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qzn::capture {

constexpr uint32_t Fourcc(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}

// The Y'CbCr matrix and the range that the source's samples use.
enum class YcbcrMatrix { Bt601, Bt709, Bt2020 };
struct Colorimetry {
    YcbcrMatrix matrix = YcbcrMatrix::Bt601;
    bool fullRange = false;
    bool operator==(const Colorimetry&) const = default;
};

// What V4L2's colorspace, ycbcr_enc and quantization fields of a format mean
// for the conversion, with V4L2's defaults where a field says "default" (and
// for a "default" colorspace: SMPTE 170M below 720 lines, Rec. 709 from 720).
Colorimetry ResolveColorimetry(uint32_t fourcc, int height, uint32_t colorspace, uint32_t ycbcrEnc,
                               uint32_t quantization);

// True when Convert handles the format.
bool IsConvertible(uint32_t fourcc);
// True for the formats that carry R'G'B' rather than Y'CbCr samples.
bool IsRgb(uint32_t fourcc);
// src: the source image with bytesPerLine per row (0: packed); srcLength the
// bytes the driver filled. dst: width x height x 4 bytes, full-range R'G'B'.
// False when the format is unknown or the source is too short (dst then
// holds no frame). No colorimetry: the format's default (BT.601 limited for
// Y'CbCr, full range for R'G'B'). MJPEG is decoded as JPEG says.
bool Convert(uint32_t fourcc, const uint8_t* src, size_t srcLength, int bytesPerLine, int width,
             int height, uint8_t* dst, std::optional<Colorimetry> colorimetry = std::nullopt);
// The same into any layout: dstTop is the picture's top row, dstStride the
// bytes from one row to the next one down (negative: rows bottom-up in
// memory; its magnitude at least 4 x width).
bool Convert(uint32_t fourcc, const uint8_t* src, size_t srcLength, int bytesPerLine, int width,
             int height, uint8_t* dstTop, int dstStride,
             std::optional<Colorimetry> colorimetry = std::nullopt);

}  // namespace qzn::capture
