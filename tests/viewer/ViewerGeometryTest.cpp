// Window geometry, zoom steps and the title texts, as tables.
#include <gtest/gtest.h>

#include "ViewerGeometry.h"
#include "ViewerTexts.h"

using namespace qzn::viewer;

namespace {

// Checks the viewer's layout arithmetic and text building as plain functions, without opening a
// window. The geometry tests go from a window, its video area, a picture size and a zoom to the
// resulting rectangles, then to the zoom steps and the largest zoom that fits a screen. FitZoom is
// checked against ComputeZoomLayout, so those two must keep the same borders and rounding. The
// last test covers title, menu and setting texts, and reads settings back through the parser.
TEST(ViewerGeometry, ZoomLayout) {
    struct Row {
        Rect window, area;
        int w, h, zoom;
        int width, height;
        Rect video;
    };
    // The scaled picture gets 5 pixels left, right and below, and keeps the area's distance from
    // the window top. Second row: 1920 at 150 % is 2880, plus 10 is 2890; 1080 becomes 1620, plus
    // 5 is 1625, below the 74 above it. The third row has negative coordinates, as on a screen
    // left of the main one.
    const Row rows[] = {
        // 1920 x 1080 at 100 %: 1930 wide, (A.top - W.top + 1085) high.
        {{100, 100, 730, 170},
         {110, 174, 792, 184},
         1920,
         1080,
         100,
         1930,
         74 + 1085,
         {105, 174, 2025, 1254}},
        {{0, 0, 630, 70}, {10, 74, 692, 84}, 1920, 1080, 150, 2890, 74 + 1625, {5, 74, 2885, 1694}},
        {{-1000, 50, -370, 120},
         {-990, 124, -300, 134},
         720,
         576,
         50,
         370,
         74 + 293,
         {-995, 124, -635, 412}},
    };
    for (const Row& r : rows) {
        auto layout = ComputeZoomLayout(r.window, r.area, r.w, r.h, r.zoom);
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->windowWidth, r.width);
        EXPECT_EQ(layout->windowHeight, r.height);
        EXPECT_EQ(layout->video, r.video);
    }
    // A picture with no width or no height gives no layout at all, rather than an empty one.
    EXPECT_FALSE(ComputeZoomLayout({0, 0, 630, 70}, {10, 74, 20, 84}, 0, 1080, 100));
    EXPECT_FALSE(ComputeZoomLayout({0, 0, 630, 70}, {10, 74, 20, 84}, 1920, 0, 100));
}

TEST(ViewerGeometry, ZoomSteps) {
    const Rect w{100, 100, 730, 170};
    struct Row {
        int videoWidth, zoom;
        // ZoomIn lowers the percentage and ZoomOut raises it, by 10 each. No value means the step
        // is refused, which differs from 50 answering 50.
        std::optional<int> zoomIn;
        int zoomOut;
    };
    const Row rows[] = {
        {720, 100, 90, 110},           // 10 + 648 = 658 > 640
        {720, 90, std::nullopt, 100},  // 10 + 576 = 586 <= 640: refused
        {1920, 200, 190, 200},         // ZoomOut stays at 200
        {1920, 50, 50, 60},            // ZoomIn never below 50
        {1920, 60, 50, 70},
        {0, 100, std::nullopt, 110},  // no signal: ZoomIn does nothing
        // A zoom fitted below 50 % (2160p on a small screen): ZoomIn would
        // enlarge to 50 %, so it is refused.
        {3840, 31, std::nullopt, 41},
        {3840, 50, 50, 60},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(ZoomInStep(w, r.videoWidth, r.zoom), r.zoomIn) << r.videoWidth << " " << r.zoom;
        EXPECT_EQ(ZoomOutStep(r.zoom), r.zoomOut);
    }
}

TEST(ViewerGeometry, FitZoomToTheAvailableArea) {
    // The main window's frame: its video area starts 74 pixels below its top.
    const Rect window{0, 0, 630, 70};
    const Rect area{10, 74, 692, 84};
    const Rect screen1200{0, 0, 1920, 1200};
    // A second screen, 1366x768, to the right of the first, so its left edge is not 0.
    const Rect screen768{1920, 0, 3286, 768};
    struct Row {
        int w, h, zoom;
        Rect available;
        int fitted;
    };
    // FitZoom only ever lowers the zoom: on the small screen 1920x1080 comes down from 100 to 63,
    // but a zoom of 50 stays although 63 would fit. At 64 the height would be 74 + 691 + 5 = 770,
    // more than 768.
    const Row rows[] = {
        {1280, 720, 100, screen1200, 100},  // fits: unchanged
        {1920, 1080, 100, screen1200, 99},  // 1930 > 1920 wide
        {1920, 1080, 200, screen1200, 99},
        {1920, 1080, 50, screen768, 50},
        {1920, 1080, 100, screen768, 63},  // 74 + 680 + 5 <= 768
        {3840, 2160, 50, screen1200, 49},  // 1930 > 1920 wide even at 50 %
        {3840, 2160, 200, screen768, 31},  // below the 50 % floor of the buttons
        {1920, 1080, 150, {}, 150},        // no screen known
        {0, 1080, 150, screen768, 150},    // no signal
        {1920, 1080, 100, {0, 0, 300, 90}, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " at " +
                     std::to_string(r.zoom));
        const int z = FitZoom(window, area, r.w, r.h, r.zoom, r.available);
        EXPECT_EQ(z, r.fitted);
        // Without a signal there is no layout to measure, and without a screen nothing to measure
        // it against.
        if (r.w == 0 || r.available.Width() == 0 || z == 1) continue;
        const auto fits = ComputeZoomLayout(window, area, r.w, r.h, z);
        EXPECT_LE(fits->windowWidth, r.available.Width());
        EXPECT_LE(fits->windowHeight, r.available.Height());
        if (z == r.zoom) continue;  // the largest that fits: one more does not
        const auto next = ComputeZoomLayout(window, area, r.w, r.h, z + 1);
        EXPECT_TRUE(next->windowWidth > r.available.Width() ||
                    next->windowHeight > r.available.Height());
    }
}

TEST(ViewerGeometry, KeepInsideAndFitAspect) {
    const Rect screen{1920, 0, 3286, 768};
    struct Keep {
        Rect window, placed;
    };
    // The window is moved and never resized. Second row: the right edge 3600 is 314 past 3286, so
    // both sides move left by 314.
    const Keep keep[] = {
        {{2000, 50, 2600, 500}, {2000, 50, 2600, 500}},    // inside: unchanged
        {{3000, 50, 3600, 500}, {2686, 50, 3286, 500}},    // off the right: moved left
        {{2000, 600, 2600, 900}, {2000, 468, 2600, 768}},  // off the bottom: moved up
        {{1800, -20, 2400, 300}, {1920, 0, 2520, 320}},    // left of and above: moved in
        {{2500, 100, 4000, 400}, {1920, 100, 3420, 400}},  // wider: the left edge stays
    };
    for (const Keep& k : keep) EXPECT_EQ(KeepInside(k.window, screen), k.placed);
    // An empty screen rectangle leaves the window where it is.
    EXPECT_EQ(KeepInside({5, 5, 10, 10}, {}), (Rect{5, 5, 10, 10}));

    struct Aspect {
        Rect target;
        int w, h;
        Rect picture;
    };
    // The picture is scaled to the largest size that fits and then centred. Third row: 1080 high
    // gives 1080 * 720 / 576 = 1350 wide, and half of the remaining 570 puts the left edge at 285.
    const Aspect aspect[] = {
        {{0, 0, 1920, 1200}, 1920, 1080, {0, 60, 1920, 1140}},    // 16:9 on 16:10: bars
        {{0, 0, 1366, 768}, 3840, 2160, {0, 0, 1365, 768}},       // 1365.3 x 768
        {{0, 0, 1920, 1080}, 720, 576, {285, 0, 1635, 1080}},     // 5:4: pillar bars
        {{1920, 0, 3286, 768}, 1280, 720, {1920, 0, 3285, 768}},  // other screen
        {{0, 0, 1920, 1200}, 0, 1080, {0, 0, 1920, 1200}},        // no picture
    };
    for (const Aspect& a : aspect) EXPECT_EQ(FitAspect(a.target, a.w, a.h), a.picture);
}

TEST(ViewerGeometry, RenderLayoutAndWindowCheck) {
    const RenderLayout l =
        ComputeRenderLayout({100, 100, 730, 170}, {110, 174, 792, 184}, 1280, 720);
    EXPECT_EQ(l.windowWidth, 1290);
    EXPECT_EQ(l.windowHeight, 74 + 725);
    EXPECT_EQ(l.render, (Rect{105, 174, 1385, 894}));
    // The whole window as placed: its old top left corner plus the new size, 100 + 1290 = 1390 and
    // 100 + 799 = 899.
    EXPECT_EQ(l.laidOut, (Rect{100, 100, 1390, 899}));
    EXPECT_TRUE(WindowCheckNeeded(40, 1080, 100));
    EXPECT_FALSE(WindowCheckNeeded(1129, 1080, 100));
    // Only the last argument differs from the call before, and it alone changes the answer.
    EXPECT_TRUE(WindowCheckNeeded(1129, 1080, 210));
}

TEST(ViewerTexts, TitlePieces) {
    struct Row {
        int w, h, rate, interlaced, audio;
        const char* text;
    };
    // Audio 0 reads as 44.1kHz, while both 1 and 7 read as 48kHz.
    const Row rows[] = {
        {1920, 1080, 60, 0, 1, " - 1920x1080 60p 48kHz"},
        {1920, 1080, 50, 1, 0, " - 1920x1080 50i 44.1kHz"},
        {1920, 1080, 50, 2, 7, " - 1920x1080 50p 48kHz"},  // only 1 is interlaced
    };
    for (const Row& r : rows)
        EXPECT_EQ(SignalTitlePiece(r.w, r.h, r.rate, r.interlaced, r.audio), r.text);

    struct Bytes {
        uint8_t b[24];
        const char* fw;
        const char* fpga;
    };
    // Both texts come from the same bytes. The firmware text takes at most six characters and
    // stops at a zero byte; the FPGA text prints the first two bytes in upper-case hex without
    // leading zeros, so 'V' and '1' give 56.31 and 0x02, 0x1F give 2.1F.
    const Bytes bytes[] = {
        {{'V', '1', '.', '2', '3', '4', '5', '6'}, " - FW:V1.234", " - FPGA:56.31"},
        {{'A', 'B', 0, 'X'}, " - FW:AB", " - FPGA:41.42"},
        {{0x02, 0x1F}, " - FW:\x02\x1F", " - FPGA:2.1F"},
        {{0x00, 0x05}, " - FW:", " - FPGA:0.5"},
    };
    for (const Bytes& b : bytes) {
        EXPECT_EQ(FirmwareTitlePiece(b.b), b.fw);
        EXPECT_EQ(FpgaTitlePiece(b.b), b.fpga);
    }
    EXPECT_EQ(ZoomLabel(90), "90%");

    struct Mode {
        QZN_KVT_VideoMode mode;
        const char* setting;
        const char* menu;
    };
    // The lowest byte is the first character: 0x59 is the Y that starts YUYV.
    const uint32_t yuyv = 0x56595559, mjpg = 0x47504A4D, y16 = 0x20363159;  // "Y16 "
    // The setting keeps all four characters of the code, so "Y16 " is followed by two spaces,
    // while the menu drops the padding. The menu also turns the frame interval into a rate: 2/25
    // of a second becomes 12.5 fps. An interval of 0/0 is left out of both.
    const Mode modes[] = {
        {{yuyv, 640, 360, 1, 30}, "YUYV 640x360 1/30", "YUYV 640x360, 30 fps"},
        {{mjpg, 1280, 720, 1001, 30000}, "MJPG 1280x720 1001/30000", "MJPG 1280x720, 29.97 fps"},
        {{y16, 320, 180, 0, 0}, "Y16  320x180", "Y16 320x180"},
        {{yuyv, 1920, 1080, 2, 25}, "YUYV 1920x1080 2/25", "YUYV 1920x1080, 12.5 fps"},
    };
    for (const Mode& m : modes) {
        EXPECT_EQ(ModeSettingText(m.mode), m.setting);
        EXPECT_EQ(ModeMenuText(m.mode), m.menu);
        const auto back = ParseModeSetting(m.setting);
        ASSERT_TRUE(back) << m.setting;
        // Compares texts rather than structs: what is read back must be written again exactly as
        // it was stored.
        EXPECT_EQ(ModeSettingText(*back), m.setting);
    }
    // Cut-off texts, zero or negative sizes, an oversized height, a zero interval, trailing text
    // and a control character in the code are all refused, not repaired.
    for (const char* bad : {"", "YUYV", "YUYV ", "YUYV 640", "YUYV 640x", "YUYV 0x360",
                            "YUYV 640x360 1/", "YUYV 640x360 0/30", "YUYV 640x360 1/30 x",
                            "YU\tV 640x360", "YUYV -640x360", "YUYV 640x99999"})
        EXPECT_FALSE(ParseModeSetting(bad)) << bad;
    EXPECT_EQ(ModeSettingKey("vivid"), "formats/vivid");
    // Space, colon and slash are escaped, so a slash in a device name cannot look like the one
    // after "formats".
    EXPECT_EQ(ModeSettingKey("USB Video: A/B"), "formats/USB%20Video%3A%20A%2FB");
    EXPECT_EQ(AboutProgramVersion(), "Version :  v1.0.0.23");
    // The last three numbers are padded to two digits each.
    EXPECT_EQ(AboutLibraryVersion(2026, 1, 2, 3), "Version : 2026010203");
}

}  // namespace
