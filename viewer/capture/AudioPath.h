// The capture library's sound path: the device's audio (or the pattern
// device's test tone) played to an ALSA output on a thread of its own, with
// a bounded latency. Samples are 16-bit signed, interleaved.
//
// Latency: the input is read in 10 ms periods from a 40 ms buffer (beyond
// it, an overrun drops sound); the output holds at most AUDIO_MAX_QUEUED_MS
// and drops a period that would make it hold more (an input clock faster
// than the output's). So sound leaves at most about 80 ms after it came in
// (input buffer + output queue + one period); 30 ms when nothing stalls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qzn::capture {

constexpr int AUDIO_PERIOD_MS = 10;
constexpr int AUDIO_MAX_QUEUED_MS = 30;
constexpr int AUDIO_START_QUEUED_MS = 20;
// Stop waits this long for the audio thread, then leaves it to end alone.
constexpr int AUDIO_STOP_WAIT_MS = 200;

class AudioInput {
  public:
    virtual ~AudioInput() = default;
    virtual int Rate() const = 0;
    virtual int Channels() const = 0;
    // Reads up to frames frames into dst, waiting at most timeoutMs: the
    // frames read, 0 when none came, -1 when the input is gone for good.
    virtual int Read(int16_t* dst, int frames, int timeoutMs) = 0;
    // When the last frame Read gave arrived (the frames' clock, ns).
    virtual int64_t ArrivalNs() const = 0;
};

// A sine tone, paced by the pattern device's clock (SimClock) as a device
// would deliver it; amplitude 1 is full scale. Gone once present (when given)
// says false. Its own clock may run off by ppm from that clock, and each read
// may come up to jitterMs late (a fixed pseudo-random sequence).
class ToneInput : public AudioInput {
  public:
    ToneInput(int rate, int channels, double hz, double amplitude,
              std::function<bool()> present = nullptr, double ppm = 0, double jitterMs = 0);
    int Rate() const override { return m_rate; }
    int Channels() const override { return m_channels; }
    int Read(int16_t* dst, int frames, int timeoutMs) override;
    int64_t ArrivalNs() const override { return m_arrivalNs; }
    // The next frames of the tone, unpaced (the pure part).
    void Generate(int16_t* dst, int frames);
    // When frame count (from the first) is due on the pattern device's
    // clock, the first at startNs, its own clock off by ppm.
    static int64_t DueNs(int64_t startNs, int64_t count, int rate, double ppm);

  private:
    std::function<bool()> m_present;
    int m_rate;
    int m_channels;
    double m_step;
    double m_amplitude;
    double m_ppm;
    int64_t m_jitterNs;
    uint64_t m_random = 0x9E3779B97F4A7C15ull;
    double m_phase = 0;
    int64_t m_framesOut = 0;
    int64_t m_startNs = -1;
    int64_t m_arrivalNs = 0;
    int64_t m_lateNs = -1;  // this read's jitter; -1: not drawn yet
};

// An ALSA capture device (a name such as "hw:1,0" or "plughw:Loopback,1,0").
std::unique_ptr<AudioInput> OpenAlsaInput(const std::string& device, int rate);
// The rate an ALSA capture device offers (see PickCaptureRate); 0 when it
// cannot be opened. Opens without waiting for a busy device.
int ProbeAlsaCaptureRate(const std::string& device);

// Process-wide figures of the sound path, for benchmarks and tests.
struct AudioStatistics {
    std::atomic<long long> frames{0};   // frames written to the output
    std::atomic<long long> cpuNs{0};    // the audio threads' CPU time
    std::atomic<long long> dropped{0};  // frames dropped to bound the latency
    std::atomic<long long> xruns{0};    // output underruns and input overruns
};
AudioStatistics& AudioStats();

class AudioPlayer {
  public:
    using InputFactory = std::function<std::unique_ptr<AudioInput>()>;
    // output: the ALSA playback device ("default" unless QZN_AUDIO_OUTPUT).
    AudioPlayer();
    ~AudioPlayer();
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

    // Every period read, on the audio thread: samples, frames, channels, rate,
    // and when the last frame arrived (AudioInput::ArrivalNs).
    using Tap = std::function<void(const int16_t*, int, int, int, int64_t)>;
    // Starts reading the input (a running one first stops), playing it when
    // play is set and handing it to tap when given. Returns at once: the
    // input and the output are opened on the audio thread.
    void Start(InputFactory input, bool play = true, Tap tap = nullptr);
    // Stops; waits at most AUDIO_STOP_WAIT_MS.
    void Stop();
    bool Active() const;

  private:
    struct State;
    std::shared_ptr<State> m_state;
    std::string m_output;
};

}  // namespace qzn::capture
