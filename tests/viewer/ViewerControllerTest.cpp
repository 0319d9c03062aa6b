// The viewer controller's device lifecycle against the scripted capture fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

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

// A "Continue" event that never fires on its own: records the waits, so the
// full 2000 ms wait shows without real time passing.
class RecordingEvent : public WaitableEvent {
  public:
    void Set() override {}
    void Reset() override {}
    // The wait goes into the same call log as the library calls, so a test can check its place
    // among them. Returning false at once reports a wait that ended without the event being set.
    bool Wait(int timeoutMs) override {
        FakeCapture::Get().Log("Wait:" + std::to_string(timeoutMs));
        return false;
    }
};

// Runs one dialog against a fake surface, a hand-driven clock and the FakeCapture singleton. Start
// builds and initialises the dialog, AdvanceTime then makes its timers due, and the checks read
// the surface, the timers and the fake's call log.
class ViewerController : public ::testing::Test {
  protected:
    // A test that calls this more than once must call TearDown in between, so that the previous
    // dialog is closed before its surface and script are replaced.
    void Start(const FakeScript& script, bool recordingEvent = true,
               const std::string& deviceName = "") {
        // A fresh surface also clears the end result left by the last OnClose. If it stayed set,
        // TearDown would skip OnClose for the next dialog.
        m_surface = FakeViewerSurface();
        FakeCapture::Get().Reset(script);
        CQZNCameraSampleAPDlg::EventFactory events;
        // Without the recording event the factory is passed on empty, and the dialog is left to
        // its own choice of event.
        if (recordingEvent) events = [] { return std::make_unique<RecordingEvent>(); };
        m_dlg = std::make_unique<CQZNCameraSampleAPDlg>(m_surface, m_dispatcher,
                                                        std::vector<DeviceMonitor*>{}, events);
        // The name has to be in place before OnInitDialog, because that call already lists the
        // devices and makes the selection.
        if (!deviceName.empty()) m_dlg->Devices().SetDeviceName(deviceName);
        m_dlg->OnInitDialog();
    }
    // Tests with a table call this after each row, and gtest calls it once more after the body.
    // That last call finds no dialog and only resets the fake. OnClose is skipped when the test
    // has closed the dialog itself. The fake is reset last, so calls made while closing still meet
    // the script of that run.
    void TearDown() override {
        if (m_dlg && !m_surface.m_endResult) m_dlg->OnClose();
        m_dlg.reset();
        FakeCapture::Get().Reset();
    }
    int Count(const std::string& name) { return FakeCapture::Get().Count(name); }
    // Changes the signal while the viewer runs. The lock is needed because the fake delivers
    // frames on a thread of its own while the test edits the script.
    void SetSignal(int w, int h, int rate, int interlaced, int audio) {
        auto lock = FakeCapture::Get().Lock();
        FakeCapture::Get().Script().signal = {w, h, rate, interlaced, audio};
    }

    FakeViewerSurface m_surface;
    ManualDispatcher m_dispatcher;
    // Declared last and so destroyed first: the dialog works on the surface and the dispatcher
    // above, which must outlive it.
    std::unique_ptr<CQZNCameraSampleAPDlg> m_dlg;
};

TEST_F(ViewerController, PicksTheLastExactName) {
    struct Row {
        std::vector<std::string> names;
        int selected;
    };
    // The second and third rows differ from the wanted name only in case and in a trailing space,
    // and neither is picked. In the fourth row the name stands at 1 and 2, and the later position
    // wins.
    const Row rows[] = {
        {{"KVT-742Q-R10"}, 0},
        {{"kvt-742q-r10"}, -1},
        {{"KVT-742Q-R10 "}, -1},
        {{"USB Camera", "KVT-742Q-R10", "KVT-742Q-R10", "Other"}, 2},
        {{}, -1},
    };
    for (const Row& row : rows) {
        FakeScript script;
        script.names = row.names;
        Start(script);
        EXPECT_EQ(m_surface.ListCount(IDC_DEVICE_LIST), int(row.names.size()));
        EXPECT_EQ(m_surface.ListGetSelection(IDC_DEVICE_LIST), row.selected);
        // The selection is made during OnInitDialog, but the open waits for a timer 2000 ms later.
        m_dispatcher.AdvanceTime(2000);
        // Only a picked device opens, and at the picked position.
        EXPECT_EQ(Count("Open"), row.selected >= 0 ? 1 : 0);
        if (row.selected >= 0) {
            EXPECT_EQ(Count("Open:" + std::to_string(row.selected)), 1);
        }
        // Closes this row's dialog, so that the next row counts its calls from an empty log.
        TearDown();
    }
}

TEST_F(ViewerController, PicksTheDeviceTheUserNamed) {
    // The user's name follows the default name's rule: exact, the last one;
    // a missing one is said in the title, the default name's absence is not.
    struct Row {
        std::vector<std::string> names;
        std::string wanted;
        int selected;
        std::string title;
    };
    const std::string base = "QZN KVT-742Q AP v1.0.0.23";
    // The title is left empty in the rows that find a device, since it is compared only for a
    // failed pick. The last row names the default device explicitly, and its absence still leaves
    // the plain title.
    const Row rows[] = {
        {{"KVT-742Q-R10", "vivid"}, "vivid", 1, ""},
        {{"vivid", "KVT-742Q-R10", "vivid"}, "vivid", 2, ""},
        {{"KVT-742Q-R10", "Vivid"}, "vivid", -1, base + " - no device \"vivid\""},
        {{}, "vivid", -1, base + " - no device \"vivid\""},
        {{"USB Camera"}, "KVT-742Q-R10", -1, base},
    };
    for (const Row& row : rows) {
        FakeScript script;
        script.names = row.names;
        Start(script, true, row.wanted);
        EXPECT_EQ(m_surface.ListGetSelection(IDC_DEVICE_LIST), row.selected) << row.wanted;
        m_dispatcher.AdvanceTime(2000);
        EXPECT_EQ(Count("Open"), row.selected >= 0 ? 1 : 0);
        if (row.selected < 0) {
            EXPECT_EQ(m_surface.GetTitle(), row.title);
        }
        // True only for the two rows whose title reports the missing name. In the last row nothing
        // is selected either, but the title equals base, so the expected value is false.
        EXPECT_EQ(m_dlg->Devices().NamedDeviceMissing(), row.title != base && row.selected < 0);
        TearDown();
    }
}

TEST_F(ViewerController, AutomaticPathOpensReadsAndRuns) {
    Start(FakeScript());
    EXPECT_EQ(Count("Open"), 0);
    m_dispatcher.AdvanceTime(2000);
    auto& f = FakeCapture::Get();
    // Callback, parameter 23, the reads, parameter 22, run: in this order.
    int at = f.Find("Callback");
    for (const char* step : {"SetParam:23=50", "GetParam:13", "GetParam:14", "GetParam:18",
                             "GetParam:19", "ParameterData", "SetParam:22=0", "Run"}) {
        // Each search starts at the position of the step before, and the result must lie beyond
        // it. A step logged too early therefore fails just as a missing one does.
        const int next = f.Find(step, at);
        ASSERT_GT(next, at) << step;
        at = next;
    }
    EXPECT_EQ(m_surface.GetTitle(),
              "QZN KVT-742Q AP v1.0.0.23 - 1920x1080 60p 48kHz - FW:FW1234 - FPGA:2.1F");
    EXPECT_FALSE(m_surface.IsControlEnabled(IDC_RUN));
    EXPECT_TRUE(m_surface.IsControlEnabled(IDC_STOP));
    EXPECT_TRUE(m_dispatcher.HasTimer(TIMER_POLL_SIGNAL));
    EXPECT_TRUE(m_dispatcher.HasTimer(TIMER_FRAME_RATE));
    // The ring exists once capture runs; closing releases it again.
    EXPECT_TRUE(m_dlg->Session().Ring().Allocated());
}

TEST_F(ViewerController, OpenResult1002ReinitialisesAndRetriesEveryTwoSeconds) {
    FakeScript script;
    script.openResult = 1002;
    Start(script);
    // Each round is one failed open. After the fourth there are 4 opens, 4 UnInitialize calls and
    // 5 Initialize calls, the extra one being from startup.
    for (int attempt = 1; attempt <= 4; ++attempt) {
        // Stopping 1 ms short of the interval proves that the retry does not come early; the next
        // step proves that it does not come late.
        m_dispatcher.AdvanceTime(1999);
        EXPECT_EQ(Count("Open"), attempt - 1);
        m_dispatcher.AdvanceTime(1);
        EXPECT_EQ(Count("Open"), attempt);
        EXPECT_EQ(Count("UnInitialize"), attempt);
        EXPECT_EQ(Count("Initialize"), attempt + 1);
        EXPECT_EQ(m_dlg->Session().Handle(), -1);
    }
}

TEST_F(ViewerController, OtherOpenFailureIsNotRetried) {
    FakeScript script;
    script.openResult = 1006;
    Start(script);
    // Long enough for the first open and four more at the 2000 ms retry interval, so a count of 1
    // means that no retry was armed.
    m_dispatcher.AdvanceTime(10000);
    EXPECT_EQ(Count("Open"), 1);
    EXPECT_EQ(Count("UnInitialize"), 0);
    EXPECT_EQ(m_surface.ListGetSelection(IDC_DEVICE_LIST), 0);
}

TEST_F(ViewerController, NoSignalAtOpenPollsThenResetsOnANewSize) {
    FakeScript script;
    // Width and height are zero when the device opens, so capture does not start, but the signal
    // poll does.
    script.signal = {0, 0, 0, 0, 1};
    Start(script);
    m_dispatcher.AdvanceTime(2000);
    EXPECT_EQ(Count("Run"), 0);
    EXPECT_TRUE(m_dispatcher.HasTimer(TIMER_POLL_SIGNAL));
    // Polling a signal that stays at zero must not reset the device, however many polls pass.
    m_dispatcher.AdvanceTime(1000);
    EXPECT_EQ(Count("FWReset"), 0);
    SetSignal(1280, 720, 50, 0, 1);
    // One poll is enough to see 0x0 turn into 1280x720. The device is reset and closed, and the
    // poll timer ends with it.
    m_dispatcher.AdvanceTime(200);
    EXPECT_EQ(Count("FWReset"), 1);
    EXPECT_EQ(Count("Close"), 1);
    EXPECT_EQ(m_dlg->Session().Handle(), -1);
    EXPECT_FALSE(m_dispatcher.HasTimer(TIMER_POLL_SIGNAL));
    EXPECT_FALSE(m_dispatcher.HasTimer(TIMER_OPEN_DEVICE));  // the reset's return reopens
}

TEST_F(ViewerController, SignalWatch) {
    struct Row {
        const char* name;
        int w, h, rate, interlaced, audio;
        bool reset;
    };
    // Each row is compared with the 1920x1080, 60, progressive signal present at the open. A size
    // of 0 by 0 is a lost signal and changes nothing, while 0 by 1080 counts as a new size. Audio
    // alone does not cause a reset.
    const Row rows[] = {
        {"unchanged", 1920, 1080, 60, 0, 1, false},  {"both zero", 0, 0, 0, 0, 1, false},
        {"audio only", 1920, 1080, 60, 0, 0, false}, {"rate", 1920, 1080, 50, 0, 1, true},
        {"interlace", 1920, 1080, 60, 1, 1, true},   {"width only zero", 0, 1080, 60, 0, 1, true},
    };
    for (const Row& row : rows) {
        Start(FakeScript());
        m_dispatcher.AdvanceTime(2000);
        // The change comes after the open, so the viewer already holds the old signal to compare
        // with.
        SetSignal(row.w, row.h, row.rate, row.interlaced, row.audio);
        m_dispatcher.AdvanceTime(200);
        EXPECT_EQ(Count("FWReset"), row.reset ? 1 : 0) << row.name;
        // A reset also gives up the handle, so the handle is -1 in exactly the rows that expect
        // one.
        EXPECT_EQ(m_dlg->Session().Handle() == -1, row.reset) << row.name;
        TearDown();
    }
}

TEST_F(ViewerController, StopCodes) {
    struct Row {
        int code;
        bool stopped;
    };
    // Three codes count as stopped, although only one of them is 1. With 1006 the viewer stays in
    // its running state: Stop enabled, Run disabled and the frame-rate timer alive.
    for (const Row row : {Row{1, true}, Row{1001, true}, Row{1018, true}, Row{1006, false}}) {
        Start(FakeScript());
        m_dispatcher.AdvanceTime(2000);
        {
            // The code is set only after capture has started, and the block drops the lock before
            // the stop is clicked.
            auto lock = FakeCapture::Get().Lock();
            FakeCapture::Get().Script().stopResult = row.code;
        }
        m_dlg->OnBnClickedStop();
        EXPECT_EQ(m_surface.IsControlEnabled(IDC_RUN), row.stopped) << row.code;
        EXPECT_EQ(m_surface.IsControlEnabled(IDC_STOP), !row.stopped) << row.code;
        EXPECT_EQ(m_dispatcher.HasTimer(TIMER_FRAME_RATE), !row.stopped) << row.code;
        // The library's code is kept as it came, even where the viewer treats it as a successful
        // stop.
        EXPECT_EQ(m_dlg->Session().LastResult(), row.code);
        TearDown();
    }
}

TEST_F(ViewerController, StopWithoutFramesWaitsTheFullTimeThenStops) {
    FakeScript script;
    script.deliverFrames = false;
    Start(script);
    m_dispatcher.AdvanceTime(2000);
    auto& f = FakeCapture::Get();
    // Marks the end of the log before the click, so that only calls made by the stop itself are
    // searched.
    const int from = int(f.Calls().size());
    m_dlg->OnBnClickedStop();
    const int wait = f.Find("Wait:2000", from);
    ASSERT_GE(wait, 0);
    // The library's stop must follow the wait. The wait failing, as RecordingEvent makes it,
    // delays the stop but does not cancel it.
    EXPECT_GT(f.Find("Stop", wait), wait);
    EXPECT_FALSE(m_dlg->Session().IsCapturing());
}

TEST_F(ViewerController, ClosingWhileCapturingStopsClosesAndReleases) {
    Start(FakeScript(), /*recordingEvent=*/false);
    m_dispatcher.AdvanceTime(2000);
    // Waits for real deliveries from the fake's thread, so that the close meets a stream in
    // motion.
    ASSERT_TRUE(m_dispatcher.RunUntil([] { return FakeCapture::Get().FramesDelivered() > 5; }));
    auto& f = FakeCapture::Get();
    const int from = int(f.Calls().size());
    m_dlg->OnClose();
    // The three searches are chained, each from the last hit, so they pass only for the order
    // stop, close, release of the library.
    const int stop = f.Find("Stop", from);
    const int close = f.Find("Close", stop);
    const int release = f.Find("UnInitialize", close);
    EXPECT_GE(stop, 0);
    EXPECT_GT(close, stop);
    EXPECT_GT(release, close);
    EXPECT_FALSE(m_dlg->Session().Ring().Allocated());
    // This end result also keeps TearDown from closing the dialog a second time.
    EXPECT_EQ(m_surface.m_endResult, 1);
    EXPECT_FALSE(m_dispatcher.HasTimer(TIMER_OPEN_DEVICE));
    EXPECT_FALSE(m_dispatcher.HasTimer(TIMER_FRAME_RATE));
    // The count of stored frames outlives the ring, so it can still be read after the close.
    EXPECT_GT(m_dlg->Session().FramesStored(), 0);
}

TEST_F(ViewerController, DeviceChange) {
    Start(FakeScript());
    m_dispatcher.AdvanceTime(2000);
    const Rect initial = m_surface.GetWindowRect(IDD_MAIN);
    // The first open sized the window around 1920 x 1080.
    ASSERT_EQ(m_surface.GetWindowRect(IDD_MAIN).Width(), 1930);

    // Unchanged count (a device swapped for another): nothing at all.
    const size_t calls = FakeCapture::Get().Calls().size();
    // The handler asks for the number of devices and compares it with the listed one. With one
    // device before and after, that query is the single new entry in the log and the open handle
    // survives.
    EXPECT_TRUE(m_dlg->OnDeviceChange(DBT_DEVICEARRIVAL));
    EXPECT_EQ(FakeCapture::Get().Calls().size(), calls + 1);  // the count only
    EXPECT_NE(m_dlg->Session().Handle(), -1);

    // A second device arrives: close, relist, restore the size, open after 2 s.
    {
        auto lock = FakeCapture::Get().Lock();
        FakeCapture::Get().Script().names.push_back("Other");
    }
    // The count now goes from 1 to 2, which is what makes the same event take effect.
    EXPECT_TRUE(m_dlg->OnDeviceChange(DBT_DEVICEARRIVAL));
    EXPECT_EQ(m_dlg->Session().Handle(), -1);
    EXPECT_EQ(Count("Close"), 1);
    EXPECT_EQ(m_surface.ListCount(IDC_DEVICE_LIST), 2);
    EXPECT_EQ(m_surface.GetWindowRect(IDD_MAIN).Width(), 630);
    EXPECT_FALSE(m_surface.IsControlEnabled(IDC_RUN));
    EXPECT_FALSE(m_dispatcher.HasTimer(TIMER_POLL_SIGNAL));
    m_dispatcher.AdvanceTime(2000);
    // The log covers the whole test, so this is the first open plus one after the relist.
    EXPECT_EQ(Count("Open"), 2);
    EXPECT_NE(m_dlg->Session().Handle(), -1);
    (void)initial;
}

TEST_F(ViewerController, CallbackNeverWritesPastItsBuffer) {
    // A library that hands over frames longer than the signal announced.
    FakeScript script;
    script.signal = {64, 32, 60, 0, 1};
    // A 64x32 frame at 4 bytes a pixel takes 8192 bytes; this hands over 24576, three times as
    // much. The copy must be bounded by the buffer and not by the length the library states.
    script.frameLength = 64 * 32 * 4 * 3;
    Start(script, false);
    m_dispatcher.AdvanceTime(2000);
    // More frames are awaited than the check below needs, which leaves room for some that are
    // delivered but not stored.
    ASSERT_TRUE(m_dispatcher.RunUntil([] { return FakeCapture::Get().FramesDelivered() > 70; }));
    m_dlg->OnBnClickedStop();
    EXPECT_GT(m_dlg->Session().FramesStored(), 60);  // wrapped the ring (ASan checks the copies)
}

// The ring holds what the windows draw, rows top-down: a library that
// converts into the buffer the controller hands it stores the frame there
// and the painter gets that very buffer (no copy); one that cannot hands a
// bottom-up frame, which the callback turns over in its one copy.
TEST_F(ViewerController, PainterGetsTheFrameTopDownFromTheSlotItWasConvertedInto) {
    struct Row {
        const char* what;
        bool libraryConvertsIntoTheRing;
        int interlaced;
    };
    const Row rows[] = {
        {"converted into the ring", true, 0},
        {"copied in by the callback", false, 0},
        {"interlaced field, converted into the ring", true, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        FakeScript script;
        script.signal = {64, 48, 60, r.interlaced, 1};
        // Row y is expected to hold the byte y * 7 cut to 8 bits, which differs for all 48 rows. A
        // frame left bottom-up would show at once: row 0 would hold 47 * 7 = 329, cut to 73,
        // instead of 0.
        script.rowPattern = true;
        script.useFrameBuffer = r.libraryConvertsIntoTheRing;
        Start(script, false);
        m_dispatcher.AdvanceTime(2000);
        ASSERT_TRUE(m_dlg->Session().IsCapturing());
        ASSERT_TRUE(
            m_dispatcher.RunUntil([] { return FakeCapture::Get().FramesDelivered() > 80; }));
        m_dlg->OnBnClickedStop();  // the last frame stays for the painter
        // The view points at the frame's buffer, so the slot stays acquired until the checks below
        // are done with it.
        const FrameView frame = m_dlg->Preview().AcquireShowFrame();
        ASSERT_NE(frame.data, nullptr);
        // An interlaced signal of 48 lines arrives as fields of 24, and the painter gets the
        // field's height.
        const int height = r.interlaced ? 24 : 48;
        EXPECT_EQ(frame.width, 64);
        EXPECT_EQ(frame.height, height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < 64 * 4; ++x)
                ASSERT_EQ(frame.data[size_t(y) * 64 * 4 + size_t(x)], uint8_t(y * 7))
                    << "row " << y << " byte " << x;
        if (r.libraryConvertsIntoTheRing) {
            // One of the slots the library wrote into (the last one it was
            // handed may be a frame the stop dropped).
            EXPECT_TRUE(FakeCapture::Get().WroteIntoViewerBuffer(frame.data));
            // Equal counts mean that no stored frame went through the callback's copy.
            EXPECT_EQ(m_dlg->Session().FramesStoredDirect(), m_dlg->Session().FramesStored());
        } else {
            EXPECT_EQ(FakeCapture::Get().LastViewerBuffer(), nullptr);
            EXPECT_EQ(m_dlg->Session().FramesStoredDirect(), 0);
        }
        EXPECT_GT(m_dlg->Session().FramesStored(), 60);  // wrapped the ring
        // Must come after the last use of frame.data and before TearDown closes the dialog.
        m_dlg->Preview().ReleaseShowFrame();
        TearDown();
    }
}

// Latency: from the arrival the library states to the end of the paint,
// counted once per frame however often it is repainted, and the last
// second's median for the overlay.
TEST_F(ViewerController, LatencyIsCountedOncePerFrameFromItsArrival) {
    FakeScript script;
    // The fake's own deliveries are off, so the frames and their arrival times come from this test
    // alone.
    script.deliverFrames = false;
    script.signal = {64, 48, 60, 0, 1};
    Start(script);
    m_dispatcher.AdvanceTime(2000);
    ASSERT_TRUE(m_dlg->Session().IsCapturing());
    std::vector<double> seen;
    m_dlg->Preview().SetLatencyObserver([&](double ms) { seen.push_back(ms); });
    std::vector<unsigned char> frame(64 * 48 * 4);
    // Out of order on purpose: the median belongs to the third frame, so neither the first, the
    // last-but-one nor the largest sample could pass for it.
    const double ages[] = {30, 10, 20};  // ms before the paint
    for (int i = 0; i < 3; ++i) {
        // The arrival is given in nanoseconds, so an age of 30 ms puts it 30,000,000 ns in the
        // past. It applies to this thread, which is the one that calls the callback below.
        FakeCapture::SetArrivalForThisThread(MonotonicNs() - int64_t(ages[i] * 1e6));
        FakeCapture::Get().CallFrameCallback(7, i, frame.data(), int(frame.size()));
        // Clears the override, so that it does not carry over to a later callback on this thread.
        FakeCapture::SetArrivalForThisThread(0);
        // Nine paints in all must give three samples, each from the first paint of its frame.
        for (int paint = 0; paint < 3; ++paint) {  // repaints of the same frame
            const FrameView shown = m_dlg->Preview().AcquireShowFrame();
            ASSERT_NE(shown.data, nullptr);
            m_dlg->Preview().ReleaseShowFrame();
            m_dlg->Preview().OnFramePainted(shown);
        }
    }
    m_dlg->Preview().OnFramePainted(FrameView{});  // nothing painted: no sample
    ASSERT_EQ(seen.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // Real time passes between setting the arrival and painting, so the age is a firm lower
        // bound while the upper one is kept wide for slow machines.
        EXPECT_GE(seen[size_t(i)], ages[i]);
        EXPECT_LT(seen[size_t(i)], ages[i] + 1000);  // not a clock mix-up
    }
    // A negative value means that there is no latency to show. The samples turn into a median only
    // when the frame-rate timer fires.
    EXPECT_LT(m_dlg->Preview().LatencyMs(), 0);  // nothing until the second is sampled
    ASSERT_TRUE(m_dispatcher.FireTimer(TIMER_FRAME_RATE));
    std::vector<double> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(m_dlg->Preview().LatencyMs(), sorted[1]);  // the median
    ASSERT_TRUE(m_dispatcher.FireTimer(TIMER_FRAME_RATE));
    EXPECT_LT(m_dlg->Preview().LatencyMs(), 0);  // a second without paints
}

TEST_F(ViewerController, FrameRateCountsTheLastSecondOnly) {
    FakeScript script;
    script.deliverFrames = false;
    Start(script);
    m_dispatcher.AdvanceTime(2000);
    std::vector<unsigned char> frame(1920 * 1080 * 4);
    // Calls the frame callback directly on the test's thread, so exactly n frames are counted
    // before it returns.
    auto deliver = [&](int n) {
        for (int i = 0; i < n; ++i)
            FakeCapture::Get().CallFrameCallback(7, i, frame.data(), int(frame.size()));
    };
    deliver(5);
    ASSERT_TRUE(m_dispatcher.FireTimer(TIMER_FRAME_RATE));
    EXPECT_EQ(m_dlg->Overlays().FramesPerSecond(), 5);
    EXPECT_EQ(m_surface.GetControlText(IDC_FRAME_RATE), "5");
    deliver(4);  // counted, then stopped before the next sample
    m_dlg->OnBnClickedStop();
    m_dlg->OnBnClickedRun();
    deliver(3);
    ASSERT_TRUE(m_dispatcher.FireTimer(TIMER_FRAME_RATE));
    // The 4 frames from before the stop must not leak into the new run, which would give 7 here.
    EXPECT_EQ(m_dlg->Overlays().FramesPerSecond(), 3);
    // Unlike the rate, the stored total runs on across stop and run: 5 + 4 + 3 = 12.
    EXPECT_EQ(m_dlg->Session().FramesStored(), 12);
}

TEST_F(ViewerController, StopShowsThatNoFramesArrive) {
    // The frame-rate timer ends with Stop: the label and the overlay must not
    // keep the last second's count.
    struct Row {
        bool fullScreen;
        bool showFrameRate;
        int drawingWindow;
        const char* label;
    };
    // In full screen the overlay to be repainted is in another window. With the frame rate
    // switched off the label reads NA and is hidden, rather than showing a zero.
    const Row rows[] = {
        {false, true, IDC_PREVIEW, "0"},
        {true, true, IDD_FULL_SCREEN, "0"},
        {false, false, IDC_PREVIEW, "NA"},
    };
    for (const Row& r : rows) {
        FakeScript script;
        script.deliverFrames = false;
        Start(script);
        m_dispatcher.AdvanceTime(2000);
        std::vector<unsigned char> frame(1920 * 1080 * 4);
        for (int i = 0; i < 50; ++i)
            FakeCapture::Get().CallFrameCallback(7, i, frame.data(), int(frame.size()));
        ASSERT_TRUE(m_dispatcher.FireTimer(TIMER_FRAME_RATE));
        EXPECT_EQ(m_surface.GetControlText(IDC_FRAME_RATE), "50");
        if (r.fullScreen) m_dlg->FullScreen().OnBnClickedFullScreen();
        // Setting the box on the fake surface does not call the dialog, so its click handler is
        // called by hand.
        m_surface.SetChecked(IDC_FR, r.showFrameRate);
        m_dlg->OnBnClickedFr();
        // Read after the mode switches, which may repaint on their own, so that an increase
        // belongs to the stop.
        const int invalidated = m_surface.Get(r.drawingWindow).invalidated;

        m_dlg->OnBnClickedStop();
        EXPECT_EQ(m_dlg->Overlays().FramesPerSecond(), 0);
        EXPECT_EQ(m_surface.GetControlText(IDC_FRAME_RATE), r.label);
        EXPECT_EQ(m_surface.IsControlVisible(IDC_FRAME_RATE), r.showFrameRate);
        EXPECT_GT(m_surface.Get(r.drawingWindow).invalidated, invalidated);  // overlay goes
        // FireTimer returns false because the stop has removed the timer. The zero checked above
        // was therefore written by the stop and not by a later sample.
        EXPECT_FALSE(m_dispatcher.FireTimer(TIMER_FRAME_RATE));
        TearDown();
    }

    // A stop that fails leaves the stream and its count alone.
    FakeScript script;
    script.deliverFrames = false;
    script.stopResult = 1006;
    Start(script);
    m_dispatcher.AdvanceTime(2000);
    std::vector<unsigned char> frame(1920 * 1080 * 4);
    for (int i = 0; i < 50; ++i)
        FakeCapture::Get().CallFrameCallback(7, i, frame.data(), int(frame.size()));
    ASSERT_TRUE(m_dispatcher.FireTimer(TIMER_FRAME_RATE));
    m_dlg->OnBnClickedStop();
    EXPECT_EQ(m_surface.GetControlText(IDC_FRAME_RATE), "50");
}

TEST_F(ViewerController, RepaintsAreCoalescedOnTheUiThread) {
    Start(FakeScript(), false);
    m_dispatcher.AdvanceTime(2000);
    // Taken before the queue is run, so the repaints posted by the frames are not yet in it.
    const int invalidated = m_surface.Get(IDC_PREVIEW).invalidated;
    // Frames arrive while the UI thread is busy: one queued repaint only.
    while (FakeCapture::Get().FramesDelivered() < 50) std::this_thread::yield();
    // The device goes quiet, so that no frame posts again while the one
    // repaint runs (RunPending would run that one too).
    {
        auto lock = FakeCapture::Get().Lock();
        FakeCapture::Get().Script().deliverFrames = false;
    }
    // Waiting for the idle count to move lets a delivery already under way finish, so no further
    // repaint can be posted behind the check.
    const int idle = FakeCapture::Get().IdleTurns();
    while (FakeCapture::Get().IdleTurns() == idle) std::this_thread::yield();
    // At least 50 frames have arrived, yet they share the one repaint that is still waiting.
    EXPECT_EQ(m_dispatcher.PendingPosts(), 1u);
    m_dispatcher.RunPending();
    EXPECT_EQ(m_surface.Get(IDC_PREVIEW).invalidated, invalidated + 1);
}

// Device notifications arrive on the monitor's thread and run on the UI thread.
class FakeMonitor : public DeviceMonitor {
  public:
    // Keeps the callback so that the test can raise events itself, from a thread of its choice.
    bool Start(Callback callback) override {
        m_callback = std::move(callback);
        return true;
    }
    // Emptying the callback lets the test see that the dialog has stopped the monitor.
    void Stop() override { m_callback = nullptr; }
    Callback m_callback;
};

TEST_F(ViewerController, UdevEventsBecomeDeviceChanges) {
    FakeScript script;
    script.deliverFrames = false;  // no repaints in the queue
    FakeCapture::Get().Reset(script);
    FakeMonitor monitor;
    // Built by hand because Start passes no monitors.
    m_dlg = std::make_unique<CQZNCameraSampleAPDlg>(
        m_surface, m_dispatcher, std::vector<DeviceMonitor*>{&monitor},
        [] { return std::make_unique<RecordingEvent>(); });
    m_dlg->OnInitDialog();
    ASSERT_TRUE(monitor.m_callback);
    m_dispatcher.AdvanceTime(2000);
    {
        auto lock = FakeCapture::Get().Lock();
        // The device count has to change as well, or the event would lead to nothing more than a
        // count query.
        FakeCapture::Get().Script().names.push_back("Other");
    }
    // The join makes sure that both events have been handled on the foreign thread before the
    // queue is run.
    std::thread([&] {
        monitor.m_callback(DeviceEvent{true, "hidraw", "/dev/hidraw0"});  // not ours
        monitor.m_callback(DeviceEvent{true, "video4linux", "/dev/video1"});
    }).join();
    // Two events came in but one task was queued, so the hidraw event is dropped before it reaches
    // the UI thread.
    EXPECT_EQ(m_dispatcher.RunPending(), 1);
    EXPECT_EQ(m_surface.ListCount(IDC_DEVICE_LIST), 2);
    EXPECT_EQ(Count("Close"), 1);
    // Closed here while the local monitor still exists; TearDown runs after it has gone out of
    // scope.
    m_dlg->OnClose();
    EXPECT_FALSE(monitor.m_callback);  // unregistered at close
}

}  // namespace
