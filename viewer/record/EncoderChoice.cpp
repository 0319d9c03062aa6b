/*
 * Picks an encoder preset from the number of pixels a second, and words the notice for a recording
 * that drops frames. The notice looks the preset up in a table ordered by speed and suggests its
 * faster neighbour, or a smaller picture or rate when there is none.
 */
#include "EncoderChoice.h"

#include <array>

namespace qzn::record {

namespace {
// libx264's presets, fastest first.
constexpr std::array<const char*, 10> PRESETS = {"ultrafast", "superfast", "veryfast", "faster",
                                                 "fast",      "medium",    "slow",     "slower",
                                                 "veryslow",  "placebo"};
constexpr int64_t PIXELS_1080P30 = int64_t(1920) * 1080 * 30;
constexpr int64_t PIXELS_1080P60 = int64_t(1920) * 1080 * 60;
}  // namespace

std::string PresetFor(int width, int height, int rate) {
    // Widened before multiplying, as large formats overflow an int. 1280x720 at 60 gives
    // 55,296,000, under the first limit of 62,208,000: veryfast.
    const int64_t pixels = int64_t(width) * height * rate;
    if (pixels <= PIXELS_1080P30) return "veryfast";
    if (pixels <= PIXELS_1080P60) return "superfast";
    return "ultrafast";
}

std::string FasterPreset(const std::string& preset) {
    // Starts at 1 so that i - 1 exists; "ultrafast" thus ends as an empty string, like an unknown
    // name.
    for (size_t i = 1; i < PRESETS.size(); ++i)
        if (preset == PRESETS[i]) return PRESETS[i - 1];
    return {};
}

std::string KeepUpNotice(int width, int height, int rate, const std::string& preset,
                         int64_t dropped, int64_t offered) {
    std::string text = "this machine does not keep up with H.264 at " + std::to_string(width) +
                       "x" + std::to_string(height) + ", " + std::to_string(rate) +
                       " fps (preset " + preset + ": " + std::to_string(dropped) + " of " +
                       std::to_string(offered) + " frames not encoded in time)";
    const std::string faster = FasterPreset(preset);
    if (!faster.empty())
        text += "; the quicker preset " + faster + " may keep up";
    else
        text += "; a lower resolution or frame rate would";
    return text;
}

}  // namespace qzn::record
