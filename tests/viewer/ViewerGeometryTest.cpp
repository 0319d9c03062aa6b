// Window geometry, zoom steps and the title texts, as tables.
#include <gtest/gtest.h>

#include "ViewerGeometry.h"
#include "ViewerTexts.h"

using namespace qzn::viewer;

namespace {

TEST(ViewerGeometry, ZoomLayout) {
    struct Row {
        Rect window, area;
        int w, h, zoom;
        int width, height;
        Rect video;
    };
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
    EXPECT_FALSE(ComputeZoomLayout({0, 0, 630, 70}, {10, 74, 20, 84}, 0, 1080, 100));
    EXPECT_FALSE(ComputeZoomLayout({0, 0, 630, 70}, {10, 74, 20, 84}, 1920, 0, 100));
}

TEST(ViewerGeometry, ZoomSteps) {
    const Rect w{100, 100, 730, 170};
    struct Row {
        int videoWidth, zoom;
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
    };
    for (const Row& r : rows) {
        EXPECT_EQ(ZoomInStep(w, r.videoWidth, r.zoom), r.zoomIn) << r.videoWidth << " " << r.zoom;
        EXPECT_EQ(ZoomOutStep(r.zoom), r.zoomOut);
    }
}

TEST(ViewerGeometry, RenderLayoutAndWindowCheck) {
    const RenderLayout l =
        ComputeRenderLayout({100, 100, 730, 170}, {110, 174, 792, 184}, 1280, 720);
    EXPECT_EQ(l.windowWidth, 1290);
    EXPECT_EQ(l.windowHeight, 74 + 725);
    EXPECT_EQ(l.render, (Rect{105, 174, 1385, 894}));
    EXPECT_EQ(l.laidOut, (Rect{100, 100, 1390, 899}));
    EXPECT_TRUE(WindowCheckNeeded(40, 1080, 100));
    EXPECT_FALSE(WindowCheckNeeded(1129, 1080, 100));
    EXPECT_TRUE(WindowCheckNeeded(1129, 1080, 210));
}

TEST(ViewerTexts, TitlePieces) {
    struct Row {
        int w, h, rate, interlaced, audio;
        const char* text;
    };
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
    EXPECT_EQ(AboutProgramVersion(), "Version :  v1.0.0.23");
    EXPECT_EQ(AboutLibraryVersion(2026, 1, 2, 3), "Version : 2026010203");
}

}  // namespace
