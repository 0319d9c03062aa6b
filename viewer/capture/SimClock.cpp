/*
 * Keeps one process-wide clock for the simulation, derived from CLOCK_MONOTONIC by a speed factor,
 * and reads the timing settings from the environment. A pair of base times and the speed, guarded
 * by one mutex, define the clock; reading it and changing its speed both go through the same
 * formula. Parsing is separate from applying: ReadSimTiming only fills a struct, and a speed takes
 * effect once it is passed to SetSimSpeed.
 */
#include "SimClock.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace qzn::capture {

namespace {

int64_t MonoNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The clock reads simBase + (now - realBase) x speed; a new speed starts
// where the old one is, so the clock never steps back.
struct ClockState {
    std::mutex mutex;
    double speed = 1;
    int64_t realBase = 0;
    int64_t simBase = 0;
};

ClockState& State() {
    static ClockState* state = new ClockState;  // never destroyed: streams may outlive exit
    return *state;
}

int64_t ReadLocked(const ClockState& s, int64_t real) {
    // Pure integer arithmetic at speed 1: a double holds whole nanoseconds exactly only up to
    // 2^53, about 104 days.
    if (s.speed == 1) return s.simBase + (real - s.realBase);
    return s.simBase + int64_t(std::llround(double(real - s.realBase) * s.speed));
}

// A number within [lo, hi], the whole text read.
std::optional<double> Number(const char* text, double lo, double hi) {
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    // The isfinite test is needed because "nan" parses and would pass both range comparisons.
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || v < lo || v > hi)
        return std::nullopt;
    return v;
}

}  // namespace

std::string ReadSimTiming(SimTiming& timing) {
    struct Setting {
        const char* name;
        double* value;
        double lo, hi;
        const char* what;
    } settings[] = {
        {"QZN_SIM_SPEED", &timing.speed, 1, 1000,
         "simulated seconds per real second, 1 to 1000, e.g. 60"},
        {"QZN_SIM_AUDIO_PPM", &timing.audioPpm, -100000, 100000,
         "the sound clock's error in parts per million, -100000 to 100000, e.g. 300"},
        {"QZN_SIM_AUDIO_JITTER_MS", &timing.jitterMs, 0, 100,
         "how late a sound period may come, 0 to 100 ms, e.g. 4"},
    };
    for (const Setting& s : settings) {
        const char* text = std::getenv(s.name);
        if (!text || !*text) continue;  // unset or empty: the default
        const auto v = Number(text, s.lo, s.hi);
        // Stops at the first unreadable variable; those before it are already stored, those after
        // it keep their defaults.
        if (!v) return std::string(s.name) + ": cannot read \"" + text + "\" (" + s.what + ")";
        *s.value = *v;
    }
    return {};
}

int64_t SimNowNs() {
    ClockState& s = State();
    std::lock_guard lock(s.mutex);
    return ReadLocked(s, MonoNs());
}

void SetSimSpeed(double speed) {
    ClockState& s = State();
    std::lock_guard lock(s.mutex);
    const int64_t real = MonoNs();
    // Must come first, while realBase and speed are still the old ones. At speed 60 and 2 s after
    // realBase, simBase moves on by 120 s and the new speed counts from there.
    s.simBase = ReadLocked(s, real);
    s.realBase = real;
    s.speed = speed >= 1 && speed <= 1000 ? speed : 1;
}

double SimSpeed() {
    ClockState& s = State();
    std::lock_guard lock(s.mutex);
    return s.speed;
}

void SimSleepUntilNs(int64_t ns, int maxRealMs) {
    const int64_t now = SimNowNs();
    if (ns <= now) return;
    // Converts simulated time to real time: 120 s ahead at speed 60 is a 2 s sleep. When maxRealMs
    // cuts it short, the clock has not reached ns on return.
    const double realNs = std::min(double(ns - now) / SimSpeed(), double(maxRealMs) * 1e6);
    std::this_thread::sleep_for(std::chrono::nanoseconds(int64_t(realNs)));
}

}  // namespace qzn::capture
