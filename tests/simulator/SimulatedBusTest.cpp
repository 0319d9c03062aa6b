/*
 * Exercises the simulated bus and device from both sides: through HID reports and vendor control
 * transfers, as a host sends them, and through SimDevice, which reads and changes device state
 * directly, so that one side can check the other. With the options used here a device that resets
 * leaves the bus at once and returns on Settle; one test sets a real delay instead to run threads
 * against each other. Tests use the fixture's bus, whose trace lines are collected, or build a
 * local bus per table row so that no state carries over. The environment tests set process-wide
 * variables and keep flash files in the temporary directory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "SimHelpers.h"
#include "SimImages.h"
#include "SimulatedBus.h"

namespace qzn::sim {
namespace {

using namespace qzn::sim::test;
using Bytes = std::vector<uint8_t>;

SimulatedBus::Options FastOptions() {
    SimulatedBus::Options o;
    o.reenumerationDelayMs = SimulatedBus::MANUAL;  // back only on Settle
    o.stallLimitMs = 0;  // a stall fails at once; its timeout is still recorded
    // A device whose vendor ID equals this one is listed under DriverA instead of DriverB; the
    // identity table below has a row for it.
    o.ownVendorId = 0x1D6B;
    return o;
}

// 1 MiB is sixteen 64 KiB sectors or 4096 pages of 256 bytes, so the first numbers out of range
// are sector 16 and page 0x1000. With factory false the flash holds no firmware, and a power cycle
// ends in the boot loader.
DeviceConfig SmallFlash(bool vendorInterface = false, bool factory = true) {
    DeviceConfig c;
    c.flashSize = 1u << 20;
    c.vendorInterface = vendorInterface;
    c.factoryContent = factory;
    return c;
}

class SimulatedBusTest : public ::testing::Test {
  protected:
    // The sink is installed in the constructor body, when the mutex and the vector it captures
    // through this already exist. It takes the lock because trace lines can come from a worker
    // thread or from the bus's own thread.
    SimulatedBusTest() {
        bus.SetTraceSink([this](const std::string& line) {
            std::lock_guard lock(m_traceMutex);
            m_trace.push_back(line);
        });
    }

    // Hands over the lines collected so far and leaves the list empty, so a second call returns
    // just what was traced in between.
    std::vector<std::string> TakeTrace() {
        std::lock_guard lock(m_traceMutex);
        return std::exchange(m_trace, {});
    }

    std::unique_ptr<HidDevice> OpenHid(const SimDevice& d) { return bus.Open(d.HidPath()); }
    // The index counts the devices on the DriverB route alone; a HID-only application does not
    // take up a number there.
    std::unique_ptr<UsbDevice> OpenUsb(int index = 0) { return bus.Open(UsbRoute::DriverB, index); }

    std::mutex m_traceMutex;
    std::vector<std::string> m_trace;
    SimulatedBus bus{FastOptions()};  // last: goes first, before the sink's vector
};

// ---- identities and routes ----

TEST_F(SimulatedBusTest, EachModeShowsUnderItsIdentityAndRoute) {
    struct Case {
        const char* name;
        Mode mode;
        DeviceConfig config;
        size_t hid, driverA, driverB;
        uint16_t productId;
    };
    DeviceConfig own = SmallFlash(true);
    own.vendorId = 0x1D6B;  // the fixture's own vendor ID
    const Case cases[] = {
        {"app", Mode::Application, SmallFlash(), 1, 0, 0, 0x00EA},
        {"app+usb", Mode::Application, SmallFlash(true), 1, 0, 1, 0x00EA},
        {"app+usb, own vendor ID", Mode::Application, own, 1, 1, 0, 0x00EA},
        {"boot", Mode::BootLoader, SmallFlash(), 0, 0, 1, 0x00F3},
        {"boot programmer", Mode::BootProgrammer, SmallFlash(), 0, 0, 1, 0x4720},
    };
    // A bus of its own per row keeps the counts exact, and makes the DriverB count double as the
    // first index that is out of range.
    for (const auto& c : cases) {
        SimulatedBus local(FastOptions());
        auto dev = local.Attach(c.mode, c.config);
        EXPECT_EQ(local.Enumerate().size(), c.hid) << c.name;
        EXPECT_EQ(local.Enumerate(UsbRoute::DriverA).size(), c.driverA) << c.name;
        EXPECT_EQ(local.Enumerate(UsbRoute::DriverB).size(), c.driverB) << c.name;
        EXPECT_EQ(dev.ProductId(), c.productId) << c.name;
        for (const auto& info : local.Enumerate()) EXPECT_EQ(info.productId, c.productId);
        EXPECT_EQ(local.Open(UsbRoute::DriverB, static_cast<int>(c.driverB)), nullptr)
            << c.name << ": one past the last device opens nothing";
    }
}

// The serial number belongs to the physical device: the application firmware
// reports it on both its interfaces, again after any re-enumeration; the boot
// loader and the boot programmer report none. Defaults count attaches.
TEST_F(SimulatedBusTest, SerialNumbersFollowTheDeviceAndOnlyItsFirmwareReportsThem) {
    DeviceConfig named = SmallFlash(true);
    named.serial = "QZN-\xc3\xa9-2";  // UTF-8 passes through unchanged
    DeviceConfig none = SmallFlash();
    none.serial = "";
    auto first = bus.Attach(Mode::Application, SmallFlash());
    auto second = bus.Attach(Mode::Application, named);
    auto third = bus.Attach(Mode::Application, none);
    // The fourth attach uses up a default number although the boot loader reports none, which the
    // last check of this test relies on.
    auto fourth = bus.Attach(Mode::BootLoader, SmallFlash(false, false));

    // Returns nothing when the path is not in the list, so a device that is missing is told apart
    // from one that is listed without a serial number.
    auto serialOf = [](const auto& list, const std::string& path) {
        for (const auto& info : list)
            if (info.path == path) return std::optional<std::string>(info.serial);
        return std::optional<std::string>();
    };
    struct Row {
        const char* name;
        SimDevice device;
        const char* serial;
    } rows[] = {
        {"default", first, "SIM000001"},
        {"named, HID and vendor route", second, "QZN-\xc3\xa9-2"},
        {"none", third, ""},
        {"boot loader", fourth, ""},
    };
    const auto hid = bus.Enumerate();
    const auto usb = bus.Enumerate(UsbRoute::DriverB);
    for (const Row& r : rows) {
        EXPECT_EQ(r.device.Serial(), r.serial) << r.name;
        if (!r.device.HidPath().empty()) {
            EXPECT_EQ(serialOf(hid, r.device.HidPath()), r.serial) << r.name;
        }
        // A row that is not on the vendor route is skipped here without a failure. The two
        // assertions after the loop make sure that the rows meant to be on it really were
        // compared.
        if (const auto listed = serialOf(usb, r.device.UsbPath())) {
            EXPECT_EQ(*listed, r.serial) << r.name;
        }
    }
    ASSERT_TRUE(serialOf(usb, second.UsbPath())) << "app+usb is on the vendor route";
    ASSERT_TRUE(serialOf(usb, fourth.UsbPath())) << "the boot loader is on the vendor route";

    // Through the boot loader and the boot programmer and back: the same number.
    const std::pair<Mode, const char*> road[] = {
        {Mode::BootLoader, ""}, {Mode::BootProgrammer, ""}, {Mode::Application, "SIM000001"}};
    for (const auto& [mode, serial] : road) {
        // PlugAs brings the same physical device back in the given mode, so its paths have to be
        // fetched again after each step.
        first.PlugAs(mode);
        EXPECT_EQ(first.Serial(), serial);
        const auto path = mode == Mode::Application ? first.HidPath() : first.UsbPath();
        const auto listed = mode == Mode::Application
                                ? serialOf(bus.Enumerate(), path)
                                : serialOf(bus.Enumerate(UsbRoute::DriverB), path);
        EXPECT_EQ(listed, serial);
    }
    // A device plugged in later gets the next number: none is reused.
    first.Unplug();
    // Four devices were attached before this one. The second and third had their serial set in the
    // config, yet they count too, hence 5 and not 3.
    EXPECT_EQ(bus.Attach(Mode::Application, SmallFlash()).Serial(), "SIM000005");
}

TEST_F(SimulatedBusTest, EachModeServesOnlyItsOwnVendorRequests) {
    struct Case {
        const char* name;
        Mode mode;
        bool ramRead, ramWrite, flashRead, erase;
    } cases[] = {
        {"boot loader", Mode::BootLoader, true, true, false, false},
        {"boot programmer", Mode::BootProgrammer, false, false, true, true},
        {"application vendor interface", Mode::Application, true, false, true, true},
    };
    for (const auto& c : cases) {
        SimulatedBus local(FastOptions());
        local.Attach(c.mode, SmallFlash(true));
        auto usb = local.Open(UsbRoute::DriverB, 0);
        ASSERT_NE(usb, nullptr) << c.name;
        EXPECT_EQ(In(*usb, 0xA0, 0, 0, 1).has_value(), c.ramRead) << c.name;
        // The RAM address is split over the two setup fields, low half in value and high half in
        // index: 0x0000 and 0x4000 mean 0x40000000. The payload must not be empty, because this
        // request without data is the start request.
        EXPECT_EQ(Out(*usb, 0xA0, 0x0000, 0x4000, {1, 2, 3, 4}), c.ramWrite) << c.name;
        // The index is a page number: 0x400 times 256 is flash address 0x40000.
        EXPECT_EQ(In(*usb, 0xC3, 0, 0x400, 8).has_value(), c.flashRead) << c.name;
        // Value 1 starts an erase of the sector given in the index; the same request code read
        // with value 0 polls it.
        EXPECT_EQ(Out(*usb, 0xC4, 1, 9), c.erase) << c.name;
        // Standard (not vendor) requests are never served.
        int moved = 0;
        uint8_t byte = 0;
        // Request type 0x80 is a standard device-to-host request and 0x06 asks for a descriptor,
        // here the device descriptor.
        EXPECT_FALSE(usb->ControlTransfer(0x80, 0x06, 0x0100, 0, &byte, 1, TIMEOUT_MS, &moved));
    }
}

// ---- flash ----

// The flash seen through either transport: HID flash-mode reports of the
// application, or the boot programmer's vendor requests.
class FlashPort {
  public:
    virtual ~FlashPort() = default;
    // The address has to be a multiple of 256, since both ports divide by 256 and drop the
    // remainder, and the data must fit in one page.
    virtual bool Program(uint32_t address, const Bytes& data) = 0;
    // An empty result means that the read was refused or failed. A HID answer carries one page, so
    // length is at most 256.
    virtual Bytes Read(uint32_t address, uint16_t length) = 0;
    // True says that the command was accepted, not that the erase is over; Busy has to be polled
    // for that.
    virtual bool StartErase(uint16_t sector) = 0;
    virtual std::optional<bool> Busy(uint16_t sector) = 0;  // nothing: the poll failed
};

class HidFlashPort : public FlashPort {
  public:
    // Flash reports are refused outside flash mode, so the port switches it on when built. The
    // result is not checked here: if the switch fails, the calls that follow fail. The mode stays
    // on when the port goes.
    explicit HidFlashPort(HidDevice& d) : m_d(d) { FlashMode(d, true); }
    bool Program(uint32_t address, const Bytes& data) override {
        // Address 0x90000 becomes page 0x900, sent high byte first by WritePage.
        return WritePage(m_d, static_cast<uint16_t>(address / 256), data);
    }
    Bytes Read(uint32_t address, uint16_t length) override {
        return ReadPage(m_d, static_cast<uint16_t>(address / 256), length);
    }
    // The erase report has a single byte for the sector, so numbers have to stay below 256.
    bool StartErase(uint16_t sector) override { return SetOutput(m_d, {5, uint8_t(sector)}); }
    // The status report names no sector and answers for the flash as a whole, which is why the
    // argument is unused.
    std::optional<bool> Busy(uint16_t) override {
        const auto status = GetInput(m_d, 6, 2);
        if (status.empty()) return std::nullopt;
        return status[0] != 0;
    }

  private:
    // Borrowed, not owned: the handle must outlive the port.
    HidDevice& m_d;
};

class VendorFlashPort : public FlashPort {
  public:
    explicit VendorFlashPort(UsbDevice& d) : m_d(d) {}
    bool Program(uint32_t address, const Bytes& data) override {
        // Out compares the count moved with the payload size, so a write that was taken only in
        // part counts as refused.
        return Out(m_d, 0xC2, 1, static_cast<uint16_t>(address / 256), data);
    }
    Bytes Read(uint32_t address, uint16_t length) override {
        // Turns a failed transfer into an empty vector, so that both ports report a refused read
        // in the same way.
        return In(m_d, 0xC3, 0, static_cast<uint16_t>(address / 256), length).value_or(Bytes());
    }
    bool StartErase(uint16_t sector) override { return Out(m_d, 0xC4, 1, sector); }
    std::optional<bool> Busy(uint16_t sector) override {
        const auto status = In(m_d, 0xC4, 0, sector, 1);
        // A transfer that succeeds without delivering its one status byte counts as a failed poll,
        // not as an idle flash.
        if (!status || status->size() != 1) return std::nullopt;
        return (*status)[0] != 0;
    }

  private:
    UsbDevice& m_d;
};

// Runs the same expectations over both transports. The parameter picks the mode the device is
// attached in, and with it the kind of port; the test bodies use port and dev and do not know
// which transport is below.
class FlashSemantics : public SimulatedBusTest, public ::testing::WithParamInterface<Mode> {
  protected:
    // A fatal failure here makes the test framework skip the test body, so the bodies can use port
    // without a null check.
    void SetUp() override {
        dev = bus.Attach(GetParam(), SmallFlash());
        if (GetParam() == Mode::Application) {
            hid = OpenHid(dev);
            ASSERT_NE(hid, nullptr);
            port = std::make_unique<HidFlashPort>(*hid);
        } else {
            usb = OpenUsb();
            ASSERT_NE(usb, nullptr);
            // The boot programmer needs no mode switch: its flash requests are served as soon as
            // it is attached.
            port = std::make_unique<VendorFlashPort>(*usb);
        }
    }

    SimDevice dev;
    std::unique_ptr<HidDevice> hid;
    std::unique_ptr<UsbDevice> usb;
    // Declared after the handles so that it is destroyed before them, as it keeps a reference to
    // one of the two.
    std::unique_ptr<FlashPort> port;
};

TEST_P(FlashSemantics, WritingWithoutEraseAndsBitsAndEraseClearsOneSector) {
    constexpr uint32_t SECTOR9 = 0x90000;
    // Markers on both sides of sector 9: 0x8FFFF is the last byte of sector 8 and 0xA0000 the
    // first of sector 10. An erase that is off by one byte or one sector would turn one of them
    // into 0xFF.
    dev.WriteFlash(SECTOR9 - 1, {0x12});
    dev.WriteFlash(SECTOR9 + 0x10000, {0x34});

    // Programming can clear bits but not set them. From erased 0xFF the first byte goes to 0xF0
    // and then, with 0x0F, to 0x00; the second stays 0x3C under 0xFF; the third stays 0xFF and is
    // then cleared by 0x00.
    ASSERT_TRUE(port->Program(SECTOR9, {0xF0, 0x3C, 0xFF}));
    ASSERT_TRUE(port->Program(SECTOR9, {0x0F, 0xFF, 0x00}));
    // A second write over unerased data is corrupted visibly, not replaced.
    EXPECT_EQ(port->Read(SECTOR9, 3), (Bytes{0x00, 0x3C, 0x00}));

    ASSERT_TRUE(port->StartErase(9));
    // A poll that fails reads as not busy, so a broken transport ends the loop instead of hanging
    // it; the check of the sector content then tells whether the erase took place.
    while (port->Busy(9).value_or(false)) {
    }
    // Read through the device itself, not through the port, so a fault in the transport cannot
    // hide a wrong flash content.
    EXPECT_EQ(dev.ReadFlash(SECTOR9, 0x10000), Bytes(0x10000, 0xFF));
    EXPECT_EQ(dev.ReadFlash(SECTOR9 - 1, 1), Bytes{0x12}) << "the sector before is untouched";
    EXPECT_EQ(dev.ReadFlash(SECTOR9 + 0x10000, 1), Bytes{0x34}) << "the sector after too";

    // The same cells take new data exactly once they are back at 0xFF, which shows that the erase,
    // and not the earlier write, decides the result.
    ASSERT_TRUE(port->Program(SECTOR9, {0x5A, 0xA5}));
    EXPECT_EQ(port->Read(SECTOR9, 2), (Bytes{0x5A, 0xA5}));
}

TEST_P(FlashSemantics, EraseIsBusyForTheSetPollsAndDropsWritesMeanwhile) {
    dev.SetEraseBusyPolls(3);
    // A programmed byte makes the erase visible: without it 0xFF at the end would prove nothing.
    dev.WriteFlash(0x90000, {0x00});
    ASSERT_TRUE(port->StartErase(9));
    // The flash accepts the command but drops the data while it erases.
    EXPECT_TRUE(port->Program(0x90000, {0x42}));
    EXPECT_EQ(dev.DroppedWrites(), 1);
    std::vector<bool> polls;
    // Five polls against a setting of three show both edges: the third still answers busy, the
    // fourth is done, and the fifth does not start over.
    for (int i = 0; i < 5; ++i) polls.push_back(port->Busy(9).value_or(false));
    EXPECT_EQ(polls, (std::vector<bool>{true, true, true, false, false}));
    // 0xFF proves two things at once: the old 0x00 was erased, and the 0x42 sent meanwhile was not
    // applied later.
    EXPECT_EQ(dev.ReadFlash(0x90000, 1), Bytes{0xFF});

    dev.SetEraseStuck(true);
    ASSERT_TRUE(port->StartErase(10));
    // The answer is compared as an optional, so a poll that fails is not taken for a busy one.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(port->Busy(10), true) << "poll " << i;
    dev.SetEraseStuck(false);
    // Clearing the flag is enough: the very next poll reports the erase as done, without another
    // start command.
    EXPECT_EQ(port->Busy(10), false);
}

TEST_P(FlashSemantics, PagesAndSectorsOutsideTheFlashAreRefused) {
    // 1 MiB: sectors 0-15, pages 0-0xFFF.
    EXPECT_FALSE(port->StartErase(16));
    // 0x100000 divided by 256 is page 0x1000, the first one past the end. It still fits the 16-bit
    // page field, so it is the device that refuses it and not a wrapped number that hits page 0.
    EXPECT_FALSE(port->Program(0x100000, {0}));
    EXPECT_TRUE(port->Read(0x100000, 1).empty());
    // Page 0xFFF with a full 256 bytes ends exactly at the last byte of the flash.
    EXPECT_TRUE(port->Program(0xFFF00, Bytes(256, 0)));
}

INSTANTIATE_TEST_SUITE_P(BothTransports, FlashSemantics,
                         ::testing::Values(Mode::Application, Mode::BootProgrammer),
                         [](const auto& info) {
                             // The suffix becomes part of the test name, so it must be unique per
                             // mode and made of letters, digits or underscores.
                             return info.param == Mode::Application ? "Hid" : "Vendor";
                         });

// Replays one table of reports three times: before flash mode, in it and after it. The row order
// matters for the middle pass: the read request comes before the fetch of its data, and the erase
// comes last but for its status, so that the page write is not dropped.
TEST_F(SimulatedBusTest, FlashReportsAreRefusedOutsideFlashMode) {
    auto dev = bus.Attach(Mode::Application, SmallFlash());
    auto hid = OpenHid(dev);
    ASSERT_NE(hid, nullptr);
    // This local type hides the Report helper function for the rest of the test, so buffers are
    // written out as plain lists here.
    struct Report {
        const char* name;
        std::function<bool()> send;
    } reports[] = {
        {"page read request",
         [&] {
             // Page 0x0900 and count 0x0100, both high byte first: 256 bytes from address 0x90000.
             return SetOutput(*hid, {2, 0x09, 0x00, 0x01, 0x00});
         }},
        {"page data", [&] { return !GetInput(*hid, 3, 257).empty(); }},
        {"page write", [&] { return WritePage(*hid, 0x900, {0x00}); }},
        {"sector erase",
         [&] {
             return SetOutput(*hid, {5, 9});
         }},
        {"erase status", [&] { return !GetInput(*hid, 6, 2).empty(); }},
    };
    for (const auto& r : reports) EXPECT_FALSE(r.send()) << r.name << " before flash mode";
    // This is the byte the refused page write aimed at, page 0x900. It has to be checked before
    // the pass in flash mode, which does write there.
    EXPECT_EQ(dev.ReadFlash(0x90000, 1), Bytes{0xFF}) << "nothing was written";
    ASSERT_TRUE(FlashMode(*hid, true));
    EXPECT_TRUE(dev.InFlashMode());
    for (const auto& r : reports) EXPECT_TRUE(r.send()) << r.name << " in flash mode";
    ASSERT_TRUE(FlashMode(*hid, false));
    for (const auto& r : reports) EXPECT_FALSE(r.send()) << r.name << " after flash mode";
    EXPECT_FALSE(SetFeature(*hid, {1, 2})) << "only 0 and 1 switch the mode";
}

// ---- RAM download, start and reset ----

// Writes a boot image into RAM the way the configurator's download does,
// checks every block's read-back, then sends the start request.
void DownloadAndStart(UsbDevice& usb, const Bytes& file) {
    // The assertions need a function that returns void, and a fatal one leaves only this helper:
    // the calling test carries on with its own checks.
    const auto image = ParseBootImage(file.data(), file.size());
    ASSERT_TRUE(image);
    for (const auto& s : image->sections) {
        // A section of 5000 bytes goes out as blocks of 2048, 2048 and 904. An empty section sends
        // nothing, which matters because a write without data would start the device early.
        for (size_t p = 0; p < s.data.size(); p += 2048) {
            const Bytes block(s.data.begin() + p,
                              s.data.begin() + std::min(s.data.size(), p + 2048));
            const uint32_t a = s.address + static_cast<uint32_t>(p);
            // Block address 0x40000800 travels as value 0x0800 and index 0x4000.
            ASSERT_TRUE(Out(usb, 0xA0, uint16_t(a), uint16_t(a >> 16), block));
            // Compares an optional with the block, so a failed read-back is reported just like one
            // with wrong bytes.
            EXPECT_EQ(In(usb, 0xA0, uint16_t(a), uint16_t(a >> 16), uint16_t(block.size())), block);
        }
    }
    // The same request as a block write, but with no payload: the address is then the entry point
    // to jump to. It must come last, since the device leaves the bus on it and the handle is dead
    // afterwards.
    ASSERT_TRUE(Out(usb, 0xA0, uint16_t(image->entry), uint16_t(image->entry >> 16)));
}

TEST_F(SimulatedBusTest, StartedRamImageReenumeratesAsWhatItIs) {
    Bytes headless = BuildBootProgrammerImage();
    // Offset 12 follows the 4-byte file head, the 4-byte word count and the 4-byte load address.
    // Changing a byte there leaves the file structure valid, so the download still succeeds and
    // only the started program is unknown.
    headless[12] ^= 0xFF;  // the first byte of the program header
    struct Case {
        const char* name;
        Bytes image;
        bool comesBack;
        Mode mode;
        size_t hid, driverB;
        uint16_t productId;
    } cases[] = {
        {"boot programmer", BuildBootProgrammerImage(), true, Mode::BootProgrammer, 0, 1, 0x4720},
        {"application", BuildApplicationImage("V9.99"), true, Mode::Application, 1, 0, 0x00EA},
        {"no program header", headless, false, Mode::BootLoader, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SimulatedBus local(FastOptions());
        // The flash is blank on purpose: whatever runs after the start can only have come from
        // RAM, and a power cycle has no firmware to fall back on.
        auto dev = local.Attach(Mode::BootLoader, SmallFlash(false, false));
        auto usb = local.Open(UsbRoute::DriverB, 0);
        ASSERT_NE(usb, nullptr);
        const std::string oldPath = usb->Path();
        DownloadAndStart(*usb, c.image);

        // Gone at once: the old handle fails from now on.
        EXPECT_FALSE(dev.IsAttached()) << c.name;
        EXPECT_TRUE(local.Enumerate(UsbRoute::DriverB).empty()) << c.name;
        EXPECT_FALSE(In(*usb, 0xA0, 0, 0, 1)) << c.name;

        // The return is held back until this call, which gives the checks above a fixed moment at
        // which the device is gone.
        local.Settle();
        EXPECT_EQ(dev.IsAttached(), c.comesBack) << c.name;
        EXPECT_EQ(dev.IsHalted(), !c.comesBack) << c.name;
        EXPECT_FALSE(In(*usb, 0xA0, 0, 0, 1)) << c.name << ": the old handle stays dead";
        const auto hid = local.Enumerate();
        const auto driverB = local.Enumerate(UsbRoute::DriverB);
        ASSERT_EQ(hid.size(), c.hid) << c.name;
        ASSERT_EQ(driverB.size(), c.driverB) << c.name;
        // The unknown program never returns by itself and leaves the device halted. The mode in
        // its table row is therefore not compared, and the row ends here.
        if (!c.comesBack) {
            dev.PowerCycle();  // a blank flash boots the boot loader again
            EXPECT_EQ(dev.ProductId(), 0x00F3) << c.name;
            continue;
        }
        EXPECT_EQ(dev.CurrentMode(), c.mode) << c.name;
        EXPECT_EQ(dev.ProductId(), c.productId) << c.name;
        EXPECT_EQ(dev.VendorId(), 0x04B4) << c.name;
        // Among the images that come back, the one on the vendor route is the boot programmer; the
        // application was given no vendor interface and is reached by HID.
        if (c.driverB == 1) {
            EXPECT_NE(driverB[0].path, oldPath) << c.name << ": a new device, a new address";
            auto programmer = local.Open(UsbRoute::DriverB, 0);
            ASSERT_NE(programmer, nullptr);
            // The boot loader refuses an erase, so its acceptance shows that the programmer's
            // requests are really served, beyond the changed product ID.
            EXPECT_TRUE(Out(*programmer, 0xC4, 1, 0)) << c.name;
        } else {
            auto app = local.Open(hid[0].path);
            ASSERT_NE(app, nullptr);
            const auto version = GetInput(*app, 20, 256);
            // V9.99 was built into the downloaded image, so this text can come neither from the
            // blank flash nor from a factory version.
            EXPECT_EQ(std::string(version.begin(), version.begin() + 5), "V9.99") << c.name;
        }
    }
}

TEST_F(SimulatedBusTest, DeviceResetReportReenumeratesFromWhatTheFlashHolds) {
    struct Case {
        const char* name;
        bool eraseFirmware;
        Mode mode;
        uint16_t productId;
    } cases[] = {
        {"valid firmware in flash", false, Mode::Application, 0x00EA},
        {"firmware sector erased", true, Mode::BootLoader, 0x00F3},
    };
    for (const auto& c : cases) {
        SimulatedBus local(FastOptions());
        auto dev = local.Attach(Mode::Application, SmallFlash());
        auto hid = local.Open(dev.HidPath());
        ASSERT_NE(hid, nullptr);
        const std::string oldPath = dev.HidPath();
        if (c.eraseFirmware) {
            ASSERT_TRUE(FlashMode(*hid, true));
            // Expects one busy answer, which is what a device gives when SetEraseBusyPolls was not
            // called; -1 would mean a failed exchange. Sector 0 holds the start of the firmware.
            ASSERT_EQ(EraseSector(*hid, 0), 1);
            ASSERT_TRUE(FlashMode(*hid, false));
        }
        // Report 0x12 resets the device. It detaches before the call returns, yet the call itself
        // still reports success.
        ASSERT_TRUE(SetOutput(*hid, {0x12, 0x00}));
        EXPECT_FALSE(dev.IsAttached()) << c.name;
        // Every call on the old handle fails, before and after the return.
        for (int round = 0; round < 2; ++round) {
            EXPECT_FALSE(FlashMode(*hid, true)) << c.name;
            EXPECT_TRUE(GetFeature(*hid, 7, 2).empty()) << c.name;
            EXPECT_FALSE(SetOutput(*hid, {9, 0x10, 0, 1})) << c.name;
            EXPECT_TRUE(GetInput(*hid, 19, 6).empty()) << c.name;
            // The first round thus ends with the device back on the bus, and the second repeats
            // the same calls while a device with the same HID path may be live again. The Settle
            // at the end of the second round finds nothing left to bring back.
            local.Settle();
        }
        EXPECT_TRUE(dev.IsAttached()) << c.name;
        EXPECT_EQ(dev.CurrentMode(), c.mode) << c.name;
        EXPECT_EQ(dev.ProductId(), c.productId) << c.name;
        if (c.mode == Mode::Application) {
            EXPECT_EQ(dev.HidPath(), oldPath) << "hidraw numbers are reused";
            auto again = local.Open(dev.HidPath());
            ASSERT_NE(again, nullptr);
            EXPECT_FALSE(GetInput(*again, 19, 6).empty());
            // The flash mode calls on the dead handle must not have reached the device that came
            // back.
            EXPECT_FALSE(dev.InFlashMode());
        } else {
            EXPECT_EQ(local.Enumerate(UsbRoute::DriverB).size(), 1u);
        }
    }
}

// ---- reports ----

TEST_F(SimulatedBusTest, ReportsAnswerFromByteZeroWithTheDeviceState) {
    auto dev = bus.Attach(Mode::Application, SmallFlash());
    auto hid = OpenHid(dev);
    ASSERT_NE(hid, nullptr);

    // FPGA version register, read as the version query does (256-byte buffer).
    ASSERT_TRUE(SetOutput(*hid, {9, 0x10, 0x00, 1}));
    auto reply = GetInput(*hid, 10, 256);
    ASSERT_EQ(reply.size(), 256u);
    EXPECT_EQ(reply[0], DEFAULT_FPGA_VERSION);
    EXPECT_EQ(reply[1], 0) << "the answer does not repeat the report ID";

    // I2C write of three bytes, read back; an absent chip reads 0xFF.
    ASSERT_TRUE(SetOutput(*hid, Report({11, 0x10, 0x05, 3, 0xA1, 0xA2, 0xA3}, 36)));
    // Three bytes from register 5 land in 5, 6 and 7, so register 6 holds the middle one, 0xA2.
    EXPECT_EQ(dev.I2cRegister(0x10, 6), 0xA2);
    ASSERT_TRUE(SetOutput(*hid, {9, 0x10, 0x05, 3}));
    reply = GetInput(*hid, 10, 36);
    ASSERT_EQ(reply.size(), 36u);
    // The fourth byte shows that the answer ends after the count asked for and that the rest of
    // the buffer is zero.
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), (Bytes{0xA1, 0xA2, 0xA3, 0x00}));
    ASSERT_TRUE(SetOutput(*hid, {9, 0x50, 0x00, 2}));
    reply = GetInput(*hid, 10, 36);
    ASSERT_EQ(reply.size(), 36u);
    EXPECT_EQ(reply[1], 0xFF);

    // Camera: 16-bit register addresses, high byte first.
    ASSERT_TRUE(SetOutput(*hid, Report({17, 0x30, 0x12, 2, 0xAB, 0xCD}, 36)));
    // The start address 0x3012 comes from the bytes 0x30 and 0x12, and the second data byte goes
    // to the next address, 0x3013.
    EXPECT_EQ(dev.CameraRegister(0x3012), 0xAB);
    EXPECT_EQ(dev.CameraRegister(0x3013), 0xCD);
    ASSERT_TRUE(SetOutput(*hid, {15, 0x30, 0x12, 2}));
    reply = GetInput(*hid, 16, 33);
    ASSERT_EQ(reply.size(), 33u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 3), (Bytes{0xAB, 0xCD, 0x00}));

    // LMH0394: the write carries its whole 32-byte field.
    dev.SetLmh0394Register(0x05, 0x77);
    ASSERT_TRUE(SetOutput(*hid, Report({14, 0x04, 0x5A}, 34)));
    EXPECT_EQ(dev.Lmh0394Register(0x04), 0x5A);
    EXPECT_EQ(dev.Lmh0394Register(0x05), 0x00);
    ASSERT_TRUE(SetOutput(*hid, {12, 0x04}));
    reply = GetInput(*hid, 13, 33);
    ASSERT_EQ(reply.size(), 33u);
    EXPECT_EQ(reply[0], 0x5A);

    // Video format, little-endian, and the interlace flag.
    EXPECT_EQ(GetInput(*hid, 19, 6), (Bytes{0x80, 0x07, 0x38, 0x04, 0x00, 0x00}));
    dev.SetVideoFormat(1280, 720, true);
    EXPECT_EQ(GetInput(*hid, 19, 6), (Bytes{0x00, 0x05, 0xD0, 0x02, 0x00, 0x01}));

    // Firmware version: twelve text bytes, then zeros.
    reply = GetInput(*hid, 20, 256);
    ASSERT_EQ(reply.size(), 256u);
    EXPECT_EQ(std::string(reply.begin(), reply.begin() + 10), FACTORY_FIRMWARE_VERSION);
    EXPECT_EQ(reply[10], 0);

    // Input and resolution: codes outside the lists are refused.
    EXPECT_TRUE(SetFeature(*hid, {7, 3}));
    EXPECT_FALSE(SetFeature(*hid, {7, 4}));
    // The refused code 4 has left the accepted 3 in place. The answer starts with the value
    // itself, in the byte where the request had the report ID.
    EXPECT_EQ(GetFeature(*hid, 7, 2), (Bytes{3, 0}));
    EXPECT_TRUE(SetFeature(*hid, {8, 6}));
    EXPECT_FALSE(SetFeature(*hid, {8, 7}));
    EXPECT_EQ(GetFeature(*hid, 8, 2), (Bytes{6, 0}));

    // Unknown reports and register counts outside 1-32 are refused.
    EXPECT_FALSE(SetOutput(*hid, Report({0x50, 0x10, 0x02, 0xAA, 0xBB}, 36)));
    EXPECT_TRUE(GetInput(*hid, 0x21, 256).empty());
    // 33 is one above the largest count and 0 one below the smallest; the two checks use different
    // read reports, so both have to enforce the range.
    EXPECT_FALSE(SetOutput(*hid, {9, 0x10, 0x00, 33}));
    EXPECT_FALSE(SetOutput(*hid, {15, 0x30, 0x12, 0}));
}

// ---- trace ----

TEST_F(SimulatedBusTest, TraceLinesAreByteExact) {
    auto dev = bus.Attach(Mode::Application, SmallFlash(true));
    // Set so that the feature report below has a value other than zero to show: it appears as 0200
    // in its trace line.
    dev.SetInput(2);
    auto hid = OpenHid(dev);
    auto usb = OpenUsb();
    ASSERT_TRUE(hid && usb);
    SetFeature(*hid, {1, 1});
    GetInput(*hid, 6, 2);
    GetFeature(*hid, 7, 2);
    SetOutput(*hid, {0x50, 0x10});
    In(*usb, 0xA0, 0, 0, 1);
    Out(*usb, 0xC2, 1, 0x0900, {0x11, 0x22});
    // Starts an erase of sector 10 and does not wait for it. The read of page 0x900 that follows
    // is still answered, with the data just written in sector 9.
    Out(*usb, 0xC4, 1, 0x000A);
    In(*usb, 0xC3, 0, 0x0900, 0x400);
    dev.Unplug();
    // Calls on a handle whose device is gone are traced too, as failures and without data.
    SetFeature(*hid, {1, 0});
    In(*usb, 0xC4, 0, 0x000A, 1);
    // The read asks for 0x400 bytes: the two just written, then 0x3FE erased ones at two hex
    // digits each.
    const std::string page = "1122" + std::string(2 * 0x3FE, 'f');
    // The whole list is compared, so an extra line fails as well: opening a handle and SetInput
    // leave no trace. HID lines show the full buffer sent and then the answer, USB lines show
    // request, value, index and then the length in hex or the payload, with a dash for none. On
    // attach the USB line comes first, on detach last.
    EXPECT_EQ(TakeTrace(), (std::vector<std::string>{
                               "bus attach 04b4:00ea usb",
                               "bus attach 04b4:00ea hid",
                               "hid set_feature 0101 ok",
                               "hid get_input 0600 ok 0000",
                               "hid get_feature 0700 ok 0200",
                               "hid set_output 5010 fail",
                               "usb in a0 0000 0000 1 ok 00",
                               "usb out c2 0001 0900 1122 ok",
                               "usb out c4 0001 000a - ok",
                               "usb in c3 0000 0900 400 ok " + page,
                               "bus detach 04b4:00ea hid",
                               "bus detach 04b4:00ea usb",
                               "hid set_feature 0100 fail",
                               "usb in c4 0000 000a 1 fail",
                           }));
}

// ---- faults ----

TEST_F(SimulatedBusTest, EachFaultFiresAtTheExchangeAskedFor) {
    using Result = std::optional<Bytes>;
    using Exchange_ = std::function<Result(HidDevice*, UsbDevice*)>;
    // The exchanges below share one shape: nothing for a failure, an empty vector for a write that
    // went through, the received bytes for a read. That lets the loop compare a faulty exchange
    // with a normal one without knowing its kind.
    const Exchange_ i2cRequest = [](HidDevice* h, UsbDevice*) -> Result {
        return SetOutput(*h, {9, 0x10, 0, 1}) ? Result(Bytes{}) : std::nullopt;
    };
    const Exchange_ versionReport = [](HidDevice* h, UsbDevice*) -> Result {
        auto r = Report({20}, 16);
        // Calls the device directly instead of using GetInput, so that a failure is kept apart as
        // an empty optional.
        return h->GetInputReport(r.data(), r.size()) ? Result(r) : std::nullopt;
    };
    const Exchange_ ramRead = [](HidDevice*, UsbDevice* u) {
        return In(*u, 0xA0, 0x3000, 0x4000, 4);
    };
    const Exchange_ ramWrite = [](HidDevice*, UsbDevice* u) -> Result {
        return Out(*u, 0xA0, 0x3000, 0x4000, {1, 2, 3, 4}) ? Result(Bytes{}) : std::nullopt;
    };
    struct Case {
        const char* name;
        Mode mode;
        // In order: what happens, on which kind of exchange, for which report ID or request code
        // (-1 matches whichever comes), at which matching exchange it fires, and for a short
        // transfer how many bytes still arrive.
        Fault fault;
        Exchange_ exchange;
        Result atFault;  // what the nth exchange gives
    } cases[] = {
        {"fail the 3rd I2C read request",
         Mode::Application,
         {FaultKind::Fail, Exchange::HidSetOutput, 9, 3},
         i2cRequest,
         std::nullopt},
        {"fail the 2nd RAM read-back",
         Mode::BootLoader,
         {FaultKind::Fail, Exchange::UsbIn, 0xA0, 2},
         ramRead,
         std::nullopt},
        {"short 2nd in transfer",
         Mode::BootLoader,
         {FaultKind::Short, Exchange::UsbIn, -1, 2, 1},
         ramRead,
         Bytes{1}},
        {"short 4th input report",
         Mode::Application,
         {FaultKind::Short, Exchange::HidGetInput, 20, 4, 1},
         versionReport,
         Report({'V'}, 16)},
        {"corrupt the 4th RAM read-back",
         Mode::BootLoader,
         {FaultKind::Corrupt, Exchange::UsbIn, 0xA0, 4},
         ramRead,
         Bytes{0xFE, 2, 3, 4}},
        {"stall the 2nd RAM write",
         Mode::BootLoader,
         {FaultKind::Stall, Exchange::UsbOut, 0xA0, 2},
         ramWrite,
         std::nullopt},
        {"unplug at the 3rd exchange",
         Mode::Application,
         {FaultKind::Unplug, Exchange::Any, -1, 3},
         i2cRequest,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SimulatedBus local(FastOptions());
        auto dev = local.Attach(c.mode, SmallFlash());
        // Address 0x40003000 is what the RAM exchanges above reach with value 0x3000 and index
        // 0x4000. The corrupted read-back turns its first byte from 0x01 into 0xFE, all bits
        // inverted.
        dev.WriteRam(0x40003000, {1, 2, 3, 4});
        // One of the two handles is null in each row, as these devices are on a single route. Each
        // exchange uses only the handle that its mode provides.
        auto hid = local.Open(dev.HidPath());
        auto usb = local.Open(UsbRoute::DriverB, 0);
        // Counting starts here, so the fault must be set before the first exchange that is meant
        // to count.
        const int id = dev.InjectFault(c.fault);
        // Exchanges of other kinds do not count.
        if (c.fault.on == Exchange::HidSetOutput || c.fault.on == Exchange::HidGetInput)
            GetFeature(*hid, 7, 2);
        // A write to 0x40000000, away from the four bytes at 0x40003000 that the reads compare. It
        // carries data because an empty write would start the device. Rows that match any exchange
        // get no such extra call, as it would shift their count.
        if (c.fault.on == Exchange::UsbIn) Out(*usb, 0xA0, 0, 0x4000, {0, 0, 0, 0});
        if (c.fault.on == Exchange::UsbOut) In(*usb, 0xA0, 0, 0, 1);
        // This is exchange number one. It runs undisturbed and sets the result that the later
        // normal exchanges have to match.
        const Result normal = c.exchange(hid.get(), usb.get());
        ASSERT_TRUE(normal) << c.name;
        for (int n = 2; n <= 5; ++n) {
            // Asked before exchange n, so the answer covers those up to n - 1. With nth 2 it is
            // false at n 2 and true from n 3 on. A fault fires once: the exchanges after it are
            // normal again, except after an unplug.
            EXPECT_EQ(dev.FaultFired(id), n > c.fault.nth) << c.name << " before exchange " << n;
            const Result r = c.exchange(hid.get(), usb.get());
            if (n == c.fault.nth) {
                EXPECT_EQ(r, c.atFault) << c.name << " exchange " << n;
            } else if (c.fault.kind == FaultKind::Unplug && n > c.fault.nth) {
                EXPECT_FALSE(r) << c.name << ": everything fails once unplugged";
            } else {
                EXPECT_EQ(r, normal) << c.name << " exchange " << n;
            }
        }
        EXPECT_EQ(dev.IsAttached(), c.fault.kind != FaultKind::Unplug) << c.name;
        if (c.fault.kind == FaultKind::Corrupt) {
            EXPECT_EQ(dev.ReadRam(0x40003000, 4), (Bytes{1, 2, 3, 4})) << "RAM itself is intact";
        }
        if (c.fault.kind == FaultKind::Stall) {
            // The options cut the wait itself to nothing, so the test checks the recorded timeout
            // instead of measuring time.
            EXPECT_EQ(dev.LastStallTimeoutMs(), TIMEOUT_MS)
                << "the stall waits for the timeout given";
        }
    }
}

// ---- device changes ----

TEST_F(SimulatedBusTest, MonitorsSeeAttachDetachAndReenumeration) {
    // The lock covers callbacks that arrive on another thread. The checks below read the lists
    // without it and therefore come after a Settle, when the pending events have been delivered.
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> events;
        void Add(const DeviceEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back((e.added ? "+" : "-") + e.subsystem + " " + e.path);
        }
    } all, hidOnly;
    auto monitorAll = bus.NewMonitor();
    // The filter goes by subsystem name, so this monitor misses the USB events and sees half of
    // what the other one does.
    auto monitorHid = bus.NewMonitor({"hidraw"});
    // Started before the attach, since the expected lists begin with the arrival of the device.
    ASSERT_TRUE(monitorAll->Start([&](const DeviceEvent& e) { all.Add(e); }));
    ASSERT_TRUE(monitorHid->Start([&](const DeviceEvent& e) { hidOnly.Add(e); }));

    auto dev = bus.Attach(Mode::Application, SmallFlash());
    bus.Settle();
    const std::string usb1 = dev.UsbPath();
    auto hid = OpenHid(dev);
    ASSERT_TRUE(SetOutput(*hid, {0x12, 0x00}));
    bus.Settle();
    const std::string usb2 = dev.UsbPath();
    // The USB path changes with a reset while the hidraw name stays, so the lists below need both
    // USB paths.
    EXPECT_NE(usb1, usb2);
    EXPECT_EQ(all.events, (std::vector<std::string>{"+usb " + usb1, "+hidraw sim-hidraw0",
                                                    "-hidraw sim-hidraw0", "-usb " + usb1,
                                                    "+usb " + usb2, "+hidraw sim-hidraw0"}));
    EXPECT_EQ(hidOnly.events,
              (std::vector<std::string>{"+hidraw sim-hidraw0", "-hidraw sim-hidraw0",
                                        "+hidraw sim-hidraw0"}));

    monitorAll->Stop();
    dev.Unplug();
    bus.Settle();
    EXPECT_EQ(all.events.size(), 6u) << "nothing arrives after Stop";
    // The monitor still running gets the fourth event, the detach of hidraw, which shows that
    // stopping one monitor does not affect the other.
    EXPECT_EQ(hidOnly.events.size(), 4u);
}

// Two threads use the bus while resets take the device away and bring it back. Most results are
// ignored on purpose, because a call can fail at any moment; what counts is that nothing deadlocks
// or crashes and that the device is there at the end.
TEST_F(SimulatedBusTest, WorkerExchangesWhileTheUiThreadEnumerates) {
    bus.SetReenumerationDelay(1);  // resets come back on the bus's own thread
    auto dev = bus.Attach(Mode::Application, SmallFlash(true));
    std::atomic<int> callbacks{0};
    auto monitor = bus.NewMonitor();
    // Enumerate is called from inside the callback. If the bus held a plain lock while it
    // notifies, this would deadlock.
    monitor->Start([&](const DeviceEvent&) {
        bus.Enumerate();  // receivers may look at the bus from the callback
        ++callbacks;
    });
    std::thread worker([&] {
        for (int i = 0; i < 300; ++i) {
            const auto list = bus.Enumerate();
            // An empty list or a null handle is normal here: the device may be between a reset and
            // its return.
            if (list.empty()) continue;
            auto hid = bus.Open(list[0].path);
            if (!hid) continue;
            GetInput(*hid, 19, 6);
            // Taken at i 0, 60, 120, 180 and 240, so there are at most five resets; one is skipped
            // if the device is away at that moment.
            if (i % 60 == 0) SetOutput(*hid, {0x12, 0});
        }
    });
    for (int i = 0; i < 300; ++i) {
        bus.Enumerate(UsbRoute::DriverB);
        // Shares the bus with the worker on the other route, while ReadFlash below goes straight
        // to the device state and works without a handle.
        if (auto usb = bus.Open(UsbRoute::DriverB, 0)) In(*usb, 0xC3, 0, 0, 16);
        dev.ReadFlash(0, 16);
    }
    worker.join();
    // The last reset may still be pending when the worker ends, so the bus has to settle before
    // the device can be expected on it.
    bus.Settle();
    EXPECT_TRUE(dev.IsAttached());
    EXPECT_GT(callbacks.load(), 0);
    // Stopped before the counter that the callback refers to goes out of scope.
    monitor->Stop();
}

TEST(SimulatedBusLifetime, HandlesOutliveTheBusAndFail) {
    // Declared outside the block so that handles, the second bus object and the device all survive
    // the bus they came from.
    std::unique_ptr<HidDevice> hid;
    std::unique_ptr<UsbDevice> usb;
    std::unique_ptr<HidBus> hidBus;
    SimDevice dev;
    {
        SimulatedBus bus(FastOptions());
        dev = bus.Attach(Mode::Application, SmallFlash(true));
        hid = bus.Open(dev.HidPath());
        usb = bus.Open(UsbRoute::DriverB, 0);
        hidBus = bus.NewHidBus();
        ASSERT_TRUE(hid && usb);
        // A reset in flight when the bus goes.
        ASSERT_TRUE(SetOutput(*hid, {0x12, 0}));
    }
    EXPECT_FALSE(SetFeature(*hid, {7, 1}));
    EXPECT_FALSE(In(*usb, 0xA0, 0, 0, 1));
    // The name was valid while the bus lived; now opening it gives null and does not reach into
    // the destroyed bus.
    EXPECT_EQ(hidBus->Open("sim-hidraw0"), nullptr);
    // The device keeps its own memory: the flash still starts with the signature of the factory
    // firmware image.
    EXPECT_EQ(dev.ReadFlash(0, 2), (Bytes{'C', 'Y'}));
}

// ---- environment ----

std::string TempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            ("qzn-sim-" + std::to_string(::getpid()) + "-" + name))
        .string();
}

// Entries are separated by commas and may have spaces around them, and none adds no device. The
// last row shows that the list is worked through in order: the application before the bad entry is
// attached although the call reports failure.
TEST(SimulatedBusEnvironment, DeviceListNamesTheModes) {
    struct Case {
        const char* list;
        bool ok;
        size_t hid, driverB;
    } cases[] = {
        {"app", true, 1, 0},  {"app+usb", true, 1, 1},
        {"boot", true, 0, 1}, {" app+usb , boot", true, 1, 2},
        {"none", true, 0, 0}, {"app,bogus", false, 1, 0},
    };
    for (const auto& c : cases) {
        SimulatedBus bus(FastOptions());
        std::string error;
        EXPECT_EQ(bus.AttachFromList(c.list, "", &error), c.ok) << c.list;
        EXPECT_EQ(error.find("bogus") != std::string::npos, !c.ok) << c.list << ": " << error;
        EXPECT_EQ(bus.Enumerate().size(), c.hid) << c.list;
        EXPECT_EQ(bus.Enumerate(UsbRoute::DriverB).size(), c.driverB) << c.list;
    }
}

TEST(SimulatedBusEnvironment, TraceFileAndFlashFileFollowTheVariables) {
    const std::string trace = TempPath("trace.txt");
    const std::string flash = TempPath("flash.bin");
    // A leftover file would be loaded as a kept flash, so the first bus has to find none and
    // create it.
    std::filesystem::remove(flash);
    ::unsetenv("QZN_SIMULATE");
    EXPECT_EQ(SimulatedBus::FromEnvironment(), nullptr);

    ::setenv("QZN_SIMULATE", "boot", 1);
    ::setenv("QZN_SIM_TRACE", trace.c_str(), 1);
    ::setenv("QZN_SIM_FLASH", flash.c_str(), 1);
    {
        auto bus = SimulatedBus::FromEnvironment();
        ASSERT_NE(bus, nullptr);
        auto usb = bus->Open(UsbRoute::DriverB, 0);
        ASSERT_NE(usb, nullptr);
        In(*usb, 0xA0, 0, 0, 1);
        // This goes to the device directly and not over the bus, which is why the expected trace
        // has no line for it. The block then ends the bus before the two files are examined.
        bus->Devices()[0].WriteFlash(0x1234, {0x42});
    }
    std::ifstream in(trace);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text, "bus attach 04b4:00f3 usb\nusb in a0 0000 0000 1 ok 00\n");
    EXPECT_EQ(std::filesystem::file_size(flash), DEFAULT_FLASH_SIZE);
    {
        auto bus = SimulatedBus::FromEnvironment();
        ASSERT_NE(bus, nullptr);
        // The second bus was built from the same variables and has to load the file instead of
        // filling a new flash.
        EXPECT_EQ(bus->Devices()[0].ReadFlash(0x1234, 1), Bytes{0x42}) << "kept across runs";
    }
    // A file of another size is left alone; the flash then lives in memory.
    std::filesystem::resize_file(flash, 1000);
    {
        auto bus = SimulatedBus::FromEnvironment();
        ASSERT_NE(bus, nullptr);
        bus->Devices()[0].WriteFlash(0, {0});
    }
    // Neither attaching nor the write changed the file: it was not grown to the flash size.
    EXPECT_EQ(std::filesystem::file_size(flash), 1000u);
    ::unsetenv("QZN_SIMULATE");
    ::unsetenv("QZN_SIM_TRACE");
    ::unsetenv("QZN_SIM_FLASH");
    std::filesystem::remove(trace);
    std::filesystem::remove(flash);
}

// A kept flash is booted as at power-on when the device is asked for in its
// application firmware; a device asked for in its boot loader stays there.
// A new flash is filled sector by sector as it is touched: every byte nobody
// wrote must still read as erased, in a file made from it too.
TEST(SimulatedBusFlash, ANewFlashIsItsFactoryContentAndErasedEverywhereElse) {
    const std::string file = TempPath("new-flash.bin");
    for (const bool factory : {true, false}) {
        SCOPED_TRACE(factory ? "factory content" : "blank");
        // A model of the flash built independently: erased everywhere, then the firmware at 0, the
        // size record at 0x40000 and the bitstream one page later at 0x40100. The bitstream length
        // and seed must equal those the simulator uses for its factory content.
        Bytes expected(DEFAULT_FLASH_SIZE, 0xFF);
        if (factory) {
            const Bytes image = BuildApplicationImage(FACTORY_FIRMWARE_VERSION);
            const Bytes bitstream = BuildBitstream(20000, 0xF00D);
            const Bytes record = SizeRecord(static_cast<uint32_t>(bitstream.size()));
            std::copy(image.begin(), image.end(), expected.begin());
            std::copy(record.begin(), record.end(), expected.begin() + 0x40000);
            std::copy(bitstream.begin(), bitstream.end(), expected.begin() + 0x40100);
        }
        DeviceConfig config;
        config.factoryContent = factory;
        {
            SimulatedBus bus(FastOptions());
            SimDevice dev = bus.Attach(factory ? Mode::Application : Mode::BootLoader, config);
            // A read across a written sector into one never touched, then the rest.
            EXPECT_EQ(dev.ReadFlash(0xFFF0, 0x20),
                      Bytes(expected.begin() + 0xFFF0, expected.begin() + 0x10010));
            // Covers the whole flash after the small read across the border at 0x10000, so sectors
            // filled by that first read are read a second time here.
            EXPECT_EQ(dev.ReadFlash(0, DEFAULT_FLASH_SIZE), expected);
        }
        // Removed in each pass, since a file from the factory pass would be loaded as a kept flash
        // in the blank one.
        std::filesystem::remove(file);
        config.flashFile = file;
        {
            SimulatedBus bus(FastOptions());
            // Nothing reads or writes the flash before the bus goes, so sectors that were not
            // touched must reach the file with their right content as well.
            bus.Attach(Mode::Application, config);
        }
        std::ifstream in(file, std::ios::binary);
        EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                  expected);
    }
    std::filesystem::remove(file);
    // A companion file of this name can lie next to the flash file; removing it does no harm if
    // there is none.
    std::filesystem::remove(file + ".state");
}

TEST(SimulatedBusEnvironment, AKeptFlashBootsWhatItHolds) {
    const std::string flash = TempPath("boot-flash.bin");
    struct Case {
        const char* name;
        const char* list;
        // Gets the file opened for reading and writing at position 0, so a write without a seek
        // hits the signature.
        std::function<void(std::fstream&)> damage;  // applied to the kept file
        Mode mode;
    } cases[] = {
        {"untouched image", "app", [](std::fstream&) {}, Mode::Application},
        {"signature broken", "app", [](std::fstream& f) { f.write("XY", 2); }, Mode::BootLoader},
        {"erased", "app",
         [](std::fstream& f) {
             const std::string erased(0x10000, '\xFF');  // the first sector
             f.write(erased.data(), static_cast<std::streamsize>(erased.size()));
         },
         Mode::BootLoader},
        {"asked for in its boot loader", "boot", [](std::fstream&) {}, Mode::BootLoader},
        {"a section longer than the flash", "app",
         [](std::fstream& f) {
             // The count follows the 4-byte file head. The bytes below are 0x0FFFFFFF in
             // little-endian order, which at four bytes a word is 0x3FFFFFFC bytes, far past the
             // end of the flash.
             f.seekp(4);  // the first section's word count
             f.write("\xFF\xFF\xFF\x0F", 4);
         },
         Mode::BootLoader},
    };
    for (const auto& c : cases) {
        // Starts each row from a new factory image, so that the damage of the row before does not
        // carry over.
        std::filesystem::remove(flash);
        {
            SimulatedBus bus(FastOptions());
            ASSERT_TRUE(bus.AttachFromList("app", flash)) << c.name;  // factory image kept
            ASSERT_EQ(bus.Devices()[0].CurrentMode(), Mode::Application) << c.name;
        }
        {
            // Opening for both reading and writing keeps the existing bytes; for writing alone the
            // file would be emptied. The block closes it, which flushes the damage before the
            // second bus loads the file.
            std::fstream file(flash, std::ios::in | std::ios::out | std::ios::binary);
            c.damage(file);
        }
        SimulatedBus bus(FastOptions());
        ASSERT_TRUE(bus.AttachFromList(c.list, flash)) << c.name;
        // The mode is decided while attaching, without a Settle, so the damage shows at once.
        EXPECT_EQ(bus.Devices()[0].CurrentMode(), c.mode) << c.name;
    }
    std::filesystem::remove(flash);
    std::filesystem::remove(flash + ".state");
}

// Every value that cannot be read is an error that names its variable.
TEST(SimulatedBusEnvironment, MalformedValuesNameTheirVariable) {
    // The accepted and refused values mark the limits: a delay of 0 to 10000 with nothing after
    // the digits, and a fault code of -1 but not 256. A device name may carry a serial number
    // after a colon, but none may not, and a tab in the serial is refused.
    struct Case {
        const char* simulate;
        const char* delay;  // QZN_SIM_EXCHANGE_MS; null: unset
        const char* fault;  // QZN_SIM_FAULT; null: unset
        const char* named;  // the variable the error names; null: no error
    } cases[] = {
        {nullptr, "fast", "x", nullptr},  // not read without QZN_SIMULATE
        {"app", nullptr, nullptr, nullptr},
        {" app+usb , boot,none", "0", "fail:hid_set_feature:-1:2, unplug:any", nullptr},
        {"app", "10000", "", nullptr},
        {"bogus", nullptr, nullptr, "QZN_SIMULATE"},
        {"app,,apps", nullptr, nullptr, "QZN_SIMULATE"},
        {"app", "fast", nullptr, "QZN_SIM_EXCHANGE_MS"},
        {"app", "10001", nullptr, "QZN_SIM_EXCHANGE_MS"},
        {"app", "-1", nullptr, "QZN_SIM_EXCHANGE_MS"},
        {"app", "5ms", nullptr, "QZN_SIM_EXCHANGE_MS"},
        {"app", nullptr, "fail", "QZN_SIM_FAULT"},
        {"app", nullptr, "fail:nowhere", "QZN_SIM_FAULT"},
        {"app", nullptr, "fail:any,stall:usb:256", "QZN_SIM_FAULT"},
        {"app:AB-12,app+usb:,boot:X9", nullptr, nullptr, nullptr},
        {"none:X", nullptr, nullptr, "QZN_SIMULATE"},
        {":X", nullptr, nullptr, "QZN_SIMULATE"},
        {"app:A\tB", nullptr, nullptr, "QZN_SIMULATE"},
    };
    // Null removes the variable, so a value from the row before cannot leak into this one.
    auto set = [](const char* name, const char* value) {
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    };
    for (const auto& c : cases) {
        set("QZN_SIMULATE", c.simulate);
        set("QZN_SIM_EXCHANGE_MS", c.delay);
        set("QZN_SIM_FAULT", c.fault);
        const std::string error = SimulatedBus::EnvironmentError();
        const std::string row = std::string(c.simulate ? c.simulate : "(unset)") + " / " +
                                (c.delay ? c.delay : "-") + " / " + (c.fault ? c.fault : "-");
        // Searching backwards from position 0 can match only at the very start, so the error has
        // to begin with the variable name, a colon and a space; finding the name later in the text
        // is not enough.
        if (c.named == nullptr)
            EXPECT_EQ(error, "") << row;
        else
            EXPECT_EQ(error.rfind(std::string(c.named) + ": ", 0), 0u) << row << ": " << error;
    }
    ::unsetenv("QZN_SIMULATE");
    ::unsetenv("QZN_SIM_EXCHANGE_MS");
    ::unsetenv("QZN_SIM_FAULT");
}

}  // namespace
}  // namespace qzn::sim
