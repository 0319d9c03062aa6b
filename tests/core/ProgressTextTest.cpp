// The progress text: bytes in the unit that reads best, the time left only
// once the rate is known, and not more often than a person can read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    // Too soon after it, at the same percentage: nothing new.
    EXPECT_EQ(clock.Update(105, 1000, start + milliseconds(100)), std::nullopt);
    // A second in, a quarter done: three more seconds.
    EXPECT_EQ(clock.Update(250, 1000, start + milliseconds(1000)),
              "Writing 250 of 1,000 bytes, about 4 s left");
    // The last amount is always shown, and says no time.
    EXPECT_EQ(clock.Update(1000, 1000, start + milliseconds(1010)), "Writing 1,000 of 1,000 bytes");
    // A new phase starts its own clock.
    clock.StartPhase("Verifying", start + milliseconds(2000));
    EXPECT_EQ(clock.Update(500, 1000, start + milliseconds(2100)), "Verifying 500 of 1,000 bytes");
}

// Rows of amounts fed to one clock: the text keeps up with the bar, and a
// time left is said only once the rate can be trusted, never an absurd one.
TEST(ProgressText, EveryTextTellsTheTruthOfItsPhase) {
    const auto t0 = ProgressClock::Clock::time_point{} + std::chrono::hours(1000);
    struct Step {
        int64_t atMs;  // since t0
        uint64_t done, total;
        std::optional<std::string> text;
    };
    struct Case {
        const char* name;
        std::optional<int64_t> phaseAtMs;  // nullopt: no phase ever started
        const char* phase;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        // A fast read of a small file: each new percentage shows its amount,
        // never "0 of 68 KiB" beside a bar near its end.
        {"fast small read",
         0,
         "Reading",
         {{10, 256, 69632, "Reading 0 of 68 KiB"},
          {20, 34816, 69632, "Reading 34 of 68 KiB"},
          {30, 68864, 69632, "Reading 67 of 68 KiB"},
          {40, 69632, 69632, "Reading 68 of 68 KiB"}}},
        // Never started: timed from its first amount, not from the clock's zero.
        {"no phase started",
         std::nullopt,
         "",
         {{0, 1024, 69632, "1 of 68 KiB"}, {2000, 34816, 69632, "34 of 68 KiB, about 3 s left"}}},
        // Too little done for a rate, however long it took: no time.
        {"slow start",
         0,
         "Writing",
         {{5000, 1000, 1000000, "Writing 0 of 976 KiB"},
          {30000, 20000, 1000000, "Writing 19 of 976 KiB"}}},
        // Enough done, but the rest would take days: no time either.
        {"absurd estimate", 0, "Writing", {{36000000, 60000, 1000000, "Writing 58 of 976 KiB"}}},
        {"too early", 0, "Verifying", {{900, 500000, 1000000, "Verifying 488 of 976 KiB"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgressClock clock;
        if (c.phaseAtMs) clock.StartPhase(c.phase, t0 + milliseconds(*c.phaseAtMs));
        for (const Step& s : c.steps)
            EXPECT_EQ(clock.Update(s.done, s.total, t0 + milliseconds(s.atMs)), s.text) << s.atMs;
    }
}

}  // namespace
}  // namespace qzn
