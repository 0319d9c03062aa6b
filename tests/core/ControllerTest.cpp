// The controller's spine: enable rule, worker hand-off, completion handling
// and the window's end, on the recording surface and the manual dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "ConfiguratorOnSurface.h"
#include "FakeSurface.h"
#include "ManualDispatcher.h"
#include "WindowResources.h"
#include "service/Configurator.h"
#include "service/HidExchanges.h"
#include "service/ProtocolTexts.h"
#include "service/ServiceTexts.h"
#include "service/ServiceTimers.h"

namespace qzn {
namespace {

using namespace res;
using namespace texts;
using test::FakeSurface;

// The order here fixes what each digit means in the strings the tests compare. The first three
// entries are the USB update, FPGA update and FPGA upload, so "11100000" reads as those three on
// and the remaining five off. Reordering the array means rewriting every such string.
const int OPERATION_CONTROLS[] = {IDC_USB_UPDATE, IDC_FPGA_UPDATE,    IDC_FPGA_UPLOAD,
                                  IDC_I2C,        IDC_LMH0394,        IDC_CAMERA,
                                  IDC_INPUT_LIST, IDC_RESOLUTION_LIST};

// A controller whose requests run a body given by the test.
class TestDlg : public test::ConfiguratorOnSurface {
  public:
    using test::ConfiguratorOnSurface::ConfiguratorOnSurface;
    // The worker reaches CarryOutRequest through the virtual call and reads body, so it has to be
    // ended while this derived object is still whole. Left to the base destructor, body would
    // already be destroyed and the override gone. Tests that call OnDestroy themselves reach it a
    // second time here, so it has to stand being repeated.
    ~TestDlg() override { OnDestroy(); }
    // Runs on the worker thread while the test thread serves the dispatcher, so flags shared
    // between the two are atomics in the tests. Set it only while no request is running. When it
    // is empty, the request goes to the real Configurator code.
    std::function<ResultCode(TestDlg&, DeviceRequest&)> body;

  protected:
    RequestResult CarryOutRequest(DeviceRequest& request) override {
        return body ? RequestResult{body(*this, request), {}}
                    : Configurator::CarryOutRequest(request);
    }
};

// A request of kind with no arguments of note.
std::shared_ptr<DeviceRequest> RequestOf(RequestKind kind) {
    // The arguments are zeros, null handles and empty images, so a request made here names no
    // device. Only the kind matters to the tests that use it.
    switch (kind) {
        case RequestKind::UpdateUsbFirmware:
            return std::make_shared<FirmwareUpdateRequest>(ImageBytes(), FirmwareMedium::SpiFlash,
                                                           false, BootStage::None,
                                                           BootProgrammerSource{});
        case RequestKind::ProgramFpga:
            return std::make_shared<FpgaWriteRequest>(ImageBytes(), false, BootStage::None,
                                                      BootProgrammerSource{});
        case RequestKind::UploadFpga:
            return std::make_shared<FpgaReadBackRequest>(nullptr, "/nonexistent/back.bit");
        case RequestKind::SetInput:
        case RequestKind::SetResolution:
            return std::make_shared<SelectRequest>(kind, 0);
        case RequestKind::QueryVideoStatus:
            return std::make_shared<VideoStatusRequest>(0, 0, nullptr);
        default:
            // Serves the I2C, LMH0394 and camera reads and writes alike. The kind passed on is all
            // that tells them apart, and RegisterCompletionsReachTheOpenDialogOnly depends on it
            // to see reads and writes reported differently.
            return std::make_shared<RegisterAccessRequest>(kind, 0, 0, std::vector<uint8_t>(1));
    }
}

class ControllerTest : public ::testing::Test {
  protected:
    ControllerTest() {
        // By now dlg is already built, since members are constructed before this body runs, but
        // OnInitDialog has not been called. The progress bar starts hidden, so a test that finds
        // it hidden after a request sees the same state as before it.
        surface.m_controls[IDC_PROGRESS].visible = false;
        for (int id : {IDC_INPUT_LIST, IDC_RESOLUTION_LIST}) {
            for (uint32_t code : {1u, 2u, 3u, 4u}) surface.ListAdd(id, "entry", code);
            surface.ListSetSelection(id, 0);
        }
    }
    // Starts a request as a handler does and runs the UI side until it completed.
    void RunRequest(RequestKind kind) {
        const size_t before = completions;
        // The marquee is prepared before the start, so that the completion has something to undo.
        // The HID test then checks that the bar is hidden and the marquee is off.
        dlg.PrepareProgressMarquee();
        dlg.StartRequest(RequestOf(kind));
        ASSERT_TRUE(dispatcher.RunUntil([&] { return !dlg.RequestInProgress(); }));
        // RunUntil may return as soon as the request no longer counts as in progress. Whatever is
        // still queued for the UI side is run here, so that checks on the log and controls see the
        // final state.
        dispatcher.RunPending();
        (void)before;
    }
    std::string Enabled() const {
        std::string s;
        for (int id : OPERATION_CONTROLS) s += surface.IsControlEnabled(id) ? '1' : '0';
        return s;
    }

    // The declaration order matters: dlg takes the surface and the dispatcher, and members are
    // destroyed in reverse. The dialog therefore goes first, and its OnDestroy still finds both
    // alive.
    FakeSurface surface;
    ManualDispatcher dispatcher;
    TestDlg dlg{surface, dispatcher, nullptr, nullptr};
    size_t completions = 0;
};

// The two log lines written at start are also what the wake-up test counts as its "2u +" share.
// The boot programmer path comes from the argument by replacing its last part:
// "/opt/tools/configurator" gives "/opt/tools/CyBootProgrammer.img". The re-enumeration timer has
// to live exactly from OnInitDialog to OnDestroy.
TEST_F(ControllerTest, StartWithoutDeviceLogsCountAndDisablesEverything) {
    dlg.OnInitDialog("/opt/tools/configurator");
    EXPECT_EQ(surface.Log(), "QZN Quellix\n0 device(s) detected.\n");
    EXPECT_EQ(Enabled(), "00000000");
    EXPECT_EQ(dlg.Devices().Count(), 0);
    EXPECT_EQ(dlg.Mode(), DeviceModeNone);
    EXPECT_EQ(dlg.BootProgrammerPath(), "/opt/tools/CyBootProgrammer.img");
    EXPECT_TRUE(dispatcher.HasTimer(TIMER_REENUMERATE));
    dlg.OnDestroy();
    EXPECT_FALSE(dispatcher.HasTimer(TIMER_REENUMERATE));
}

// Each row sets the three prior flags, sends one event and reads the controls. Flags add up across
// events: with app already set, choosing a boot device gives "11111111" instead of "11100000",
// while the mode still becomes boot loader. Idle outranks both, as the last row shows: an app
// device chosen while busy sets the mode but leaves all eight controls off.
TEST(EnableRule, EventsAndPriorFlagsGiveTheEightControls) {
    // Controls in order: 1000 1003 1005 1004 1010 1021 1017 1019.
    struct Case {
        int app, boot, idle;
        ControlEvent event;
        const char* enabled;
        DeviceMode mode;
    };
    const Case cases[] = {
        {0, 0, 1, AppDeviceSelected, "11111111", DeviceModeApplication},
        {0, 0, 1, BootDeviceSelected, "11100000", DeviceModeBootLoader},
        {1, 0, 1, BootDeviceSelected, "11111111", DeviceModeBootLoader},  // app seen earlier
        {0, 1, 1, AppDeviceSelected, "11111111", DeviceModeApplication},
        {1, 1, 1, NoDevice, "00000000", DeviceModeNone},
        {1, 0, 1, WorkerBusy, "00000000", DeviceModeNone},
        {0, 1, 1, WorkerBusy, "00000000", DeviceModeNone},
        {1, 0, 0, WorkerIdle, "11111111", DeviceModeNone},
        {0, 1, 0, WorkerIdle, "11100000", DeviceModeNone},
        {0, 0, 0, WorkerIdle, "00000000", DeviceModeNone},
        {0, 0, 0, AppDeviceSelected, "00000000", DeviceModeApplication},  // busy: all off
    };
    for (const Case& c : cases) {
        FakeSurface surface;
        ManualDispatcher dispatcher;
        test::ConfiguratorOnSurface dlg(surface, dispatcher, nullptr, nullptr);
        dlg.SetEnableFlags(c.app != 0, c.boot != 0, c.idle != 0);
        dlg.UpdateControlStates(c.event);
        std::string enabled;
        for (int id : OPERATION_CONTROLS) enabled += surface.IsControlEnabled(id) ? '1' : '0';
        SCOPED_TRACE(::testing::Message() << "case app=" << c.app << " boot=" << c.boot
                                          << " idle=" << c.idle << " event=" << c.event);
        EXPECT_EQ(enabled, c.enabled);
        // Worker events are not about a device, so their rows carry DeviceModeNone only to fill
        // the field. The test rests on the enum's order: an event numbered above NoDevice skips
        // the mode check.
        if (c.event <= NoDevice) {
            EXPECT_EQ(dlg.Mode(), c.mode);
        }
        // The device list is outside the eight controls and stays usable in every row, the busy
        // ones included.
        EXPECT_TRUE(surface.IsControlEnabled(IDC_DEVICE_LIST));
    }
}

// A client that keeps the notices the service gives and nothing else.
class NoticeRecorder : public ServiceEvents {
  public:
    void LogText(const std::string&) override {}
    void ProgressStarted(ProgressMode) override {}
    void ProgressValue(int32_t) override {}
    void ProgressPhase(const std::string&) override {}
    void ProgressEnded() override {}
    void Outcome(const std::string&) override {}
    void Notify(const Notice& notice) override { notices.push_back(notice); }
    void DeviceListChanged(const DeviceList&) override {}
    void ControlsChanged(const ControlStates&) override {}
    void InputShown(uint32_t) override {}
    void ResolutionShown(uint32_t) override {}
    void VideoFormatShown(const std::string&) override {}
    void RequestDone(const OperationOutcome&) override {}
    std::vector<Notice> notices;
};

// The same words are a refused start in one place and a plain prompt in
// another: the notice says which, so a client need not read its words.
TEST(ServiceNotices, EachSaysWhatItIsAbout) {
    // Both cases must give the same text and the same icon, so the kind is the only thing that
    // tells them apart. A fresh service and recorder for each case keep the count at exactly one
    // notice.
    struct Case {
        const char* what;
        std::function<void(Configurator&)> act;
        NoticeKind kind;
    };
    const Case cases[] = {
        {"a version query without a device",
         [](Configurator& c) { c.RunExchange(VersionQuery(RequestKind::FirmwareVersion)); },
         NoticeKind::Refusal},
        {"an open with nothing chosen", [](Configurator& c) { c.OpenSelectedDevice(); },
         NoticeKind::SelectDevice},
    };
    for (const Case& c : cases) {
        NoticeRecorder events;
        ManualDispatcher dispatcher;
        Configurator service(events, dispatcher, nullptr, nullptr);
        c.act(service);
        // This has to be an ASSERT: the lines below index notices[0], which is invalid when
        // nothing was recorded.
        ASSERT_EQ(events.notices.size(), 1u) << c.what;
        EXPECT_EQ(events.notices[0].kind, c.kind) << c.what;
        EXPECT_EQ(events.notices[0].text, IDS_SELECT_DEVICE) << c.what;
        EXPECT_EQ(events.notices[0].icon, MsgIcon::Information) << c.what;
    }
}

// Codes 0 to 9 have their own text and everything else reads "unknown error". The values 10, -1
// and the two int32 extremes check both ends, where a lookup by code without a bound on each side
// would read outside its table.
TEST(TransferStatus, CodesAndTheirTexts) {
    const std::pair<int32_t, const char*> cases[] = {
        {0, "success"},
        {1, "failed"},
        {2, "invalid media type"},
        {3, "invalid firmware signature"},
        {4, "device create failed"},
        {5, "incorrect image length"},
        {6, "invalid file"},
        {7, "SPI flash erase failed"},
        {8, "corrupt firmware image file"},
        {9, "I2C E2PROM unknown I2C size"},
        {10, "unknown error"},
        {-1, "unknown error"},
        {INT32_MIN, "unknown error"},
        {INT32_MAX, "unknown error"},
    };
    for (const auto& [code, text] : cases) {
        FakeSurface surface;
        ManualDispatcher dispatcher;
        test::ConfiguratorOnSurface dlg(surface, dispatcher, nullptr, nullptr);
        dlg.ShowTransferStatus(static_cast<ResultCode>(code));
        EXPECT_EQ(surface.Log(), std::string("Transfer status: ") + text + ".\n") << code;
    }
}

TEST_F(ControllerTest, OneCompletionAfterAllProgressWithOneStatusLine) {
    dlg.OnInitDialog("/x/configurator");
    std::vector<std::string> order;
    // The loop posts 0, 10, and so on to 100, which makes 11 positions from the worker, and the
    // result follows at once. A completion that overtook the posts would show up as a missing
    // position or as a last value other than 100.
    dlg.body = [&](TestDlg& d, DeviceRequest&) {
        for (int p = 0; p <= 100; p += 10) d.PostProgress(p);
        return ResultCode::EraseFailed;
    };
    for (RequestKind kind :
         {RequestKind::ProgramFpga, RequestKind::UploadFpga, RequestKind::UpdateUsbFirmware}) {
        // The log and the recorded positions pile up on the shared surface, so both are emptied
        // for each kind. Otherwise the exact log text and the count of 12 would hold only for the
        // first pass.
        surface.m_controls[IDC_STATUS_LOG].text.clear();
        surface.m_progress.clear();
        dlg.PrepareProgressPercent();
        dlg.StartRequest(RequestOf(kind));
        ASSERT_TRUE(dispatcher.RunUntil([&] { return !dlg.RequestInProgress(); }));
        dispatcher.RunPending();
        EXPECT_EQ(surface.Log(), "Transfer status: SPI flash erase failed.\n")
            << static_cast<int>(kind);
        ASSERT_EQ(surface.m_progress.size(), 12u);  // the reset to 0, then 11 positions
        EXPECT_EQ(surface.m_progress.back(), 100);
        EXPECT_FALSE(surface.IsControlVisible(IDC_PROGRESS));
        EXPECT_TRUE(surface.IsControlEnabled(IDC_USB_UPDATE) == dlg.AnyDeviceSeen());
    }
}

TEST_F(ControllerTest, ControlsAreDisabledWhileARequestRunsAndReenabledAfter) {
    dlg.SetEnableFlags(true, false, true);
    dlg.UpdateControlStates(AppDeviceSelected);
    std::atomic<bool> release{false};
    std::atomic<bool> running{false};
    dlg.OnInitDialog("/x/configurator");
    // Starting without a device switches every operation control off, so the device event has to
    // be sent again after OnInitDialog. Without it the controls would be off before the request,
    // and the check for "00000000" would prove nothing.
    dlg.UpdateControlStates(AppDeviceSelected);
    dlg.body = [&](TestDlg&, DeviceRequest&) {
        running = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ResultCode::Success;
    };
    dlg.StartRequest(RequestOf(RequestKind::SetInput));
    // Waiting for the body itself to report in proves that the worker holds the request. It then
    // stays there until release is set, so the checks in between cannot race with the completion.
    ASSERT_TRUE(dispatcher.RunUntil([&] { return running.load(); }));
    dispatcher.RunPending();
    EXPECT_EQ(Enabled(), "00000000");
    EXPECT_TRUE(surface.IsControlEnabled(IDC_DEVICE_LIST));
    // Nor can the panel's or the version buttons start an exchange meanwhile.
    for (int id : {IDC_HID_READ, IDC_HID_WRITE, IDC_GET_FW_VERSION, IDC_GET_FPGA_VERSION})
        EXPECT_FALSE(surface.IsControlEnabled(id)) << id;
    EXPECT_TRUE(dlg.RequestInProgress());
    release = true;
    ASSERT_TRUE(dispatcher.RunUntil([&] { return !dlg.RequestInProgress(); }));
    dispatcher.RunPending();
    // The app flag survives the busy spell, so going idle brings all eight controls back without a
    // new device event. This is the {1, 0, 0, WorkerIdle} row of the enable rule, seen through a
    // real request.
    EXPECT_EQ(Enabled(), "11111111");
}

// No body is set, so these requests go through Configurator::CarryOutRequest with null handles and
// must still report success. The video status query is the exception in the log: it completes
// without a status line.
TEST_F(ControllerTest, HidRequestsWithoutHandleSucceedAndQueryLogsNothing) {
    dlg.OnInitDialog("/x/configurator");
    for (RequestKind kind :
         {RequestKind::SetInput, RequestKind::SetResolution, RequestKind::ReadI2c,
          RequestKind::WriteI2c, RequestKind::ReadLmh0394, RequestKind::WriteLmh0394,
          RequestKind::ReadCamera, RequestKind::WriteCamera, RequestKind::QueryVideoStatus}) {
        surface.m_controls[IDC_STATUS_LOG].text.clear();
        RunRequest(kind);
        EXPECT_EQ(surface.Log(),
                  kind == RequestKind::QueryVideoStatus ? "" : "Transfer status: success.\n")
            << static_cast<int>(kind);
        EXPECT_FALSE(surface.IsControlVisible(IDC_PROGRESS));
        EXPECT_FALSE(surface.Get(IDC_PROGRESS).marquee);
    }
}

// OnCompletion is called directly, so no worker takes part. The rows depend on their order: the
// list selections are reset for each one, but the last video status carries over. Row one leaves
// input 3 and resolution 2. Row two changes only the resolution, to 4, as input 9 has no entry.
// Row three fails and must leave 3 and 4 standing.
TEST_F(ControllerTest, QueryVideoStatusCompletionSelectsByItemData) {
    struct Case {
        int32_t result;
        uint8_t input, resolution;
        int inputSel, resolutionSel;  // expected selections, starting from 0 and 0
    };
    // The lists are drawn from the input and resolution tables (codes 0-3 and 0-6).
    const Case cases[] = {
        {0, 3, 2, 3, 2},  // code 3 is input line 3, code 2 resolution line 2
        {0, 9, 4, 0, 4},  // no entry for input 9: that list keeps its selection
        {1, 3, 2, 0, 0},  // a failed query changes nothing
    };
    dlg.OnInitDialog("/x/configurator");
    for (const Case& c : cases) {
        surface.ListSetSelection(IDC_INPUT_LIST, 0);
        surface.ListSetSelection(IDC_RESOLUTION_LIST, 0);
        VideoStatusRequest query(0, 0, nullptr);
        query.SetAnswer(c.input, c.resolution, "");
        surface.m_controls[IDC_STATUS_LOG].text.clear();
        dlg.OnCompletion(query, {static_cast<ResultCode>(c.result), {}});
        EXPECT_EQ(surface.ListGetSelection(IDC_INPUT_LIST), c.inputSel);
        EXPECT_EQ(surface.ListGetSelection(IDC_RESOLUTION_LIST), c.resolutionSel);
        EXPECT_EQ(surface.Log(), "");
        // The service tells what the query read, as the lists show it.
        const VideoStatus status = dlg.LastVideoStatus();
        EXPECT_EQ(status.result, c.result);
        EXPECT_EQ(status.resolution, &c == &cases[0] ? 2u : 4u);
        EXPECT_EQ(status.input, 3u) << "an input without a line keeps the one shown";
    }
}

// The stage travels in the request, and the completion passes it on as the hand-over stage.
// FirmwareWritten is the one stage that ends the hand-over: it shows the prompt and sets the stage
// back to None. The other five stay as given and show no box.
TEST_F(ControllerTest, RestartPromptOnlyAtBootStageThree) {
    for (BootStage stage : {BootStage::None, BootStage::FirmwareProgrammerStarted,
                            BootStage::FirmwareProgrammerBack, BootStage::FirmwareWritten,
                            BootStage::FpgaProgrammerStarted, BootStage::FpgaProgrammerBack}) {
        surface.m_boxes.clear();
        const FirmwareUpdateRequest update(ImageBytes(), FirmwareMedium::SpiFlash, true, stage,
                                           BootProgrammerSource{});
        dlg.OnCompletion(update, {ResultCode::Success, {}});
        if (stage == BootStage::FirmwareWritten) {
            ASSERT_EQ(surface.m_boxes.size(), 1u);
            EXPECT_EQ(surface.m_boxes[0].text, "Please restart your device now.");
            EXPECT_EQ(surface.m_boxes[0].icon, MsgIcon::Information);
            EXPECT_EQ(dlg.HandOverStage(), BootStage::None);
        } else {
            EXPECT_TRUE(surface.m_boxes.empty()) << static_cast<int>(stage);
            EXPECT_EQ(dlg.HandOverStage(), stage);
        }
    }
}

// The first number tells a read (0) from a write (1), and the second is 0 for the failed result
// used here. With the sink taken away, the same kind of completion writes its status to the log
// instead, and the sink's count stays at 6.
TEST_F(ControllerTest, RegisterCompletionsReachTheOpenDialogOnly) {
    struct Sink : RegisterResultSink {
        std::vector<std::pair<int, int>> got;
        void PostRegisterResult(int32_t w, int32_t l) override { got.emplace_back(w, l); }
    } sink;
    dlg.SetRegisterResultSink(&sink);
    for (RequestKind kind :
         {RequestKind::ReadI2c, RequestKind::WriteI2c, RequestKind::ReadLmh0394,
          RequestKind::WriteLmh0394, RequestKind::ReadCamera, RequestKind::WriteCamera}) {
        dlg.OnCompletion(*RequestOf(kind), {ResultCode::Failed, {}});
    }
    const std::vector<std::pair<int, int>> expected = {{0, 0}, {1, 0}, {0, 0},
                                                       {1, 0}, {0, 0}, {1, 0}};
    EXPECT_EQ(sink.got, expected);
    // The sink is a local of this test, while dlg belongs to the fixture and outlives it. Clearing
    // the pointer keeps the controller from holding on to a destroyed object.
    dlg.SetRegisterResultSink(nullptr);
    surface.m_controls[IDC_STATUS_LOG].text.clear();
    dlg.OnCompletion(*RequestOf(RequestKind::ReadI2c), {ResultCode::Success, {}});
    EXPECT_EQ(sink.got.size(), 6u);
    EXPECT_EQ(surface.Log(), "Transfer status: success.\n");
}

TEST_F(ControllerTest, WakeUpsRightAfterTheEnableStepAreNeverLost) {
    dlg.OnInitDialog("/x/configurator");
    std::atomic<int> ran{0};
    dlg.body = [&](TestDlg&, DeviceRequest&) {
        ++ran;
        return ResultCode::Success;
    };
    // Each request starts as soon as the hand-off rule allows: before the
    // worker is back asleep.
    for (int i = 0; i < 200; ++i) {
        // RunPending is left out on purpose between rounds, since draining the queue would give
        // the worker time to settle. A lost wake-up would leave a request in progress for good, so
        // this wait or the one after the loop would fail.
        ASSERT_TRUE(dispatcher.RunUntil([&] { return !dlg.RequestInProgress(); }));
        dlg.StartRequest(RequestOf(RequestKind::SetResolution));
    }
    ASSERT_TRUE(dispatcher.RunUntil([&] { return !dlg.RequestInProgress(); }));
    dispatcher.RunPending();
    EXPECT_EQ(ran.load(), 200);
    EXPECT_EQ(surface.LogLines().size(), 2u + 200u);
}

// With no request under way, the worker has stopped and no abort is left standing. Compare the
// next test, where a request is cut short and Aborting stays true.
TEST_F(ControllerTest, QuitWhileAsleepEndsAtOnce) {
    dlg.OnInitDialog("/x/configurator");
    dlg.OnDestroy();
    EXPECT_FALSE(dlg.WorkerRunning());
    EXPECT_FALSE(dlg.Aborting());
}

TEST_F(ControllerTest, QuitDuringALongRequestEndsItWithoutDeadlock) {
    dlg.OnInitDialog("/x/configurator");
    std::atomic<bool> started{false};
    // A request that logs and changes enable states without end until told to
    // stop: the window's end must neither deadlock on those calls nor free
    // anything under it.
    dlg.body = [&](TestDlg& d, DeviceRequest&) {
        started = true;
        // WorkerSleep returns false once the worker is told to stop, and that is the only way out
        // of this loop. A long request has to check it regularly, or OnDestroy would wait for it
        // without end.
        while (d.WorkerSleep(5)) {
            d.AppendLog("tick\n");
            d.UpdateControlStates(WorkerBusy);
        }
        return ResultCode::Failed;
    };
    dlg.StartRequest(RequestOf(RequestKind::ProgramFpga));
    // OnDestroy must meet a request that is really running. Without this wait the window could end
    // before the worker had picked the request up, and the test would pass without trying the hard
    // case.
    ASSERT_TRUE(dispatcher.RunUntil([&] { return started.load(); }));
    dlg.OnDestroy();
    EXPECT_TRUE(dlg.Aborting());
    EXPECT_FALSE(dlg.WorkerRunning());
    // The completion posted at the end is dropped with the window.
    dispatcher.RunPending();
    EXPECT_EQ(surface.Log().find("Transfer status"), std::string::npos);
}

}  // namespace
}  // namespace qzn
