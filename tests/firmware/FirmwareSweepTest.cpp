// Fault sweep over the SPI firmware write through the boot programmer: every
// exchange of the second request is failed in turn, and the device unplugged
// at it in turn. Each run ends with one completion and the code of the step
// that failed, with the stage back at 0 and no restart prompt.
#include <gtest/gtest.h>
#include <unistd.h>

#include "SimImages.h"
#include "UpdateHarness.h"

namespace qzn {
namespace {

using namespace res;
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
    for (bool unplug : {false, true}) {
        for (size_t i = 0; i < clean.size(); ++i) {
            SCOPED_TRACE(::testing::Message()
                         << (unplug ? "unplug" : "fail") << " at " << i << ": " << clean[i]);
            UpdateHarness h;
            InFolder folder(h.Dir());
            sim::SimDevice device = BootProgrammerReady(h, image);
            const size_t log = h.LogMark();
            const int completions = h.StatusLines();
            device.InjectFault({unplug ? sim::FaultKind::Unplug : sim::FaultKind::Fail,
                                sim::Exchange::AnyUsb, -1, static_cast<int>(i + 1), 0});
            h.dispatcher.AdvanceTime(TIMER_REENUMERATE_MS);
            ASSERT_TRUE(h.WaitIdle());
            const bool erase = Starts(clean[i], "usb out c4") || Starts(clean[i], "usb in c4");
            std::vector<std::string> expected = {"Downloading firmware..."};
            // A read back that fails fails the update: the flash is not known good.
            if (Starts(clean[i], "usb in c3"))
                expected.insert(expected.end(), {"Verifying the firmware written...",
                                                 "Verify: the flash could not be read back."});
            expected.push_back(erase ? "Transfer status: SPI flash erase failed."
                                     : "Transfer status: failed.");
            EXPECT_EQ(h.LogSince(log), expected);
            EXPECT_EQ(h.StatusLines(), completions + 1);
            EXPECT_EQ(h.dlg->HandOverStage(), BootStage::None);
            EXPECT_EQ(h.BoxesWith(IDS_RESTART_DEVICE), 0);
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
