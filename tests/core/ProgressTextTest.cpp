// The progress text: bytes in the unit that reads best, the time left only
// once the rate is known, and not more often than a person can read.
#include <gtest/gtest.h>

#include "core/ProgressText.h"

namespace qzn {
namespace {

using std::chrono::milliseconds;

TEST(ProgressText, AmountsAndTimeLeft) {
    const struct {
        uint64_t done, total;
        std::optional<int64_t> left;
        const char* text;
    } cases[] = {
        {300, 3000, std::nullopt, "Writing 300 of 3,000 bytes"},
        {393216, 1048576, 12, "Writing 384 of 1,024 KiB, about 12 s left"},
        {5242880, 16777216, 125, "Writing 5.0 of 16.0 MiB, about 2 min 5 s left"},
        {0, 20000, 60, "Writing 0 of 19 KiB, about 1 min left"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProgressAmountText("Writing", c.done, c.total, c.left), c.text);
}

TEST(ProgressText, ClockSaysTimeLeftOnceTheRateIsKnown) {
    ProgressClock clock;
    const auto start = ProgressClock::Clock::time_point{};
    clock.StartPhase("Writing", start);
    // The first amount is shown at once, without a time.
    EXPECT_EQ(clock.Update(100, 1000, start + milliseconds(10)), "Writing 100 of 1,000 bytes");
    // Too soon after it: nothing new.
    EXPECT_EQ(clock.Update(150, 1000, start + milliseconds(100)), std::nullopt);
    // A second in, a quarter done: three more seconds.
    EXPECT_EQ(clock.Update(250, 1000, start + milliseconds(1000)),
              "Writing 250 of 1,000 bytes, about 4 s left");
    // The last amount is always shown, and says no time.
    EXPECT_EQ(clock.Update(1000, 1000, start + milliseconds(1010)), "Writing 1,000 of 1,000 bytes");
    // A new phase starts its own clock.
    clock.StartPhase("Verifying", start + milliseconds(2000));
    EXPECT_EQ(clock.Update(500, 1000, start + milliseconds(2100)), "Verifying 500 of 1,000 bytes");
}

}  // namespace
}  // namespace qzn
