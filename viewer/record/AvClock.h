// One clock for a recording. The picture's time comes from the capture: each
// frame's time stamp (the driver's, or the pattern device's frame number at
// its nominal rate) rounded to the frame rate. The sound follows that clock:
// a device's sound clock is never exactly its video clock, and sound counted
// in samples drifts away from the picture (300 ppm: a second an hour). For
// each period of sound the clock compares where its samples would put it
// with where it belongs (when it arrived, on the frames' clock) and takes the
// difference out smoothly, resampling by at most MAX_AUDIO_CORRECTION, as
// FFmpeg's aresample=async does; a difference too large for that (sound that
// starts late, a gap in the sound) is filled with silence or cut at once.
//
// Pure arithmetic, no FFmpeg: the recorder applies the plans (through
// libswresample's compensation), tests drive it with simulated clocks.
// Not thread-safe: the recorder calls it under its lock.
#pragma once

#include <cstdint>

namespace qzn::record {

// The most the sound is stretched or squeezed to follow the picture: 0.5 %,
// far above any sound clock's error and still inaudible.
constexpr double MAX_AUDIO_CORRECTION = 0.005;
// A smoothed difference beyond this is filled or cut at once, in seconds.
constexpr double AUDIO_STEP_SECONDS = 0.2;

class AvClock {
  public:
    AvClock(int videoRate, int audioRate);

    // The frame's place in frames from the first, from its arrival (ns);
    // always after the previous frame's.
    int64_t VideoPts(int64_t arrivalNs);

    // What to write for a period of sound: silence first, input frames left
    // out at its start, and how many frames the rest is resampled into.
    struct AudioPlan {
        int64_t silence = 0;
        int skip = 0;
        int outFrames = 0;
    };
    // frames sample frames whose last arrived at arrivalNs (the frames'
    // clock). Sound before the first frame is left out.
    AudioPlan Audio(int frames, int64_t arrivalNs);

    // Sound minus picture, in seconds, smoothed: positive when the sound is
    // written later than it belongs. 0 before the sound starts.
    double OffsetSeconds() const;
    // Sample frames written so far (silence included).
    int64_t AudioPosition() const { return m_position; }
    // Frames of silence put in and input frames cut, for the summary.
    int64_t SilenceAdded() const { return m_silenceAdded; }
    int64_t SoundCut() const { return m_soundCut; }

  private:
    int m_videoRate;
    int m_audioRate;
    bool m_videoStarted = false;
    int64_t m_firstArrivalNs = 0;
    int64_t m_lastPts = -1;
    bool m_audioStarted = false;
    int64_t m_position = 0;  // sample frames planned so far
    double m_error = 0;      // smoothed difference, sample frames
    double m_carry = 0;      // correction not yet given out, sample frames
    int64_t m_silenceAdded = 0;
    int64_t m_soundCut = 0;
};

}  // namespace qzn::record
