/*
 * Exercises the layer between the program and the USB, HID and udev libraries: the routing of
 * vendor IDs, control transfers, the decoding of serial numbers, and the start and stop of the
 * real backends. Transfers go through a fake function that records what it was given, so they need
 * no device. The NoHardware tests do use the real libraries and assert only what holds whatever is
 * plugged in. The last test switches to the simulated bus through QZN_SIMULATE, which is
 * process-wide and must be unset again. The libusb and hidapi parts are built only when their
 * macros are defined.
 */
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdlib>

#include "SimTransports.h"
#include "SimulatedBus.h"
#include "UdevMonitor.h"
#include "transport/SerialText.h"
#include "transport/Transports.h"
#include "transport/UsbRoutes.h"

#ifdef QZN_HAVE_LIBUSB
#include "transport/libusb/LibusbBus.h"
#endif
#ifdef QZN_HAVE_HIDAPI
#include "transport/hidapi/HidapiBus.h"
#endif

namespace qzn {
namespace {

// The same product can go either way: 0x04B4:0x00EA has no route while it offers HID only, and
// DriverB once it has a vendor interface. The boot loader IDs are routed without one.
TEST(UsbRoutes, VendorRouteListsOnlyDevicesNotReachedThroughHidAlone) {
    constexpr uint16_t OWN = 0x1D6B;
    struct Case {
        uint16_t vendorId, productId;
        bool vendorInterface;
        std::optional<UsbRoute> route;
    } cases[] = {
        {0x04B4, 0x00F3, false, UsbRoute::DriverB},  // boot loader
        {0x04B4, 0x4720, false, UsbRoute::DriverB},  // boot programmer
        {0x04B4, 0x00F9, false, UsbRoute::DriverB}, {OWN, 0x00F3, false, UsbRoute::DriverA},
        {0x04B4, 0x00EA, false, std::nullopt},  // application firmware: HID only
        {0x04B4, 0x00EA, true, UsbRoute::DriverB},  {OWN, 0xD822, true, UsbRoute::DriverA},
        {0x04B4, 0x1234, true, std::nullopt},   // product ID outside the table
        {0x1234, 0x00F3, false, std::nullopt},  // foreign vendor
    };
    for (const auto& c : cases)
        EXPECT_EQ(VendorRouteOf(c.vendorId, c.productId, c.vendorInterface, OWN), c.route)
            << std::hex << c.vendorId << ":" << c.productId << " vendor interface "
            << c.vendorInterface;
    // An own vendor ID set to the controller maker's still finds the boot
    // programmer where the re-enumeration step looks for it.
    EXPECT_EQ(VendorRouteOf(0x04B4, 0x4720, false, 0x04B4), UsbRoute::DriverB);
    // None set (the default): only 0x04B4 is routed.
    EXPECT_EQ(VendorRouteOf(OWN, 0x00F3, false, std::nullopt), std::nullopt);
    // Leaving the own vendor ID unset must not cost the controller maker's devices their route.
    EXPECT_EQ(VendorRouteOf(0x04B4, 0x00F3, false, std::nullopt), UsbRoute::DriverB);
}

#ifdef QZN_HAVE_LIBUSB

// What the fake libusb transfer saw and answers.
struct FakeTransfer {
    // The eight bytes as they would go over the bus, so a swapped field or a wrong byte order
    // shows in the comparison.
    std::array<uint8_t, LIBUSB_CONTROL_SETUP_SIZE> setup{};
    unsigned timeout = 0;
    // Returned as libusb would: a byte count, or a negative error code.
    int result = 0;
    // Lets a test prove that a request was turned away before it reached libusb.
    int calls = 0;
};
// Global because the fake is passed as a plain function pointer and has no other place to keep its
// record. Reset it before each use.
FakeTransfer g_fake;

int FakeControlTransfer(libusb_device_handle*, uint8_t requestType, uint8_t request, uint16_t value,
                        uint16_t index, unsigned char*, uint16_t length, unsigned int timeout) {
    // libusb's own helper builds the packet, with the 16-bit fields low byte first: value 0x3000
    // is stored as 00 30, and a length of 2048 (0x0800) as 00 08.
    libusb_fill_control_setup(g_fake.setup.data(), requestType, request, value, index, length);
    g_fake.timeout = timeout;
    ++g_fake.calls;
    return g_fake.result;
}

TEST(LibusbDevice, SetupPacketResultAndByteCountAreReportedAsLibusbGivesThem) {
    using Setup = std::array<uint8_t, 8>;
    struct Case {
        const char* name;
        uint8_t requestType, request;
        uint16_t value, index, length;
        int libusbResult;
        Setup setup;
        // A short read is a success: 1000 of 1024 bytes gives true with moved at 1000, and it is
        // for the caller to compare the count. Errors give false with moved at 0.
        bool ok;
        int moved;
    } cases[] = {
        {"presence check", 0xC0, 0xA0, 0, 0, 1, 1, {0xC0, 0xA0, 0, 0, 0, 0, 1, 0}, true, 1},
        {"RAM block",
         0x40,
         0xA0,
         0x3000,
         0x4000,
         2048,
         2048,
         {0x40, 0xA0, 0x00, 0x30, 0x00, 0x40, 0x00, 0x08},
         true,
         2048},
        {"start request",
         0x40,
         0xA0,
         0x3000,
         0x4000,
         0,
         0,
         {0x40, 0xA0, 0x00, 0x30, 0x00, 0x40, 0, 0},
         true,
         0},
        {"erase status",
         0xC0,
         0xC4,
         0,
         0x0105,
         1,
         1,
         {0xC0, 0xC4, 0, 0, 0x05, 0x01, 1, 0},
         true,
         1},
        {"short read",
         0xC0,
         0xC3,
         0,
         0x0401,
         1024,
         1000,
         {0xC0, 0xC3, 0, 0, 0x01, 0x04, 0x00, 0x04},
         true,
         1000},
        {"timeout",
         0xC0,
         0xC3,
         0,
         0,
         8,
         LIBUSB_ERROR_TIMEOUT,
         {0xC0, 0xC3, 0, 0, 0, 0, 8, 0},
         false,
         0},
        {"stall",
         0x40,
         0xC2,
         1,
         0x400,
         8,
         LIBUSB_ERROR_PIPE,
         {0x40, 0xC2, 1, 0, 0, 4, 8, 0},
         false,
         0},
        {"gone",
         0x40,
         0xC4,
         1,
         4,
         0,
         LIBUSB_ERROR_NO_DEVICE,
         {0x40, 0xC4, 1, 0, 4, 0, 0, 0},
         false,
         0},
    };
    // The null arguments are enough here because the fake ignores the handle it is given.
    LibusbDevice device(nullptr, nullptr, {"/dev/bus/usb/001/002", 0x04B4, 0x00F3, {}},
                        &FakeControlTransfer);
    for (const auto& c : cases) {
        g_fake = {};
        g_fake.result = c.libusbResult;
        std::vector<uint8_t> data(c.length, 0);
        // No case expects -1, so a transfer that fails without writing the count is caught. Errors
        // have to store 0.
        int moved = -1;
        const bool ok =
            device.ControlTransfer(c.requestType, c.request, c.value, c.index,
                                   c.length ? data.data() : nullptr, c.length, 10000, &moved);
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(moved, c.moved) << c.name;
        EXPECT_EQ(g_fake.setup, c.setup) << c.name;
        EXPECT_EQ(g_fake.timeout, 10000u) << c.name;
    }
    // libusb would wait for ever on 0; ours always has a bound.
    g_fake = {};
    int moved = 0;
    device.ControlTransfer(0x40, 0xC4, 1, 0, nullptr, 0, 0, &moved);
    // A timeout of 0 is raised to 1 ms, the smallest value libusb does not read as unlimited.
    EXPECT_EQ(g_fake.timeout, 1u);
    // A data stage without a buffer never reaches libusb.
    g_fake = {};
    EXPECT_FALSE(device.ControlTransfer(0xC0, 0xA0, 0, 0, nullptr, 1, 10000, &moved));
    EXPECT_EQ(g_fake.calls, 0);
    EXPECT_EQ(device.Path(), "/dev/bus/usb/001/002");
    // Bus and device numbers are padded to three digits, as the nodes under /dev/bus/usb are
    // named.
    EXPECT_EQ(UsbNodePath(3, 17), "/dev/bus/usb/003/017");
}

// A string descriptor as a device may send it: bLength bounds the text, a
// short read or an odd length keeps what is whole, and anything that is not a
// string descriptor is no serial number.
TEST(LibusbDevice, SerialNumbersAreReadFromTheStringDescriptorAsSent) {
    // A marker that line by line stands for the real size. Negative values could not serve, since
    // they are libusb's errors.
    constexpr int ALL = INT_MAX;
    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
        int received;  // ALL: the bytes' size
        std::string serial;
    };
    // Two header bytes, the length and the type 3, come before UTF-16 units with the low byte
    // first, so a length of 8 holds three units. In the second row 34 D8 1E DD is a surrogate pair
    // that becomes one character of four UTF-8 bytes. A surrogate without its partner becomes
    // U+FFFD and the text after it is kept.
    const Row rows[] = {
        {"ASCII", {8, 3, 'A', 0, 'B', 0, '7', 0}, ALL, "AB7"},
        {"beyond the BMP",
         {8, 3, 0xC4, 0, 0x34, 0xD8, 0x1E, 0xDD},
         ALL,
         "\xc3\x84\xf0\x9d\x84\x9e"},
        {"lone surrogate",
         {6, 3, 0x34, 0xD8, 'A', 0},
         ALL,
         "\xef\xbf\xbd"
         "A"},
        {"bLength shorter than sent", {4, 3, 'A', 0, 'B', 0}, ALL, "A"},
        {"sent shorter than bLength", {8, 3, 'A', 0, 'B', 0}, ALL, "AB"},
        {"odd length", {5, 3, 'A', 0, 'B'}, ALL, "A"},
        {"a NUL ends it", {8, 3, 'A', 0, 0, 0, 'B', 0}, ALL, "A"},
        {"empty", {2, 3}, ALL, ""},
        {"not a string descriptor", {4, 1, 'A', 0}, ALL, ""},
        {"a libusb error", {4, 3, 'A', 0}, -7, ""},
        {"one byte", {4}, ALL, ""},
    };
    for (const Row& r : rows) {
        const int n = r.received == ALL ? static_cast<int>(r.bytes.size()) : r.received;
        EXPECT_EQ(SerialFromStringDescriptor(r.bytes.data(), n), r.serial) << r.name;
    }
    // A null buffer is refused even though the count claims four bytes.
    EXPECT_EQ(SerialFromStringDescriptor(nullptr, 4), "");
}

TEST(NoHardware, LibusbStartsAndFindsNothingToOpen) {
    LibusbBus bus(0x1D6B);  // an own vendor ID set explicitly
    // Whatever this machine has, enumeration returns and a position past the
    // end opens nothing.
    for (UsbRoute route : {UsbRoute::DriverA, UsbRoute::DriverB}) {
        const auto list = bus.Enumerate(route);
        // Positions count from 0, so the size of the list is the first one past its end.
        EXPECT_EQ(bus.Open(route, static_cast<int>(list.size())), nullptr);
        EXPECT_EQ(bus.Open(route, -1), nullptr);
    }
}
#endif

// hidapi's wchar_t text (UTF-32 here) to UTF-8; no serial number is empty.
TEST(SerialText, WideTextBecomesUtf8) {
    struct Row {
        const wchar_t* text;
        std::string utf8;
    };
    // 0x110000 lies just above the last Unicode code point and 0xD800 is half of a surrogate pair.
    // Each is replaced by U+FFFD, and the letters on both sides survive.
    const wchar_t invalid[] = {L'A', static_cast<wchar_t>(0x110000), static_cast<wchar_t>(0xD800),
                               L'B', 0};
    const Row rows[] = {
        {nullptr, ""},
        {L"", ""},
        {L"SIM000001", "SIM000001"},
        {L"\u00c4\u20ac\U0001D11E", "\xc3\x84\xe2\x82\xac\xf0\x9d\x84\x9e"},
        {invalid,
         "A\xef\xbf\xbd\xef\xbf\xbd"
         "B"},
    };
    for (const Row& r : rows) EXPECT_EQ(Utf8FromWide(r.text), r.utf8);
}

#ifdef QZN_HAVE_HIDAPI
// The serial number as the kernel's uevent gives it, byte for byte.
TEST(HidapiBus, TheKernelsSerialNumberIsReadFromTheUevent) {
    struct Row {
        std::string uevent;
        std::string serial;
    };
    // The key must begin its line, so XHID_UNIQ does not count. An empty value and a missing key
    // both give an empty serial number.
    const Row rows[] = {
        {"DRIVER=hid-generic\nHID_ID=0003:000004B4:000000EA\nHID_UNIQ=QZN-\xc3\x89"
         "1\n",
         "QZN-\xc3\x89"
         "1"},
        {"HID_UNIQ=\nHID_NAME=QZN KVT-742Q\n", ""},
        {"HID_NAME=QZN KVT-742Q\nHID_PHYS=usb-vhci_hcd.0-1/input0\n", ""},
        {"XHID_UNIQ=A\nHID_UNIQ=B", "B"},  // the last line without its newline
        {"", ""},
    };
    for (const Row& r : rows) EXPECT_EQ(UniqFromUevent(r.uevent), r.serial) << r.uevent;
}

TEST(NoHardware, HidapiStartsAndOpensNoMissingPath) {
    HidapiBus bus;
    // The list may well be empty. If it is not, each entry needs a path, since that is what Open
    // takes.
    for (const auto& info : bus.Enumerate()) EXPECT_FALSE(info.path.empty());
    EXPECT_EQ(bus.Open(""), nullptr);
    EXPECT_EQ(bus.Open("/dev/hidraw-that-does-not-exist"), nullptr);
    HidapiBus second;  // hid_init and hid_exit are shared
    EXPECT_EQ(second.Available(), bus.Available());
}
#endif

TEST(NoHardware, UdevMonitorStartsAndStopsCleanly) {
    UdevMonitor monitor({"hidraw", "usb", "video4linux"});
    monitor.Stop();  // before any start
    // Whether a start succeeds depends on the machine, so the result is kept, and the restart
    // below only has to match it.
    const bool started = monitor.Start([](const DeviceEvent&) {});
    monitor.Stop();
    monitor.Stop();
    EXPECT_EQ(monitor.Start([](const DeviceEvent&) {}), started) << "a stopped monitor restarts";
}

TEST(Transports, SimulateSelectsTheSimulatedBusAndItsMonitor) {
    ::unsetenv("QZN_SIMULATE");
    EXPECT_FALSE(sim::TransportsFromEnvironment(std::nullopt).has_value());
    {
        // The inner scope closes the real transports before the simulated ones are made.
        Transports real = OpenRealTransports(std::nullopt);
        ASSERT_TRUE(real.hid && real.usb && real.monitor);
        EXPECT_FALSE(real.simulated);
        EXPECT_EQ(sim::BusOf(real), nullptr);
        EXPECT_EQ(real.usb->Open(UsbRoute::DriverB, 255), nullptr);
    }
    ::setenv("QZN_SIMULATE", "app+usb", 1);
    std::optional<Transports> simulated = sim::TransportsFromEnvironment(std::nullopt);
    ::unsetenv("QZN_SIMULATE");
    // Must stop the test on failure, because the optional is dereferenced next.
    ASSERT_TRUE(simulated.has_value());
    Transports& t = *simulated;
    sim::SimulatedBus* bus = sim::BusOf(t);
    ASSERT_NE(bus, nullptr);
    // With "app+usb" one simulated device is seen from both sides, as the HID application 0x00EA
    // and on the DriverB route.
    ASSERT_EQ(t.hid->Enumerate().size(), 1u);
    EXPECT_EQ(t.hid->Enumerate()[0].productId, 0x00EA);
    ASSERT_EQ(t.usb->Enumerate(UsbRoute::DriverB).size(), 1u);
    std::vector<DeviceEvent> events;
    ASSERT_TRUE(t.monitor->Start([&](const DeviceEvent& e) { events.push_back(e); }));
    bus->Devices()[0].Unplug();
    bus->Settle();
    t.monitor->Stop();
    // A single unplug is reported twice, first for the hidraw node and then for the USB device.
    // The count is asserted before the elements are read.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].subsystem, "hidraw");
    EXPECT_FALSE(events[0].added);
    EXPECT_EQ(events[1].subsystem, "usb");
}

}  // namespace
}  // namespace qzn
