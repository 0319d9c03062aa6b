#include "AvClock.h"

#include <algorithm>
#include <cmath>

namespace qzn::record {

namespace {
// How quickly the measured difference follows the arrivals (whose jitter it
// averages out), and how quickly a difference is taken out, in seconds. The
// second is the larger, so the correction never overshoots.
constexpr double SMOOTHING_SECONDS = 0.5;
constexpr double CORRECTION_SECONDS = 2.0;
}  // namespace

AvClock::AvClock(int videoRate, int audioRate)
    : m_videoRate(std::max(videoRate, 1)), m_audioRate(std::max(audioRate, 1)) {}

int64_t AvClock::VideoPts(int64_t arrivalNs) {
    if (!m_videoStarted) {
        m_videoStarted = true;
        m_firstArrivalNs = arrivalNs;
    }
    const double seconds = double(arrivalNs - m_firstArrivalNs) / 1e9;
    // A stamp that steps back or lands in the previous frame's slot (a
    // driver's jitter) still gets a slot of its own.
    const int64_t pts = std::max(m_lastPts + 1, int64_t(std::llround(seconds * m_videoRate)));
    m_lastPts = pts;
    return pts;
}

AvClock::AudioPlan AvClock::Audio(int frames, int64_t arrivalNs) {
    AudioPlan plan;
    if (frames <= 0) return plan;
    if (!m_videoStarted) {
        plan.skip = frames;
        return plan;
    }
    // Where this period's end belongs on the picture's clock, in sample frames.
    const double due = double(arrivalNs - m_firstArrivalNs) * m_audioRate / 1e9;
    if (!m_audioStarted) {
        // The first period starts the sound where it belongs: led in with
        // silence when it came after the first frame, cut when before.
        m_audioStarted = true;
        const int64_t start = std::llround(due) - frames;
        if (start >= 0)
            plan.silence = start;
        else
            plan.skip = int(std::min<int64_t>(frames, -start));
    } else {
        const double error = double(m_position + frames) - due;
        m_error += (error - m_error) * std::min(1.0, frames / (SMOOTHING_SECONDS * m_audioRate));
        const double step = AUDIO_STEP_SECONDS * m_audioRate;
        // A step: filled or cut by this period's own difference (the smoothed
        // one only lags behind it), the rest left to the smoothing.
        if (m_error < -step && error < 0) {
            plan.silence = std::llround(-error);
        } else if (m_error > step && error > 0) {
            plan.skip = int(std::min<double>(frames, std::llround(error)));
        }
        if (plan.silence > 0 || plan.skip > 0) m_error = error + double(plan.silence) - plan.skip;
        // Proportional: the difference left goes in CORRECTION_SECONDS, at
        // most MAX_AUDIO_CORRECTION of the period.
        const double most = MAX_AUDIO_CORRECTION * (frames - plan.skip);
        m_carry += std::clamp(-m_error * frames / (CORRECTION_SECONDS * m_audioRate), -most, most);
    }
    const int rest = frames - plan.skip;
    const int change = rest > 0 ? int(std::lround(m_carry)) : 0;
    m_carry -= change;
    plan.outFrames = std::max(0, rest + change);
    m_position += plan.silence + plan.outFrames;
    m_silenceAdded += plan.silence;
    m_soundCut += plan.skip;
    return plan;
}

double AvClock::OffsetSeconds() const {
    return m_error / m_audioRate;
}

}  // namespace qzn::record
