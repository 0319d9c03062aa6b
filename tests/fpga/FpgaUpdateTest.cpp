// FPGA update and read-back end to end: the buttons on the recording surface,
// the worker, and the simulated device's flash and trace.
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
using test::Matching;
using test::UpdateHarness;

enum class Road { Hid, Vendor };

struct Sample {
    size_t length;
    uint32_t hidSectors;     // erased over HID, from sector 4
    uint32_t vendorSectors;  // erased over vendor requests
};

class FpgaRoundTrip : public ::testing::TestWithParam<std::tuple<Road, Sample>> {};

// The list entry of the road: the vendor interface is listed first, then HID.
int EntryOf(Road road) {
    return road == Road::Vendor ? 0 : 1;
}

TEST_P(FpgaRoundTrip, WriteThenReadBack) {
    const auto [road, sample] = GetParam();
    UpdateHarness h;
    sim::DeviceConfig config;
    config.vendorInterface = true;
    sim::SimDevice device = h.bus.Attach(sim::Mode::Application, config);
    h.Start();
    ASSERT_EQ(h.surface.ListCount(IDC_DEVICE_LIST), 2);
    h.surface.ListSetSelection(IDC_DEVICE_LIST, EntryOf(road));

    const Bytes bit = sim::BuildBitstream(sample.length, 7);
    ASSERT_EQ(bit.size(), sample.length);
    const std::string bitPath = h.PathOf("design.bit");
    test::WriteBytes(bitPath, bit);

    // Write.
    size_t log = h.LogMark();
    size_t trace = h.TraceMark();
    h.surface.m_paths.push_back(bitPath);
    h.surface.m_progress.clear();
    h.dlg->OnBnClickedFpgaUpdate();
    ASSERT_TRUE(h.WaitIdle());
    uint8_t sum = 0;
    for (uint8_t b : bit) sum = static_cast<uint8_t>(sum - b);
    char checksum[40];
    std::snprintf(checksum, sizeof checksum, "FPGA Check sum : %02X", sum);
    std::vector<std::string> expectedLog = {
        checksum,
        road == Road::Vendor ? "Running FPGA design: not known on the vendor interface"
                             : "Running FPGA design: 1.1C",
        "Downloading FPGA firmware design.bit..."};
    if (road == Road::Vendor) {
        expectedLog.push_back("Erasing flash memory...");
        expectedLog.push_back("Programming flash memory...");
    }
    expectedLog.push_back("Transfer status: success.");
    EXPECT_EQ(h.LogSince(log), expectedLog);
    EXPECT_EQ(h.BoxesWith(IDS_CONFIRM_FPGA_DOWNLOAD), 1);

    EXPECT_EQ(device.ReadFlash(FPGA_REGION_ADDRESS, 8), sim::SizeRecord(bit.size()));
    EXPECT_EQ(device.ReadFlash(FPGA_DATA_ADDRESS, bit.size()), bit);

    const auto lines = h.TraceSince(trace);
    std::vector<std::string> sectors;
    std::string lastWrite;
    if (road == Road::Hid) {
        for (const auto& line : Matching(lines, "hid set_output 05"))
            sectors.push_back(line.substr(17, 2));
        const auto writes = Matching(lines, "hid set_output 04");
        ASSERT_GE(writes.size(), 2u);
        lastWrite = writes[writes.size() - 2];
        // The file from page 0x401, the last page carrying the rest; the size
        // record at page 0x400 written last, once the file is all there.
        EXPECT_EQ(writes.front().substr(0, 25), "hid set_output 0404010100");
        EXPECT_EQ(
            writes.back().substr(0, 35),
            "hid set_output 0404000008" + test::Hex(sim::SizeRecord(bit.size())).substr(0, 10));
        const uint32_t rest = bit.size() % 256 == 0 ? 256 : bit.size() % 256;
        char header[16];
        std::snprintf(header, sizeof header, "04%04x%04x",
                      static_cast<unsigned>(0x401 + (bit.size() - 1) / 256), rest);
        EXPECT_EQ(lastWrite.substr(15, 10), header);
        // The reset report comes last, after the device left flash mode.
        const auto hid = Matching(lines, "hid ");
        ASSERT_GE(hid.size(), 2u);
        EXPECT_EQ(hid[hid.size() - 2], "hid set_feature 0100 ok");
        EXPECT_EQ(hid.back(), "hid set_output 1200 ok");
        ASSERT_EQ(sectors.size(), sample.hidSectors);
    } else {
        for (const auto& line : Matching(lines, "usb out c4 0001 "))
            sectors.push_back(line.substr(16, 4));
        const auto writes = Matching(lines, "usb out c2 0001 ");
        ASSERT_GE(writes.size(), 2u);
        // The file from page 0x401, then the size record last.
        EXPECT_EQ(writes.front().substr(0, 21), "usb out c2 0001 0401 ");
        EXPECT_EQ(writes.back(),
                  "usb out c2 0001 0400 " + test::Hex(sim::SizeRecord(bit.size())) + " ok");
        const size_t rest = bit.size() % 1024 == 0 ? 1024 : bit.size() % 1024;
        EXPECT_EQ(writes[writes.size() - 2].size(),
                  std::string("usb out c2 0001 0000 ").size() + 2 * rest + 3);
        ASSERT_EQ(sectors.size(), sample.vendorSectors);
        // Erase progress is the share of the file the erased sectors cover.
        ASSERT_GE(h.surface.m_progress.size(), 2u);
        EXPECT_EQ(h.surface.m_progress[0], 0);  // the bar's preparation
        EXPECT_EQ(h.surface.m_progress[1], static_cast<int>(6553600 / bit.size()));
        EXPECT_EQ(h.surface.m_progress.back(), 100);
    }
    for (size_t i = 0; i < sectors.size(); ++i) {
        EXPECT_EQ(std::stoul(sectors[i], nullptr, 16), 4 + i) << lastWrite;
    }

    // Read back.
    if (road == Road::Hid) {
        h.DeviceChange();  // the device reset itself after the write
        h.surface.ListSetSelection(IDC_DEVICE_LIST, EntryOf(road));
    }
    const std::string outPath = h.PathOf("back.bit");
    log = h.LogMark();
    h.surface.m_paths.push_back(outPath);
    h.dlg->OnBnClickedFpgaUpload();
    ASSERT_TRUE(h.WaitIdle());
    expectedLog = {"Uploading FPGA design back.bit..."};
    if (road == Road::Hid) expectedLog.push_back("Uploading FPGA design...");
    expectedLog.push_back("Transfer status: success.");
    EXPECT_EQ(h.LogSince(log), expectedLog);
    // Exactly the stored bitstream on both roads, not the tail of its last page.
    EXPECT_EQ(test::ReadBytes(outPath), bit);
    EXPECT_FALSE(device.InFlashMode());
}

INSTANTIATE_TEST_SUITE_P(Samples, FpgaRoundTrip,
                         ::testing::Combine(::testing::Values(Road::Hid, Road::Vendor),
                                            ::testing::Values(Sample{1000, 1, 1},
                                                              Sample{65280, 2, 1})));

// Read-back of a size record as the flash holds it, over both roads.
TEST(FpgaReadBack, StoredSizeRecords) {
    struct Case {
        const char* name;
        Road road;
        Bytes record;
        size_t fileSize;
        const char* status;
        std::vector<std::string> lines;  // between the start line and the status
    };
    const Bytes erased(8, 0xFF);
    const Bytes huge = sim::SizeRecord(0x7FFFFFF0);
    const Bytes noComplement = {0xE8, 0x03, 0, 0, 0, 0, 0, 0};
    // A record that is erased, damaged or past the region means that no
    // complete design is stored: a failure on both roads, and no file.
    const std::string none = std::string(LOG_NO_COMPLETE_DESIGN)
                                 .substr(0, std::string(LOG_NO_COMPLETE_DESIGN).size() - 1);
    const std::vector<std::string> hid = {"Uploading FPGA design...",
                                          "Failed getting BIT file size.", none};
    const Case cases[] = {
        {"erased, HID", Road::Hid, erased, 0, "failed", hid},
        {"erased, vendor", Road::Vendor, erased, 0, "failed", {none}},
        {"past the region, HID", Road::Hid, huge, 0, "failed", hid},
        {"past the region, vendor", Road::Vendor, huge, 0, "failed", {none}},
        {"no complement, HID", Road::Hid, noComplement, 0, "failed", hid},
        {"no complement, vendor", Road::Vendor, noComplement, 0, "failed", {none}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateHarness h;
        sim::DeviceConfig config;
        config.vendorInterface = true;
        sim::SimDevice device = h.bus.Attach(sim::Mode::Application, config);
        device.WriteFlash(FPGA_REGION_ADDRESS, c.record);
        h.Start();
        h.surface.ListSetSelection(IDC_DEVICE_LIST, EntryOf(c.road));
        const std::string outPath = h.PathOf("back.bit");
        const size_t log = h.LogMark();
        const size_t trace = h.TraceMark();
        h.surface.m_paths.push_back(outPath);
        h.dlg->OnBnClickedFpgaUpload();
        ASSERT_TRUE(h.WaitIdle());
        std::vector<std::string> expected = {"Uploading FPGA design back.bit..."};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        expected.push_back(std::string("Transfer status: ") + c.status + ".");
        EXPECT_EQ(h.LogSince(log), expected);
        EXPECT_EQ(test::ReadBytes(outPath).size(), c.fileSize);
        if (c.road == Road::Vendor && c.fileSize == 0) {
            // Only the size record was read.
            EXPECT_EQ(Matching(h.TraceSince(trace), "usb in c3").size(), 1u);
        }
        EXPECT_FALSE(device.InFlashMode());
    }
}

// Refusals before and after the hand-over to the worker.
TEST(FpgaUpdate, RefusalsAndCancel) {
    UpdateHarness h;
    sim::SimDevice device = h.bus.Attach(sim::Mode::Application);
    h.Start();
    const std::string good = h.PathOf("good.bit");
    test::WriteBytes(good, sim::BuildBitstream(600, 3));
    const std::string bad = h.PathOf("bad.bit");
    test::WriteBytes(bad, Bytes{0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xBD, 0xB3, 0, 0});

    // Cancelling the confirmation keeps the checksum and running-design lines
    // and starts nothing. The question names both, and the file.
    size_t log = h.LogMark();
    h.surface.m_paths.push_back(good);
    h.surface.m_boxAnswers.push_back(MsgAnswer::Cancel);
    h.dlg->OnBnClickedFpgaUpdate();
    ASSERT_TRUE(h.WaitIdle());
    ASSERT_EQ(h.LogSince(log).size(), 2u);
    EXPECT_EQ(h.LogSince(log)[0].rfind("FPGA Check sum : ", 0), 0u);
    EXPECT_EQ(h.LogSince(log)[1], "Running FPGA design: 1.1C");
    EXPECT_EQ(h.surface.m_boxes.back().text.rfind(
                  std::string(IDS_CONFIRM_FPGA_DOWNLOAD) + "\n\nRunning FPGA design: 1.1C\nFile: " +
                      std::filesystem::absolute(good).lexically_normal().string() + " (",
                  0),
              0u)
        << h.surface.m_boxes.back().text;

    // A missing file is refused by the button.
    h.surface.m_paths.push_back(h.PathOf("missing.bit"));
    h.dlg->OnBnClickedFpgaUpdate();
    EXPECT_EQ(h.surface.m_boxes.back().text, std::string(IDS_LOAD_BIT_FAILED) + "\n" +
                                                 h.PathOf("missing.bit") +
                                                 ": No such file or directory.");

    // A file that cannot be written is refused before the question: nothing
    // is asked, nothing starts.
    struct Refused {
        Bytes bytes;
        const char* text;
    };
    // A header that declares no data length, so that only the region's size refuses it.
    Bytes tooLarge(FPGA_MAX_LENGTH + 1, 0);
    const Bytes header = {0xFF, 0x00, 'x', 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xBD, 0xB3};
    std::copy(header.begin(), header.end(), tooLarge.begin());
    const Refused refusals[] = {
        {Bytes{0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xBD, 0xB3, 0, 0}, IDS_BIT_BAD_MARKER},
        {Bytes{0xFF, 0x00, 0x01}, IDS_BIT_TOO_SMALL},
        {Bytes(300, 0x5A), IDS_BIT_BAD_MARKER},
        {tooLarge, IDS_BIT_TOO_LARGE_FOR_REGION},
    };
    for (const Refused& r : refusals) {
        SCOPED_TRACE(r.text);
        test::WriteBytes(bad, r.bytes);
        log = h.LogMark();
        const size_t trace = h.TraceMark();
        const int before = h.BoxesWith(r.text);
        h.surface.m_paths.push_back(bad);
        h.dlg->OnBnClickedFpgaUpdate();
        ASSERT_TRUE(h.WaitIdle());
        EXPECT_EQ(h.BoxesWith(r.text), before + 1);
        EXPECT_EQ(h.surface.m_boxes.back().icon, MsgIcon::Error);
        EXPECT_EQ(h.BoxesWith(IDS_CONFIRM_FPGA_DOWNLOAD), 1);  // the cancelled one above
        const auto lines = h.LogSince(log);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("FPGA Check sum : ", 0), 0u);
        EXPECT_TRUE(h.TraceSince(trace).empty());
    }

    // No selection.
    h.surface.ListSetSelection(IDC_DEVICE_LIST, -1);
    h.dlg->OnBnClickedFpgaUpload();
    EXPECT_EQ(h.surface.m_boxes.back().text, IDS_SELECT_DEVICE);
    EXPECT_EQ(h.surface.m_boxes.back().icon, MsgIcon::Information);
}

// On a device in boot-loader mode the boot programmer is loaded first; the
// timer step reopens it as 0x4720 and issues the request again (stages 4, 5).
TEST(FpgaUpdate, ThroughTheBootProgrammer) {
    UpdateHarness h;
    sim::SimDevice device = h.bus.Attach(sim::Mode::BootLoader);
    test::WriteBytes(h.PathOf(BOOT_PROGRAMMER_FILE), sim::BuildBootProgrammerImage());
    const Bytes bit = sim::BuildBitstream(3000, 17);
    test::WriteBytes(h.PathOf("f.bit"), bit);
    h.Start();

    const size_t log = h.LogMark();
    h.surface.m_paths.push_back(h.PathOf("f.bit"));
    h.dlg->OnBnClickedFpgaUpdate();
    ASSERT_TRUE(h.WaitIdle());
    EXPECT_EQ(h.dlg->HandOverStage(), BootStage::FpgaProgrammerStarted);
    h.DeviceChange();
    EXPECT_EQ(device.ProductId(), 0x4720);
    h.dispatcher.AdvanceTime(TIMER_REENUMERATE_MS);
    // The step set stage 5 and started the second request; the worker owns the
    // stage from here on, and the log below shows the stage-5 path ran.
    ASSERT_TRUE(h.WaitIdle());
    EXPECT_EQ(h.dlg->HandOverStage(), BootStage::None);

    const auto lines = h.LogSince(log);
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[1], "Running FPGA design: not known while the device is in its boot loader");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
              (std::vector<std::string>{
                  "Downloading FPGA firmware f.bit...", "Downloading boot programmer...",
                  "Waiting for device to reenumerate...", "Transfer status: success.",
                  "Erasing flash memory...", "Programming flash memory...",
                  "Transfer status: success."}));
    EXPECT_EQ(h.BoxesWith(IDS_RESTART_DEVICE), 0);
    EXPECT_EQ(device.ReadFlash(FPGA_REGION_ADDRESS, 8), sim::SizeRecord(bit.size()));
    EXPECT_EQ(device.ReadFlash(FPGA_DATA_ADDRESS, bit.size()), bit);
}

// An erase that never finishes: over HID 50 waits of 100 ms and the sector
// fails, nothing is written and no reset follows; over vendor requests the
// polls give up after the bound and the request fails.
TEST(FpgaUpdate, EraseThatNeverFinishes) {
    for (Road road : {Road::Hid, Road::Vendor}) {
        SCOPED_TRACE(road == Road::Hid ? "HID" : "vendor");
        UpdateHarness h;
        sim::DeviceConfig config;
        config.vendorInterface = true;
        sim::SimDevice device = h.bus.Attach(sim::Mode::Application, config);
        test::WriteBytes(h.PathOf("f.bit"), sim::BuildBitstream(700, 19));
        h.Start();
        h.dlg->Session().SetErasePollLimit(50);
        h.surface.ListSetSelection(IDC_DEVICE_LIST, EntryOf(road));
        device.SetEraseStuck(true);
        const size_t log = h.LogMark();
        const size_t trace = h.TraceMark();
        h.surface.m_paths.push_back(h.PathOf("f.bit"));
        h.dlg->OnBnClickedFpgaUpdate();
        ASSERT_TRUE(h.WaitIdle());
        const auto lines = h.LogSince(log);
        ASSERT_GE(lines.size(), 2u);
        const auto exchanges = h.TraceSince(trace);
        if (road == Road::Hid) {
            EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
                      (std::vector<std::string>{"Flash sector erase failed.",
                                                "Failed to download entire file.",
                                                "Transfer status: failed."}));
            EXPECT_EQ(Matching(exchanges, "hid get_input 06").size(), 50u);
            EXPECT_TRUE(Matching(exchanges, "hid set_output 04").empty());
            EXPECT_TRUE(Matching(exchanges, "hid set_output 12").empty());
            EXPECT_EQ(Matching(exchanges, "hid set_feature").back(), "hid set_feature 0100 ok");
        } else {
            EXPECT_EQ(lines.back(), "Transfer status: failed.");
            EXPECT_EQ(Matching(exchanges, "usb out c4 0001 ").size(), 1u);
        }
        EXPECT_FALSE(device.InFlashMode());
    }
}

// The longest bitstream the region holds: over HID the sector count reaches
// one sector past the flash, whose 8-bit number would be sector 0 (the
// firmware). A failed last erase keeps the 16 MiB write away.
TEST(FpgaUpdate, LongestBitstreamLeavesSectorZero) {
    UpdateHarness h(test::FastBus(0));  // 252 sectors: no 100 ms waits
    sim::SimDevice device = h.bus.Attach(sim::Mode::Application);
    const Bytes firmware = sim::Filler(4096, 29);
    device.WriteFlash(0, firmware);
    test::WriteBytes(h.PathOf("f.bit"), sim::BuildBitstream(FPGA_MAX_LENGTH, 31));
    h.Start();
    device.InjectFault({sim::FaultKind::Fail, sim::Exchange::HidSetOutput, 5, 252, 0});
    const size_t trace = h.TraceMark();
    h.surface.m_paths.push_back(h.PathOf("f.bit"));
    h.dlg->OnBnClickedFpgaUpdate();
    ASSERT_TRUE(h.WaitIdle());
    const auto erases = Matching(h.TraceSince(trace), "hid set_output 05");
    ASSERT_EQ(erases.size(), 252u);  // sectors 4 to 255
    for (size_t i = 0; i < erases.size(); ++i)
        EXPECT_EQ(std::stoul(erases[i].substr(17, 2), nullptr, 16), 4 + i) << erases[i];
    EXPECT_EQ(device.ReadFlash(0, firmware.size()), firmware);
    EXPECT_EQ(h.LogSince(h.LogMark() - 1).back(), "Transfer status: failed.");
}

// A short answer cannot be resumed by page: the vendor read-back fails
// instead of storing misplaced bytes.
TEST(FpgaReadBack, ShortVendorAnswerFails) {
    UpdateHarness h;
    sim::DeviceConfig config;
    config.vendorInterface = true;
    sim::SimDevice device = h.bus.Attach(sim::Mode::Application, config);
    const Bytes bit = sim::BuildBitstream(3000, 23);
    device.WriteFlash(FPGA_REGION_ADDRESS, sim::SizeRecord(static_cast<uint32_t>(bit.size())));
    device.WriteFlash(FPGA_DATA_ADDRESS, bit);
    h.Start();
    h.surface.ListSetSelection(IDC_DEVICE_LIST, EntryOf(Road::Vendor));
    // The size record and the first chunk read whole; the second comes back short.
    device.InjectFault({sim::FaultKind::Short, sim::Exchange::UsbIn, 0xC3, 3, 100});
    h.surface.m_paths.push_back(h.PathOf("back.bit"));
    h.dlg->OnBnClickedFpgaUpload();
    ASSERT_TRUE(h.WaitIdle());
    EXPECT_EQ(h.LogSince(h.LogMark() - 1).back(), "Transfer status: failed.");
    EXPECT_FALSE(std::filesystem::exists(h.PathOf("back.bit")));
}

// Closing while the flash is written asks first; "No" keeps the window and
// the write going. Reads and idle windows close without a question.
TEST(FpgaUpdate, ClosingDuringAWriteAsksFirst) {
    UpdateHarness h;
    sim::SimDevice device = h.bus.Attach(sim::Mode::Application);
    const Bytes bit = sim::BuildBitstream(3000, 41);
    test::WriteBytes(h.PathOf("design.bit"), bit);
    h.Start();
    EXPECT_TRUE(h.dlg->ConfirmClose());
    EXPECT_TRUE(h.surface.m_boxes.empty());

    h.surface.m_paths.push_back(h.PathOf("design.bit"));
    h.dlg->OnBnClickedFpgaUpdate();
    // The worker waits on its first log line: the write is under way.
    ASSERT_TRUE(h.dlg->FlashWriteInProgress());
    const size_t boxes = h.surface.m_boxes.size();
    h.surface.m_boxAnswers.push_back(MsgAnswer::No);
    EXPECT_FALSE(h.dlg->ConfirmClose());
    h.surface.m_boxAnswers.push_back(MsgAnswer::Yes);
    EXPECT_TRUE(h.dlg->ConfirmClose());
    ASSERT_EQ(h.surface.m_boxes.size(), boxes + 2);
    // The question names what is being written.
    EXPECT_NE(h.surface.m_boxes.back().text.find("without a valid FPGA design until"),
              std::string::npos)
        << h.surface.m_boxes.back().text;
    EXPECT_EQ(h.surface.m_boxes.back().icon, MsgIcon::Warning);
    EXPECT_EQ(h.surface.m_boxes.back().buttons, MsgButtons::YesNo);
    ASSERT_TRUE(h.WaitIdle());
    EXPECT_EQ(device.ReadFlash(FPGA_DATA_ADDRESS, bit.size()), bit);
    // The panel's buttons are back once the write has ended.
    for (int id : {IDC_HID_READ, IDC_GET_FW_VERSION}) EXPECT_TRUE(h.surface.IsControlEnabled(id));
    h.DeviceChange();  // back from its reset

    h.surface.m_paths.push_back(h.PathOf("back.bit"));
    h.dlg->OnBnClickedFpgaUpload();
    EXPECT_FALSE(h.dlg->FlashWriteInProgress());
    EXPECT_TRUE(h.dlg->ConfirmClose());
    ASSERT_TRUE(h.WaitIdle());
    EXPECT_EQ(h.surface.m_boxes.size(), boxes + 2) << h.surface.m_boxes.back().text;
}

}  // namespace
}  // namespace qzn
