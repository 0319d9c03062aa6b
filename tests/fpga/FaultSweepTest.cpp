// Fault sweep over the FPGA roads: every exchange of a write or read-back is
// failed in turn, and the device is unplugged at it in turn. Each run must end
// with one completion, the result and log lines that exchange's failure
// gives, flash mode left, and no success unless the flash holds the file.
#include <gtest/gtest.h>

#include <filesystem>

#include "SimImages.h"
#include "UpdateHarness.h"
#include "protocol/FlashLayout.h"

namespace qzn {
namespace {

using namespace res;
using namespace texts;
using test::Bytes;
using test::UpdateHarness;

struct Expected {
    std::vector<std::string> lines;  // after the handler's own lines
    int completions = 1;
};

bool Starts(const std::string& line, const std::string& prefix) {
    return line.rfind(prefix, 0) == 0;
}

std::vector<std::string> Exchanges(const std::vector<std::string>& trace) {
    std::vector<std::string> out;
    for (const auto& line : trace)
        if (Starts(line, "hid ") || Starts(line, "usb ")) out.push_back(line);
    return out;
}

// Index of the data page a page write or page read exchange is about (0 = size record).
int PageOf(const std::string& exchange, size_t field) {
    return static_cast<int>(std::stoul(exchange.substr(field, 4), nullptr, 16)) - 0x400;
}

// ---------------------------------------------------------------- HID write

Expected HidWriteExpected(const std::vector<std::string>& clean, size_t i, bool unplug) {
    const std::string& x = clean[i];
    Expected e;
    auto leave = [&] {
        if (unplug) e.lines.push_back("Failed to put device out of flash writing mode.");
    };
    if (Starts(x, "hid set_feature 0101")) {
        e.lines = {"Failed to put device into flash writing mode."};
    } else if (Starts(x, "hid set_output 05") || Starts(x, "hid get_input 06")) {
        e.lines = {"Flash sector erase failed.", "Failed to download entire file."};
        leave();
    } else if (Starts(x, "hid set_output 04")) {
        // The data pages first, the size record last; a failed page ends the
        // write (one line, whether the device failed once or left).
        if (PageOf(x, 17) == 0) {
            e.lines = {"Writing BIT size to device failed."};
        } else {
            e.lines = {"Writing to device failed.", "Failed to download entire file."};
        }
        leave();
    } else if (Starts(x, "hid set_feature 0100")) {
        e.lines = {"Failed to put device out of flash writing mode."};
    } else if (Starts(x, "hid set_output 12")) {
        e.lines = {"Failed to reset device after file transfer."};
    } else {
        ADD_FAILURE() << "unexpected exchange " << x;
    }
    e.lines.push_back("Transfer status: failed.");
    return e;
}

TEST(FaultSweep, HidWrite) {
    const Bytes bit = sim::BuildBitstream(600, 5);
    auto setup = [&](UpdateHarness& h) {
        sim::SimDevice device = h.bus.Attach(sim::Mode::Application);
        test::WriteBytes(h.PathOf("f.bit"), bit);
        h.Start();
        return device;
    };
    auto click = [&](UpdateHarness& h) {
        h.surface.m_paths.push_back(h.PathOf("f.bit"));
        h.dlg->OnBnClickedFpgaUpdate();
        return h.WaitIdle();
    };
    std::vector<std::string> clean;
    size_t header = 0;
    {
        UpdateHarness h;
        setup(h);
        const size_t log = h.LogMark(), trace = h.TraceMark();
        ASSERT_TRUE(click(h));
        clean = Exchanges(h.TraceSince(trace));
        header = h.LogSince(log).size() - 1;
        ASSERT_EQ(h.LogSince(log).back(), "Transfer status: success.");
    }
    // The version query before the question is not part of the write: the
    // sweep starts at the write's first exchange.
    ASSERT_EQ(clean.size(), 12u);
    ASSERT_TRUE(Starts(clean[0], "hid set_output 09")) << clean[0];
    const size_t skip = 2;
    clean.erase(clean.begin(), clean.begin() + skip);
    ASSERT_EQ(clean.size(), 10u);  // enter, erase, 2 polls, 3 pages, record, leave, reset
    ASSERT_TRUE(Starts(clean[7], "hid set_output 0404000008")) << clean[7];
    for (bool unplug : {false, true}) {
        for (size_t i = 0; i < clean.size(); ++i) {
            SCOPED_TRACE(::testing::Message()
                         << (unplug ? "unplug" : "fail") << " at " << i << ": " << clean[i]);
            UpdateHarness h;
            sim::SimDevice device = setup(h);
            uint32_t storedBefore = 0;
            DecodeSizeRecord(device.ReadFlash(FPGA_REGION_ADDRESS, 8).data(), storedBefore);
            const Bytes before = device.ReadFlash(
                FPGA_REGION_ADDRESS, FPGA_DATA_ADDRESS - FPGA_REGION_ADDRESS + storedBefore);
            const size_t log = h.LogMark(), trace = h.TraceMark();
            const int fault =
                device.InjectFault({unplug ? sim::FaultKind::Unplug : sim::FaultKind::Fail,
                                    sim::Exchange::AnyHid, -1, static_cast<int>(skip + i + 1), 0});
            ASSERT_TRUE(click(h));
            EXPECT_TRUE(device.FaultFired(fault));
            const auto lines = h.LogSince(log);
            const Expected e = HidWriteExpected(clean, i, unplug);
            EXPECT_EQ(
                std::vector<std::string>(
                    lines.begin() + static_cast<long>(std::min(header, lines.size())), lines.end()),
                e.lines);
            EXPECT_EQ(h.StatusLines(), e.completions);
            // Flash mode is always left (the device stays in it only when that report failed).
            const auto sent = Exchanges(h.TraceSince(trace));
            ASSERT_FALSE(sent.empty());
            const bool leaveFailed = Starts(clean[i], "hid set_feature 0100");
            EXPECT_EQ(device.InFlashMode(), leaveFailed && !unplug);
            // A size record a read-back would take stands only before a whole
            // design: the one that was there, untouched, or the new one.
            uint32_t stored = 0;
            if (DecodeSizeRecord(device.ReadFlash(FPGA_REGION_ADDRESS, 8).data(), stored)) {
                const Bytes region = device.ReadFlash(
                    FPGA_REGION_ADDRESS, FPGA_DATA_ADDRESS - FPGA_REGION_ADDRESS + stored);
                EXPECT_TRUE(
                    region == before ||
                    (stored == bit.size() && device.ReadFlash(FPGA_DATA_ADDRESS, stored) == bit));
            }
            // Once the sector that holds it is erased, it is written only last.
            EXPECT_EQ(stored == bit.size(), i > 7);
            if (i > 0) {
                const bool resetFailed = Starts(clean[i], "hid set_output 12");
                EXPECT_EQ(sent.back().substr(0, 20),
                          resetFailed ? "hid set_output 1200 " : "hid set_feature 0100");
                // The reset report only after a write that fully succeeded.
                for (size_t k = 0; k + 1 < sent.size(); ++k)
                    EXPECT_FALSE(Starts(sent[k], "hid set_output 12")) << sent[k];
            }
        }
    }
}

// ---------------------------------------------------------------- HID read-back

Expected HidReadExpected(const std::vector<std::string>& clean, size_t i, bool unplug) {
    const std::string& x = clean[i];
    Expected e;
    const std::string leaveFailed = "Failed to put device out of flash reading mode.";
    if (Starts(x, "hid set_feature 0101")) {
        e.lines = {"Failed to put device into flash reading mode."};
    } else if (Starts(x, "hid set_feature 0100")) {
        e.lines = {leaveFailed};
    } else {
        // Page requests and page reads alternate after the size record's pair.
        const size_t pair = (i - 1) / 2;  // 0: size record
        const bool request = Starts(x, "hid set_output 02");
        if (pair == 0) {
            e.lines = {request ? "Failed initializing flash page 0 read."
                               : "Failed reading flash page 0."};
        } else {
            e.lines = {request ? "Error initializing flash page upload."
                               : "Error uploading page from flash."};
            if (pair > 1) e.lines.push_back("Failed to upload entire file.");
        }
        if (unplug) e.lines.push_back(leaveFailed);
    }
    e.lines.push_back("Transfer status: failed.");
    return e;
}

TEST(FaultSweep, HidReadBack) {
    const Bytes bit = sim::BuildBitstream(600, 9);
    auto setup = [&](UpdateHarness& h) {
        sim::SimDevice device = h.bus.Attach(sim::Mode::Application);
        device.WriteFlash(FPGA_REGION_ADDRESS, sim::SizeRecord(static_cast<uint32_t>(bit.size())));
        device.WriteFlash(FPGA_DATA_ADDRESS, bit);
        h.Start();
        return device;
    };
    auto click = [&](UpdateHarness& h) {
        h.surface.m_paths.push_back(h.PathOf("back.bit"));
        h.dlg->OnBnClickedFpgaUpload();
        return h.WaitIdle();
    };
    std::vector<std::string> clean;
    {
        UpdateHarness h;
        setup(h);
        const size_t trace = h.TraceMark();
        ASSERT_TRUE(click(h));
        clean = Exchanges(h.TraceSince(trace));
        EXPECT_EQ(test::ReadBytes(h.PathOf("back.bit")), bit);
    }
    ASSERT_EQ(clean.size(), 10u);  // enter, record pair, 3 page pairs, leave
    const std::vector<std::string> head = {"Uploading FPGA design back.bit...",
                                           "Uploading FPGA design..."};
    auto filesLeft = [](UpdateHarness& h) {
        return std::distance(std::filesystem::directory_iterator(h.Dir()),
                             std::filesystem::directory_iterator());
    };
    const sim::FaultKind kinds[] = {sim::FaultKind::Fail, sim::FaultKind::Unplug,
                                    sim::FaultKind::Short, sim::FaultKind::Corrupt};
    for (sim::FaultKind kind : kinds) {
        for (size_t i = 0; i < clean.size(); ++i) {
            SCOPED_TRACE(::testing::Message()
                         << "kind " << static_cast<int>(kind) << " at " << i << ": " << clean[i]);
            UpdateHarness h;
            sim::SimDevice device = setup(h);
            const Bytes flashBefore = device.ReadFlash(FPGA_REGION_ADDRESS, 0x1000);
            const size_t log = h.LogMark();
            // A short page answer keeps 10 bytes, as a device that stops mid-report.
            const int fault =
                device.InjectFault({kind, sim::Exchange::AnyHid, -1, static_cast<int>(i + 1), 10});
            ASSERT_TRUE(click(h));
            EXPECT_TRUE(device.FaultFired(fault));
            const bool unplug = kind == sim::FaultKind::Unplug;
            const bool answer = Starts(clean[i], "hid get_input 03");
            // The size record's answer uses 8 bytes: 10 are a whole one.
            const bool usedLost = answer && i != 2;
            std::vector<std::string> expected = head;
            bool success = false;
            if (kind == sim::FaultKind::Fail || unplug ||
                (kind == sim::FaultKind::Short && usedLost)) {
                const Expected e = HidReadExpected(clean, i, unplug);
                expected.insert(expected.end(), e.lines.begin(), e.lines.end());
            } else if (kind == sim::FaultKind::Corrupt && answer && i == 2) {
                // The size record no longer holds its complement: no design to read.
                std::string noDesign = LOG_NO_COMPLETE_DESIGN;
                noDesign.pop_back();
                expected.insert(expected.end(), {"Failed getting BIT file size.", noDesign,
                                                 "Transfer status: failed."});
            } else {
                // A report sent ignores both; a corrupted page cannot be told
                // from a good one (no check value): the file holds what came.
                expected.push_back("Transfer status: success.");
                success = true;
            }
            EXPECT_EQ(h.LogSince(log), expected);
            EXPECT_EQ(h.StatusLines(), 1);
            if (success) {
                Bytes want = bit;
                if (kind == sim::FaultKind::Corrupt && answer) {
                    const size_t at = (i - 4) / 2 * 256;  // the page's first byte
                    want[at] ^= 0xFF;
                }
                EXPECT_EQ(test::ReadBytes(h.PathOf("back.bit")), want);
            } else {
                // A failed read leaves no file behind, not even a temporary one.
                EXPECT_EQ(filesLeft(h), 0);
            }
            // Reading never changes the flash.
            EXPECT_EQ(device.ReadFlash(FPGA_REGION_ADDRESS, 0x1000), flashBefore);
            EXPECT_EQ(device.InFlashMode(),
                      (kind == sim::FaultKind::Fail) && Starts(clean[i], "hid set_feature 0100"));
        }
    }
}

// ---------------------------------------------------------------- vendor program

TEST(FaultSweep, VendorProgram) {
    const Bytes bit = sim::BuildBitstream(1500, 13);
    auto setup = [&](UpdateHarness& h) {
        sim::DeviceConfig config;
        config.vendorInterface = true;
        sim::SimDevice device = h.bus.Attach(sim::Mode::Application, config);
        test::WriteBytes(h.PathOf("f.bit"), bit);
        h.Start();
        h.surface.ListSetSelection(IDC_DEVICE_LIST, 0);  // the vendor entry
        return device;
    };
    auto click = [&](UpdateHarness& h) {
        h.surface.m_paths.push_back(h.PathOf("f.bit"));
        h.dlg->OnBnClickedFpgaUpdate();
        return h.WaitIdle();
    };
    auto flashHoldsFile = [&](sim::SimDevice& device) {
        return device.ReadFlash(FPGA_REGION_ADDRESS, 8) ==
                   sim::SizeRecord(static_cast<uint32_t>(bit.size())) &&
               device.ReadFlash(FPGA_DATA_ADDRESS, bit.size()) == bit;
    };
    std::vector<std::string> clean;
    std::vector<std::string> handlerLines;
    {
        UpdateHarness h;
        sim::SimDevice device = setup(h);
        const size_t log = h.LogMark(), trace = h.TraceMark();
        ASSERT_TRUE(click(h));
        clean = Exchanges(h.TraceSince(trace));
        const auto lines = h.LogSince(log);
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(lines.back(), "Transfer status: success.");
        // The checksum, the running design (not known here), the download.
        handlerLines = {lines[0], lines[1], lines[2]};
        EXPECT_TRUE(flashHoldsFile(device));
    }
    // The presence check, erase, 2 polls, 2 chunks, the size record last.
    ASSERT_EQ(clean.size(), 7u);
    ASSERT_TRUE(Starts(clean[0], "usb in a0 "));
    ASSERT_TRUE(Starts(clean[6], "usb out c2 0001 0400 "));
    for (bool unplug : {false, true}) {
        for (size_t i = 0; i < clean.size(); ++i) {
            SCOPED_TRACE(::testing::Message()
                         << (unplug ? "unplug" : "fail") << " at " << i << ": " << clean[i]);
            UpdateHarness h;
            sim::SimDevice device = setup(h);
            const size_t log = h.LogMark();
            uint32_t storedBefore = 0;
            DecodeSizeRecord(device.ReadFlash(FPGA_REGION_ADDRESS, 8).data(), storedBefore);
            const Bytes before = device.ReadFlash(
                FPGA_REGION_ADDRESS, FPGA_DATA_ADDRESS - FPGA_REGION_ADDRESS + storedBefore);
            device.InjectFault({unplug ? sim::FaultKind::Unplug : sim::FaultKind::Fail,
                                sim::Exchange::AnyUsb, -1, static_cast<int>(i + 1), 0});
            ASSERT_TRUE(click(h));
            std::vector<std::string> expected = {handlerLines[0], handlerLines[1]};
            if (i == 0) {
                // The device does not answer the presence check: nothing starts.
                expected.push_back("Bootloader on the device is not running.");
                expected.push_back("Please download bootloader if necessary and reset the device.");
                EXPECT_EQ(h.StatusLines(), 0);
            } else {
                // Nothing is programmed over a sector whose erase failed.
                expected.insert(expected.end(), {handlerLines[2], "Erasing flash memory..."});
                if (!Starts(clean[i], "usb out c4 ") && !Starts(clean[i], "usb in c4 "))
                    expected.push_back("Programming flash memory...");
                expected.push_back("Transfer status: failed.");
                EXPECT_EQ(h.StatusLines(), 1);
                // A size record a read-back would take stands only before a
                // whole design: the one that was there, untouched, or the new one.
                uint32_t stored = 0;
                if (DecodeSizeRecord(device.ReadFlash(FPGA_REGION_ADDRESS, 8).data(), stored)) {
                    const Bytes region = device.ReadFlash(
                        FPGA_REGION_ADDRESS, FPGA_DATA_ADDRESS - FPGA_REGION_ADDRESS + stored);
                    EXPECT_TRUE(region == before ||
                                (stored == bit.size() &&
                                 device.ReadFlash(FPGA_DATA_ADDRESS, stored) == bit));
                }
            }
            EXPECT_EQ(h.LogSince(log), expected);
        }
    }
    // A chunk that stalls until its timeout fails the request; nothing hangs.
    UpdateHarness h;
    sim::SimDevice device = setup(h);
    device.InjectFault({sim::FaultKind::Stall, sim::Exchange::UsbOut, 0xC2, 2, 0});
    ASSERT_TRUE(click(h));
    EXPECT_EQ(h.LogSince(h.LogMark() - 1).back(), "Transfer status: failed.");
    EXPECT_FALSE(flashHoldsFile(device));
}

}  // namespace
}  // namespace qzn
