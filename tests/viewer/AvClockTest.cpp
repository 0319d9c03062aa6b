// The recording's clock on simulated devices: a picture clock, a sound clock
// off by a set amount with jitter, minutes of them in milliseconds. The
// offset is measured against the truth the simulation knows (when each
// period of sound was really taken), not against the clock's own estimate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "AvClock.h"

using qzn::record::AvClock;

namespace {

constexpr int AUDIO_RATE = 48000;
constexpr int PERIOD = 480;  // sample frames a period, 10 ms
constexpr int64_t START_NS = 1000000000;

struct Device {
    int videoRate = 30;
    double ppm = 0;        // the sound clock against the picture's
    double jitterMs = 0;   // a period arrives up to this much late
    double seconds = 600;  // simulated
    int64_t soundLateNs = 3000000;
    // A stretch of sound lost (an overrun): from, for, in seconds.
    double gapAt = -1, gapFor = 0;
};

struct Outcome {
    double startOffset = 0;  // sound minus picture in the file, seconds
    double endOffset = 0;
    double worstLaterHalf = 0;  // largest |offset| over the second half
    double counted = 0;         // the end's offset with sound counted in samples
    int64_t silence = 0, cut = 0;
    std::vector<int64_t> pts;
};

Outcome Simulate(const Device& d) {
    AvClock clock(d.videoRate, AUDIO_RATE);
    Outcome run;
    uint64_t random = 88172645463325252ull;
    auto jitter = [&]() -> int64_t {
        random ^= random << 13;
        random ^= random >> 7;
        random ^= random << 17;
        const int64_t most = int64_t(d.jitterMs * 1e6);
        return most > 0 ? int64_t(random % uint64_t(most + 1)) : 0;
    };
    const double soundRate = AUDIO_RATE * (1 + d.ppm * 1e-6);
    int64_t frame = 0, period = 0, lastArrival = 0, taken = 0;
    bool first = true;
    for (;;) {
        const int64_t frameNs = START_NS + int64_t(std::llround(frame * 1e9 / d.videoRate));
        // When the period's last sample was really taken, on the picture's clock.
        const int64_t takenNs = START_NS + d.soundLateNs +
                                int64_t(std::llround((period + 1) * PERIOD * 1e9 / soundRate));
        const double now = double(std::min(frameNs, takenNs) - START_NS) / 1e9;
        if (now > d.seconds) break;
        if (frameNs <= takenNs) {
            run.pts.push_back(clock.VideoPts(frameNs));
            ++frame;
            continue;
        }
        ++period;
        if (d.gapAt >= 0 && now >= d.gapAt && now < d.gapAt + d.gapFor) continue;  // lost
        const int64_t arrival = std::max(lastArrival, takenNs + jitter());
        lastArrival = arrival;
        clock.Audio(PERIOD, arrival);
        taken += PERIOD;
        const double truth = double(takenNs - START_NS) / 1e9;
        const double offset = double(clock.AudioPosition()) / AUDIO_RATE - truth;
        if (first) run.startOffset = offset;
        first = false;
        run.endOffset = offset;
        if (now > d.seconds / 2)
            run.worstLaterHalf = std::max(run.worstLaterHalf, std::abs(offset));
        run.counted = double(taken) / AUDIO_RATE + d.soundLateNs / 1e9 - truth;
    }
    run.silence = clock.SilenceAdded();
    run.cut = clock.SoundCut();
    return run;
}

// Ten simulated minutes: however far off the sound clock and however it
// jitters, the offset ends within one frame period of where it started and
// never grows in the second half, where counting samples drifts away.
TEST(AvClock, SoundFollowsThePictureClockForTenMinutes) {
    struct Case {
        const char* name;
        Device device;
    } cases[] = {
        {"300 ppm fast, 4 ms jitter, 30 fps", {30, 300, 4}},
        {"300 ppm slow, 4 ms jitter, 60 fps", {60, -300, 4}},
        {"exact clocks", {30, 0, 0}},
        {"3000 ppm fast, 10 ms jitter, 25 fps", {25, 3000, 10}},
        {"-2000 ppm, 30 ms jitter (longer than a period), 50 fps", {50, -2000, 30}},
    };
    for (const Case& c : cases) {
        const Outcome run = Simulate(c.device);
        const double frame = 1.0 / c.device.videoRate;
        EXPECT_LE(std::abs(run.startOffset), c.device.jitterMs / 1000 + 0.001) << c.name;
        EXPECT_LE(std::abs(run.endOffset), frame) << c.name;
        EXPECT_LE(std::abs(run.endOffset - run.startOffset), frame) << c.name;
        EXPECT_LE(run.worstLaterHalf, frame) << c.name;
        // Smooth all along: no silence but the lead-in before the first
        // period, no sound cut.
        EXPECT_LE(run.silence, AUDIO_RATE * (0.003 + c.device.jitterMs / 1000)) << c.name;
        EXPECT_EQ(run.cut, 0) << c.name;
        // What counting samples would have given: the drift the clock took out.
        EXPECT_NEAR(run.counted, c.device.ppm * 1e-6 * c.device.seconds, 0.03) << c.name;
    }
}

// Sound that starts late, and sound lost for half a second, land where they
// belong: led in or filled with silence, the offset back within a frame.
TEST(AvClock, LateSoundAndGapsAreFilledWithSilence) {
    struct Case {
        const char* name;
        Device device;
        double silenceSeconds;
    } cases[] = {
        {"sound 1.5 s after the picture", {30, 300, 2, 60, 1500000000}, 1.5},
        {"half a second lost at 20 s", {30, 300, 2, 60, 3000000, 20, 0.5}, 0.5},
    };
    for (const Case& c : cases) {
        const Outcome run = Simulate(c.device);
        EXPECT_NEAR(double(run.silence) / AUDIO_RATE, c.silenceSeconds, 0.05) << c.name;
        EXPECT_EQ(run.cut, 0) << c.name;
        EXPECT_LE(std::abs(run.endOffset), 1.0 / 30) << c.name;
    }
}

TEST(AvClock, SoundBeforeThePictureIsLeftOut) {
    AvClock clock(30, AUDIO_RATE);
    AvClock::AudioPlan plan = clock.Audio(PERIOD, START_NS);
    EXPECT_EQ(plan.skip, PERIOD);
    EXPECT_EQ(plan.outFrames, 0);
    clock.VideoPts(START_NS);
    // A period that began 4 ms before the first frame: its first 4 ms go.
    plan = clock.Audio(PERIOD, START_NS + 6000000);
    EXPECT_EQ(plan.silence, 0);
    EXPECT_EQ(plan.skip, 192);
    EXPECT_EQ(plan.outFrames, PERIOD - 192);
    EXPECT_EQ(clock.AudioPosition(), 288);
}

// Frames take their slot from their time stamps: a lost frame leaves its
// slot empty, jitter rounds away, a stamp that steps back or repeats still
// gets a slot after the previous frame.
TEST(AvClock, FramesTakeTheSlotsOfTheirTimeStamps) {
    struct Step {
        double ms;
        int64_t pts;
    } steps[] = {{0, 0}, {33.3, 1}, {60.1, 2}, {200, 6}, {190, 7}, {190, 8}, {300, 9}, {334, 10}};
    AvClock clock(30, AUDIO_RATE);
    for (const Step& s : steps)
        EXPECT_EQ(clock.VideoPts(START_NS + int64_t(s.ms * 1e6)), s.pts) << s.ms << " ms";
}

}  // namespace
