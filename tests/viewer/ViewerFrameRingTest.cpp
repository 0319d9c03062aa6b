// The frame ring under concurrency: frames arrive on the fake library's
// thread while the UI thread paints, stops, handles a device change, switches
// the renderer output and closes. Run under ThreadSanitizer.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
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
                FrameView frame = dlg.Preview().AcquireShowFrame();
                if (frame.data) {
                    checksum += std::accumulate(frame.data, frame.data + frame.width * 4, 0u);
                    dlg.Preview().ReleaseShowFrame();
                }
                return FakeCapture::Get().FramesDelivered() >= target;
            }));
        };

        dispatcher.AdvanceTime(2000);
        ASSERT_TRUE(dlg.Session().IsCapturing());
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
        EXPECT_FALSE(dlg.Session().Ring().Allocated());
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
        EXPECT_FALSE(dlg.Session().Ring().Allocated());
        EXPECT_GT(dlg.Session().FramesStored(), 300);
        dispatcher.RunPending();
    }
    FakeCapture::Get().Reset();
}

// A frame tap (a recording) added and removed while frames arrive: it sees
// each stored frame whole, nothing after it is removed, and the controller
// says why before the device closes.
TEST(ViewerFrameRing, SinkSeesStoredFramesAndNothingAfterItIsCleared) {
    struct Sink : FrameTap {
        std::atomic<int> frames{0};
        std::atomic<bool> cleared{false};
        std::atomic<int> late{0};
        size_t length = 0;  // capture thread only, read after clearing
        void OnFrameStored(const StoredFrame& frame) override {
            const uint8_t* data = frame.data;
            const size_t n = frame.length;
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
    ASSERT_TRUE(dlg.Session().IsCapturing());
    dlg.Session().AddTap(&sink);
    ASSERT_TRUE(dispatcher.RunUntil([&] { return sink.frames.load() > 50; }));
    dlg.Session().RemoveTap(&sink);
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

// Writes one frame as the capture thread does: every byte the frame's number
// (mod 256). The slot written, or -1 when every slot was held.
int WriteFrame(FrameRing& ring, uint8_t number) {
    const int slot = ring.TakeWriteSlot();
    if (slot < 0) return slot;
    std::memset(ring[slot], number, ring.FrameBytes());
    ring.Publish(slot, number);
    return slot;
}

// True when every byte of the leased frame is the same: no write went into
// it while it was held.
bool Whole(const FrameLease& lease) {
    const uint8_t* p = lease.Data();
    return std::all_of(p, p + lease.Bytes(), [&](uint8_t b) { return b == p[0]; });
}

void AllocateReady(FrameRing& ring, int slots) {
    ring.Allocate(8, 2, 4, slots);
    while (ring.ReadyBuffers() < slots) std::this_thread::yield();
}

// The writer steps over held slots and the newest one; with every slot held a
// frame is dropped and counted, and a released slot is written again.
TEST(ViewerFrameRing, HeldSlotsAreNeverWrittenAndDropsAreCounted) {
    FrameRing ring;
    AllocateReady(ring, 4);
    EXPECT_FALSE(ring.HoldNewest());  // nothing stored yet
    for (int expected : {0, 1, 2, 3, 0}) EXPECT_EQ(WriteFrame(ring, 1), expected);
    FrameLease preview = ring.HoldNewest();  // slot 0
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview.Slot(), 0);
    EXPECT_EQ(WriteFrame(ring, 2), 1);
    FrameLease encoder1 = ring.HoldPublished(1);
    EXPECT_EQ(WriteFrame(ring, 3), 2);
    FrameLease encoder2 = ring.HoldPublished(2);
    // 0, 1, 2 held; 3 free.
    EXPECT_EQ(WriteFrame(ring, 4), 3);
    // 3 is the newest, kept for a reader: nothing is left to write into.
    EXPECT_EQ(WriteFrame(ring, 5), -1);
    EXPECT_EQ(ring.HeldDrops(), 1);
    EXPECT_TRUE(Whole(preview) && preview.Data()[0] == 1);
    EXPECT_EQ(encoder1.Data()[0], 2);
    EXPECT_EQ(encoder2.Data()[0], 3);
    encoder1.Release();
    EXPECT_EQ(WriteFrame(ring, 6), 1);
    // Two leases on one slot: free only when both end.
    FrameLease again = ring.HoldNewest();
    FrameLease twice = ring.HoldNewest();
    EXPECT_EQ(again.Slot(), 1);
    EXPECT_EQ(WriteFrame(ring, 7), 3);
    again.Release();
    EXPECT_EQ(WriteFrame(ring, 8), -1);  // 0, 2 held, 1 held by twice, 3 newest
    EXPECT_EQ(ring.HeldDrops(), 2);
    twice.Release();
    EXPECT_EQ(WriteFrame(ring, 9), 1);
}

// A lease keeps its frame when the ring is freed or made anew under it (the
// encoder finishing a frame after the device closed).
TEST(ViewerFrameRing, ALeaseOutlivesTheRing) {
    FrameRing ring;
    AllocateReady(ring, 4);
    WriteFrame(ring, 42);
    FrameLease lease = ring.HoldNewest();
    ring.Free();
    EXPECT_FALSE(ring.HoldNewest());
    ring.Allocate(16, 4, 4);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease.Width(), 8);
    EXPECT_TRUE(Whole(lease));
    EXPECT_EQ(lease.Data()[0], 42);
    FrameLease moved = std::move(lease);
    EXPECT_FALSE(lease);
    EXPECT_EQ(moved.Data()[0], 42);
}

// One writer, a preview holding the newest frame and an encoder holding the
// slots the writer hands it, all at once (under ThreadSanitizer): no reader
// ever sees a frame change under it, and every frame is stored or counted.
TEST(ViewerFrameRing, WriterPreviewAndEncoderShareSlotsWithoutTearing) {
    FrameRing ring;
    AllocateReady(ring, 8);
    constexpr int FRAMES = 4000;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::mutex queueMutex;
    std::deque<FrameLease> queue;
    std::thread preview([&] {
        while (!done.load()) {
            FrameLease lease = ring.HoldNewest();
            if (lease && !Whole(lease)) ++torn;
        }
    });
    std::thread encoder([&] {
        for (;;) {
            FrameLease lease;
            {
                std::lock_guard lock(queueMutex);
                if (!queue.empty()) {
                    lease = std::move(queue.front());
                    queue.pop_front();
                }
            }
            if (!lease) {
                if (done.load()) return;
                std::this_thread::yield();
                continue;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));  // a slow encoder
            if (!Whole(lease)) ++torn;
        }
    });
    int stored = 0;
    for (int n = 0; n < FRAMES; ++n) {
        const int slot = WriteFrame(ring, uint8_t(n));
        if (slot < 0) continue;
        ++stored;
        std::lock_guard lock(queueMutex);
        if (queue.size() < 6) queue.push_back(ring.HoldPublished(slot));
    }
    done = true;
    preview.join();
    encoder.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(stored + ring.HeldDrops(), FRAMES);
}

}  // namespace
