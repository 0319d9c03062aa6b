// Placement, full screen, zoom, status line, settings and about on the
// controller, against the fake windows and the scripted capture fake.
#include <gtest/gtest.h>

#include <algorithm>

#include "FakeCapture.h"
#include "FakeViewerSurface.h"
#include "ManualDispatcher.h"
#include "QZNCameraSampleAPDlg.h"
#include "ViewerResource.h"

using namespace qzn;
using namespace qzn::viewer;
using qzn::test::FakeCapture;
using qzn::test::FakeScript;
using qzn::test::FakeSignal;
using qzn::test::FakeViewerSurface;

namespace {

// Drives the viewer's controller through its button and command handlers and checks what reaches
// the fake windows and the fake capture library. The fixture builds a dialog on a fake surface and
// a hand-driven clock, and Open resets the shared capture fake, initialises the dialog and moves
// the clock past the delayed device open. Tests then call handlers directly and read back
// rectangles, texts and the logged library calls. The capture fake is one shared object, so a
// dialog has to be closed before the fake is scripted for the next one. This event type's Wait
// returns false at once, so nothing blocks.
class NoEvent : public WaitableEvent {
  public:
    void Set() override {}
    void Reset() override {}
    bool Wait(int) override { return false; }
};

class ViewerPlacement : public ::testing::Test {
  protected:
    // Opens the device with the script's signal (no frames: placement only).
    void Open(FakeScript script = FakeScript()) {
        // Overrides what the caller asked for. The script is taken by value, so the caller's copy
        // stays as it was.
        script.deliverFrames = false;
        // Has to come before the dialog exists: the dialog opens whatever the fake is scripted
        // with, and the counts read later should cover this open and not an earlier one.
        FakeCapture::Get().Reset(script);
        m_dlg = std::make_unique<CQZNCameraSampleAPDlg>(m_surface, m_dispatcher,
                                                        std::vector<DeviceMonitor*>{},
                                                        [] { return std::make_unique<NoEvent>(); });
        m_dlg->OnInitDialog();
        // The device opens on a timer, and the clock here moves only when told to. Without this
        // step the session would not be capturing when the test body starts.
        m_dispatcher.AdvanceTime(2000);
    }
    // Some tests call this themselves between two Open calls, and the framework calls it again at
    // the end. The null check makes that second call skip OnClose, because the first one has
    // emptied m_dlg.
    void TearDown() override {
        if (m_dlg) m_dlg->OnClose();
        m_dlg.reset();
        FakeCapture::Get().Reset();
    }
    std::string Label() { return m_surface.GetControlText(IDC_ZOOM_LABEL); }
    int Count(const std::string& name) { return FakeCapture::Get().Count(name); }
    // Switches the renderer output through the settings page.
    void SetOutput(int output) {
        // The answer must be in place before the handler runs, since the fake page gives it back
        // at once. The second value 0 keeps sound off. Accepting the page reopens the device, so
        // the new output is in effect when this returns.
        m_surface.m_settingsAnswer = SettingsChoice{output, 0};
        m_dlg->OnBnClickedOtherSetting();
    }

    FakeViewerSurface m_surface;
    ManualDispatcher m_dispatcher;
    // Declared last so that it is destroyed first: the surface and the dispatcher handed to its
    // constructor are then still alive.
    std::unique_ptr<CQZNCameraSampleAPDlg> m_dlg;
};

// The window is the scaled picture plus 10 pixels: 720 + 10 = 730 at 100 %, 648 + 10 = 658 at 90
// %. The next step would give 576 + 10 = 586, which is refused, and both the label and Zoom() stay
// at 90.
TEST_F(ViewerPlacement, ZoomAt720AndWithoutSignal) {
    FakeScript script;
    script.signal = {720, 576, 50, 0, 1};
    Open(script);
    EXPECT_EQ(m_surface.GetWindowRect(IDD_MAIN).Width(), 730);
    m_dlg->Placement().OnBnClickedZoomIn();
    EXPECT_EQ(Label(), "90%");
    EXPECT_EQ(m_surface.GetWindowRect(IDD_MAIN).Width(), 658);
    m_dlg->Placement().OnBnClickedZoomIn();  // 586 <= 640: refused
    EXPECT_EQ(Label(), "90%");
    EXPECT_EQ(m_dlg->Placement().Zoom(), 90);
    TearDown();

    // With a signal of size zero, zooming in is refused and the label stays at 100 %, while
    // zooming out still counts up to 110 %. Neither changes the main window.
    script.signal = {0, 0, 0, 0, 1};
    Open(script);
    // Taken after the second open, because m_surface is kept from the first half of the test and
    // may still hold that half's geometry.
    const Rect before = m_surface.GetWindowRect(IDD_MAIN);
    m_dlg->Placement().OnBnClickedZoomIn();
    EXPECT_EQ(Label(), "100%");
    m_dlg->Placement().OnBnClickedZoomOut();
    EXPECT_EQ(Label(), "110%");
    EXPECT_EQ(m_surface.GetWindowRect(IDD_MAIN), before);
}

TEST_F(ViewerPlacement, ZoomOutStopsAt200AndLaysOutThePreview) {
    Open();
    // Fifteen steps of 10 from 100 would reach 250, so the later clicks have to be ignored at the
    // limit. At 200 % a 1920 x 1080 picture takes 3840 x 2160, and the window 3840 + 10 = 3850.
    for (int i = 0; i < 15; ++i) m_dlg->Placement().OnBnClickedZoomOut();
    EXPECT_EQ(Label(), "200%");
    const Rect w = m_surface.GetWindowRect(IDD_MAIN);
    const Rect area = m_surface.GetWindowRect(IDC_VIDEO_AREA);
    EXPECT_EQ(w.Width(), 3850);
    EXPECT_EQ(area.Width(), 3840);
    EXPECT_EQ(area.Height(), 2160);
    EXPECT_EQ(w.bottom - area.bottom, 5);
    EXPECT_FALSE(m_surface.IsControlVisible(IDC_VIDEO_AREA) &&
                 m_surface.Get(IDC_VIDEO_AREA).mode != ShowMode::Normal);
    // The preview is a window of its own and has to lie exactly on the video area after each
    // layout.
    EXPECT_EQ(m_surface.Get(IDC_PREVIEW).rect, m_surface.Get(IDC_VIDEO_AREA).rect);
    EXPECT_TRUE(m_surface.IsWindowVisible(IDC_PREVIEW));
}

TEST_F(ViewerPlacement, InterlacedFieldsAreShownAtTheFrameShape) {
    struct Row {
        FakeSignal signal;
        int storedHeight;  // the ring holds fields
        int shownHeight;   // each field line-doubled
    };
    // In these rows a non-zero fourth signal value means fields: 1080 lines are stored as 540 and
    // shown as 2 * 540 = 1080. With 487 lines, 487 / 2 gives 243, and doubling gives 486.
    const Row rows[] = {
        {{1920, 1080, 60, 0, 1}, 1080, 1080},
        {{1920, 1080, 50, 1, 1}, 540, 1080},
        {{1920, 1080, 50, 2, 1}, 540, 1080},  // "p" in the title, still fields
        {{720, 487, 30, 1, 0}, 243, 486},     // an odd line count loses one line
    };
    for (const Row& r : rows) {
        FakeScript script;
        script.signal = r.signal;
        Open(script);
        const Rect w = m_surface.GetWindowRect(IDD_MAIN);
        const Rect area = m_surface.GetWindowRect(IDC_VIDEO_AREA);
        EXPECT_EQ(m_dlg->Session().Format().height, r.storedHeight) << r.signal.height;
        EXPECT_EQ(area.Width(), r.signal.width);
        EXPECT_EQ(area.Height(), r.shownHeight);
        EXPECT_EQ(w.bottom - area.bottom, 5);
        EXPECT_EQ(m_surface.Get(IDC_PREVIEW).rect, m_surface.Get(IDC_VIDEO_AREA).rect);
        m_dlg->Placement().OnBnClickedZoomOut();  // 110 %
        // The scaled height is cut, not rounded: 486 * 1.1 = 534.6 gives 534, and 1080 gives 1188.
        EXPECT_EQ(m_surface.GetWindowRect(IDC_VIDEO_AREA).Height(), int(r.shownHeight * 1.1));

        // The render window too: the library stretches the field over it.
        SetOutput(1);
        // The zoom is still 110 % here, yet the height expected is the unscaled one: the render
        // window does not follow the zoom.
        EXPECT_EQ(m_surface.GetWindowRect(IDD_RENDER).Height(), r.shownHeight);
        EXPECT_EQ(m_dlg->Placement().RenderClientRect(),
                  (Rect{0, 0, r.signal.width, r.shownHeight}));
        TearDown();
    }
}

// Under output 0 full screen is a separate window and the main window stays visible behind it. The
// button's text follows the state, and the two ways out leave different spellings: the button
// writes "Full Screen", cancelling from the full-screen window writes "Full screen".
TEST_F(ViewerPlacement, FullScreenUnderOutput0) {
    Open();
    m_dlg->FullScreen().OnBnClickedFullScreen();
    EXPECT_TRUE(m_dlg->FullScreen().IsFullScreen());
    EXPECT_TRUE(m_surface.IsWindowVisible(IDD_FULL_SCREEN));
    EXPECT_EQ(m_surface.GetControlText(IDC_FULL_SCREEN), "Normal");
    EXPECT_TRUE(m_surface.IsWindowVisible(IDD_MAIN));
    m_dlg->FullScreen().OnBnClickedFullScreen();
    EXPECT_FALSE(m_surface.IsWindowVisible(IDD_FULL_SCREEN));
    EXPECT_EQ(m_surface.GetControlText(IDC_FULL_SCREEN), "Full Screen");
    m_dlg->FullScreen().OnBnClickedFullScreen();
    m_dlg->FullScreen().OnFullScreenWindowCancel();  // Esc or double click on it
    EXPECT_FALSE(m_dlg->FullScreen().IsFullScreen());
    EXPECT_EQ(m_surface.GetControlText(IDC_FULL_SCREEN), "Full screen");
}

TEST_F(ViewerPlacement, RenderWindowUnderOutput1) {
    Open();
    SetOutput(1);
    // Reopened under output 1: the render window lies over the video area.
    EXPECT_FALSE(m_surface.IsWindowVisible(IDC_PREVIEW));
    EXPECT_TRUE(m_surface.IsWindowVisible(IDD_RENDER));
    const Rect area = m_surface.GetWindowRect(IDC_VIDEO_AREA);
    const Rect render = m_surface.GetWindowRect(IDD_RENDER);
    // The 5 is the left margin between the main window's edge and the video area.
    EXPECT_EQ(render.left, m_surface.GetWindowRect(IDD_MAIN).left + 5);
    EXPECT_EQ(render.top, area.top);
    EXPECT_EQ(render.Width(), 1920);
    EXPECT_EQ(m_dlg->Placement().RenderClientRect(), (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(Count("WindowPosition:0:0,0,1920,1080"), 1);
    EXPECT_EQ(Count("Renderer:0=1"), 1);
    // The search starts at the Renderer:0=1 entry, because the first open ran under output 0 and
    // may have logged parameter 22 before it. Find gives -1 when nothing follows.
    EXPECT_EQ(FakeCapture::Get().Find("SetParam:22=0", FakeCapture::Get().Find("Renderer:0=1")),
              -1);  // parameter 22 only under output 0

    // Moving the main window moves the render window with it.
    m_surface.C(IDD_MAIN).rect.left += 40;
    // Left and right move by the same 40 so that the width stays. The rectangle is edited
    // directly, so the test has to call OnMove itself.
    m_surface.C(IDD_MAIN).rect.right += 40;
    m_dlg->Placement().OnMove();
    EXPECT_EQ(m_surface.GetWindowRect(IDD_RENDER).left, render.left + 40);

    // Enter or Esc outside full screen: swallowed, nothing else.
    m_dlg->FullScreen().OnRenderWindowKey();
    EXPECT_FALSE(m_dlg->FullScreen().IsFullScreen());
    EXPECT_TRUE(m_surface.IsWindowVisible(IDD_MAIN));

    // Full screen: render window maximised, main window hidden; a key restores.
    m_dlg->FullScreen().OnBnClickedFullScreen();
    EXPECT_TRUE(m_dlg->FullScreen().IsFullScreen());
    EXPECT_EQ(m_surface.Get(IDD_RENDER).mode, ShowMode::Maximized);
    EXPECT_FALSE(m_surface.IsWindowVisible(IDD_MAIN));
    EXPECT_EQ(Count("WindowPosition:0:0,0,2560,1440"), 1);
    EXPECT_EQ(m_surface.GetControlText(IDC_FULL_SCREEN), "");  // keeps its text
    m_dlg->FullScreen().OnRenderWindowKey();
    EXPECT_FALSE(m_dlg->FullScreen().IsFullScreen());
    EXPECT_TRUE(m_surface.IsWindowVisible(IDD_MAIN));
    // Leaving full screen must put the render window back on the rectangle computed from the main
    // window, not leave it maximised.
    EXPECT_EQ(m_surface.GetWindowRect(IDD_RENDER), m_dlg->Placement().RenderScreenRect());

    // Zoom resizes the main window; the render window keeps its native size.
    m_dlg->Placement().OnBnClickedZoomOut();
    EXPECT_EQ(m_surface.GetWindowRect(IDD_RENDER).Width(), 1920);

    // Back to output 0: the render window goes, the preview returns.
    SetOutput(0);
    EXPECT_FALSE(m_surface.IsWindowVisible(IDD_RENDER));
    EXPECT_TRUE(m_surface.IsWindowVisible(IDC_PREVIEW));
}

// Cancel leaves the device alone, while OK reopens it even when nothing was changed. Sound is
// switched on by a call during the open; switching it off works by reopening without that call, so
// "Sound:0" is not expected in the log.
TEST_F(ViewerPlacement, SettingsPage) {
    Open();
    const int opens = Count("Open");
    m_surface.m_settingsAnswer.reset();  // Cancel
    m_dlg->OnBnClickedOtherSetting();
    EXPECT_EQ(Count("Open"), opens);
    m_surface.m_settingsAnswer = SettingsChoice{0, 0};  // OK, nothing changed
    m_dlg->OnBnClickedOtherSetting();
    EXPECT_EQ(Count("Open"), opens + 1);
    EXPECT_EQ(Count("Sound:1"), 0);
    m_surface.m_settingsAnswer = SettingsChoice{0, 1};  // sound on: called at open
    m_dlg->OnBnClickedOtherSetting();
    EXPECT_EQ(Count("Sound:1"), 1);
    // The page was shown with the choice in force before this answer, hence 0 and not 1.
    EXPECT_EQ(m_surface.m_settingsShown->soundRender, 0);
    m_surface.m_settingsAnswer = SettingsChoice{0, 0};  // off: no call at all
    m_dlg->OnBnClickedOtherSetting();
    // The log is cumulative: 1 is still the call from the open before, so the last reopen added
    // none.
    EXPECT_EQ(Count("Sound:1"), 1);
    EXPECT_EQ(Count("Sound:0"), 0);
}

// Packs the first character into the lowest byte: 'Y', 'U', 'Y', 'V' gives 0x56595559. The string
// needs at least four characters.
QZN_KVT_VideoMode Mode(const char* fourcc, int w, int h, int num, int den) {
    return {uint32_t(fourcc[0]) | uint32_t(fourcc[1]) << 8 | uint32_t(fourcc[2]) << 16 |
                uint32_t(fourcc[3]) << 24,
            w, h, num, den};
}

TEST_F(ViewerPlacement, VideoModeKeptPerDeviceName) {
    FakeScript script;
    script.names = {"vivid"};
    script.modes = {Mode("YUYV", 640, 360, 1, 30), Mode("YUYV", 1280, 720, 1, 25),
                    Mode("MJPG", 1280, 720, 0, 0)};
    script.mode = Mode("YUYV", 640, 360, 1, 30);  // the device's own
    m_dlg.reset();
    // Built here instead of through Open because the device name has to be set before OnInitDialog
    // looks for a device and its kept mode. The same dialog then serves all rows, opened and
    // closed once per row.
    m_dlg = std::make_unique<CQZNCameraSampleAPDlg>(m_surface, m_dispatcher,
                                                    std::vector<DeviceMonitor*>{},
                                                    [] { return std::make_unique<NoEvent>(); });
    m_dlg->Devices().SetDeviceName("vivid");
    const std::string key = "formats/vivid";
    struct Row {
        const char* stored;   // nullptr: nothing kept
        const char* setCall;  // the mode set at open, nullptr: none
        int choice;
    };
    const Row rows[] = {
        {nullptr, nullptr, -1},  // the device's own, untouched
        {"YUYV 1280x720 1/25", "SetVideoMode:1280x720/25", 1},
        {"MJPG 1280x720", "SetVideoMode:1280x720/0", 2},  // no interval stated
        {"YUYV 1280x720 1/60", nullptr, -1},              // not offered: the device's own
        {"YUYV 1280x720 1/", nullptr, -1},                // malformed
        {"YUYV", nullptr, -1},
        {"", nullptr, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.stored ? r.stored : "(none)");
        script.deliverFrames = false;
        FakeCapture::Get().Reset(script);
        // Clears what the row before stored; otherwise the row with nothing kept would find an old
        // mode.
        m_surface.m_settings.clear();
        if (r.stored) m_surface.m_settings[key] = r.stored;
        m_dlg->OnInitDialog();
        m_dispatcher.AdvanceTime(2000);
        ASSERT_TRUE(m_dlg->Session().IsCapturing());
        const auto calls = FakeCapture::Get().Calls();
        // A prefix match, since the size and rate after the colon differ from row to row.
        const auto set = std::find_if(calls.begin(), calls.end(), [](const std::string& c) {
            return c.rfind("SetVideoMode:", 0) == 0;
        });
        if (r.setCall) {
            ASSERT_NE(set, calls.end());
            EXPECT_EQ(*set, r.setCall);
            // Chosen before the signal is read and the stream runs.
            EXPECT_LT(set - calls.begin(), FakeCapture::Get().Find("Run"));
        } else {
            EXPECT_EQ(set, calls.end());
        }
        EXPECT_EQ(m_dlg->Devices().FormatChoice(), r.choice);
        m_dlg->OnClose();
    }
    // The rate in the text is the interval turned over: 1/30 s reads "30 fps". A mode with the
    // interval 0/0 is listed without a rate.
    EXPECT_EQ(m_dlg->Devices().FormatChoices(),
              (std::vector<std::string>{"YUYV 640x360, 30 fps", "YUYV 1280x720, 25 fps",
                                        "MJPG 1280x720"}));

    // Chosen from the menu: kept, and the device reopens in it; "device
    // default" forgets the choice and goes back to the device's own mode.
    FakeCapture::Get().Reset(script);
    m_surface.m_settings.clear();
    m_dlg->OnInitDialog();
    m_dispatcher.AdvanceTime(2000);
    const int opens = Count("Open:0");
    m_dlg->OnChooseFormat(1);
    EXPECT_EQ(m_surface.m_settings[key], "YUYV 1280x720 1/25");
    EXPECT_EQ(Count("Open:0"), opens + 1);
    EXPECT_EQ(Count("SetVideoMode:1280x720/25"), 1);
    EXPECT_EQ(m_dlg->Devices().FormatChoice(), 1);
    m_dlg->OnChooseFormat(-1);
    EXPECT_EQ(m_surface.m_settings.count(key), 0u);
    // Going back to the default needs a call of its own: the previous open left the device in
    // 1280x720, so its first mode, 640x360, is set again.
    EXPECT_EQ(Count("SetVideoMode:640x360/30"), 1);
    EXPECT_EQ(m_dlg->Devices().FormatChoice(), -1);
    m_dlg->OnChooseFormat(7);  // out of range: nothing
    // Two reopens in total, one for each valid choice; index 7 must add none.
    EXPECT_EQ(Count("Open:0"), opens + 2);
}

TEST_F(ViewerPlacement, TitleFrameRateLabelAndAbout) {
    struct Row {
        int parameterData;
        std::string firmware;
        uint8_t fpga0, fpga1;
        const char* title;
    };
    // The firmware text is cut to six characters ("FW1234X" becomes "FW1234") and ends at a NUL.
    // The FPGA bytes are printed in hex without a leading zero, so 0x02, 0x1F reads "2.1F" and
    // 0x00, 0x05 reads "0.5". With the result 1006 the signal part is left out of the title.
    const Row rows[] = {
        {1, "FW1234X", 0x02, 0x1F,
         "QZN KVT-742Q AP v1.0.0.23 - 1920x1080 60p 48kHz - FW:FW1234 - FPGA:2.1F"},
        {1, std::string("V1\0\0", 4), 0x00, 0x05,
         "QZN KVT-742Q AP v1.0.0.23 - 1920x1080 60p 48kHz - FW:V1 - FPGA:0.5"},
        {1006, "FW1234", 0x02, 0x1F, "QZN KVT-742Q AP v1.0.0.23 - FW:FW1234 - FPGA:2.1F"},
    };
    for (const Row& r : rows) {
        FakeScript script;
        script.parameterDataResult = r.parameterData;
        script.firmware = r.firmware;
        script.fpga[0] = r.fpga0;
        script.fpga[1] = r.fpga1;
        Open(script);
        EXPECT_EQ(m_surface.GetTitle(), r.title);
        TearDown();
    }

    Open();
    EXPECT_EQ(m_surface.m_aboutText, "&About QZN KVT-742Q-R10");
    EXPECT_EQ(m_surface.m_aboutCommand, 16);
    // A command other than the About item's number, 16, must not bring up the box.
    m_dlg->OnSysCommand(0xF060);
    EXPECT_TRUE(m_surface.m_aboutLines.empty());
    m_dlg->OnSysCommand(16);
    EXPECT_EQ(m_surface.m_aboutLines,
              (std::vector<std::string>{"Version :  v1.0.0.23", "Version : 2026010203"}));

    // The FR box: cleared hides and disables label 1026 ("NA"); ticked shows the count.
    EXPECT_EQ(m_dlg->Overlays().ControlTextColour(IDC_FRAME_RATE), 0x0000FFu);
    m_surface.SetChecked(IDC_FR, false);
    m_dlg->OnBnClickedFr();
    EXPECT_FALSE(m_surface.IsControlVisible(IDC_FRAME_RATE));
    EXPECT_FALSE(m_surface.IsControlEnabled(IDC_FRAME_RATE));
    EXPECT_EQ(m_surface.GetControlText(IDC_FRAME_RATE), "NA");
    EXPECT_FALSE(m_dlg->Overlays().ControlTextColour(IDC_FRAME_RATE));
    m_surface.SetChecked(IDC_FR, true);
    m_dlg->OnBnClickedFr();
    EXPECT_TRUE(m_surface.IsControlVisible(IDC_FRAME_RATE));
    // The label restarts at "0" and not at "NA"; Open delivers no frames, so the count stays
    // there.
    EXPECT_EQ(m_surface.GetControlText(IDC_FRAME_RATE), "0");
}

// The handler sends the state the box has after the click. With the result 1 the box keeps it; in
// the last row the library answers 1006 and the ticked box ends up cleared.
TEST_F(ViewerPlacement, BypassSendsTheBoxState) {
    Open();
    struct Row {
        bool checked;
        int result;
        const char* call;
        bool after;
    };
    for (const Row r : {Row{true, 1, "SetBypass:1", true}, Row{false, 1, "SetBypass:0", false},
                        Row{true, 1006, "SetBypass:1", false}}) {
        {
            // The script is shared with the fake, so it is changed under the fake's lock. The
            // inner block releases the lock before the handler calls into the fake.
            auto lock = FakeCapture::Get().Lock();
            FakeCapture::Get().Script().setBypassResult = r.result;
        }
        m_surface.SetChecked(IDC_BYPASS, r.checked);
        // Counted anew for each row because the first and the last row both send "SetBypass:1".
        const int before = Count(r.call);
        m_dlg->OnBnClickedBypass();
        EXPECT_EQ(Count(r.call), before + 1);
        EXPECT_EQ(m_surface.IsChecked(IDC_BYPASS), r.after);
    }
}

}  // namespace
