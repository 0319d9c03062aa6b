// The controller against the simulated device, its changes delivered by the
// simulated bus's monitor as the udev monitor delivers them in the program,
// and the bytes checked in the simulator's trace.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "ConfiguratorOnSurface.h"
#include "FakeSurface.h"
#include "ManualDispatcher.h"
#include "RegisterDialogController.h"
#include "SimulatedBus.h"
#include "WindowResources.h"
#include "service/Configurator.h"
#include "service/ServiceTexts.h"

namespace qzn::test {
namespace {

using namespace res;
using namespace texts;
using sim::Mode;
using sim::SimDevice;
using sim::SimulatedBus;

// A device list line of the window: the path and the serial number the device reports.
std::string Line(const std::string& path, const SimDevice& device) {
    // A device without a serial number is listed by its bare path. The expected text is built from
    // the device itself, so no test depends on the path format.
    return device.Serial().empty() ? path : path + "  S/N " + device.Serial();
}

// Trace lines print bytes as two hex digits each, so Zeros(2) is "0000".
std::string Zeros(size_t bytes) {
    return std::string(bytes * 2, '0');
}

// Surface, dispatcher, bus and trace are shared by the helpers below. dlg and monitor stay null
// until Start has run, so Settle may only be called after it; a test that builds its own
// controller uses just the surface.
class SimulatorTest : public ::testing::Test {
  protected:
    // The readout text and the hidden progress bar are put in place before a controller exists.
    // The sink appends under m_traceMutex, the lock that Trace and ClearTrace take as well, so a
    // line may arrive from another thread while the test reads.
    SimulatorTest() {
        surface.SetControlText(IDC_VIDEO_FORMAT, "1920x1080");
        surface.ShowControl(IDC_PROGRESS, false);
        bus.SetTraceSink([this](const std::string& line) {
            std::lock_guard lock(m_traceMutex);
            m_trace.push_back(line);
        });
    }
    // The monitor stops first: its callback posts work that uses dlg, and none may be posted once
    // OnDestroy has run. Both are tested for null because a test need not have called Start.
    ~SimulatorTest() override {
        if (monitor) monitor->Stop();
        if (dlg) dlg->OnDestroy();
    }
    // Devices are attached before the dialog is initialised, so the first list already holds them,
    // and the monitor is running by then, so later changes reach the controller. Start and Settle
    // return void because the ASSERT macros require it.
    void Start(const std::string& devices) {
        ASSERT_TRUE(bus.AttachFromList(devices, ""));
        dlg = std::make_unique<test::ConfiguratorOnSurface>(surface, dispatcher, &bus, &bus);
        monitor = bus.NewMonitor();
        // As the program does: each device change runs the pass on the UI thread.
        monitor->Start(
            [this](const DeviceEvent&) { dispatcher.Post([this] { dlg->DevicesChanged(); }); });
        dlg->OnInitDialog("/opt/tools/configurator");
        Settle();
    }
    // The bus settles first, since a device change reaches the controller only as a task posted by
    // the monitor's callback. Idle may hold while tasks are still queued, so RunPending runs
    // those, and the second wait covers any work they started.
    void Settle() {
        bus.Settle();
        ASSERT_TRUE(dispatcher.RunUntil([&] { return dlg->Idle(); }));
        dispatcher.RunPending();
        ASSERT_TRUE(dispatcher.RunUntil([&] { return dlg->Idle(); }));
    }
    // Returns a copy made under the lock. By default the bus's own lines are left out, so that
    // expected traces list only the exchanges with a device.
    std::vector<std::string> Trace(bool exchangesOnly = true) {
        std::lock_guard lock(m_traceMutex);
        std::vector<std::string> out;
        for (const auto& l : m_trace) {
            // rfind with position 0 can match only at the start of the line, which makes it a
            // prefix test.
            if (!exchangesOnly || l.rfind("bus ", 0) != 0) out.push_back(l);
        }
        return out;
    }
    // Called just before the step under test, so that Trace then returns only what that step
    // caused.
    void ClearTrace() {
        std::lock_guard lock(m_traceMutex);
        m_trace.clear();
    }
    std::vector<std::string> ListTexts() const {
        std::vector<std::string> out;
        for (int i = 0; i < surface.ListCount(IDC_DEVICE_LIST); ++i)
            out.push_back(surface.ListItemText(IDC_DEVICE_LIST, i));
        return out;
    }
    // One digit per control, in the order of the id list. "11100000", expected for a boot loader,
    // means that the USB update, FPGA update and FPGA upload controls are enabled and the other
    // five are not.
    std::string Enabled() const {
        std::string s;
        for (int id : {IDC_USB_UPDATE, IDC_FPGA_UPDATE, IDC_FPGA_UPLOAD, IDC_I2C, IDC_LMH0394,
                       IDC_CAMERA, IDC_INPUT_LIST, IDC_RESOLUTION_LIST})
            s += surface.IsControlEnabled(id) ? '1' : '0';
        return s;
    }
    // The three exchanges, in order, by which the controller reads a device's state. Query(2, 0,
    // "800738040000") expects the answers 0200 and 0000, then the format, whose sizes come low
    // byte first: 80 07 is 0x0780 = 1920 and 38 04 is 0x0438 = 1080.
    static std::vector<std::string> Query(uint8_t input, uint8_t resolution,
                                          const std::string& format) {
        char a[8], b[8];
        std::snprintf(a, sizeof a, "%02x00", input);
        std::snprintf(b, sizeof b, "%02x00", resolution);
        return {std::string("hid get_feature 0700 ok ") + a,
                std::string("hid get_feature 0800 ok ") + b,
                "hid get_input 130000000000 ok " + format};
    }

    FakeSurface surface;
    ManualDispatcher dispatcher;
    SimulatedBus bus;
    std::unique_ptr<DeviceMonitor> monitor;
    // Declared after surface, dispatcher and bus, so it is destroyed before the objects it was
    // given references and pointers to.
    std::unique_ptr<test::ConfiguratorOnSurface> dlg;
    std::mutex m_traceMutex;
    std::vector<std::string> m_trace;
};

// Each row gets a surface, dispatcher, bus and controller of its own, so nothing carries over from
// one row to the next. No monitor runs here: OnInitDialog alone has to find the devices.
TEST_F(SimulatorTest, StartWithEachKindOfDevice) {
    const struct {
        const char* devices;
        size_t lines;
        // Item data of the list entries from top to bottom. In the "app+usb" row the entry showing
        // the USB path carries 0x200EA and the one showing the HID path 0x1000EA.
        std::vector<uint32_t> tags;
        const char* enabled;
        std::vector<std::string> trace;
        // The text starts as "1920x1080". With no device it stays so, an application device
        // replaces it with its own format, and a boot loader leaves it empty.
        const char* readout;
    } cases[] = {
        {"none", 0, {}, "00000000", {}, "1920x1080"},
        {"app", 1, {0x1000EA}, "11111111", Query(0, 0, "800738040000"), "1920x1080p"},
        // Listed twice, the driver entry first; the HID entry is chosen and queried.
        {"app+usb", 2, {0x200EA, 0x1000EA}, "11111111", Query(0, 0, "800738040000"), "1920x1080p"},
        {"boot", 1, {0x200F3}, "11100000", {"usb in a0 0000 0000 1 ok 00"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.devices);
        FakeSurface s;
        s.SetControlText(IDC_VIDEO_FORMAT, "1920x1080");
        ManualDispatcher d;
        SimulatedBus b;
        std::vector<std::string> trace;
        b.SetTraceSink([&](const std::string& l) {
            if (l.rfind("bus ", 0) != 0) trace.push_back(l);
        });
        ASSERT_TRUE(b.AttachFromList(c.devices, ""));
        b.Settle();
        test::ConfiguratorOnSurface controller(s, d, &b, &b);
        controller.OnInitDialog("/opt/tools/configurator");
        ASSERT_TRUE(d.RunUntil([&] { return controller.Idle(); }));
        d.RunPending();
        controller.OnDestroy();
        // The whole log is compared, after OnDestroy, so an extra line from start-up or shutdown
        // would fail the row.
        EXPECT_EQ(s.Log(), "QZN Quellix\n" + std::to_string(c.lines) + " device(s) detected.\n");
        ASSERT_EQ(s.ListCount(IDC_DEVICE_LIST), static_cast<int>(c.lines));
        for (size_t i = 0; i < c.lines; ++i)
            EXPECT_EQ(s.ListItemData(IDC_DEVICE_LIST, static_cast<int>(i)), c.tags[i]);
        // Enabled and ListTexts read the fixture's surface, so the row's surface is copied there
        // first.
        surface = s;
        EXPECT_EQ(Enabled(), c.enabled);
        EXPECT_EQ(trace, c.trace);
        EXPECT_EQ(s.GetControlText(IDC_VIDEO_FORMAT), c.readout);
        EXPECT_TRUE(s.m_boxes.empty());
        // Only "app+usb" has two lines. Both are built from the bus's device 0, which shows that
        // the two entries stand for one device with two paths and one serial number.
        if (c.lines == 2) {
            const SimDevice dev = b.Devices().at(0);
            EXPECT_EQ(ListTexts(), (std::vector<std::string>{Line(dev.UsbPath(), dev),
                                                             Line(dev.HidPath(), dev)}));
            EXPECT_EQ(dev.Serial(), "SIM000001");
        }
    }
}

TEST_F(SimulatorTest, UnplugAndUnchangedDeviceChangesThroughTheMonitor) {
    Start("app,app");
    // The elements act as handles: a change made through them reaches the device on the bus, and
    // they show the state that later requests leave behind.
    std::vector<SimDevice> devs = bus.Devices();
    ASSERT_EQ(ListTexts(), (std::vector<std::string>{Line(devs[0].HidPath(), devs[0]),
                                                     Line(devs[1].HidPath(), devs[1])}));
    // Set on the device directly, this marks the second one: its input query answers 0200 where
    // the first one's answers 0000, so the trace tells which of them was asked.
    devs[1].SetInput(2);

    // A change that changes nothing: nothing logged, the selected device queried again.
    const std::string log = surface.Log();
    ClearTrace();
    // Called directly, because with no device plugged or unplugged the monitor has nothing to
    // deliver.
    dlg->DevicesChanged();
    Settle();
    EXPECT_EQ(surface.Log(), log);
    EXPECT_EQ(Trace(), Query(0, 0, "800738040000"));

    // The selected device leaves while the other stays.
    ClearTrace();
    // From here on the change takes the full path: the monitor's callback posts DevicesChanged,
    // and Settle waits until that pass is done.
    devs[0].Unplug();
    Settle();
    EXPECT_EQ(ListTexts(), std::vector<std::string>{Line(devs[1].HidPath(), devs[1])});
    EXPECT_EQ(surface.ListGetSelection(IDC_DEVICE_LIST), 0);
    EXPECT_EQ(surface.LogLines().back(), "1 device(s) detected.");
    const std::vector<std::string> trace = Trace();
    // Guards the end() - 3 below. Only the last three lines are compared, since other exchanges
    // may come before the query of the remaining device.
    ASSERT_GE(trace.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(trace.end() - 3, trace.end()), Query(2, 0, "800738040000"));
    // The input list follows the answer of the newly selected device, whose input was set to 2
    // above.
    EXPECT_EQ(surface.ListGetSelection(IDC_INPUT_LIST), 2);

    // The last one leaves.
    devs[1].Unplug();
    Settle();
    EXPECT_TRUE(ListTexts().empty());
    EXPECT_EQ(surface.LogLines().back(), "0 device(s) detected.");
    EXPECT_EQ(Enabled(), "00000000");
    EXPECT_TRUE(surface.m_boxes.empty());
}

// Two application devices: each request goes to the device of the selected entry.
TEST_F(SimulatorTest, RequestsReachTheDeviceTheirEntryShows) {
    Start("app,app");
    std::vector<SimDevice> devs = bus.Devices();
    for (int line = 1; line >= 0; --line) {
        SCOPED_TRACE(line);
        const SimDevice& target = devs[static_cast<size_t>(line)];
        const SimDevice& other = devs[static_cast<size_t>(1 - line)];
        ASSERT_EQ(surface.ListItemText(IDC_DEVICE_LIST, line), Line(target.HidPath(), target));
        // Setting the selection and calling its handler are separate steps here; the test plays
        // the part of the window when the user picks an entry.
        surface.ListSetSelection(IDC_DEVICE_LIST, line);
        dlg->OnCbnSelendokDevice();
        Settle();

        surface.ListSetSelection(IDC_INPUT_LIST, 3);
        dlg->OnCbnSelendokInput();
        Settle();
        surface.ListSetSelection(IDC_RESOLUTION_LIST, 6);
        dlg->OnCbnSelendokResolution();
        Settle();
        {
            // The dialog session lives only in this block. Settle runs before the block ends, so
            // the write completes while comm still exists.
            CDlgCommunication comm(*dlg, dispatcher, TargetCamera, surface, &dlg->Panel());
            comm.OnInitDialog();
            surface.SetControlText(IDC_COMM_REGISTER_ADDRESS, "0x3012");
            surface.SetControlText(IDC_COMM_WRITE_DATA, std::to_string(0x40 + line));
            comm.OnBnClickedWrite();
            Settle();
        }
        EXPECT_EQ(target.Input(), 3);
        EXPECT_EQ(target.Resolution(), 6);
        EXPECT_EQ(target.CameraRegister(0x3012), 0x40 + line);
        EXPECT_NE(other.CameraRegister(0x3012), 0x40 + line);
    }
    EXPECT_EQ(devs[0].Input(), 3);
}

// The rows run in order on one device and their effects add up: the input, resolution and LMH0394
// register set by them are checked together after the loop.
TEST_F(SimulatorTest, ByteExamplesInTheTrace) {
    Start("app");
    SimDevice dev = bus.Devices().at(0);
    // Two neighbouring registers, so that a read of two bytes from 0x3012 returns ab cd.
    dev.SetCameraRegister(0x3012, 0xAB);
    dev.SetCameraRegister(0x3013, 0xCD);
    dev.SetFirmwareVersion("V1.02.0003");

    // Register dialog rows run through a dialog session on its own surface.
    auto comm = [&](CommTarget target, const char* reg, const char* count, const char* write) {
        // The dialog's fields are on this view, while its log lines are expected on the fixture's
        // surface, where the loop below compares them.
        FakeSurface view;
        CDlgCommunication d(*dlg, dispatcher, target, view, &dlg->Panel());
        d.OnInitDialog();
        view.SetControlText(IDC_COMM_REGISTER_ADDRESS, reg);
        view.SetControlText(IDC_COMM_BYTE_COUNT, count);
        // A null write pointer selects a read.
        if (write) {
            view.SetControlText(IDC_COMM_WRITE_DATA, write);
            d.OnBnClickedWrite();
        } else {
            d.OnBnClickedRead();
        }
        // Needed before the return: the answer has to reach the data field, and the session has to
        // outlive its request. After a write the field is still read, and the LMH0394 row expects
        // "0x00" there, not the 0x5A written.
        Settle();
        return view.GetControlText(IDC_COMM_READ_DATA);
    };
    // Fills the three panel fields and calls the handler, without settling. The loop reads trace
    // and log right afterwards, so these handlers must have done their exchange by the time they
    // return. The empty result only fits the type of act.
    auto panel = [&](void (test::ConfiguratorOnSurface::*handler)(), const char* value,
                     const char* length, const char* data) {
        surface.SetControlText(IDC_HID_VALUE, value);
        surface.SetControlText(IDC_HID_LENGTH, length);
        surface.SetControlText(IDC_HID_DATA, data);
        (dlg.get()->*handler)();
        return std::string();
    };
    const struct {
        const char* name;
        std::function<std::string()> act;
        // The first exchanges the row must cause. In the camera read, 0f 30 12 02 carries the
        // register address high byte first and then the byte count; the input report after it is
        // 33 bytes long, 1 + 32 in the request and 2 + 31 in the answer.
        std::vector<std::string> trace;
        std::string shown;
        std::string logTail;
    } cases[] = {
        {"input code 3",
         [&] {
             surface.ListSetSelection(IDC_INPUT_LIST, 3);
             dlg->OnCbnSelendokInput();
             Settle();
             return std::string();
         },
         {"hid set_feature 0703 ok"},
         "",
         "Setting input...\nTransfer status: success.\n"},
        {"Autodetect",
         [&] {
             surface.ListSetSelection(IDC_RESOLUTION_LIST, 6);
             dlg->OnCbnSelendokResolution();
             Settle();
             return std::string();
         },
         {"hid set_feature 0806 ok"},
         "",
         "Setting resolution...\nTransfer status: success.\n"},
        {"camera read 0x3012, 2 bytes",
         [&] { return comm(TargetCamera, "0x3012", "2", nullptr); },
         {"hid set_output 0f301202 ok", "hid get_input 10" + Zeros(32) + " ok abcd" + Zeros(31)},
         "0xab 0xcd ",
         "Reading camera data...\nTransfer status: success.\n"},
        {"LMH0394 write 0x5A at 0x04",
         [&] { return comm(TargetLmh0394, "0x04", "1", "0x5A"); },
         {"hid set_output 0e045a" + Zeros(31) + " ok"},
         "0x00",
         "Writing LMH0394 data...\nTransfer status: success.\n"},
        {"panel write",
         [&] {
             // The length field is read as hex: 0x24 is 36, and the report sent is the two data
             // bytes followed by 34 zeros. The value 0B does not appear in it.
             return panel(&test::ConfiguratorOnSurface::OnBnClickedHidWrite, "0B", "24", "0C 05");
         },
         {"hid set_output 0c05" + Zeros(34) + " ok"},
         "",
         "Success\n"},
        {"firmware version",
         [&] {
             // The answer begins with the ten ASCII bytes of "V1.02.0003", set on the device
             // above, and is filled with 246 zeros to the 256 bytes requested.
             return panel(&test::ConfiguratorOnSurface::OnBnClickedGetFirmwareVersion, "", "", "");
         },
         {"hid get_input 14" + Zeros(255) + " ok 56312e30322e30303033" + Zeros(246)},
         "",
         "FW : ver V1.02.0003\n"},
        {"FPGA version",
         [&] { return panel(&test::ConfiguratorOnSurface::OnBnClickedGetFpgaVersion, "", "", ""); },
         {"hid set_output 09100001 ok"},
         "",
         "FPGA : ver 1.1C\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearTrace();
        // Taken before the act, so the check below demands that exactly logTail was added and
        // nothing else.
        const std::string log = surface.Log();
        EXPECT_EQ(c.act(), c.shown);
        const std::vector<std::string> trace = Trace();
        // Protects the iterator range below. Exchanges that follow those listed are not compared.
        ASSERT_GE(trace.size(), c.trace.size());
        EXPECT_EQ(std::vector<std::string>(trace.begin(),
                                           trace.begin() + static_cast<long>(c.trace.size())),
                  c.trace);
        EXPECT_EQ(surface.Log(), log + c.logTail);
    }
    EXPECT_EQ(dev.Input(), 3);
    EXPECT_EQ(dev.Resolution(), 6);
    EXPECT_EQ(dev.Lmh0394Register(0x04), 0x5A);

    // The video format answer 80 07 38 04 xx 00.
    dev.SetVideoFormat(1920, 1080, false);
    // With the device list unchanged this amounts to a new query, which is what brings the new
    // format into the readout.
    dlg->DevicesChanged();
    Settle();
    EXPECT_EQ(surface.GetControlText(IDC_VIDEO_FORMAT), "1920x1080p");
    // The last argument picks the suffix: false gave "1920x1080p" above, true gives "1280x720i".
    dev.SetVideoFormat(1280, 720, true);
    dlg->DevicesChanged();
    Settle();
    EXPECT_EQ(surface.GetControlText(IDC_VIDEO_FORMAT), "1280x720i");
    EXPECT_TRUE(surface.m_boxes.empty());
}

// A boot loader that does not answer: the presence request is given the
// 10 s timeout, fails, and no status query follows.
TEST_F(SimulatorTest, SilentBootLoaderFailsThePresenceCheck) {
    // The boot loader answers during start-up, and only then is the fault set, so it meets the
    // presence request of the next pass and not the first one.
    Start("boot");
    SimDevice dev = bus.Devices().at(0);
    // Keeps the test from waiting the full ten seconds. The timeout the request asked for is still
    // reported by LastStallTimeoutMs, which is how 10000 can be checked.
    bus.SetStallLimit(20);
    // Stalls the first USB in request with code 0xA0 that comes after this call.
    const int fault = dev.InjectFault({sim::FaultKind::Stall, sim::Exchange::UsbIn, 0xA0, 1, 0});
    const std::string log = surface.Log();
    ClearTrace();
    dlg->DevicesChanged();
    Settle();
    EXPECT_TRUE(dev.FaultFired(fault));
    EXPECT_EQ(dev.LastStallTimeoutMs(), 10000u);
    EXPECT_EQ(surface.Log(), log + "Bootloader on the device is not running.\n");
    // The trace must hold this one line alone, which proves that no further request was sent after
    // the failure.
    EXPECT_EQ(Trace(), std::vector<std::string>{"usb in a0 0000 0000 1 fail"});
}

}  // namespace
}  // namespace qzn::test
