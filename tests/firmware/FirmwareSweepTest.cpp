// Fault sweep over the SPI firmware write through the boot programmer: every
// exchange of the second request is failed in turn, and the device unplugged
// at it in turn. Each run ends with one completion and the code of the step
// that failed, with the stage back at 0 and no restart prompt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "SimImages.h"
#include "UpdateHarness.h"

namespace qzn {
namespace {

using namespace res;
using namespace texts;
using test::Bytes;
using test::UpdateHarness;

bool Starts(const std::string& line, const std::string& prefix) {
    return line.rfind(prefix, 0) == 0;
}

class InFolder {
  public:
    explicit InFolder(const std::string& dir) {
        char buffer[4096];
        m_old = getcwd(buffer, sizeof buffer) ? buffer : "/";
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~InFolder() { (void)chdir(m_old.c_str()); }

  private:
    std::string m_old;
};

// Up to the boot programmer's return: the first request done, the device back.
sim::SimDevice BootProgrammerReady(UpdateHarness& h, const Bytes& image) {
    sim::SimDevice device = h.bus.Attach(sim::Mode::BootLoader);
    test::WriteBytes(h.PathOf("Update.img"), image);
    test::WriteBytes(h.PathOf(BOOT_PROGRAMMER_FILE), sim::BuildBootProgrammerImage());
    h.Start();
    h.dlg->OnBnClickedUsbUpdate();
    EXPECT_TRUE(h.WaitIdle());
    h.DeviceChange();
    EXPECT_EQ(device.ProductId(), 0x4720);
    EXPECT_EQ(h.dlg->HandOverStage(), BootStage::FirmwareProgrammerStarted);
    return device;
}

TEST(FaultSweep, SpiFirmwareWrite) {
    // Whole in its structure: anything else is refused before the write.
    sim::BootImage boot;
    boot.entry = sim::PROGRAM_ENTRY;
    boot.sections.push_back({sim::PROGRAM_ENTRY, sim::Filler(2980, 21)});
    const Bytes image = sim::BuildBootImage(boot);
    std::vector<std::string> clean;
    {
        UpdateHarness h;
        InFolder folder(h.Dir());
        sim::SimDevice device = BootProgrammerReady(h, image);
        const size_t trace = h.TraceMark();
        h.dispatcher.AdvanceTime(TIMER_REENUMERATE_MS);
        ASSERT_TRUE(h.WaitIdle());
        for (const auto& line : h.TraceSince(trace))
            if (Starts(line, "usb ")) clean.push_back(line);
        EXPECT_EQ(h.BoxesWith(IDS_RESTART_DEVICE), 1);
        EXPECT_EQ(device.ReadFlash(0, image.size()), image);
    }
    ASSERT_EQ(clean.size(), 8u);  // erase, 2 polls, 2 blocks, 3 reads back
    const sim::FaultKind kinds[] = {sim::FaultKind::Fail, sim::FaultKind::Unplug,
                                    sim::FaultKind::Short, sim::FaultKind::Corrupt};
    for (sim::FaultKind kind : kinds) {
        for (size_t i = 0; i < clean.size(); ++i) {
            SCOPED_TRACE(::testing::Message()
                         << "kind " << static_cast<int>(kind) << " at " << i << ": " << clean[i]);
            UpdateHarness h;
            InFolder folder(h.Dir());
            sim::SimDevice device = BootProgrammerReady(h, image);
            const size_t log = h.LogMark();
            const int completions = h.StatusLines();
            // A short answer keeps no byte: an empty erase status, a read back of nothing.
            const int fault =
                device.InjectFault({kind, sim::Exchange::AnyUsb, -1, static_cast<int>(i + 1), 0});
            h.dispatcher.AdvanceTime(TIMER_REENUMERATE_MS);
            ASSERT_TRUE(h.WaitIdle());
            EXPECT_TRUE(device.FaultFired(fault));
            const bool in = Starts(clean[i], "usb in ");
            const bool erase = Starts(clean[i], "usb out c4") || Starts(clean[i], "usb in c4");
            const bool readBack = Starts(clean[i], "usb in c3");
            const bool lost = kind == sim::FaultKind::Fail || kind == sim::FaultKind::Unplug;
            std::vector<std::string> expected = {"Downloading firmware..."};
            bool success = false;
            if (lost || (kind == sim::FaultKind::Short && in)) {
                // A read back that fails fails the update: the flash is not known good.
                if (readBack)
                    expected.insert(expected.end(), {"Verifying the firmware written...",
                                                     "Verify: the flash could not be read back."});
                expected.push_back(erase ? "Transfer status: SPI flash erase failed."
                                         : "Transfer status: failed.");
            } else if (kind == sim::FaultKind::Corrupt && readBack) {
                std::string mismatch = LOG_VERIFY_MISMATCH;
                mismatch.pop_back();
                expected.insert(expected.end(), {"Verifying the firmware written...", mismatch,
                                                 "Transfer status: failed."});
            } else {
                // Sent data ignores both; a corrupted erase status reads busy
                // and is asked again.
                success = true;
            }
            if (success) {
                EXPECT_EQ(device.ReadFlash(0, image.size()), image);
                EXPECT_EQ(h.BoxesWith(IDS_RESTART_DEVICE), 1);
                continue;
            }
            EXPECT_EQ(h.LogSince(log), expected);
            EXPECT_EQ(h.StatusLines(), completions + 1);
            EXPECT_EQ(h.dlg->HandOverStage(), BootStage::None);
            EXPECT_EQ(h.BoxesWith(IDS_RESTART_DEVICE), 0);
            // Only a read back can fail after every byte was written: the flash
            // then holds the image all the same (the faults corrupt nothing stored).
            if (readBack) {
                EXPECT_EQ(device.ReadFlash(0, image.size()), image);
            }
            // Further ticks start nothing.
            const size_t after = h.TraceMark();
            h.dispatcher.AdvanceTime(2 * TIMER_REENUMERATE_MS);
            EXPECT_EQ(h.StatusLines(), completions + 1);
            for (const auto& line : h.TraceSince(after)) EXPECT_FALSE(Starts(line, "usb ")) << line;
        }
    }
}

}  // namespace
}  // namespace qzn

namespace qzn {
namespace {

// The HID road's verify read-back: its first and last page read failed, lost,
// answered short or corrupted. Each fails the update without the reset (the
// old firmware still runs, so it can be written again) and leaves the flash
// holding the image, every byte of which was written.
TEST(FaultSweep, HidFirmwareVerifyReadBack) {
    const Bytes image = sim::BuildApplicationImage(sim::UPDATE_FIRMWARE_VERSION);
    const int pages = static_cast<int>((image.size() + 255) / 256);
    struct Row {
        sim::FaultKind kind;
        sim::Exchange on;
        int code;
        const char* note;  // the verify's line; empty: the read answers nothing it uses
    };
    const Row rows[] = {
        {sim::FaultKind::Fail, sim::Exchange::HidSetOutput, 2,
         "Verify: the flash could not be read back."},
        {sim::FaultKind::Fail, sim::Exchange::HidGetInput, 3,
         "Verify: the flash could not be read back."},
        {sim::FaultKind::Unplug, sim::Exchange::HidGetInput, 3,
         "Verify: the flash could not be read back."},
        {sim::FaultKind::Short, sim::Exchange::HidGetInput, 3,
         "Verify: the flash could not be read back."},
        {sim::FaultKind::Corrupt, sim::Exchange::HidGetInput, 3,
         "Verify: the flash does not hold the image written."},
    };
    for (const Row& row : rows) {
        for (int nth : {1, pages}) {  // the verify's first and last page
            SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(row.kind) << " code "
                                              << row.code << " read " << nth);
            UpdateHarness h;
            sim::SimDevice device = h.bus.Attach(sim::Mode::Application);
            InFolder folder(h.Dir());
            test::WriteBytes(h.PathOf("Update.img"), image);
            h.Start();
            const size_t log = h.LogMark(), trace = h.TraceMark();
            // The write reads nothing back; its page reads are the verify's.
            const int fault = device.InjectFault({row.kind, row.on, row.code, nth, 16});
            h.dlg->OnBnClickedUsbUpdate();
            ASSERT_TRUE(h.WaitIdle());
            EXPECT_TRUE(device.FaultFired(fault));
            const auto lines = h.LogSince(log);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), "Transfer status: failed.");
            EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(row.note)), lines.end());
            EXPECT_EQ(h.StatusLines(), 1);
            for (const auto& line : h.TraceSince(trace))
                EXPECT_FALSE(Starts(line, "hid set_output 12")) << "reset after a failed verify";
            EXPECT_EQ(device.ReadFlash(0, image.size()), image);
        }
    }
}

}  // namespace
}  // namespace qzn
