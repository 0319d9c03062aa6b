// The pattern device's clock: CLOCK_MONOTONIC, or a clock that runs a set
// number of times faster (QZN_SIM_SPEED), so that tests and benches can
// record an hour in minutes. Its picture and its tone both follow it; the
// tone's own clock may be off from it by a set amount and jitter, as a real
// device's sound clock is never exactly its video clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qzn::capture {

// The simulated timing, as QZN_SIM_SPEED, QZN_SIM_AUDIO_PPM and
// QZN_SIM_AUDIO_JITTER_MS give it.
struct SimTiming {
    double speed = 1;     // simulated seconds per real second, 1 to 1000
    double audioPpm = 0;  // the tone's clock against the picture's, -100000 to 100000
    double jitterMs = 0;  // a tone period arrives up to this much late, 0 to 100
};

// Why the environment's timing cannot be read ("" when it can), naming the
// variable; timing gets what could be read.
std::string ReadSimTiming(SimTiming& timing);

// The clock, in ns: CLOCK_MONOTONIC at speed 1. Monotonic across speed changes.
int64_t SimNowNs();
// Sleeps until the clock reads at least ns (at most maxRealMs of real time).
void SimSleepUntilNs(int64_t ns, int maxRealMs);
// The speed the clock runs at from now on (values outside 1..1000 are 1).
void SetSimSpeed(double speed);
double SimSpeed();

}  // namespace qzn::capture
