// Discovery, selection and opening through the real controller: start-up with
// each kind of device, device changes, entries reaching their own device, and
// a running request keeping its device.
#include <functional>

#include "DeviceAccessFixture.h"
#include "core/DeviceIdentity.h"
#include "protocol/VendorUsbDevice.h"

namespace qzn::test {
namespace {

using namespace res;
using namespace texts;

const std::string FORMAT_1080P = "800738040000";

TEST_F(DeviceAccessFixture, StartWithEachKindOfDevice) {
    const struct {
        const char* name;
        std::function<void(FakeBus&)> attach;
        std::vector<std::string> list;
        std::vector<uint32_t> tags;
        std::string log;
        std::string enabled;
        std::vector<std::string> trace;
        std::string readout;
        int selected = 0;
    } cases[] = {
        {"none",
         [](FakeBus&) {},
         {},
         {},
         "QZN Quellix\n0 device(s) detected.\n",
         "00000000",
         {},
         "1920x1080"},
        {"app",
         [](FakeBus& b) { b.AddHid("/dev/hidraw3"); },
         {"/dev/hidraw3"},
         {0x1000EA},
         "QZN Quellix\n1 device(s) detected.\n",
         "11111111",
         QueryTrace(0, 0, FORMAT_1080P),
         "1920x1080p"},
        // The vendor interface is listed first; the HID entry is chosen, as the
        // requests go through it, and queried.
        // Both entries show the serial number; the device's bytes are escaped.
        {"app+usb",
         [](FakeBus& b) {
             auto usb = b.AddUsb("usb:2-1", 0x00EA);
             usb->bootLoader = false;
             usb->serial = "QZN\x1b]0;7";
             b.AddHid("/dev/hidraw3")->serial = "QZN\x1b]0;7";
         },
         {"usb:2-1  S/N QZN\\x1b]0;7", "/dev/hidraw3  S/N QZN\\x1b]0;7"},
         {0x200EA, 0x1000EA},
         "QZN Quellix\n2 device(s) detected.\n",
         "11111111",
         QueryTrace(0, 0, FORMAT_1080P),
         "1920x1080p",
         1},
        // Only the firmware and FPGA controls; the query runs without a HID handle.
        {"boot",
         [](FakeBus& b) { b.AddUsb("usb:2-1", 0x00F3); },
         {"usb:2-1"},
         {0x200F3},
         "QZN Quellix\n1 device(s) detected.\n",
         "11100000",
         {"usb in a0 0000 0000 1 ok 00"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSurface s;
        s.SetControlText(IDC_VIDEO_FORMAT, "1920x1080");
        s.ShowControl(IDC_PROGRESS, false);
        ManualDispatcher d;
        FakeBus b;
        c.attach(b);
        {
            test::ConfiguratorOnSurface dlg(s, d, &b, &b);
            dlg.OnInitDialog("/opt/tools/configurator");
            ASSERT_TRUE(d.RunUntil([&] { return dlg.Idle(); }));
            d.RunPending();
            surface = s;  // for the fixture's readers
            EXPECT_EQ(ListTexts(), c.list);
            EXPECT_EQ(ListTags(), c.tags);
            EXPECT_EQ(s.ListGetSelection(IDC_DEVICE_LIST), c.list.empty() ? -1 : c.selected);
            EXPECT_EQ(s.Log(), c.log);
            EXPECT_EQ(Enabled(), c.enabled);
            EXPECT_EQ(b.Trace(), c.trace);
            EXPECT_EQ(s.GetControlText(IDC_VIDEO_FORMAT), c.readout);
            EXPECT_TRUE(s.m_boxes.empty());
            EXPECT_FALSE(s.IsControlVisible(IDC_PROGRESS));
            dlg.OnDestroy();
        }
    }
}

TEST_F(DeviceAccessFixture, IdentityFilterListsOnlyKnownVendorAndProductIds) {
    bus.AddHid("/dev/hidraw0", 0x1234);                      // product outside the table
    bus.AddHid("/dev/hidraw1", 0x00EA, 0x1111);              // vendor outside the table
    bus.AddHid("/dev/hidraw2", 0xD822, TEST_OWN_VENDOR_ID);  // maker's own vendor ID
    bus.AddUsb("usb:1", 0x00F9, UsbRoute::DriverA, TEST_OWN_VENDOR_ID);
    Start();
    EXPECT_EQ(ListTexts(), (std::vector<std::string>{"usb:1", "/dev/hidraw2"}));
    EXPECT_EQ(ListTags(), (std::vector<uint32_t>{0x100F9, 0x10D822}));
}

// No own vendor ID configured (the default): only 0x04B4 is matched, so a
// foreign device that happens to use the same product IDs stays unlisted.
TEST_F(DeviceAccessFixture, WithoutAnOwnVendorIdOnlyTheControllerVendorIsListed) {
    ownVendorId = std::nullopt;
    bus.AddHid("/dev/hidraw1", 0x00EA);
    bus.AddHid("/dev/hidraw2", 0xD822, TEST_OWN_VENDOR_ID);
    bus.AddUsb("usb:1", 0x00F9, UsbRoute::DriverA, TEST_OWN_VENDOR_ID);
    Start();
    EXPECT_EQ(ListTexts(), (std::vector<std::string>{"/dev/hidraw1"}));
}

TEST_F(DeviceAccessFixture, DeviceChangesRebuildTheListOnlyWhenItChanged) {
    auto a = bus.AddHid("/dev/hidraw1");
    auto b = bus.AddHid("/dev/hidraw2");
    b->input = 2;
    Start();
    ASSERT_EQ(surface.ListGetSelection(IDC_DEVICE_LIST), 0);

    // Nothing changed: nothing logged, the list kept, the selected device reopened and queried.
    const std::string log = surface.Log();
    bus.ClearTrace();
    const int opens = bus.opens;
    DeviceChange();
    EXPECT_EQ(surface.Log(), log);
    EXPECT_EQ(bus.opens, opens + 1);
    EXPECT_EQ(bus.TraceOf(a), QueryTrace(0, 0, FORMAT_1080P));
    EXPECT_TRUE(bus.TraceOf(b).empty());

    // Another device on the same node shows another serial number: a new line.
    a->serial = "QZN-2";
    DeviceChange();
    EXPECT_EQ(ListTexts(), (std::vector<std::string>{"/dev/hidraw1  S/N QZN-2", "/dev/hidraw2"}));
    EXPECT_EQ(surface.LogLines().back(), "2 device(s) detected.");
    bus.ClearTrace();

    // The selected device leaves while another stays: line 0 selected and queried.
    bus.Remove(a);
    bus.ClearTrace();
    DeviceChange();
    EXPECT_EQ(ListTexts(), (std::vector<std::string>{"/dev/hidraw2"}));
    EXPECT_EQ(surface.ListGetSelection(IDC_DEVICE_LIST), 0);
    EXPECT_EQ(surface.LogLines().back(), "1 device(s) detected.");
    EXPECT_EQ(bus.TraceOf(b), QueryTrace(2, 0, FORMAT_1080P));
    EXPECT_EQ(surface.ListGetSelection(IDC_INPUT_LIST), 2);
    EXPECT_EQ(Enabled(), "11111111");

    // A rebuild keeps the selection by its text, ignoring case.
    auto c = bus.AddHid("/dev/hidraw0");
    bus.Remove(b);
    auto b2 = bus.AddHid("/dev/HIDRAW2");
    DeviceChange();
    EXPECT_EQ(ListTexts(), (std::vector<std::string>{"/dev/hidraw0", "/dev/HIDRAW2"}));
    EXPECT_EQ(surface.ListGetSelection(IDC_DEVICE_LIST), 1);

    // The last devices leave.
    bus.Remove(c);
    bus.Remove(b2);
    bus.ClearTrace();
    DeviceChange();
    EXPECT_TRUE(ListTexts().empty());
    EXPECT_EQ(surface.ListGetSelection(IDC_DEVICE_LIST), -1);
    EXPECT_EQ(surface.LogLines().back(), "0 device(s) detected.");
    EXPECT_EQ(Enabled(), "00000000");
    EXPECT_EQ(dlg->Mode(), DeviceModeNone);
    EXPECT_TRUE(bus.Trace().empty());
    EXPECT_TRUE(surface.m_boxes.empty());
}

TEST_F(DeviceAccessFixture, SelectingABootLoaderEntryOpensNothing) {
    bus.AddUsb("usb:9", 0x4720);
    Start();
    // The boot programmer alone was chosen at start: only the update controls.
    EXPECT_EQ(Enabled(), "11100000");
    // An application device joins: the selection stays where it was.
    bus.AddHid("/dev/hidraw1");
    DeviceChange();
    ASSERT_EQ(ListTexts(), (std::vector<std::string>{"usb:9", "/dev/hidraw1"}));
    EXPECT_EQ(surface.ListGetSelection(IDC_DEVICE_LIST), 0);
    EXPECT_EQ(Enabled(), "11100000");
    surface.ListSetSelection(IDC_DEVICE_LIST, 1);
    dlg->OnCbnSelendokDevice();
    Settle();
    EXPECT_EQ(Enabled(), "11111111");
    bus.ClearTrace();
    surface.ListSetSelection(IDC_DEVICE_LIST, 0);
    dlg->OnCbnSelendokDevice();
    Settle();
    EXPECT_TRUE(bus.Trace().empty());
    EXPECT_EQ(dlg->Mode(), DeviceModeBootLoader);
    EXPECT_EQ(Enabled(), "11111111");  // the application device was seen since NoDevice
}

// Several devices on one route, one of them not listed: every entry opens the
// device whose path it shows, whatever its position in the list.
TEST_F(DeviceAccessFixture, EveryEntryOpensTheDeviceItShows) {
    auto own = bus.AddUsb("usb:1-1", 0x00F3, UsbRoute::DriverA, TEST_OWN_VENDOR_ID);
    bus.AddUsb("usb:1-2", 0x1234);  // on route B, filtered out
    auto boot = bus.AddUsb("usb:1-3", 0x00F3);
    auto prog = bus.AddUsb("usb:1-4", 0x4720);
    auto hid1 = bus.AddHid("/dev/hidraw1");
    auto hid2 = bus.AddHid("/dev/hidraw2");
    Start();
    ASSERT_EQ(ListTexts(), (std::vector<std::string>{"usb:1-1", "usb:1-3", "usb:1-4",
                                                     "/dev/hidraw1", "/dev/hidraw2"}));
    const std::shared_ptr<FakeDeviceState> expected[] = {own, boot, prog, hid1, hid2};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        bus.ClearTrace();
        ASSERT_EQ(dlg->OpenDeviceEntry(i, surface.ListItemData(IDC_DEVICE_LIST, i)), EntryOpened);
        if (i < 3) {
            EXPECT_EQ(bus.TraceOf(expected[i]),
                      std::vector<std::string>{"usb in a0 0000 0000 1 ok 00"});
            EXPECT_EQ(dlg->Session().Vendor()->DevicePath(), expected[i]->path);
            EXPECT_NE(dlg->Session().Endpoint(), nullptr);
        } else {
            // A request on the HID entry reaches that device only.
            surface.ListSetSelection(IDC_DEVICE_LIST, i);
            surface.ListSetSelection(IDC_INPUT_LIST, 3);
            bus.ClearTrace();
            dlg->OnCbnSelendokInput();
            Settle();
            EXPECT_EQ(bus.Trace(), std::vector<std::string>{"hid set_feature 0703 ok"});
            EXPECT_EQ(expected[i]->input, 3);
            EXPECT_EQ(bus.TraceOf(expected[i]).size(), 1u);
        }
    }
    EXPECT_EQ(hid1->input, 3);
    // A device that left since the list was built is not opened in its place.
    bus.Remove(boot);
    EXPECT_EQ(dlg->OpenDeviceEntry(1, 0x200F3), EntryOpenFailed);
    EXPECT_TRUE(bus.TraceOf(prog).empty());
}

// While a request runs, a second request, the panel, the register dialog's
// record, a selection change and a device change all leave its device alone;
// the selection change and the device change's open run after its completion.
TEST_F(DeviceAccessFixture, RunningRequestKeepsItsDevice) {
    auto a = bus.AddHid("/dev/hidraw1");
    auto b = bus.AddHid("/dev/hidraw2");
    Start();
    bus.ClearTrace();
    surface.ListSetSelection(IDC_INPUT_LIST, 3);
    bus.HoldNext();
    dlg->OnCbnSelendokInput();
    ASSERT_TRUE(dispatcher.RunUntil([&] { return bus.Holding(); }));
    HidDevice* const handle = dlg->Session().Hid();
    const int opens = bus.opens;

    surface.ListSetSelection(IDC_RESOLUTION_LIST, 6);
    dlg->OnCbnSelendokResolution();
    dlg->OnBnClickedHidRead();
    dlg->OnBnClickedGetFirmwareVersion();
    EXPECT_EQ(dlg->OnRegisterRequest(0, 4), 0);
    EXPECT_EQ(Boxes(), std::vector<std::string>(4, IDS_REQUEST_IN_PROGRESS));

    surface.ListSetSelection(IDC_DEVICE_LIST, 1);
    dlg->OnCbnSelendokDevice();
    dlg->DevicesChanged();
    dispatcher.RunPending();
    EXPECT_EQ(dlg->Session().Hid(), handle);
    EXPECT_EQ(bus.opens, opens);
    EXPECT_TRUE(dispatcher.HasTimer(TIMER_DEFERRED_OPEN));

    bus.Release();
    Settle();
    EXPECT_EQ(bus.TraceOf(a), std::vector<std::string>{"hid set_feature 0703 ok"});
    EXPECT_EQ(surface.LogLines().back(), "Transfer status: success.");

    // After the completion: the chosen entry is opened and queried once.
    ASSERT_TRUE(dispatcher.FireTimer(TIMER_DEFERRED_OPEN));
    Settle();
    EXPECT_FALSE(dispatcher.HasTimer(TIMER_DEFERRED_OPEN));
    EXPECT_EQ(bus.TraceOf(b), QueryTrace(0, 0, FORMAT_1080P));
    EXPECT_EQ(bus.TraceOf(a).size(), 1u);
    EXPECT_EQ(bus.opens, opens + 1);
}

TEST_F(DeviceAccessFixture, OpenFailuresAreReported) {
    auto app = bus.AddHid("/dev/hidraw1");
    Start();
    bus.Remove(app);  // gone before the next device change arrives
    surface.ListSetSelection(IDC_INPUT_LIST, 1);
    dlg->OnCbnSelendokInput();
    surface.ListSetSelection(IDC_DEVICE_LIST, -1);
    dlg->OnCbnSelendokInput();
    dlg->OpenSelectedDevice();
    EXPECT_EQ(Boxes(),
              (std::vector<std::string>{IDS_OPEN_FAILED, IDS_SELECT_DEVICE, IDS_SELECT_DEVICE}));
    EXPECT_EQ(surface.m_boxes[0].icon, MsgIcon::Error);
    EXPECT_EQ(surface.m_boxes[1].icon, MsgIcon::Information);
    EXPECT_TRUE(bus.Trace().size() == 3u);  // only the start-up query
}

}  // namespace
}  // namespace qzn::test
