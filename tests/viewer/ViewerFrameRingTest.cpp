// The frame ring under concurrency: frames arrive on the fake library's
// thread while the UI thread paints, stops, handles a device change, switches
// the renderer output and closes. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>
#include <vector>

#include "FakeCapture.h"
#include "FakeViewerSurface.h"
#include "ManualDispatcher.h"
#include "QZNCameraSampleAPDlg.h"
#include "ViewerResource.h"

using namespace qzn;
using namespace qzn::viewer;
using qzn::test::FakeCapture;
using qzn::test::FakeScript;
using qzn::test::FakeViewerSurface;

namespace {

TEST(ViewerFrameRing, FramesArriveWhileStopDeviceChangeAndCloseRun) {
    for (int round = 0; round < 3; ++round) {
        FakeScript script;
        script.signal = {160, 120, 60, round == 1 ? 1 : 0, 1};
        FakeCapture::Get().Reset(script);
        FakeViewerSurface surface;
        ManualDispatcher dispatcher;
        CQZNCameraSampleAPDlg dlg(surface, dispatcher);
        dlg.OnInitDialog();

        // Paints on the UI thread while frames come in, as the preview does.
        uint64_t checksum = 0;
        auto waitFrames = [&](int more) {
            const int target = FakeCapture::Get().FramesDelivered() + more;
            ASSERT_TRUE(dispatcher.RunUntil([&] {
                FrameView frame = dlg.AcquireShowFrame();
                if (frame.data) {
                    checksum += std::accumulate(frame.data, frame.data + frame.width * 4, 0u);
                    dlg.ReleaseShowFrame();
                }
                return FakeCapture::Get().FramesDelivered() >= target;
            }));
        };

        dispatcher.AdvanceTime(2000);
        ASSERT_TRUE(dlg.IsCapturing());
        waitFrames(100);
        dlg.OnBnClickedStop();  // frames arriving
        EXPECT_FALSE(FakeCapture::Get().Running());
        dlg.OnBnClickedRun();
        waitFrames(100);

        {
            auto lock = FakeCapture::Get().Lock();
            FakeCapture::Get().Script().names.push_back("Other");
        }
        dlg.OnDeviceChange(DBT_DEVICEARRIVAL);  // frames arriving
        EXPECT_FALSE(dlg.FrameBuffersAllocated());
        dispatcher.AdvanceTime(2000);
        waitFrames(100);

        // Renderer output switched while the stream runs, and back.
        surface.m_settingsAnswer = SettingsChoice{1, 0};
        dlg.OnBnClickedOtherSetting();
        waitFrames(50);
        surface.m_settingsAnswer = SettingsChoice{0, 0};
        dlg.OnBnClickedOtherSetting();
        waitFrames(100);

        dlg.OnClose();  // frames arriving
        EXPECT_FALSE(FakeCapture::Get().Running());
        EXPECT_FALSE(dlg.FrameBuffersAllocated());
        EXPECT_GT(dlg.FramesStored(), 300);
        dispatcher.RunPending();
    }
    FakeCapture::Get().Reset();
}

// A frame sink (a recording) set and cleared while frames arrive: it sees
// each stored frame whole, nothing after it is cleared, and the controller
// says why before the device closes.
TEST(ViewerFrameRing, SinkSeesStoredFramesAndNothingAfterItIsCleared) {
    struct Sink : FrameSink {
        std::atomic<int> frames{0};
        std::atomic<bool> cleared{false};
        std::atomic<int> late{0};
        size_t length = 0;  // capture thread only, read after clearing
        void OnFrameStored(const uint8_t* data, size_t n, bool) override {
            if (cleared.load()) ++late;
            length = n;
            volatile uint8_t last = data[n - 1];  // the whole frame is readable
            (void)last;
            ++frames;
        }
    } sink;
    FakeScript script;
    script.signal = {160, 120, 60, 0, 1};
    FakeCapture::Get().Reset(script);
    FakeViewerSurface surface;
    ManualDispatcher dispatcher;
    CQZNCameraSampleAPDlg dlg(surface, dispatcher);
    std::vector<std::string> closing;
    dlg.SetCloseHandler([&](const std::string& why) { closing.push_back(why); });
    dlg.OnInitDialog();
    dispatcher.AdvanceTime(2000);
    ASSERT_TRUE(dlg.IsCapturing());
    dlg.SetFrameSink(&sink);
    ASSERT_TRUE(dispatcher.RunUntil([&] { return sink.frames.load() > 50; }));
    dlg.SetFrameSink(nullptr);
    sink.cleared = true;
    const int target = FakeCapture::Get().FramesDelivered() + 50;
    ASSERT_TRUE(
        dispatcher.RunUntil([&] { return FakeCapture::Get().FramesDelivered() >= target; }));
    EXPECT_EQ(sink.late.load(), 0);
    EXPECT_EQ(sink.length, size_t(160 * 120 * 4));
    {
        auto lock = FakeCapture::Get().Lock();
        FakeCapture::Get().Script().names.push_back("Other");
    }
    dlg.OnDeviceChange(DBT_DEVICEARRIVAL);
    dlg.OnClose();
    EXPECT_EQ(closing, (std::vector<std::string>{"a device was plugged or unplugged"}));
    dispatcher.RunPending();
    FakeCapture::Get().Reset();
}

}  // namespace
