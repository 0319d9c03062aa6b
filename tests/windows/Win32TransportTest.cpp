// The Windows backends against a fake of the Win32 calls they make: what they
// send, how they read answers and failures, which devices they list.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "transport/win32/Win32Buses.h"

namespace qzn::win32 {
namespace {

// Stands in for Windows by keeping device state in plain containers that a test fills before and
// during its calls. OpenPath turns a path into a numbered handle, and the later calls turn that
// number back into the path to look up attributes, serials or WinUSB support. Report and transfer
// calls log their name and arguments, then succeed or fail by the flags. The two open counters
// rise and fall with opening and closing, so a test can prove that nothing leaked once its devices
// are gone.
class FakeApi : public Win32Api {
  public:
    std::vector<std::string> hidPaths, usbPaths;
    // Vendor ID first, product ID second, keyed by path. A path without an entry opens normally
    // but makes HidAttributes fail, which is a different case from unopenable.
    std::map<std::string, std::pair<uint16_t, uint16_t>> attributes;
    std::map<std::string, std::string> serials;
    std::set<std::string> unopenable;  // CreateFile fails
    std::set<std::string> winusb;      // WinUsb_Initialize succeeds
    // The initialiser order is input, output, feature: with {5, 6, 4} a feature report goes out as
    // 4 bytes and an input report is asked for with 5.
    HidReportLengths lengths;
    bool fail = false;            // every report and transfer call fails
    bool failTimeout = false;     // the pipe policy cannot be set
    bool underWine = false;       // HidD_GetInputReport never asks the device
    std::vector<uint8_t> answer;  // what a Get call writes into the buffer
    // Set independently of answer, so the fake can claim more bytes than the data stage holds and
    // show whether the caller limits the count.
    unsigned moved = 0;           // bytes a control transfer reports
    std::vector<std::string> calls;
    std::vector<uint8_t> given;  // the buffer of the last report call
    SetupPacket setup;
    unsigned timeoutMs = 0;
    std::vector<std::string> openedPaths;
    int open = 0;  // handles not closed yet
    int usbOpen = 0;

    // The lock pairs with SetUsbPaths, because a running monitor may ask for the paths while the
    // test replaces them. The copy is returned by value, so the caller can walk it after the lock
    // is gone.
    std::vector<std::string> InterfacePaths(InterfaceClass cls) override {
        std::lock_guard lock(mutex);
        return cls == InterfaceClass::Hid ? hidPaths : usbPaths;
    }
    Handle OpenPath(const std::string& path, bool) override {
        if (unopenable.count(path)) return nullptr;
        openedPaths.push_back(path);
        ++open;
        handles.push_back(path);
        // The handle is the entry's index plus one: the first open gives 1, so no successful open
        // looks like the null handle that means failure. Entries are not removed on close, so
        // numbers are not reused within one fake.
        return reinterpret_cast<Handle>(handles.size());
    }
    void ClosePath(Handle file) override {
        if (file != nullptr) --open;
    }
    bool HidAttributes(Handle file, uint16_t& vendorId, uint16_t& productId) override {
        const auto it = attributes.find(PathOf(file));
        if (it == attributes.end()) return false;
        vendorId = it->second.first;
        productId = it->second.second;
        return true;
    }
    std::string HidSerial(Handle file) override {
        const auto it = serials.find(PathOf(file));
        return it == serials.end() ? std::string() : it->second;
    }
    bool HidLengths(Handle, HidReportLengths& out) override {
        // Reports success even when fail is set; that flag covers only the report and transfer
        // calls.
        out = lengths;
        return true;
    }
    bool HidSetFeature(Handle, uint8_t* buffer, size_t length) override {
        return Record("SetFeature", buffer, length);
    }
    bool HidGetFeature(Handle, uint8_t* buffer, size_t length) override {
        return Answer("GetFeature", buffer, length);
    }
    bool HidWrite(Handle, const uint8_t* buffer, size_t length) override {
        return Record("Write", buffer, length);
    }
    bool HidGetInputReport(Handle, uint8_t* buffer, size_t length) override {
        return Answer("GetInputReport", buffer, length);
    }
    bool InputReportsReachDevice() override { return !underWine; }
    Handle UsbInitialize(Handle file) override {
        if (!winusb.count(PathOf(file))) return nullptr;
        ++usbOpen;
        // The WinUSB handle is the file handle itself, yet it is counted separately: a device
        // opened through WinUSB needs both UsbFree and ClosePath to bring the counters back to
        // zero.
        return file;
    }
    void UsbFree(Handle usb) override {
        if (usb != nullptr) --usbOpen;
    }
    bool UsbSetTimeout(Handle, unsigned ms) override {
        timeoutMs = ms;
        return !failTimeout;
    }
    bool UsbControlTransfer(Handle, const SetupPacket& packet, uint8_t* data,
                            unsigned* transferred) override {
        calls.push_back("ControlTransfer");
        setup = packet;
        // Bit 0x80 of the request type marks a device-to-host transfer, the only direction in
        // which the buffer is written. The copy stops at the shorter of the answer and the
        // requested length.
        if (data != nullptr && packet.requestType & 0x80)
            std::copy(answer.begin(),
                      answer.begin() + std::min<size_t>(answer.size(), packet.length), data);
        *transferred = fail ? 0 : moved;
        return !fail;
    }

    // Use this rather than assigning usbPaths directly once a monitor is running, since the vector
    // would otherwise change while another thread copies it.
    void SetUsbPaths(std::vector<std::string> paths) {
        std::lock_guard lock(mutex);
        usbPaths = std::move(paths);
    }

  private:
    std::string PathOf(Handle file) const {
        // Undoes the plus one of OpenPath. A null handle wraps round to a huge index, and at()
        // then throws instead of reading outside the vector.
        return handles.at(reinterpret_cast<uintptr_t>(file) - 1);
    }
    bool Record(const char* call, const uint8_t* buffer, size_t length) {
        calls.push_back(call);
        given.assign(buffer, buffer + length);
        return !fail;
    }
    bool Answer(const char* call, uint8_t* buffer, size_t length) {
        // Recording comes before the copy, so given holds the buffer as the caller sent it, with
        // the requested report ID in byte 0, and not the answer.
        Record(call, buffer, length);
        if (fail) return false;
        // Bytes beyond the end of a short answer keep what the caller had put there.
        std::copy(answer.begin(), answer.begin() + std::min(answer.size(), length), buffer);
        return true;
    }

    std::mutex mutex;
    std::vector<std::string> handles;
};

const std::string BOOT =
    R"(\\?\usb#vid_04b4&pid_00f3#5&1&0&1#{a5dcbf10-6530-11d2-901f-00c04fb951ed})";
const std::string APP =
    R"(\\?\usb#vid_04b4&pid_00ea#5&1&0&2#{a5dcbf10-6530-11d2-901f-00c04fb951ed})";
// Written in upper case, unlike the other paths, so the ID parser has to accept both VID_ and
// vid_.
const std::string OWN =
    R"(\\?\USB#VID_1234&PID_00EB#5&1&0&3#{a5dcbf10-6530-11d2-901f-00c04fb951ed})";
const std::string MOUSE =
    R"(\\?\usb#vid_046d&pid_c077#5&1&0&4#{a5dcbf10-6530-11d2-901f-00c04fb951ed})";

TEST(Win32Transport, UsbIdsAreReadFromTheDevicePath) {
    struct Case {
        std::string path;
        bool found;
        uint16_t vendor, product;
    };
    const Case cases[] = {
        {BOOT, true, 0x04B4, 0x00F3},
        {OWN, true, 0x1234, 0x00EB},
        {R"(\\?\usb#vid_04b4&pid_00e)", false, 0, 0},     // cut short
        {R"(\\?\usb#vid_04g4&pid_00ea#x)", false, 0, 0},  // not hexadecimal
        {R"(\\?\root#system#0000)", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        const auto ids = UsbIdsFromPath(c.path);
        // Stops the test on a mismatch, which is what makes dereferencing ids below valid.
        ASSERT_EQ(ids.has_value(), c.found) << c.path;
        if (c.found) {
            EXPECT_EQ(*ids, std::make_pair(c.vendor, c.product)) << c.path;
        }
    }
}

TEST(Win32Transport, HidListsTheInterfacesItCanIdentifySortedByPath) {
    FakeApi api;
    // The order b, a is deliberate input for the sorting check. The locked path has attributes, so
    // only the failed open can keep it out, while noattr opens and then has no IDs to give. Two of
    // the four remain.
    api.hidPaths = {"\\\\?\\hid#b", "\\\\?\\hid#a", "\\\\?\\hid#locked", "\\\\?\\hid#noattr"};
    api.attributes = {{"\\\\?\\hid#a", {0x04B4, 0x00EA}},
                      {"\\\\?\\hid#b", {0x04B4, 0x00EB}},
                      {"\\\\?\\hid#locked", {0x04B4, 0x00EC}}};
    api.unopenable = {"\\\\?\\hid#locked"};
    api.serials = {{"\\\\?\\hid#a", "SIM000001"}};
    Win32HidBus bus(api);
    const std::vector<HidDeviceInfo> list = bus.Enumerate();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].path, "\\\\?\\hid#a");
    EXPECT_EQ(list[0].productId, 0x00EA);
    EXPECT_EQ(list[0].serial, "SIM000001");
    EXPECT_EQ(list[1].serial, "");  // none: listed all the same
    EXPECT_EQ(list[1].path, "\\\\?\\hid#b");
    EXPECT_EQ(list[1].vendorId, 0x04B4);
    EXPECT_EQ(api.open, 0);  // every handle opened to ask was closed
    EXPECT_EQ(bus.Open("\\\\?\\hid#locked"), nullptr);
    EXPECT_EQ(bus.Open(""), nullptr);
}

// Byte 0 is the report ID in both directions; Windows wants the device's
// full report length, so short reports are padded and answers cut back.
TEST(Win32Transport, HidReportsKeepTheReportIdAndFitTheDevicesLength) {
    FakeApi api;
    api.attributes = {{"h", {0x04B4, 0x00EA}}};
    api.lengths = {5, 6, 4};
    api.answer = {0x02, 0xAA, 0xBB, 0xCC, 0xDD};
    Win32HidBus bus(api);
    {
        auto device = bus.Open("h");
        ASSERT_NE(device, nullptr);

        const uint8_t feature[] = {0x01, 0x10};
        ASSERT_TRUE(device->SetFeature(feature, sizeof feature));
        EXPECT_EQ(api.given, (std::vector<uint8_t>{0x01, 0x10, 0x00, 0x00}));

        const uint8_t output[] = {0x03, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26};  // longer
        ASSERT_TRUE(device->SetOutputReport(output, sizeof output));
        // Eight bytes exceed the output length of 6 and still go out whole: the device length is a
        // minimum to pad to, not a limit to cut at.
        EXPECT_EQ(api.given, std::vector<uint8_t>(output, output + sizeof output));
        EXPECT_EQ(api.calls.back(), "Write");

        uint8_t got[3] = {0x02, 0, 0};
        ASSERT_TRUE(device->GetFeature(got, sizeof got));
        EXPECT_EQ(api.given.size(), 4u);
        EXPECT_EQ(api.given[0], 0x02);  // the report ID asked for
        // The fake fills the 4-byte buffer with 02 AA BB CC, and the caller, who asked for 3
        // bytes, gets the first three.
        EXPECT_EQ(std::vector<uint8_t>(got, got + 3), (std::vector<uint8_t>{0x02, 0xAA, 0xBB}));

        uint8_t input[2] = {0x02, 0};
        ASSERT_TRUE(device->GetInputReport(input, sizeof input));
        EXPECT_EQ(api.given.size(), 5u);
        EXPECT_EQ(input[1], 0xAA);

        const size_t callsBefore = api.calls.size();
        EXPECT_FALSE(device->SetFeature(nullptr, 4));
        EXPECT_FALSE(device->GetFeature(got, 0));
        EXPECT_EQ(api.calls.size(), callsBefore);  // refused before the system is asked

        api.fail = true;
        // A marker value: the read goes through a 4-byte buffer while got has 3, so copying back
        // after a failure would overwrite it.
        got[1] = 0x77;
        EXPECT_FALSE(device->GetFeature(got, sizeof got));
        EXPECT_EQ(got[1], 0x77);  // a failed read leaves the buffer alone
        EXPECT_FALSE(device->SetOutputReport(output, sizeof output));
        EXPECT_FALSE(device->GetInputReport(input, sizeof input));
    }
    // The device was destroyed at the end of the block above, so its handle must be closed by now.
    // The block exists for this check.
    EXPECT_EQ(api.open, 0);
}

// Wine answers HidD_GetInputReport from its copy of the last interrupt report:
// a status, version or flash page the device never sent. The read fails
// instead; feature and output reports still reach the device.
TEST(Win32Transport, UnderWineAnInputReportFailsInsteadOfWinesCopy) {
    FakeApi api;
    api.attributes = {{"h", {0x04B4, 0x00EA}}};
    api.lengths = {257, 261, 2};
    // Had the fake been asked, this answer would have turned the 0x55 in status[1] into 0x00.
    api.answer = {0x06, 0x00};
    api.underWine = true;
    Win32HidBus bus(api);
    auto device = bus.Open("h");
    ASSERT_NE(device, nullptr);

    uint8_t status[2] = {0x06, 0x55};
    EXPECT_FALSE(device->GetInputReport(status, sizeof status));
    EXPECT_EQ(status[0], 0x06);  // left alone: no "erase done" read from a zero
    EXPECT_EQ(status[1], 0x55);
    EXPECT_TRUE(api.calls.empty());  // Wine was not even asked

    const uint8_t mode[] = {0x01, 0x01};
    EXPECT_TRUE(device->SetFeature(mode, sizeof mode));
    uint8_t select[2] = {0x07, 0};
    EXPECT_TRUE(device->GetFeature(select, sizeof select));
    const uint8_t erase[] = {0x05, 0x00};
    EXPECT_TRUE(device->SetOutputReport(erase, sizeof erase));
    EXPECT_EQ(api.calls, (std::vector<std::string>{"SetFeature", "GetFeature", "Write"}));
    EXPECT_EQ(api.given.size(), 261u);  // padded to the longest output report
}

TEST(Win32Transport, WinUsbListsBootDevicesAndDevicesWinUsbDrivesByRoute) {
    FakeApi api;
    api.usbPaths = {APP, MOUSE, OWN, BOOT};
    api.winusb = {APP, OWN};
    struct Case {
        // The vendor ID that the DriverA route looks for. Without one that route lists nothing;
        // with 0x1234 it finds OWN.
        std::optional<uint16_t> own;
        UsbRoute route;
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {std::nullopt, UsbRoute::DriverB, {BOOT, APP}},
        {std::nullopt, UsbRoute::DriverA, {}},
        {0x1234, UsbRoute::DriverA, {OWN}},
    };
    for (const Case& c : cases) {
        WinUsbBus bus(c.own, api);
        std::vector<std::string> paths;
        for (const UsbDeviceInfo& info : bus.Enumerate(c.route)) paths.push_back(info.path);
        // Both sides are sorted because the listing order is not part of what is checked here.
        std::sort(paths.begin(), paths.end());
        std::vector<std::string> expected = c.listed;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(paths, expected);
    }
    // A stranger's device is never opened; the boot loader is listed unopened.
    for (const std::string& path : api.openedPaths) {
        EXPECT_NE(path, MOUSE);
        EXPECT_NE(path, BOOT);
    }
    EXPECT_EQ(api.open, 0);
    EXPECT_EQ(api.usbOpen, 0);

    // The application device is not WinUSB's any more: no longer listed.
    api.winusb = {};
    WinUsbBus bus(std::nullopt, api);
    ASSERT_EQ(bus.Enumerate(UsbRoute::DriverB).size(), 1u);
    // The boot loader is listed, but without WinUSB it cannot be opened.
    EXPECT_EQ(bus.Open(UsbRoute::DriverB, 0), nullptr);
    EXPECT_EQ(bus.Open(UsbRoute::DriverB, 1), nullptr);
    EXPECT_EQ(bus.Open(UsbRoute::DriverB, -1), nullptr);
    // The failed open of the boot loader must also give back the file handle it obtained before
    // WinUSB refused it.
    EXPECT_EQ(api.open, 0);
}

TEST(Win32Transport, ControlTransfersSendTheRequestAndReportFailures) {
    FakeApi api;
    api.usbPaths = {BOOT};
    api.winusb = {BOOT};
    WinUsbBus bus(std::nullopt, api);
    {
        auto device = bus.Open(UsbRoute::DriverB, 0);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->VendorId(), 0x04B4);
        EXPECT_EQ(device->ProductId(), 0x00F3);

        api.answer = {1, 2, 3, 4};
        api.moved = 4;
        uint8_t in[4] = {};
        int transferred = -1;
        ASSERT_TRUE(device->ControlTransfer(0xC0, 0xA0, 0x1234, 0x5678, in, 4, 0, &transferred));
        EXPECT_EQ(api.setup.requestType, 0xC0);
        EXPECT_EQ(api.setup.request, 0xA0);
        EXPECT_EQ(api.setup.value, 0x1234);
        EXPECT_EQ(api.setup.index, 0x5678);
        EXPECT_EQ(api.setup.length, 4);
        EXPECT_EQ(api.timeoutMs, 1u);  // 0 would wait for ever
        EXPECT_EQ(transferred, 4);
        EXPECT_EQ(in[3], 4);

        // The fake still reports 4 bytes moved, but this request has no data stage, so the caller
        // must see 0.
        ASSERT_TRUE(device->ControlTransfer(0x40, 0xA0, 0, 0, nullptr, 0, 500, &transferred));
        EXPECT_EQ(api.timeoutMs, 500u);
        EXPECT_EQ(transferred, 0);  // never more than the data stage

        const size_t callsBefore = api.calls.size();
        // A length of 8 without a buffer is refused before a transfer is issued, as the unchanged
        // call count shows.
        EXPECT_FALSE(device->ControlTransfer(0x40, 0xA0, 0, 0, nullptr, 8, 500, &transferred));
        EXPECT_EQ(api.calls.size(), callsBefore);

        api.fail = true;
        // Preset to -1 so that the 0 expected below proves a failed transfer writes the count.
        transferred = -1;
        EXPECT_FALSE(device->ControlTransfer(0xC0, 0xA0, 0, 0, in, 4, 500, &transferred));
        EXPECT_EQ(transferred, 0);
        api.fail = false;
        api.failTimeout = true;
        EXPECT_FALSE(device->ControlTransfer(0xC0, 0xA0, 0, 0, in, 4, 500, &transferred));
        EXPECT_EQ(transferred, 0);
        api.failTimeout = false;

        device->ResetControlPipe();  // CLEAR_FEATURE(ENDPOINT_HALT), endpoint 0
        EXPECT_EQ(api.setup.requestType, 0x02);
        EXPECT_EQ(api.setup.request, 0x01);
        EXPECT_EQ(api.setup.value, 0);
        EXPECT_EQ(api.setup.index, 0);
        EXPECT_EQ(api.setup.length, 0);
    }
    EXPECT_EQ(api.open, 0);
    EXPECT_EQ(api.usbOpen, 0);
}

TEST(Win32Transport, ThePollingMonitorReportsWhatCameAndWent) {
    FakeApi api;
    api.SetUsbPaths({BOOT});
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DeviceEvent> events;
    // Declared after the mutex, condition variable and event list that its callback captures by
    // reference, so it is destroyed before them.
    PollingDeviceMonitor monitor(api, 5);
    ASSERT_TRUE(monitor.Start([&](const DeviceEvent& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
        changed.notify_all();
    }));
    // Start must have taken its first snapshot, with BOOT in it, before this line. A later
    // snapshot would hold only APP, no removal would be reported, and the wait below would not
    // end.
    api.SetUsbPaths({APP});
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return events.size() >= 2; });
    }
    // The events are read without the lock from here on, which relies on Stop having ended the
    // callbacks.
    monitor.Stop();
    ASSERT_EQ(events.size(), 2u);  // the boot loader left, the application came
    EXPECT_FALSE(events[0].added);
    EXPECT_EQ(events[0].path, BOOT);
    EXPECT_TRUE(events[1].added);
    EXPECT_EQ(events[1].path, APP);
    EXPECT_EQ(events[1].subsystem, "usb");
}

}  // namespace
}  // namespace qzn::win32
