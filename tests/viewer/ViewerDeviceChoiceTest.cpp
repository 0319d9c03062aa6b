// The device and mode choice on its own, against the fake windows and the
// scripted capture fake: when the list must be filled again, and what a
// format choice keeps.
#include <gtest/gtest.h>

#include "FakeCapture.h"
#include "FakeViewerSurface.h"
#include "ViewerDeviceChoice.h"
#include "ViewerResource.h"

using namespace qzn;
using namespace qzn::viewer;
using qzn::test::FakeCapture;
using qzn::test::FakeScript;
using qzn::test::FakeViewerSurface;

namespace {

// Drives the device and format choice through fakes, with no real window or capture device. One
// fake surface is passed for both of the first two constructor arguments, so the filled list and
// the stored settings are read back from the same object. Each row scripts the capture fake,
// refreshes the list, changes something and then asks for the answer. The choice is declared after
// the surface and the session it is built from, so it is made last and destroyed first.
class DeviceChoice : public ::testing::Test {
  protected:
    void TearDown() override {
        m_session.Close();
        FakeCapture::Get().Reset();
    }
    FakeViewerSurface m_surface;
    CaptureSession m_session;
    ViewerDeviceChoice m_devices{m_surface, m_surface, m_session};
};

TEST_F(DeviceChoice, ListIsFilledAgainWhenTheCountChangesOrCannotBeRead) {
    struct Row {
        const char* what;
        std::vector<std::string> now;
        // Is 0 in the last row only, where the names stay the same and the failed count alone must
        // make the answer true.
        int deviceNumResult;
        bool changed;
    };
    const Row rows[] = {
        {"the same devices", {"KVT-742Q-R10", "vivid"}, QZN_OK, false},
        {"one more", {"KVT-742Q-R10", "vivid", "USB Camera"}, QZN_OK, true},
        {"one fewer", {"vivid"}, QZN_OK, true},
        {"none left", {}, QZN_OK, true},
        // An unplug may have happened: the list must not be trusted.
        {"the library cannot count", {"KVT-742Q-R10", "vivid"}, 0, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        FakeScript script;
        script.names = {"KVT-742Q-R10", "vivid"};
        FakeCapture::Get().Reset(script);
        // Sets the state to compare with, two devices, before the script changes below.
        m_devices.Refresh();
        EXPECT_EQ(m_surface.ListCount(IDC_DEVICE_LIST), 2);
        EXPECT_EQ(m_devices.Selection(), 0);
        {
            // The lock ends with this block, so it is free again when CountChanged runs.
            auto lock = FakeCapture::Get().Lock();
            FakeCapture::Get().Script().names = r.now;
            FakeCapture::Get().Script().deviceNumResult = r.deviceNumResult;
        }
        EXPECT_EQ(m_devices.CountChanged(), r.changed);
    }
}

TEST_F(DeviceChoice, AFormatIsKeptOnlyForAPickedDeviceAndAnOfferedMode) {
    const QZN_KVT_VideoMode yuyv{0x56595559u, 1280, 720, 1, 25};
    struct Row {
        const char* what;
        std::string named;  // the device to pick
        int index;
        bool kept;
        const char* stored;  // the setting afterwards, nullptr: none
    };
    // One mode is offered, so index 0 is the last valid one and 1 is already past it. Index -1
    // removes the stored setting and still returns true.
    const Row rows[] = {
        {"an offered mode", "vivid", 0, true, "YUYV 1280x720 1/25"},
        {"the device's own", "vivid", -1, true, nullptr},
        {"past the modes offered", "vivid", 1, false, "MJPG 640x480"},
        // No device picked: nothing is kept under an empty device name.
        {"no device picked", "absent", 0, false, "MJPG 640x480"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        FakeScript script;
        script.names = {"vivid"};
        script.modes = {yuyv};
        script.mode = yuyv;
        FakeCapture::Get().Reset(script);
        m_surface.m_settings.clear();
        m_surface.m_settings["formats/vivid"] = "MJPG 640x480";  // not offered
        m_devices.SetDeviceName("vivid");
        m_devices.Refresh();
        ASSERT_EQ(m_session.Open(0, nullptr, false), QZN_OK);
        // The stored mode is not among those offered, so the choice stays at -1.
        m_devices.ApplyKeptMode(0);
        EXPECT_EQ(m_devices.FormatChoice(), -1);
        ASSERT_EQ(m_devices.FormatChoices().size(), 1u);
        m_devices.SetDeviceName(r.named);
        m_devices.Refresh();
        EXPECT_EQ(m_devices.KeepFormatChoice(r.index), r.kept);
        if (r.stored) {
            EXPECT_EQ(m_surface.m_settings["formats/vivid"], r.stored);
        } else {
            // Uses count because operator[] would insert the very entry whose absence is checked.
            EXPECT_EQ(m_surface.m_settings.count("formats/vivid"), 0u);
        }
        // Catches a setting stored under another key, such as one made from an empty device name.
        EXPECT_EQ(m_surface.m_settings.size(), r.stored ? 1u : 0u);
        m_session.Close();
    }
}

}  // namespace
