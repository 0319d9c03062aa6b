// The frame ring under concurrency: frames arrive on the fake library's
// thread while the UI thread paints, stops, handles a device change, switches
// the renderer output and closes. Run under ThreadSanitizer.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "FakeCapture.h"
#include "FakeViewerSurface.h"
#include "FrameRing.h"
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

namespace {

// True when every page of [data, data + size) is in memory (writing it costs
// no page fault).
bool Resident(const uint8_t* data, size_t size) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<uintptr_t>(data) / page * page;
    const size_t length = reinterpret_cast<uintptr_t>(data) + size - first;
    std::vector<unsigned char> pages((length + page - 1) / page);
    if (mincore(reinterpret_cast<void*>(first), length, pages.data()) != 0) return false;
    return std::all_of(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; });
}

// A frame written into a buffer never first waits for the system to map its
// pages: at 1080p60 that cost more than a frame's time, and the first pass
// through the ring lost frames at every start. Writers take only buffers
// that are already in memory; the rest come in behind them.
TEST(ViewerFrameRing, WritersTakeOnlyBuffersAlreadyInMemory) {
    FrameRing ring;
    ring.Allocate(1920, 1080, 4);
    EXPECT_GE(ring.ReadyBuffers(), 2);
    int index = 0;
    std::vector<bool> checked(FRAME_BUFFER_COUNT, false);
    // Goes around as a writer does until every buffer was handed out.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ring.ReadyBuffers() < FRAME_BUFFER_COUNT && std::chrono::steady_clock::now() < giveUp) {
        ASSERT_LT(index, ring.ReadyBuffers());
        if (!checked[size_t(index)]) {
            ASSERT_TRUE(Resident(ring[index], ring.BufferSize())) << "buffer " << index;
            checked[size_t(index)] = true;
        }
        index = ring.NextIndex(index);
        std::this_thread::yield();
    }
    ASSERT_EQ(ring.ReadyBuffers(), FRAME_BUFFER_COUNT);
    EXPECT_EQ(ring.NextIndex(FRAME_BUFFER_COUNT - 1), 0);

    // Freed while the toucher runs: it stops, and nothing is left ready.
    ring.Allocate(3840, 2160, 4);
    ring.Free();
    EXPECT_EQ(ring.ReadyBuffers(), 0);
    EXPECT_EQ(ring[0], nullptr);
}

}  // namespace
