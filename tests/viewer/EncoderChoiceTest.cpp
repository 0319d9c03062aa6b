// The preset a recording runs when none is asked for, and the notice when
// the machine does not keep up with it.
#include <gtest/gtest.h>

#include "EncoderChoice.h"

using namespace qzn::record;

namespace {

TEST(EncoderChoice, QuickerPresetsForMorePixelsASecond) {
    struct Case {
        int width, height, rate;
        const char* preset;
    } cases[] = {
        {640, 360, 30, "veryfast"},    {1920, 1080, 30, "veryfast"},  {1920, 1080, 50, "superfast"},
        {1920, 1080, 60, "superfast"}, {2560, 1440, 60, "ultrafast"}, {3840, 2160, 30, "ultrafast"},
        {1920, 540, 120, "superfast"},  // fields: what is encoded counts
    };
    for (const Case& c : cases)
        EXPECT_EQ(PresetFor(c.width, c.height, c.rate), c.preset)
            << c.width << "x" << c.height << "@" << c.rate;
}

TEST(EncoderChoice, TheNoticeNamesWhatWouldKeepUp) {
    struct Case {
        const char* preset;
        const char* says;
    } cases[] = {
        {"veryfast", "preset superfast may keep up"},
        {"superfast", "preset ultrafast may keep up"},
        {"ultrafast", "a lower resolution or frame rate would"},
        {"custom", "a lower resolution or frame rate would"},
    };
    for (const Case& c : cases) {
        const std::string text = KeepUpNotice(3840, 2160, 30, c.preset, 12, 60);
        EXPECT_NE(text.find("3840x2160, 30 fps"), std::string::npos) << text;
        EXPECT_NE(text.find("12 of 60 frames"), std::string::npos) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
}

}  // namespace
