// Our capture library: conversion to 32-bit pixels (bottom-up or top-down), the signal
// text, and the pattern device through the C interface.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "AudioPairing.h"
#include "AudioPath.h"
#include "FrameConverter.h"
#include "PatternSource.h"
#include "QZN_KVT_Frames.h"
#include "QZN_KVT_Modes.h"
#include "QZN_KVT_Simulation.h"
#include "SimulationState.h"

using namespace qzn::capture;

namespace {

// Converts tiny hand-written images, one per pixel layout, and looks for red above blue in the B,
// G, R output. A swapped channel or a flipped row order fails at least one of the threshold
// checks.
TEST(ViewerCaptureConvert, FormatsTurnIntoBottomUpPixels) {
    // 2 x 2 images: top row red, bottom row blue (YUV values are BT.601
    // limited range, so only the dominant channel is checked).
    struct Row {
        uint32_t fourcc;
        std::vector<uint8_t> src;
    };
    // The bytes stand in memory order with the unused byte at 0: red is 0, 0, 255, 0 in XBGR32 but
    // 0, 255, 0, 0 in XRGB32. Reading a layout at the wrong offset therefore moves the colour to
    // another channel.
    const Row rows[] = {
        {V4L2_PIX_FMT_RGB24, {255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255}},
        {V4L2_PIX_FMT_BGR24, {0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 0, 0}},
        {V4L2_PIX_FMT_XBGR32, {0, 0, 255, 0, 0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 0}},
        {V4L2_PIX_FMT_XRGB32, {0, 255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 0, 0, 0, 255}},
        {V4L2_PIX_FMT_RGBX32, {255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 0, 0, 0, 255, 0}},
        // Y U Y V: red is (81, 90, 240), blue (41, 240, 110).
        {V4L2_PIX_FMT_YUYV, {81, 90, 81, 240, 41, 240, 41, 110}},
        // NV12: Y plane then interleaved U V (one pair for the 2 x 2 block):
        // both rows share chroma, so only the luma differs; checked below.
        {V4L2_PIX_FMT_NV12, {200, 200, 50, 50, 128, 128}},
    };
    for (const Row& r : rows) {
        uint8_t dst[16] = {};
        ASSERT_TRUE(Convert(r.fourcc, r.src.data(), r.src.size(), 0, 2, 2, dst)) << r.fourcc;
        // Memory row 0 is the image's bottom row.
        const uint8_t* bottom = dst;
        // One output row is 2 pixels of 4 bytes, so the second row in memory starts at byte 8.
        const uint8_t* top = dst + 8;
        // Chroma 128 is neutral, so this picture is grey and the red and blue checks do not apply.
        // In limited range luma 200 becomes about 214 and luma 50 about 40, well over the 100
        // asked for.
        if (r.fourcc == V4L2_PIX_FMT_NV12) {
            EXPECT_GT(top[1], bottom[1] + 100);  // bright top, dark bottom
            continue;
        }
        EXPECT_GT(top[2], 200) << r.fourcc;  // B, G, R: red on top
        EXPECT_LT(top[0], 60) << r.fourcc;
        EXPECT_GT(bottom[0], 200) << r.fourcc;  // blue at the bottom
        EXPECT_LT(bottom[2], 60) << r.fourcc;
    }
    // A 2 x 2 YUYV image takes 8 bytes, so 5 must be refused instead of read past their end. A
    // compressed format must be refused as well.
    uint8_t dst[16];
    const uint8_t shortImage[5] = {};
    EXPECT_FALSE(Convert(V4L2_PIX_FMT_YUYV, shortImage, sizeof shortImage, 0, 2, 2, dst));
    EXPECT_FALSE(Convert(v4l2_fourcc('H', '2', '6', '4'), shortImage, 5, 0, 2, 2, dst));
}

// Every format converted straight into a top-down destination (the viewer's
// ring slot, with row padding to catch a stride mistake) gives the same
// pixels as the bottom-up conversion, row for row turned over; and the top
// row is the source's first.
TEST(ViewerCaptureConvert, TopDownDestinationHoldsTheSamePictureForEveryFormat) {
    // Both sizes are even because YUYV shares chroma between two neighbouring pixels and NV12
    // between the four of a 2 x 2 block.
    constexpr int W = 6, H = 4;
    // A source image whose rows all differ: bytes rise along x and y.
    auto image = [](int bytesPerRow, int rows) {
        // The modulo applies to 11 * x alone and the sum wraps to 8 bits: y = 3, x = 18 gives 16 +
        // 111 + 198 = 325, stored as 69.
        std::vector<uint8_t> v(size_t(bytesPerRow) * size_t(rows));
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < bytesPerRow; ++x)
                v[size_t(y * bytesPerRow + x)] = uint8_t(16 + 37 * y + 11 * x % 200);
        return v;
    };
    struct Row {
        const char* name;
        uint32_t fourcc;
        std::vector<uint8_t> src;
        std::optional<Colorimetry> colorimetry;
    };
    // The image sizes follow each layout: YUYV has 2 bytes a pixel, and NV12 has H luma rows plus
    // H / 2 rows of interleaved chroma, here 4 + 2 rows of 6 bytes. The rows with a colorimetry
    // make sure both overloads pass it on alike.
    std::vector<Row> rows = {
        {"YUYV", V4L2_PIX_FMT_YUYV, image(2 * W, H), std::nullopt},
        {"UYVY", V4L2_PIX_FMT_UYVY, image(2 * W, H), std::nullopt},
        {"YUYV BT.709 full", V4L2_PIX_FMT_YUYV, image(2 * W, H),
         Colorimetry{YcbcrMatrix::Bt709, true}},
        {"NV12", V4L2_PIX_FMT_NV12, image(W, H + H / 2), std::nullopt},
        {"NV12 BT.2020 full", V4L2_PIX_FMT_NV12, image(W, H + H / 2),
         Colorimetry{YcbcrMatrix::Bt2020, true}},
        {"RGB24", V4L2_PIX_FMT_RGB24, image(3 * W, H), std::nullopt},
        {"BGR24", V4L2_PIX_FMT_BGR24, image(3 * W, H), std::nullopt},
        {"XBGR32", V4L2_PIX_FMT_XBGR32, image(4 * W, H), std::nullopt},
        {"XRGB32", V4L2_PIX_FMT_XRGB32, image(4 * W, H), std::nullopt},
        {"RGBX32", V4L2_PIX_FMT_RGBX32, image(4 * W, H), std::nullopt},
        {"BGR24 limited range", V4L2_PIX_FMT_BGR24, image(3 * W, H),
         Colorimetry{YcbcrMatrix::Bt601, false}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> bottomUp(size_t(W * H * 4), 0);
        ASSERT_TRUE(
            Convert(r.fourcc, r.src.data(), r.src.size(), 0, W, H, bottomUp.data(), r.colorimetry));
        constexpr int STRIDE = 4 * W + 8;  // padding that must stay untouched
        // Prefilled with 0xEE so that a write into the 8 bytes after each 24-byte row shows up in
        // the padding check.
        std::vector<uint8_t> topDown(size_t(STRIDE * H), 0xEE);
        ASSERT_TRUE(Convert(r.fourcc, r.src.data(), r.src.size(), 0, W, H, topDown.data(), STRIDE,
                            r.colorimetry));
        for (int y = 0; y < H; ++y) {
            const uint8_t* td = topDown.data() + y * STRIDE;
            // Row y from the top is row H - 1 - y of the bottom-up image: for y = 0 that is row 3,
            // at byte 72.
            const uint8_t* bu = bottomUp.data() + (H - 1 - y) * 4 * W;
            EXPECT_EQ(std::vector<uint8_t>(td, td + 4 * W), std::vector<uint8_t>(bu, bu + 4 * W))
                << "row " << y;
            EXPECT_EQ(std::vector<uint8_t>(td + 4 * W, td + STRIDE), std::vector<uint8_t>(8, 0xEE))
                << "padding of row " << y;
        }
        // Comparing the two outputs with each other would not notice if both were upside down, so
        // one format is tied to its source. XBGR32 serves because its bytes need no reordering;
        // the 12 bytes are three pixels, and their fourth bytes must come through unchanged too.
        if (r.fourcc == V4L2_PIX_FMT_XBGR32) {  // B, G, R, X as stored: the top row is row 0
            EXPECT_EQ(std::vector<uint8_t>(topDown.data(), topDown.data() + 12),
                      std::vector<uint8_t>(r.src.begin(), r.src.begin() + 12));
        }
    }
    // The pattern device draws the same picture either way.
    const auto bars = qzn::capture::PatternSource::MakeBarRow(320);
    std::vector<uint8_t> bottomUp(320 * 180 * 4), topDown(320 * 180 * 4);
    // The overload without a stride draws bottom-up, the one with a stride of 320 * 4 = 1280 bytes
    // top-down. Both get the same 1234 and the same bars, so the pictures can be compared byte for
    // byte.
    qzn::capture::PatternSource::Render(bottomUp.data(), 320, 180, 1234, bars);
    qzn::capture::PatternSource::Render(topDown.data(), 320 * 4, 320, 180, 1234, bars);
    for (int y = 0; y < 180; ++y)
        ASSERT_EQ(std::memcmp(topDown.data() + y * 1280, bottomUp.data() + (179 - y) * 1280, 1280),
                  0)
            << "pattern row " << y;
}

// Each row pins one rule for turning V4L2's fields into a matrix and a range. An explicit encoding
// wins over the colorspace, as REC709 with ENC_601 gives Bt601, and an explicit quantization wins
// over the default range.
TEST(ViewerCaptureColorimetry, ResolvesTheFormatsFields) {
    // V4L2's own defaults where a field says "default"; SD/HD for a default
    // colorspace.
    struct Row {
        uint32_t fourcc;
        int height;
        uint32_t colorspace, encoding, quantization;
        Colorimetry expected;
    };
    const uint32_t YUYV = V4L2_PIX_FMT_YUYV, RGB = V4L2_PIX_FMT_XBGR32;
    const auto B601 = YcbcrMatrix::Bt601, B709 = YcbcrMatrix::Bt709, B2020 = YcbcrMatrix::Bt2020;
    // A 0 for encoding or quantization is V4L2's "default". The height counts for the default
    // colorspace, 360 lines giving Bt601 and 720 giving Bt709, while SRGB stays Bt601 even at
    // 1080. Default range is limited for YUYV, except with the JPEG colorspace, and full for RGB.
    const Row rows[] = {
        {YUYV, 360, V4L2_COLORSPACE_SRGB, 0, 0, {B601, false}},
        {YUYV, 1080, V4L2_COLORSPACE_SRGB, 0, 0, {B601, false}},
        {YUYV, 360, V4L2_COLORSPACE_REC709, 0, 0, {B709, false}},
        {YUYV, 360, V4L2_COLORSPACE_SMPTE170M, 0, 0, {B601, false}},
        {YUYV, 360, V4L2_COLORSPACE_BT2020, 0, 0, {B2020, false}},
        {YUYV, 360, V4L2_COLORSPACE_JPEG, 0, 0, {B601, true}},
        {YUYV, 360, V4L2_COLORSPACE_DEFAULT, 0, 0, {B601, false}},
        {YUYV, 720, V4L2_COLORSPACE_DEFAULT, 0, 0, {B709, false}},
        {YUYV, 360, V4L2_COLORSPACE_SRGB, V4L2_YCBCR_ENC_709, 0, {B709, false}},
        {YUYV, 1080, V4L2_COLORSPACE_REC709, V4L2_YCBCR_ENC_601, 0, {B601, false}},
        {YUYV, 360, V4L2_COLORSPACE_REC709, V4L2_YCBCR_ENC_XV709, 0, {B709, false}},
        {YUYV, 360, V4L2_COLORSPACE_REC709, 0, V4L2_QUANTIZATION_FULL_RANGE, {B709, true}},
        {YUYV,
         360,
         V4L2_COLORSPACE_SRGB,
         V4L2_YCBCR_ENC_601,
         V4L2_QUANTIZATION_LIM_RANGE,
         {B601, false}},
        {RGB, 360, V4L2_COLORSPACE_SRGB, 0, 0, {B601, true}},
        {RGB, 1080, V4L2_COLORSPACE_REC709, 0, 0, {B709, true}},
        {RGB, 360, V4L2_COLORSPACE_SRGB, 0, V4L2_QUANTIZATION_LIM_RANGE, {B601, false}},
    };
    for (const Row& r : rows) {
        const Colorimetry c =
            ResolveColorimetry(r.fourcc, r.height, r.colorspace, r.encoding, r.quantization);
        EXPECT_EQ(c.matrix, r.expected.matrix)
            << r.colorspace << " " << r.encoding << " " << r.quantization << " " << r.height;
        EXPECT_EQ(c.fullRange, r.expected.fullRange)
            << r.colorspace << " " << r.encoding << " " << r.quantization << " " << r.height;
    }
}

// The eight 75 % bars (white, yellow, cyan, green, magenta, red, blue,
// black) as R, G, B in 0..1.
constexpr double BARS[8][3] = {{.75, .75, .75}, {.75, .75, 0}, {0, .75, .75}, {0, .75, 0},
                               {.75, 0, .75},   {.75, 0, 0},   {0, 0, .75},   {0, 0, 0}};

// One bar's Y, Cb, Cr samples under a matrix and range, from the standards'
// equations (not from libyuv).
std::array<uint8_t, 3> Encode(const double rgb[3], YcbcrMatrix m, bool full) {
    // The weights of red and blue in luma. Green gets the remainder, so the three add up to 1: for
    // Bt709 that is 1 - 0.2126 - 0.0722 = 0.7152.
    const double kr = m == YcbcrMatrix::Bt709 ? 0.2126 : m == YcbcrMatrix::Bt2020 ? 0.2627 : 0.299;
    const double kb = m == YcbcrMatrix::Bt709 ? 0.0722 : m == YcbcrMatrix::Bt2020 ? 0.0593 : 0.114;
    const double y = kr * rgb[0] + (1 - kr - kb) * rgb[1] + kb * rgb[2];
    // Dividing by 2 * (1 - kb) brings the difference into -0.5..0.5: for pure blue it is (1 - kb)
    // / (2 * (1 - kb)) = 0.5. Cr does the same with red.
    const double cb = (rgb[2] - y) / (2 * (1 - kb));
    const double cr = (rgb[0] - y) / (2 * (1 - kr));
    // The clamp comes before the cast because full-range chroma can reach 128 + 127.5 = 255.5,
    // which would round to 256 and wrap to 0.
    auto q = [](double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 255.0))); };
    // The white bar has y = 0.75 and no chroma: full range stores 191, 128, 128, while limited
    // range below stores 16 + 164.25, rounded to 180, with the same chroma.
    if (full) return {q(255 * y), q(128 + 255 * cb), q(128 + 255 * cr)};
    return {q(16 + 219 * y), q(128 + 224 * cb), q(128 + 224 * cr)};
}

// Encodes the bars with Encode, converts them with the matching colorimetry and compares the
// result with the original colours. The expected values do not come from the converter, so an
// error in its constants cannot cancel itself out.
TEST(ViewerCaptureColorimetry, BarsComeOutRightForEveryMatrixAndRange) {
    // 8 bars of 8 pixels (wide enough for libyuv's vector code), in each
    // Y'CbCr format the library converts; an odd number of rows over several
    // of the converter's strips.
    constexpr int W = 64, H = 35, BAR = W / 8;
    const YcbcrMatrix matrices[] = {YcbcrMatrix::Bt601, YcbcrMatrix::Bt709, YcbcrMatrix::Bt2020};
    const uint32_t formats[] = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_UYVY, V4L2_PIX_FMT_NV12};
    for (uint32_t fourcc : formats)
        for (YcbcrMatrix m : matrices)
            for (bool full : {false, true}) {
                std::vector<uint8_t> src;
                // NV12 is planar: the whole luma plane comes first, 64 * 35 = 2240 bytes, and then
                // the chroma rows.
                if (fourcc == V4L2_PIX_FMT_NV12) {
                    for (int row = 0; row < H; ++row)
                        for (int x = 0; x < W; ++x)
                            src.push_back(Encode(BARS[x / BAR], m, full)[0]);
                    // Rounded up, because the 35th luma row needs a chroma row of its own: 18 rows
                    // of 32 Cb, Cr pairs.
                    for (int row = 0; row < (H + 1) / 2; ++row)
                        for (int x = 0; x < W; x += 2) {
                            const auto e = Encode(BARS[x / BAR], m, full);
                            src.insert(src.end(), {e[1], e[2]});
                        }
                } else {
                    for (int row = 0; row < H; ++row)
                        for (int x = 0; x < W; x += 2) {
                            // One chroma pair serves two pixels. The bars are 8 pixels wide, an
                            // even number, so both pixels of a pair lie in the same bar and no
                            // colours mix at an edge.
                            const auto e = Encode(BARS[x / BAR], m, full);
                            // Encode returns Y, Cb, Cr. YUYV stores them as Y, Cb, Y, Cr and UYVY
                            // as Cb, Y, Cr, Y.
                            if (fourcc == V4L2_PIX_FMT_YUYV)
                                src.insert(src.end(), {e[0], e[1], e[0], e[2]});
                            else
                                src.insert(src.end(), {e[1], e[0], e[2], e[0]});
                        }
                }
                uint8_t dst[W * H * 4];
                ASSERT_TRUE(
                    Convert(fourcc, src.data(), src.size(), 0, W, H, dst, Colorimetry{m, full}));
                int worst = 0;
                for (int i = 0; i < W * H; ++i)
                    for (int c = 0; c < 3; ++c) {  // dst is B, G, R
                        // The column picks the bar and 2 - c turns B, G, R into the R, G, B order
                        // of BARS; a channel at 0.75 becomes 191. The output's row order plays no
                        // part because all rows are equal.
                        const int want = int(std::lround(255 * BARS[(i % W) / BAR][2 - c]));
                        worst = std::max(worst, std::abs(dst[i * 4 + c] - want));
                    }
                // Three steps leave room for 8-bit rounding on the way in and out. A mistaken
                // range is further off: the white bar's limited luma 180 read as full range would
                // stay 180, 11 short of 191.
                EXPECT_LE(worst, 3)
                    << "format " << fourcc << " matrix " << int(m) << " full " << full;
            }
}

// Checks that the range of a colorimetry also applies to RGB sources, where no matrix is needed.
TEST(ViewerCaptureColorimetry, LimitedRangeRgbIsStretched) {
    // 16 is black, 235 white, in every RGB layout; full range is kept.
    struct Row {
        uint32_t fourcc;
        int bytes;
    };
    for (const Row r : {Row{V4L2_PIX_FMT_XBGR32, 4}, Row{V4L2_PIX_FMT_RGB24, 3},
                        Row{V4L2_PIX_FMT_BGR24, 3}, Row{V4L2_PIX_FMT_XRGB32, 4}}) {
        for (bool full : {false, true}) {
            // Four pixels, all channels equal: 16, 126, 235, 255.
            std::vector<uint8_t> src;
            // All bytes of a pixel get the same value, so one loop fits the 3-byte and the 4-byte
            // layouts whatever their channel order.
            for (uint8_t v : {16, 126, 235, 255})
                for (int b = 0; b < r.bytes; ++b) src.push_back(v);
            uint8_t dst[16];
            ASSERT_TRUE(Convert(r.fourcc, src.data(), src.size(), 0, 4, 1, dst,
                                Colorimetry{YcbcrMatrix::Bt601, full}));
            // First column limited, second full. Limited values become (v - 16) * 255 / 219: 126
            // gives 128, 235 gives 255, and 255 would give 278 and is held at 255.
            const int want[4][2] = {{0, 16}, {128, 126}, {255, 235}, {255, 255}};
            for (int i = 0; i < 4; ++i)
                for (int c = 0; c < 3; ++c)
                    EXPECT_EQ(dst[i * 4 + c], want[i][full ? 1 : 0])
                        << r.fourcc << " pixel " << i << " full " << full;
        }
    }
}

// Runs accepted and refused signal texts through ParseSignal. The text must match as a whole: a
// trailing space, a sign, a missing rate or an unknown sound rate refuses it, while leading zeros
// are allowed.
TEST(ViewerCaptureSignal, Parse) {
    struct Row {
        const char* text;
        bool ok;
        int w = 0, h = 0, rate = 0, interlaced = 0, audio = 0;
    };
    // The last column is 1 for 48 kHz, which also holds when no sound rate is given, and 0 after
    // "@44.1". "none" is a valid text with sizes of 0, not a parse error. In the long numbers,
    // 4294967312 is 2^32 + 16 and would wrap to 16.
    const Row rows[] = {
        {"1920x1080p60", true, 1920, 1080, 60, 0, 1},
        {"1920x1080i50", true, 1920, 1080, 50, 1, 1},
        {"1280x720p50@44.1", true, 1280, 720, 50, 0, 0},
        {"none", true, 0, 0, 0, 0, 1},
        {"1920x1080x60", false},
        {"1920x1080p", false},
        {"99999x1080p60", false},
        {"1920x1080p60@22", false},
        {"1920x1080p60 ", false},
        // Numbers too long for an int once wrapped into valid sizes.
        {"4294967312x16p60", false},
        {"1920x4294968376p60", false},
        {"16x16p4294967356", false},
        {"+1920x1080p60", false},
        {"1920x 1080p60", false},
        {"01920x01080p060", true, 1920, 1080, 60, 0, 1},
    };
    for (const Row& r : rows) {
        auto s = ParseSignal(r.text);
        ASSERT_EQ(s.has_value(), r.ok) << r.text;
        // A refused text has no fields to compare.
        if (!s) continue;
        EXPECT_EQ(s->width, r.w);
        EXPECT_EQ(s->height, r.h);
        EXPECT_EQ(s->rate, r.rate);
        EXPECT_EQ(s->interlaced, r.interlaced);
        EXPECT_EQ(s->audio48k, r.audio);
    }
}

// Atomic because frames are counted in the callback while the test's own thread sleeps and polls.
// OnFrame fills these and the fixture's SetUp zeroes them, apart from g_length, which each frame
// overwrites.
std::atomic<int> g_frames{0};
std::atomic<int> g_length{0};
// Set by a test once Stop has returned; from then on OnFrame counts each call in g_lateCalls.
std::atomic<bool> g_afterStop{false};
std::atomic<int> g_lateCalls{0};

// The frame callback for tests that care about the count and size of frames and not about the
// picture.
int OnFrame(int, int, unsigned char* data, int length) {
    if (g_afterStop) ++g_lateCalls;
    g_length = length;
    // Touches the far end of the buffer, so a length larger than the memory behind it can show up
    // here; volatile keeps the read from being optimised away.
    volatile unsigned char sink = data[length - 1];  // the whole frame is readable
    (void)sink;
    // Counted last, so a test that sees the new count also sees the length stored for that frame.
    ++g_frames;
    return 0;
}

// Starts the library on its simulated device for each test and shuts it down afterwards, with
// helpers to find the device and to wait for frames.
class ViewerPatternDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        // The simulation switch and the plug state are set before Initialize, so each test begins
        // with a plugged device even if an earlier one stopped halfway while it was unplugged.
        setenv("QZN_SIMULATE", "1", 1);
        QZN_SIM_SetPlugged(1);
        Initialize_QZN_KVT();
        g_frames = 0;
        g_afterStop = false;
        g_lateCalls = 0;
    }
    void TearDown() override { UnInitialize_QZN_KVT(); }
    // Looks the device up by name because its place in the list is not fixed, and returns -1 when
    // it is not listed, which the reset test relies on. It uses EXPECT because googletest's ASSERT
    // macros need a function that returns void.
    int Position() {
        int n = 0;
        EXPECT_EQ(Get_QZN_KVT_DeviceNum(&n), 1);
        for (int i = 0; i < n; ++i) {
            char name[1024] = {};
            Get_QZN_KVT_DeviceName(i, name, sizeof name);
            if (std::strcmp(name, "KVT-742Q-R10") == 0) return i;
        }
        return -1;
    }
    // Waits for n frames beyond those already counted, so it can be called again within a run. It
    // gives up after 500 steps of 10 ms, about 5 seconds.
    void WaitFrames(int n) {
        const int target = g_frames + n;
        for (int i = 0; i < 500 && g_frames < target; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A failure here ends this helper but not the calling test, which goes on with its next
        // line.
        ASSERT_GE(g_frames, target);
    }
};

// Walks one handle through its whole life, open, configure, query, run, stop and close, once for a
// progressive and once for an interlaced signal.
TEST_F(ViewerPatternDevice, StreamsAtTheSignalAndStopsCleanly) {
    struct Row {
        const char* signal;
        int w, h, frameHeight, interlaced;
    };
    // The interlaced signal reports the full height of 240, but each callback delivers one field
    // of 120 lines.
    for (const Row r : {Row{"320x240p60", 320, 240, 240, 0}, Row{"320x240i50", 320, 240, 120, 1}}) {
        ASSERT_EQ(QZN_SIM_SetSignal(r.signal), 1);
        const int pos = Position();
        ASSERT_GE(pos, 0);
        int handle = -1;
        ASSERT_EQ(Open_QZN_KVT_Device(pos, &handle, nullptr), 1);
        ASSERT_EQ(Set_QZN_KVT_DeviceCallback(handle, OnFrame), 1);
        ASSERT_EQ(Set_QZN_KVT_DeviceParam(handle, 23, 50), 1);
        int w = 0, h = 0, rate = 0, il = -1, audio = -1, bpp = 0, bytes = 0, present = 0;
        ASSERT_EQ(Get_QZN_KVT_ParameterData(handle, &w, &h, &rate, &il, &audio), 1);
        EXPECT_EQ(w, r.w);
        EXPECT_EQ(h, r.h);
        EXPECT_EQ(il, r.interlaced);
        ASSERT_EQ(Get_QZN_KVT_DeviceParam(handle, 13, &present), 1);
        EXPECT_EQ(present, 1);
        ASSERT_EQ(Get_QZN_KVT_DeviceParam(handle, 19, &bpp), 1);
        ASSERT_EQ(Get_QZN_KVT_DeviceParam(handle, 18, &bytes), 1);
        // The size follows the delivered lines, not the signal's height, and bpp counts bytes: at
        // 4 bytes a pixel, 320 * 120 * 4 = 153600 for the interlaced row.
        EXPECT_EQ(bytes, r.w * r.frameHeight * bpp);
        unsigned char fpga[24] = {};
        ASSERT_EQ(Get_QZN_KVT_FPGAVersion(handle, fpga), 1);
        EXPECT_EQ(fpga[0], 0x02);
        EXPECT_EQ(fpga[1], 0x1F);

        EXPECT_EQ(Stop_QZN_KVT(handle), 1001);  // not running yet
        ASSERT_EQ(Run_QZN_KVT(handle), 1);
        WaitFrames(5);
        // The size asked for before Run is the length the callback really gets, so a client can
        // allocate from it in advance.
        EXPECT_EQ(g_length, bytes);
        EXPECT_EQ(Stop_QZN_KVT(handle), 1);
        // Raised after Stop has returned, so a call counted from here on broke the promise that
        // Stop ends the callbacks. The 50 ms below cover two to three frame periods at these
        // rates.
        g_afterStop = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(g_lateCalls, 0);
        // Lowered again before the next row, whose frames would otherwise count as late.
        g_afterStop = false;
        EXPECT_EQ(Close_QZN_KVT_Device(handle), 1);
    }
}

// The frame buffer callback: each frame is drawn straight into the buffer
// it gives (rows top-down) and the frame callback gets that very buffer, with
// its arrival time; a null answer falls back to the library's own,
// bottom-up, buffer; the callback is not asked while the library renders the
// frames itself.
struct GivenBuffers {
    // Sized before Run and left alone while frames arrive, since OnGiveBuffer hands out its raw
    // pointer and a resize could free the memory being drawn into.
    std::vector<uint8_t> buffer;
    std::atomic<int> asked{0};
    std::atomic<bool> refuse{false};
    std::atomic<int> framesInGiven{0};
    std::atomic<int> framesInOwn{0};
    // Frames whose arrival time passed the checks in OnFrameIntoBuffer, whichever buffer they came
    // in.
    std::atomic<int> arrivalsOk{0};
    // Frames in the given buffer whose top right pixel was black and whose bottom right pixel was
    // one of the bar colours.
    std::atomic<int> topRowIsBars{0};
    int width = 0, height = 0;
};
// Global because the frame callback has no context argument; the buffer callback gets its address
// as context.
GivenBuffers g_given;

unsigned char* OnGiveBuffer(void* context, int, int width, int height) {
    auto* g = static_cast<GivenBuffers*>(context);
    ++g->asked;
    // The request is counted before it can be refused, so the null-answer row still sees that it
    // was asked. Another size is refused too, as the buffer holds exactly width * height * 4
    // bytes.
    if (g->refuse || width != g->width || height != g->height) return nullptr;
    return g->buffer.data();
}

int OnFrameIntoBuffer(int handle, int, unsigned char* data, int length) {
    GivenBuffers& g = g_given;
    // The pointer itself tells the two cases apart: the very address OnGiveBuffer returned means
    // the library drew in place, without a copy of its own.
    if (data == g.buffer.data()) {
        ++g.framesInGiven;
        EXPECT_EQ(length, g.width * g.height * 4);
        // Rows top-down: the frame counter's black box is at the top right,
        // the bars reach the bottom right.
        const auto* px = reinterpret_cast<const uint32_t*>(data);
        const auto bars = qzn::capture::PatternSource::MakeBarRow(g.width);
        const uint32_t bottomRight = px[size_t(g.width) * size_t(g.height) - 1];
        if (px[g.width - 1] == 0xFF000000u &&
            std::find(bars.begin(), bars.end(), bottomRight) != bars.end())
            ++g.topRowIsBars;
    } else {
        ++g.framesInOwn;
    }
    long long arrival = 0;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Nanoseconds on the monotonic clock, to compare with the arrival time. It must be positive,
    // not lie in the future and be less than 5 seconds old.
    const long long nowNs = now.tv_sec * 1000000000LL + now.tv_nsec;
    if (QZN_KVT_GetFrameArrival(handle, &arrival) == 1 && arrival > 0 && arrival <= nowNs &&
        nowNs - arrival < 5000000000LL)
        ++g.arrivalsOk;
    // Counted last, so all counters of a frame are up to date once WaitFrames sees it.
    ++g_frames;
    return 0;
}

// Runs the same handle three times, with the buffer given, refused and not asked for, and checks
// after each run where the frames went.
TEST_F(ViewerPatternDevice, FramesGoStraightIntoTheCallersBuffer) {
    ASSERT_EQ(QZN_SIM_SetSignal("320x180p60"), 1);
    g_given.width = 320;
    g_given.height = 180;
    g_given.buffer.assign(320 * 180 * 4, 0);
    const int pos = Position();
    ASSERT_GE(pos, 0);
    int handle = -1;
    ASSERT_EQ(Open_QZN_KVT_Device(pos, &handle, nullptr), 1);
    ASSERT_EQ(Set_QZN_KVT_DeviceCallback(handle, OnFrameIntoBuffer), 1);
    ASSERT_EQ(QZN_KVT_SetFrameBufferCallback(handle, OnGiveBuffer, &g_given), 1);
    long long outside = 0;
    EXPECT_NE(QZN_KVT_GetFrameArrival(handle, &outside), 1);  // only inside the callback

    struct Row {
        const char* what;
        bool refuse;
        int output;
        bool intoGiven;
        bool asked;
    };
    const Row rows[] = {
        {"buffer given", false, 0, true, true},
        {"null answer: the library's own", true, 0, false, true},
        {"renderer output 1: not asked", false, 1, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        g_given.refuse = r.refuse;
        ASSERT_EQ(Set_QZN_Device_SetRendererStatus(pos, r.output), 1);
        // Cleared while the device is stopped, so that no frame of the previous run slips into the
        // new counts.
        g_given.asked = g_given.framesInGiven = g_given.framesInOwn = 0;
        g_given.arrivalsOk = g_given.topRowIsBars = 0;
        ASSERT_EQ(Run_QZN_KVT(handle), 1);
        // The buffer callback cannot be replaced while frames are being drawn; 1008 is the
        // refusal, and the callback set earlier stays in use.
        EXPECT_EQ(QZN_KVT_SetFrameBufferCallback(handle, OnGiveBuffer, &g_given), 1008);
        WaitFrames(5);
        ASSERT_EQ(Stop_QZN_KVT(handle), 1);
        // Read after Stop, when no frame can still change the sum. Each row must use one kind of
        // buffer throughout, and each frame, of either kind, must have had a valid arrival time.
        const int frames = g_given.framesInGiven + g_given.framesInOwn;
        EXPECT_EQ(g_given.framesInGiven > 0, r.intoGiven);
        EXPECT_EQ(g_given.framesInOwn > 0, !r.intoGiven);
        EXPECT_EQ(g_given.asked > 0, r.asked);
        EXPECT_EQ(g_given.arrivalsOk, frames);
        // Every frame in the given buffer must have been the right way up; in the rows without
        // such frames both sides are 0.
        EXPECT_EQ(g_given.topRowIsBars, g_given.framesInGiven.load());
    }
    ASSERT_EQ(Set_QZN_Device_SetRendererStatus(pos, 0), 1);
    EXPECT_EQ(Close_QZN_KVT_Device(handle), 1);
}

// Pulls the device during a run and checks what the old handle and the old position are still good
// for.
TEST_F(ViewerPatternDevice, UnplugWhileRunningAndStaleList) {
    ASSERT_EQ(QZN_SIM_SetSignal("160x120p60"), 1);
    const int pos = Position();
    int handle = -1;
    ASSERT_EQ(Open_QZN_KVT_Device(pos, &handle, nullptr), 1);
    Set_QZN_KVT_DeviceCallback(handle, OnFrame);
    ASSERT_EQ(Run_QZN_KVT(handle), 1);
    WaitFrames(3);
    QZN_SIM_SetPlugged(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Stop reports the loss with 1018 instead of success, and the handle is still closed
    // afterwards.
    EXPECT_EQ(Stop_QZN_KVT(handle), 1018);
    Close_QZN_KVT_Device(handle);
    QZN_SIM_SetPlugged(1);
    // Listed before the device came back: the library asks to be re-initialised.
    EXPECT_EQ(Open_QZN_KVT_Device(pos, &handle, nullptr), 1002);
    UnInitialize_QZN_KVT();
    Initialize_QZN_KVT();
    // The position is looked up afresh after the new Initialize, because the old one belongs to
    // the earlier list.
    ASSERT_EQ(Open_QZN_KVT_Device(Position(), &handle, nullptr), 1);
    Close_QZN_KVT_Device(handle);
}

// The pattern device has a single source format. Choosing that one again succeeds, another is
// refused with QZN_ERR_FORMAT, and during a run even the current one is refused with QZN_ERR_BUSY.
TEST_F(ViewerPatternDevice, SourceFormatCanBeChosenWhileStopped) {
    ASSERT_EQ(QZN_SIM_SetSignal("160x120p60"), 1);
    int handle = -1;
    ASSERT_EQ(Open_QZN_KVT_Device(Position(), &handle, nullptr), 1);
    // v4l2_fourcc puts the first letter in the lowest byte, which makes this 0x34524742, a value
    // that fits a positive int.
    const int bgr4 = int(v4l2_fourcc('B', 'G', 'R', '4'));
    int fourcc = 0;
    ASSERT_EQ(Get_QZN_KVT_DeviceParam(handle, QZN_PARAM_SOURCE_FOURCC, &fourcc), 1);
    EXPECT_EQ(fourcc, bgr4);
    EXPECT_EQ(Set_QZN_KVT_DeviceParam(handle, QZN_PARAM_SOURCE_FOURCC, bgr4), 1);
    EXPECT_EQ(Set_QZN_KVT_DeviceParam(handle, QZN_PARAM_SOURCE_FOURCC, int(V4L2_PIX_FMT_YUYV)),
              QZN_ERR_FORMAT);
    ASSERT_EQ(Run_QZN_KVT(handle), 1);
    EXPECT_EQ(Set_QZN_KVT_DeviceParam(handle, QZN_PARAM_SOURCE_FOURCC, bgr4), QZN_ERR_BUSY);
    EXPECT_EQ(Stop_QZN_KVT(handle), 1);
    Close_QZN_KVT_Device(handle);
}

// A device without a signal can still be opened and queried, but Run refuses it with 1005.
TEST_F(ViewerPatternDevice, NoSignalRunsNothing) {
    ASSERT_EQ(QZN_SIM_SetSignal("none"), 1);
    int handle = -1;
    ASSERT_EQ(Open_QZN_KVT_Device(Position(), &handle, nullptr), 1);
    // Starts at 1, so the 0 expected below must have been written by the call.
    int present = 1;
    Get_QZN_KVT_DeviceParam(handle, 13, &present);
    EXPECT_EQ(present, 0);
    EXPECT_EQ(Run_QZN_KVT(handle), 1005);
    Close_QZN_KVT_Device(handle);
}

// SetUp does not clear these two. One test registers OnHotplug and expects exactly 1 of each, so
// another test using them must zero them first.
std::atomic<int> g_arrivals{0};
std::atomic<int> g_removals{0};
void OnHotplug(void*, int added) {
    // The conditional picks one of the two counters and the increment applies to that one; any
    // nonzero added counts as an arrival.
    ++(added ? g_arrivals : g_removals);
}

// Resets the firmware through an open handle and follows the device out of the list and back in.
TEST_F(ViewerPatternDevice, FirmwareResetLeavesAndReturns) {
    ASSERT_EQ(QZN_SIM_SetSignal("160x120p60"), 1);
    QZN_SIM_SetHotplugCallback(OnHotplug, nullptr);
    int handle = -1;
    ASSERT_EQ(Open_QZN_KVT_Device(Position(), &handle, nullptr), 1);
    ASSERT_EQ(Set_QZN_KVT_FWReset(handle), 1);
    // Checked without waiting: the removal must have been reported by the time the reset call
    // returns. The return comes later and is given up to 3 seconds.
    EXPECT_EQ(g_removals, 1);
    EXPECT_EQ(Position(), -1);  // gone from the list
    for (int i = 0; i < 300 && g_arrivals == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_arrivals, 1);
    EXPECT_GE(Position(), 0);
    // Taken off again so that device changes in later tests do not reach OnHotplug.
    QZN_SIM_SetHotplugCallback(nullptr, nullptr);
    Close_QZN_KVT_Device(handle);
}

// Covers listing, reading and setting the video mode on a device that offers exactly one, together
// with the refusals for bad arguments, a running device and a closed handle.
TEST_F(ViewerPatternDevice, OneVideoModeToChoose) {
    ASSERT_EQ(QZN_SIM_SetSignal("320x240p50"), 1);
    int handle = -1;
    ASSERT_EQ(Open_QZN_KVT_Device(Position(), &handle, nullptr), 1);
    int count = -1;
    // A null array with room for 0 entries asks for the count alone. Null with room for 1 is a bad
    // argument, refused with 1004 further down.
    ASSERT_EQ(QZN_KVT_GetVideoModes(handle, nullptr, 0, &count), 1);
    ASSERT_EQ(count, 1);
    QZN_KVT_VideoMode modes[2] = {};
    ASSERT_EQ(QZN_KVT_GetVideoModes(handle, modes, 2, &count), 1);
    const QZN_KVT_VideoMode own{0x34524742 /* BGR4 */, 320, 240, 1, 50};
    // A byte comparison covers all fields at once: format, size and the 1/50 s interval of a p50
    // signal.
    EXPECT_EQ(std::memcmp(&modes[0], &own, sizeof own), 0);
    QZN_KVT_VideoMode now{};
    ASSERT_EQ(QZN_KVT_GetVideoMode(handle, &now), 1);
    EXPECT_EQ(std::memcmp(&now, &own, sizeof own), 0);
    struct Row {
        QZN_KVT_VideoMode mode;
        int result;
    };
    // The device's own mode is accepted, also with its interval left at 0 / 0. Another size is
    // refused with 1007, and so is the right size in another format, here YUYV written as a
    // number.
    const Row rows[] = {
        {own, 1},
        {{own.fourcc, 320, 240, 0, 0}, 1},  // the interval left to the device
        {{own.fourcc, 640, 480, 1, 50}, 1007},
        {{0x56595559, 320, 240, 1, 50}, 1007},
    };
    for (const Row& r : rows) EXPECT_EQ(QZN_KVT_SetVideoMode(handle, &r.mode), r.result);
    EXPECT_EQ(QZN_KVT_SetVideoMode(handle, nullptr), 1004);
    EXPECT_EQ(QZN_KVT_GetVideoModes(handle, nullptr, 1, &count), 1004);
    Set_QZN_KVT_DeviceCallback(handle, OnFrame);
    ASSERT_EQ(Run_QZN_KVT(handle), 1);
    EXPECT_EQ(QZN_KVT_SetVideoMode(handle, &own), 1008);  // not while running
    // Closed without a Stop first, so Close must cope with a running device. The handle is dead
    // afterwards, and the next call gets 1003.
    Close_QZN_KVT_Device(handle);
    EXPECT_EQ(QZN_KVT_GetVideoMode(handle, &now), 1003);
}

// ---- Sound ----

// A sysfs tree: one USB device carrying video0 and card1 (capture PCMs 0
// and 2), another USB device with card0, a platform video1 (vivid-like).
class ViewerSoundPairing : public ::testing::Test {
  protected:
    // Builds the tree with real directories and symbolic links, so the pairing code walks it just
    // as it would walk the system's own.
    void SetUp() override {
        namespace fs = std::filesystem;
        // The process id keeps test runs side by side apart, and remove_all clears what an earlier
        // process with the same id may have left.
        m_root = fs::temp_directory_path() / ("qzn_sysfs_" + std::to_string(getpid()));
        fs::remove_all(m_root);
        const fs::path usb1 = m_root / "devices/pci0000:00/usb2/2-1";
        const fs::path usb2 = m_root / "devices/pci0000:00/usb2/2-2";
        const fs::path platform = m_root / "devices/platform/vivid.0";
        for (const fs::path& p : {usb1 / "2-1:1.0", usb1 / "2-1:1.2", usb2 / "2-2:1.1", platform})
            fs::create_directories(p);
        // In sysfs idVendor sits in the directory of the USB device, not in those of its
        // interfaces. Going up from 2-1:1.0 and from 2-1:1.2 thus leads to the same 2-1, while the
        // platform device has no such parent.
        std::ofstream(usb1 / "idVendor") << "1234\n";
        std::ofstream(usb2 / "idVendor") << "5678\n";
        Link("class/video4linux/video0", usb1 / "2-1:1.0");
        Link("class/video4linux/video1", platform);
        Link("class/sound/card0", usb2 / "2-2:1.1");
        Link("class/sound/card1", usb1 / "2-1:1.2");
        // The names read pcmC, card, D, device, then c for capture or p for playback. Card 1 has
        // playback on device 0 and capture on 2 and 3, so the expected match is the first capture
        // device and not simply device 0.
        for (const char* pcm : {"pcmC0D0c", "pcmC1D0p", "pcmC1D2c", "pcmC1D3c"})
            fs::create_directories(m_root / "class/sound" / pcm);
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }
    // Gives a class entry its "device" link to the hardware directory, the way sysfs ties a video
    // node or sound card to its hardware.
    void Link(const std::string& cls, const std::filesystem::path& target) {
        std::filesystem::create_directories(m_root / cls);
        std::filesystem::create_directory_symlink(target, m_root / cls / "device");
    }
    std::filesystem::path m_root;
};

TEST_F(ViewerSoundPairing, TheCaptureDeviceOfTheSameUsbDevice) {
    struct Row {
        const char* node;
        const char* alsa;
    };
    const Row rows[] = {
        {"/dev/video0", "hw:1,2"},  // card1 shares 2-1; D0 is playback only
        {"/dev/video1", ""},        // not on USB: no pairing by guess
        {"/dev/video7", ""},        // no such node
        {"", ""},
    };
    for (const Row& r : rows)
        EXPECT_EQ(FindAlsaCaptureFor(r.node, m_root.string()), r.alsa) << r.node;
    // The sound card on another USB device is never taken.
    std::filesystem::remove_all(m_root / "class/sound/pcmC1D2c");
    // With both capture entries gone, card 1 has playback alone. Card 0 could still record but
    // hangs on 2-2, so the answer must be empty.
    std::filesystem::remove_all(m_root / "class/sound/pcmC1D3c");
    EXPECT_EQ(FindAlsaCaptureFor("/dev/video0", m_root.string()), "");
}

// Checks the choice of a capture rate from a device's range, then measures the generated tone.
TEST(ViewerSound, CaptureRateAndTone) {
    struct Rate {
        unsigned lo, hi;
        int rate;
    };
    // 48000 is taken when the range holds it, as in 8000-192000. 88200-96000 gives its lower end,
    // 88200. An upside-down range such as 5-4, or 0-0, gives 0 for no usable rate.
    for (const Rate r :
         {Rate{8000, 192000, 48000}, Rate{44100, 44100, 44100}, Rate{48000, 48000, 48000},
          Rate{32000, 32000, 32000}, Rate{88200, 96000, 88200}, Rate{5, 4, 0}, Rate{0, 0, 0}})
        EXPECT_EQ(PickCaptureRate(r.lo, r.hi), r.rate) << r.lo << "-" << r.hi;

    // One second of the tone: its frequency from the zero crossings, its
    // level from the RMS (a sine's RMS is its peak / sqrt 2), both channels.
    for (int rate : {48000, 44100}) {
        ToneInput tone(rate, 2, 1000.0, 0.25);
        std::vector<int16_t> pcm(size_t(rate) * 2);
        // Made in blocks of 480 frames, so the tone must carry its phase from one call to the
        // next. At 44100 a block is not a whole number of waves, and the last one is cut to 420
        // frames.
        for (int at = 0; at < rate; at += 480)
            tone.Generate(pcm.data() + at * 2, std::min(480, rate - at));
        int crossings = 0;
        double sum = 0;
        for (int i = 0; i < rate; ++i) {
            EXPECT_EQ(pcm[size_t(i) * 2], pcm[size_t(i) * 2 + 1]);
            // A sine changes sign twice a wave, so 1000 Hz makes about 2000 crossings in this one
            // second, and half of them is the frequency.
            if (i > 0 && (pcm[size_t(i - 1) * 2] < 0) != (pcm[size_t(i) * 2] < 0)) ++crossings;
            sum += double(pcm[size_t(i) * 2]) * pcm[size_t(i) * 2];
        }
        EXPECT_NEAR(crossings / 2.0, 1000.0, 2.0) << rate;
        // RMS times the square root of 2 is the peak; an amplitude of 0.25 gives 20 * log10(0.25)
        // = -12.04 dB.
        const double dbfs = 20 * std::log10(std::sqrt(sum / rate) / 32767.0 * std::sqrt(2.0));
        EXPECT_NEAR(dbfs, -12.04, 0.1) << rate;
    }
}

// Follows the sound through the switch, Stop, Run and an unplug by watching a counter of played
// frames, and times the calls so that none of them blocks for long.
TEST_F(ViewerPatternDevice, SoundPlaysWhileOnAndRunningAndNeverHoldsUp) {
    // ALSA's null output: no sound card needed, the path runs all the same.
    setenv("QZN_AUDIO_OUTPUT", "null", 1);
    ASSERT_EQ(QZN_SIM_SetSignal("160x120p60@44.1"), 1);
    auto played = [] {
        long long frames = 0;
        QZN_SIM_GetAudioStatistics(&frames, nullptr, nullptr, nullptr);
        return frames;
    };
    auto elapsedMs = [](auto start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    };
    // Compares the counter before and after a pause, so what was played earlier does not matter; 0
    // means silence during that time.
    auto grows = [&](int ms) {
        const long long before = played();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return played() - before;
    };
    const int pos = Position();
    int handle = -1;
    ASSERT_EQ(Open_QZN_KVT_Device(pos, &handle, nullptr), 1);
    Set_QZN_KVT_DeviceCallback(handle, OnFrame);
    ASSERT_EQ(Run_QZN_KVT(handle), 1);
    EXPECT_EQ(grows(200), 0) << "a device opens silent";
    auto t = std::chrono::steady_clock::now();
    ASSERT_EQ(Set_QZN_KVT_SoundRenderEnable(0, 1), 1);
    EXPECT_LT(elapsedMs(t), 100) << "starting waits for nothing";
    // 44.1 kHz, paced as a device: about 0.4 s of frames in 0.4 s.
    const long long frames = grows(400);
    // 0.4 s at 44100 is 17640 frames. The limits, 11025 and 26460, leave room for start-up and
    // scheduling but catch sound that is pushed out as fast as the output takes it.
    EXPECT_GT(frames, 44100 * 0.25);
    EXPECT_LT(frames, 44100 * 0.6);
    WaitFrames(3);  // the video goes on
    t = std::chrono::steady_clock::now();
    ASSERT_EQ(Set_QZN_KVT_SoundRenderEnable(0, 0), 1);
    EXPECT_LE(elapsedMs(t), AUDIO_STOP_WAIT_MS + 50);
    EXPECT_EQ(grows(100), 0) << "off is silent";
    WaitFrames(3);

    // On again, then Stop and an unplug end it; Run brings it back.
    Set_QZN_KVT_SoundRenderEnable(0, 1);
    EXPECT_GT(grows(200), 0);
    // Stop silences the sound while its switch stays on, which is why the Run below brings it back
    // without another enable.
    EXPECT_EQ(Stop_QZN_KVT(handle), 1);
    EXPECT_EQ(grows(100), 0);
    ASSERT_EQ(Run_QZN_KVT(handle), 1);
    EXPECT_GT(grows(200), 0);
    QZN_SIM_SetPlugged(0);  // the sound ends with the device
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(grows(100), 0);
    t = std::chrono::steady_clock::now();
    EXPECT_EQ(Stop_QZN_KVT(handle), 1018);
    // The device is already gone, so Stop must not wait for its sound any longer than the set
    // limit.
    EXPECT_LE(elapsedMs(t), AUDIO_STOP_WAIT_MS);
    Close_QZN_KVT_Device(handle);
    QZN_SIM_SetPlugged(1);
    unsetenv("QZN_AUDIO_OUTPUT");
}

// Its address doubles as the context given to Set_QZN_KVT_AudioCallback. OnSound ignores a call
// with another context or without two channels, so a growing count also shows that both were
// right.
std::atomic<long long> g_soundFrames{0};
std::atomic<int> g_soundRate{0};
// A stall for one frame, in milliseconds; 0 means none.
std::atomic<int> g_stallMs{0};

void OnSound(void* context, int, const int16_t*, int frames, int channels, int rate) {
    if (context != &g_soundFrames || channels != 2) return;
    g_soundFrames += frames;
    g_soundRate = rate;
}

int OnStallingFrame(int handle, int sequence, unsigned char* data, int length) {
    // exchange reads the request and clears it in one step, so a single frame is held up and the
    // ones after it pass normally.
    if (const int ms = g_stallMs.exchange(0))
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return OnFrame(handle, sequence, data, length);
}

// Recording's taps: the sound comes to the callback with the switch off, and
// stops with Stop, with its removal and with Close; frames the device could
// not deliver (the callback held it up) are counted from Run.
TEST_F(ViewerPatternDevice, SoundCallbackAndLostFrames) {
    setenv("QZN_AUDIO_OUTPUT", "null", 1);
    ASSERT_EQ(QZN_SIM_SetSignal("160x120p60@44.1"), 1);
    int handle = -1;
    ASSERT_EQ(Open_QZN_KVT_Device(Position(), &handle, nullptr), 1);
    // A handle that was never opened must be refused, not ignored.
    EXPECT_EQ(Set_QZN_KVT_AudioCallback(handle + 100, OnSound, nullptr), QZN_ERR_BAD_HANDLE);
    int rate = 0;
    ASSERT_EQ(Get_QZN_KVT_DeviceParam(handle, QZN_PARAM_AUDIO_RATE, &rate), 1);
    EXPECT_EQ(rate, 44100);
    ASSERT_EQ(Set_QZN_KVT_AudioCallback(handle, OnSound, &g_soundFrames), 1);
    Set_QZN_KVT_DeviceCallback(handle, OnStallingFrame);
    g_soundFrames = 0;
    ASSERT_EQ(Run_QZN_KVT(handle), 1);
    WaitFrames(3);
    // 4410 frames are 0.1 s of sound at 44100, waited for up to 5 seconds.
    for (int i = 0; i < 500 && g_soundFrames < 4410; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(g_soundFrames, 4410);
    EXPECT_EQ(g_soundRate, 44100);
    int lost = -1;
    ASSERT_EQ(Get_QZN_KVT_DeviceParam(handle, QZN_PARAM_FRAMES_LOST, &lost), 1);
    // Held up for 12 frames' time: the device skips what it could not send.
    g_stallMs = 200;
    // The stall starts with one of the next frames; waiting for three more makes sure the held
    // callback has returned and the device has sent again, so the skipped frames are counted by
    // then.
    WaitFrames(3);
    ASSERT_EQ(Get_QZN_KVT_DeviceParam(handle, QZN_PARAM_FRAMES_LOST, &lost), 1);
    // 200 ms at 60 frames a second is 12 frames. Half of that is asked for, as some may still be
    // delivered late instead of lost.
    EXPECT_GE(lost, 6);

    // Removed while running: no more calls once it returns.
    ASSERT_EQ(Set_QZN_KVT_AudioCallback(handle, nullptr, nullptr), 1);
    // Taken after the removal has returned, so any growth during the 100 ms below would be a call
    // that came too late.
    long long before = g_soundFrames;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(g_soundFrames, before);
    // Set again while running: it starts; Close ends it.
    ASSERT_EQ(Set_QZN_KVT_AudioCallback(handle, OnSound, &g_soundFrames), 1);
    // 441 frames are 10 ms of sound, enough to show that the callback works again without a new
    // Run.
    for (int i = 0; i < 500 && g_soundFrames < before + 441; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(g_soundFrames, before + 441);
    EXPECT_EQ(Stop_QZN_KVT(handle), 1);
    ASSERT_EQ(Run_QZN_KVT(handle), 1);
    ASSERT_EQ(Get_QZN_KVT_DeviceParam(handle, QZN_PARAM_FRAMES_LOST, &lost), 1);
    EXPECT_EQ(lost, 0) << "counted from Run";
    // Closed while running and with the sound callback still set, so Close alone has to end the
    // calls. The count taken right after it must not move.
    EXPECT_EQ(Close_QZN_KVT_Device(handle), 1);
    before = g_soundFrames;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(g_soundFrames, before);
    unsetenv("QZN_AUDIO_OUTPUT");
}

}  // namespace
