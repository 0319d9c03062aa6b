/*
 * Turns one captured image into 32-bit B, G, R, X pixels by picking a libyuv routine for its
 * FOURCC. ResolveColorimetry reduces the driver's colour fields to a matrix and a range, which the
 * caller passes on to Convert. Convert checks sizes first, then sends Y'CbCr through strip-wise
 * helpers that stretch limited range before the matrix, while RGB is reordered first and stretched
 * afterwards in the destination. What outlives a call is constant lookup tables and per-thread
 * scratch buffers, so threads converting into separate destinations do not disturb each other.
 */
#include "FrameConverter.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace qzn::capture {

// The three fields are settled in this order because each default depends on the ones before it. A
// 1080-line YUYV format with all three left at default becomes Rec. 709, then the 709 encoding,
// then limited range; at 480 lines it ends as limited BT.601.
Colorimetry ResolveColorimetry(uint32_t fourcc, int height, uint32_t colorspace, uint32_t ycbcrEnc,
                               uint32_t quantization) {
    // Drivers should name the colorspace; those that do not follow the usual
    // rule of SD against HD video.
    if (colorspace == V4L2_COLORSPACE_DEFAULT)
        colorspace = height >= 720 ? V4L2_COLORSPACE_REC709 : V4L2_COLORSPACE_SMPTE170M;
    if (ycbcrEnc == V4L2_YCBCR_ENC_DEFAULT) ycbcrEnc = V4L2_MAP_YCBCR_ENC_DEFAULT(colorspace);
    if (quantization == V4L2_QUANTIZATION_DEFAULT)
        quantization = V4L2_MAP_QUANTIZATION_DEFAULT(IsRgb(fourcc), colorspace, ycbcrEnc);
    Colorimetry c;
    switch (ycbcrEnc) {
        case V4L2_YCBCR_ENC_709:
        case V4L2_YCBCR_ENC_XV709:
        case V4L2_YCBCR_ENC_SMPTE240M:  // nearest matrix libyuv has
            c.matrix = YcbcrMatrix::Bt709;
            break;
        case V4L2_YCBCR_ENC_BT2020:
        case V4L2_YCBCR_ENC_BT2020_CONST_LUM:
            c.matrix = YcbcrMatrix::Bt2020;
            break;
        default:
            // Catches the BT.601 encodings and any value without a case above, so an unknown
            // encoding still gets a usable matrix.
            c.matrix = YcbcrMatrix::Bt601;
            break;
    }
    // Any value other than full range counts as limited, which later switches the stretch on.
    c.fullRange = quantization == V4L2_QUANTIZATION_FULL_RANGE;
    return c;
}

// Must agree with the switch in Convert: a format listed only here would be offered and then fail
// on each frame.
bool IsConvertible(uint32_t fourcc) {
    switch (fourcc) {
        case V4L2_PIX_FMT_YUYV:
        case V4L2_PIX_FMT_UYVY:
        case V4L2_PIX_FMT_NV12:
        case V4L2_PIX_FMT_MJPEG:
        case V4L2_PIX_FMT_RGB24:
        case V4L2_PIX_FMT_BGR24:
        case V4L2_PIX_FMT_XBGR32:
        case V4L2_PIX_FMT_ABGR32:
        case V4L2_PIX_FMT_BGR32:
        case V4L2_PIX_FMT_XRGB32:
        case V4L2_PIX_FMT_ARGB32:
        case V4L2_PIX_FMT_RGBX32:
        case V4L2_PIX_FMT_RGBA32:
            return true;
        default:
            return false;
    }
}

bool IsRgb(uint32_t fourcc) {
    switch (fourcc) {
        case V4L2_PIX_FMT_YUYV:
        case V4L2_PIX_FMT_UYVY:
        case V4L2_PIX_FMT_NV12:
        case V4L2_PIX_FMT_MJPEG:
            return false;
        default:
            // Everything not named above is RGB if it is convertible at all, and an unknown format
            // gives false. A new Y'CbCr format therefore has to be added to this list too, or it
            // would default to full range and, when marked limited, go through the RGB stretch.
            return IsConvertible(fourcc);
    }
}

namespace {

// libyuv's names do not show the range evenly: F709, V2020 and JPEG are the full-range tables,
// H709, 2020 and I601 the limited ones.
const libyuv::YuvConstants* Constants(const Colorimetry& c) {
    switch (c.matrix) {
        case YcbcrMatrix::Bt709:
            return c.fullRange ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
        case YcbcrMatrix::Bt2020:
            return c.fullRange ? &libyuv::kYuvV2020Constants : &libyuv::kYuv2020Constants;
        default:
            return c.fullRange ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
    }
}

// libyuv keeps its coefficients in 8 bits: the U-to-blue factor of limited
// range (2.018 for BT.601, above 2.1 for BT.709 and BT.2020) is cut to 2, and
// strong blues and yellows come out 4 to 9 levels off. Limited-range samples
// are stretched to full range first and converted with the full-range matrix,
// whose factors fit.
bool NeedsStretch(const Colorimetry& c) {
    return !c.fullRange;
}

// Both tables are indexed by the limited-range sample and hold its full-range value. They are
// separate because luma spans 219 steps up from 16, chroma 224 steps centred on 128.
struct StretchTables {
    std::array<uint8_t, 256> luma{};
    std::array<uint8_t, 256> chroma{};
};

const StretchTables& Stretch() {
    // Built once on first use; C++ guards the initialisation of a local static, and afterwards the
    // tables are only read, so streaming threads can share them.
    static const StretchTables tables = [] {
        StretchTables t;
        for (int v = 0; v < 256; ++v) {
            // Adding 109, half of 219, rounds to nearest: 16 gives 0, 126 gives 128 and 235 gives
            // 255. Samples outside 16 to 235 are clamped, or they would wrap in the byte.
            t.luma[size_t(v)] = uint8_t(std::clamp(((v - 16) * 255 + 109) / 219, 0, 255));
            // Integer division truncates toward zero, so the rounding term takes the sign of the
            // distance from 128 to keep both sides symmetrical. 16 gives 0 and 128 stays 128, but
            // 240 gives 256, which the clamp brings to 255.
            const int c = 128 + ((v - 128) * 255 + (v >= 128 ? 112 : -112)) / 224;
            t.chroma[size_t(v)] = uint8_t(std::clamp(c, 0, 255));
        }
        return t;
    }();
    return tables;
}

void Apply(const std::array<uint8_t, 256>& table, uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) data[i] = table[data[i]];
}

// Keeps the matrix but claims full range once the samples have been stretched. Use it only on
// samples that went through the tables whenever NeedsStretch holds; otherwise the range would be
// wrong.
const libyuv::YuvConstants* ConstantsAfterStretch(const Colorimetry& c) {
    return Constants(NeedsStretch(c) ? Colorimetry{c.matrix, true} : c);
}

constexpr int STRIP_ROWS = 16;  // even: whole 4:2:0 chroma rows per strip

// libyuv has no matrix conversion from packed 4:2:2: unpack a strip of rows
// to planes, then convert those.
int Packed422ToArgb(bool uyvy, const uint8_t* src, int stride, uint8_t* dst, int dstStride,
                    const Colorimetry& c, int width, int height) {
    // Rounded up so that an odd last column keeps its chroma sample: width 5 needs 3.
    const int half = (width + 1) / 2;
    // Kept between calls so that a stream does not allocate for each frame; each thread has its
    // own.
    thread_local std::vector<uint8_t> scratch;
    // Room for 16 rows of Y, then U, then V. 4:2:2 has chroma on every row, so both chroma planes
    // are 16 rows high too: at width 1920 that makes 61440 bytes.
    scratch.resize(size_t(STRIP_ROWS) * size_t(width + 2 * half));
    uint8_t* y = scratch.data();
    uint8_t* u = y + size_t(STRIP_ROWS) * size_t(width);
    uint8_t* v = u + size_t(STRIP_ROWS) * size_t(half);
    const bool stretch = NeedsStretch(c);
    for (int row = 0; row < height; row += STRIP_ROWS) {
        // The last strip may be shorter: 1080 rows are 67 strips of 16 and one of 8.
        const int rows = std::min(STRIP_ROWS, height - row);
        const uint8_t* in = src + ptrdiff_t(row) * stride;
        int r = uyvy ? libyuv::UYVYToI422(in, stride, y, width, u, half, v, half, width, rows)
                     : libyuv::YUY2ToI422(in, stride, y, width, u, half, v, half, width, rows);
        if (r != 0) return r;
        // The scratch planes have no padding between rows, so one run over width x rows bytes
        // covers a plane.
        if (stretch) {
            Apply(Stretch().luma, y, size_t(width) * size_t(rows));
            Apply(Stretch().chroma, u, size_t(half) * size_t(rows));
            Apply(Stretch().chroma, v, size_t(half) * size_t(rows));
        }
        // The row offset is computed signed because dstStride is negative for bottom-up
        // destinations.
        r = libyuv::I422ToARGBMatrix(y, width, u, half, v, half, dst + ptrdiff_t(row) * dstStride,
                                     dstStride, ConstantsAfterStretch(c), width, rows);
        if (r != 0) return r;
    }
    return 0;
}

int Nv12ToArgb(const uint8_t* src, int stride, uint8_t* dst, int dstStride, const Colorimetry& c,
               int width, int height) {
    // The interleaved chroma plane follows straight after height luma rows and has the same
    // stride.
    const uint8_t* srcUv = src + size_t(stride) * size_t(height);
    // Full-range samples need no table, so the whole image is converted from the source without
    // the scratch copy.
    if (!NeedsStretch(c))
        return libyuv::NV12ToARGBMatrix(src, stride, srcUv, stride, dst, dstStride, Constants(c),
                                        width, height);
    // Bytes in one row of U, V pairs, rounded up to a whole pair: width 5 gives 6.
    const int uvWidth = 2 * ((width + 1) / 2);
    thread_local std::vector<uint8_t> scratch;
    scratch.resize(size_t(STRIP_ROWS) * size_t(width) + size_t(STRIP_ROWS / 2) * size_t(uvWidth));
    uint8_t* y = scratch.data();
    uint8_t* uv = y + size_t(STRIP_ROWS) * size_t(width);
    for (int row = 0; row < height; row += STRIP_ROWS) {
        const int rows = std::min(STRIP_ROWS, height - row);
        // One chroma row serves two luma rows, and an odd last row still has its own: 5 rows need
        // 3.
        const int uvRows = (rows + 1) / 2;
        for (int i = 0; i < rows; ++i) {
            const uint8_t* in = src + ptrdiff_t(row + i) * stride;
            uint8_t* out = y + ptrdiff_t(i) * width;
            for (int x = 0; x < width; ++x) out[x] = Stretch().luma[in[x]];
        }
        for (int i = 0; i < uvRows; ++i) {
            // row is a multiple of 16, so row / 2 is exactly the first chroma row of this strip.
            const uint8_t* in = srcUv + ptrdiff_t(row / 2 + i) * stride;
            uint8_t* out = uv + ptrdiff_t(i) * uvWidth;
            for (int x = 0; x < uvWidth; ++x) out[x] = Stretch().chroma[in[x]];
        }
        const int r =
            libyuv::NV12ToARGBMatrix(y, width, uv, uvWidth, dst + ptrdiff_t(row) * dstStride,
                                     dstStride, ConstantsAfterStretch(c), width, rows);
        if (r != 0) return r;
    }
    return 0;
}

// Limited-range R'G'B' (16-235) stretched to full range, in place.
int ExpandLimitedRgb(uint8_t* argb, int stride, int width, int height) {
    // libyuv's colour table has four bytes per input value, one for each channel. The three colour
    // channels share one curve, and the fourth maps to itself so that the X byte is unchanged.
    static const auto table = [] {
        std::array<uint8_t, 256 * 4> t{};
        for (int v = 0; v < 256; ++v) {
            const int full = std::clamp(((v - 16) * 255 + 109) / 219, 0, 255);
            t[size_t(v) * 4 + 0] = t[size_t(v) * 4 + 1] = t[size_t(v) * 4 + 2] = uint8_t(full);
            t[size_t(v) * 4 + 3] = uint8_t(v);
        }
        return t;
    }();
    return libyuv::ARGBColorTable(argb, stride, table.data(), 0, 0, width, height);
}

// Packed formats: bytes per pixel of the first plane; 0 for others.
int PackedBytes(uint32_t fourcc) {
    switch (fourcc) {
        case V4L2_PIX_FMT_YUYV:
        case V4L2_PIX_FMT_UYVY:
            return 2;
        case V4L2_PIX_FMT_RGB24:
        case V4L2_PIX_FMT_BGR24:
            return 3;
        case V4L2_PIX_FMT_NV12:
        case V4L2_PIX_FMT_MJPEG:
            return 0;
        // Unknown formats also land here; the switch in Convert turns them away before any pixel
        // is read.
        default:
            return 4;
    }
}

}  // namespace

bool Convert(uint32_t fourcc, const uint8_t* src, size_t srcLength, int bytesPerLine, int width,
             int height, uint8_t* dst, std::optional<Colorimetry> colorimetry) {
    // Checked before the call below because the address of the last row is worked out from width
    // and height; src is checked by the other overload.
    if (!dst || width <= 0 || height <= 0) return false;
    // Writing from the last row upward with a negative stride turns the image
    // bottom-up in the same pass.
    return Convert(fourcc, src, srcLength, bytesPerLine, width, height,
                   dst + size_t(4) * size_t(width) * size_t(height - 1), -4 * width, colorimetry);
}

bool Convert(uint32_t fourcc, const uint8_t* src, size_t srcLength, int bytesPerLine, int width,
             int height, uint8_t* dstTop, int dstStride, std::optional<Colorimetry> colorimetry) {
    // The stride is compared by magnitude since it may be negative; anything shorter than a row
    // would make rows overlap.
    if (!src || !dstTop || width <= 0 || height <= 0 || std::abs(dstStride) < 4 * width)
        return false;
    const Colorimetry c = colorimetry.value_or(Colorimetry{YcbcrMatrix::Bt601, IsRgb(fourcc)});
    const int packed = PackedBytes(fourcc);
    // Without a stride from the driver, rows are taken as unpadded: 3840 bytes for YUYV at width
    // 1920, 1920 for both planes of NV12.
    const int stride = bytesPerLine > 0 ? bytesPerLine : (packed ? packed * width : width);
    // Compressed data has no length that follows from the picture size, so for MJPEG the decoder
    // judges it. For NV12 at 1920 x 1080 the need is 2073600 + 1036800 = 3110400 bytes.
    if (fourcc != V4L2_PIX_FMT_MJPEG) {
        size_t need = size_t(stride) * size_t(height);
        if (fourcc == V4L2_PIX_FMT_NV12) need += size_t(stride) * size_t((height + 1) / 2);
        if (srcLength < need || (packed && stride < packed * width)) return false;
    }
    int r = -1;
    switch (fourcc) {
        case V4L2_PIX_FMT_YUYV:
            r = Packed422ToArgb(false, src, stride, dstTop, dstStride, c, width, height);
            break;
        case V4L2_PIX_FMT_UYVY:
            r = Packed422ToArgb(true, src, stride, dstTop, dstStride, c, width, height);
            break;
        case V4L2_PIX_FMT_NV12:
            r = Nv12ToArgb(src, stride, dstTop, dstStride, c, width, height);
            break;
        case V4L2_PIX_FMT_MJPEG:
            r = libyuv::MJPGToARGB(src, srcLength, dstTop, dstStride, width, height, width, height);
            break;
        case V4L2_PIX_FMT_RGB24:  // R, G, B in memory: libyuv's RAW
            r = libyuv::RAWToARGB(src, stride, dstTop, dstStride, width, height);
            break;
        case V4L2_PIX_FMT_BGR24:  // B, G, R in memory: libyuv's RGB24
            r = libyuv::RGB24ToARGB(src, stride, dstTop, dstStride, width, height);
            break;
        case V4L2_PIX_FMT_XBGR32:  // B, G, R, X
        case V4L2_PIX_FMT_ABGR32:
        case V4L2_PIX_FMT_BGR32:
            // libyuv's ARGB is B, G, R, A in memory, already the output layout; the fourth byte is
            // carried over as the source has it.
            r = libyuv::ARGBCopy(src, stride, dstTop, dstStride, width, height);
            break;
        case V4L2_PIX_FMT_XRGB32:  // X, R, G, B: libyuv's BGRA
        case V4L2_PIX_FMT_ARGB32:
            r = libyuv::BGRAToARGB(src, stride, dstTop, dstStride, width, height);
            break;
        case V4L2_PIX_FMT_RGBX32:  // R, G, B, X: libyuv's ABGR
        case V4L2_PIX_FMT_RGBA32:
            r = libyuv::ABGRToARGB(src, stride, dstTop, dstStride, width, height);
            break;
        default:
            return false;
    }
    // Only RGB is stretched here, since the Y'CbCr paths already deliver full range and a second
    // stretch would crush blacks and whites.
    if (r == 0 && IsRgb(fourcc) && !c.fullRange)
        r = ExpandLimitedRgb(dstTop, dstStride, width, height);
    return r == 0;
}

}  // namespace qzn::capture
