/*
 * Carries sound from an input to an ALSA output and an optional tap on one thread for each
 * AudioPlayer::Start. The thread makes its input through the factory, then loops: read a period,
 * hand it to the tap, write it to the output. Inputs are an ALSA device or a tone paced by the
 * simulated clock, and both report 0 for "nothing yet" and -1 for "gone". Player and thread share
 * a State, whose stop flag asks the thread to end and whose finished flag tells Stop that it has.
 * Counters in AudioStats are shared by the whole process.
 */
#include "AudioPath.h"

#include <alsa/asoundlib.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "AudioPairing.h"
#include "SimClock.h"

namespace qzn::capture {

namespace {

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Counts the calling thread alone, so it has to be called on the thread being measured.
int64_t ThreadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Owns an ALSA PCM handle.
struct Pcm {
    snd_pcm_t* pcm = nullptr;
    Pcm() = default;
    Pcm(const Pcm&) = delete;
    Pcm& operator=(const Pcm&) = delete;
    ~Pcm() {
        if (pcm) snd_pcm_close(pcm);
    }
};

// Hardware and software parameters: 16-bit interleaved, 10 ms periods.
// Non-blocking: every wait has a timeout, so a stop is seen soon.
bool Configure(snd_pcm_t* pcm, int rate, int channels, int periods, int startFrames) {
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_any(pcm, hw) < 0) return false;
    if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) return false;
    if (snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) < 0) return false;
    if (snd_pcm_hw_params_set_channels(pcm, hw, unsigned(channels)) < 0) return false;
    unsigned r = unsigned(rate);
    // ALSA may settle on a near rate; anything but the exact one is refused, since Rate() and the
    // frame counts rely on it.
    if (snd_pcm_hw_params_set_rate_near(pcm, hw, &r, nullptr) < 0 || int(r) != rate) return false;
    // At 48000 Hz a period is 480 frames, and four of them make a buffer of 1920 frames or 40 ms.
    // The buffer is computed after ALSA has adjusted the period, so it follows the real size.
    snd_pcm_uframes_t period = snd_pcm_uframes_t(rate * AUDIO_PERIOD_MS / 1000);
    snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
    snd_pcm_uframes_t buffer = period * snd_pcm_uframes_t(periods);
    snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
    if (snd_pcm_hw_params(pcm, hw) < 0) return false;
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_sw_params_current(pcm, sw);
    // Lets snd_pcm_wait wake once a whole period is ready instead of for a few frames.
    snd_pcm_sw_params_set_avail_min(pcm, sw, period);
    snd_pcm_sw_params_set_start_threshold(pcm, sw, snd_pcm_uframes_t(startFrames));
    return snd_pcm_sw_params(pcm, sw) >= 0;
}

class AlsaInput : public AudioInput {
  public:
    AlsaInput(int rate, int channels) : m_rate(rate), m_channels(channels) {}
    bool Open(const std::string& device) {
        if (snd_pcm_open(&m_pcm.pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0)
            return false;
        if (!Configure(m_pcm.pcm, m_rate, m_channels, 4, 1)) return false;
        // Read waits before it reads, so the stream must already be running or no frames would
        // arrive.
        return snd_pcm_start(m_pcm.pcm) >= 0;
    }
    int Rate() const override { return m_rate; }
    int Channels() const override { return m_channels; }
    int Read(int16_t* dst, int frames, int timeoutMs) override {
        const int w = snd_pcm_wait(m_pcm.pcm, timeoutMs);
        if (w == 0) return 0;
        // An error from the wait takes the same path as one from the read, so an overrun seen by
        // either restarts the stream.
        snd_pcm_sframes_t n = w < 0 ? w : snd_pcm_readi(m_pcm.pcm, dst, snd_pcm_uframes_t(frames));
        if (n == -EAGAIN) return 0;
        if (n == -EPIPE) {  // overrun: the output was slow; start again
            ++AudioStats().xruns;
            if (snd_pcm_prepare(m_pcm.pcm) < 0 || snd_pcm_start(m_pcm.pcm) < 0) return -1;
            return 0;
        }
        if (n < 0) return -1;  // unplugged (ENODEV) or broken
        m_arrivalNs = NowNs();
        return int(n);
    }
    int64_t ArrivalNs() const override { return m_arrivalNs; }

  private:
    Pcm m_pcm;
    int m_rate;
    int m_channels;
    int64_t m_arrivalNs = 0;
};

class AlsaOutput {
  public:
    bool Open(const std::string& device, int rate, int channels) {
        m_rate = rate;
        m_channels = channels;
        if (snd_pcm_open(&m_pcm.pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
            return false;
        // Playback starts by itself once 20 ms are queued: 960 frames at 48000 Hz, two periods of
        // cushion against a late input.
        return Configure(m_pcm.pcm, rate, channels, 4, rate * AUDIO_START_QUEUED_MS / 1000);
    }
    // Queues frames, or drops them when the output already holds the most
    // it may (the latency bound). False when the output is gone.
    bool Write(const int16_t* data, int frames, const std::atomic<bool>& stop) {
        snd_pcm_sframes_t delay = 0;
        // At 48000 Hz the limit is 1440 frames, so a period of 480 is taken with 960 queued and
        // dropped whole with 961. When the delay cannot be read, as after an underrun, the write
        // below goes ahead and handles the error.
        if (snd_pcm_delay(m_pcm.pcm, &delay) == 0 &&
            delay + frames > m_rate * AUDIO_MAX_QUEUED_MS / 1000) {
            AudioStats().dropped += frames;
            return true;
        }
        // One write may take only part of the frames. Checking stop on each round keeps a full
        // output from holding the thread.
        while (frames > 0 && !stop.load()) {
            const snd_pcm_sframes_t n = snd_pcm_writei(m_pcm.pcm, data, snd_pcm_uframes_t(frames));
            if (n == -EAGAIN) {
                snd_pcm_wait(m_pcm.pcm, 50);
                continue;
            }
            if (n == -EPIPE || n == -ESTRPIPE) {  // underrun: the input was late
                ++AudioStats().xruns;
                // After recovery the same frames are written again; playback resumes when the
                // start threshold is reached.
                if (snd_pcm_recover(m_pcm.pcm, int(n), 1) < 0) return false;
                continue;
            }
            if (n < 0) return false;
            // n counts frames, the pointer counts samples.
            data += n * m_channels;
            frames -= int(n);
            AudioStats().frames += n;
        }
        return true;
    }

  private:
    Pcm m_pcm;
    int m_rate = 0;
    int m_channels = 0;
};

}  // namespace

AudioStatistics& AudioStats() {
    static AudioStatistics* stats = new AudioStatistics;  // never destroyed: see AudioPlayer::Stop
    return *stats;
}

// m_step is the phase advance per frame: 1000 Hz at 48000 makes one cycle in 48 frames. Negative
// jitter counts as none.
ToneInput::ToneInput(int rate, int channels, double hz, double amplitude,
                     std::function<bool()> present, double ppm, double jitterMs)
    : m_present(std::move(present)),
      m_rate(rate),
      m_channels(channels),
      m_step(2 * std::numbers::pi * hz / rate),
      m_amplitude(amplitude * 32767.0),
      m_ppm(ppm),
      m_jitterNs(int64_t(std::max(0.0, jitterMs) * 1e6)) {}

// The phase carries over between calls, so consecutive blocks join without a click. All channels
// get the same sample.
void ToneInput::Generate(int16_t* dst, int frames) {
    for (int i = 0; i < frames; ++i) {
        const auto v = int16_t(std::lround(m_amplitude * std::sin(m_phase)));
        for (int c = 0; c < m_channels; ++c) *dst++ = v;
        m_phase += m_step;
        if (m_phase >= 2 * std::numbers::pi) m_phase -= 2 * std::numbers::pi;
    }
}

// Computed from the total count, so rounding does not add up over time. At 48000 Hz, 480 frames
// are due 10000000 ns after the start; at 100 ppm, 48000 frames are due after about 999900010 ns
// instead of 1000000000.
int64_t ToneInput::DueNs(int64_t startNs, int64_t count, int rate, double ppm) {
    // A clock ppm fast gives its frames that much sooner.
    return startNs + int64_t(std::llround(double(count) * 1e9 / (double(rate) * (1 + ppm * 1e-6))));
}

// Gives all the frames asked for or none. A timeout leaves m_framesOut and the drawn jitter as
// they were, so the next call waits for the same moment.
int ToneInput::Read(int16_t* dst, int frames, int timeoutMs) {
    if (m_present && !m_present()) return -1;
    const int64_t now = SimNowNs();
    if (m_startNs < 0) m_startNs = now;
    // Drawn once for each delivered block; drawing again after a timeout would move the due time
    // between retries.
    if (m_lateNs < 0 && m_jitterNs > 0) {
        // xorshift: the same jitter on every run.
        m_random ^= m_random << 13;
        m_random ^= m_random >> 7;
        m_random ^= m_random << 17;
        m_lateNs = int64_t(m_random % uint64_t(m_jitterNs + 1));
    }
    // A block is ready when its last frame is due, so the first read completes one block after
    // m_startNs.
    const int64_t readyNs =
        DueNs(m_startNs, m_framesOut + frames, m_rate, m_ppm) + std::max<int64_t>(m_lateNs, 0);
    if (readyNs > now) {
        SimSleepUntilNs(std::min(readyNs, now + int64_t(timeoutMs) * 1000000), timeoutMs);
        if (SimNowNs() < readyNs) return 0;
    }
    Generate(dst, frames);
    m_framesOut += frames;
    m_arrivalNs = std::max(m_arrivalNs, readyNs);  // a later read never arrived sooner
    m_lateNs = -1;
    return frames;
}

std::unique_ptr<AudioInput> OpenAlsaInput(const std::string& device, int rate) {
    for (int channels : {2, 1}) {
        // A failed attempt closes its PCM at the end of the round, before mono is tried on the
        // same device.
        auto in = std::make_unique<AlsaInput>(rate, channels);
        if (in->Open(device)) return in;
    }
    return nullptr;
}

int ProbeAlsaCaptureRate(const std::string& device) {
    // The rate the device itself runs at: ask the hardware, not the plug layer.
    std::string hw = device;
    // Cuts only "plug": "plughw:1,0" becomes "hw:1,0".
    if (hw.rfind("plughw:", 0) == 0) hw = hw.substr(4);
    Pcm pcm;
    if (snd_pcm_open(&pcm.pcm, hw.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) return 0;
    snd_pcm_hw_params_t* params = nullptr;
    snd_pcm_hw_params_alloca(&params);
    if (snd_pcm_hw_params_any(pcm.pcm, params) < 0) return 0;
    unsigned lo = 0, hi = 0;
    if (snd_pcm_hw_params_get_rate_min(params, &lo, nullptr) < 0 ||
        snd_pcm_hw_params_get_rate_max(params, &hi, nullptr) < 0)
        return 0;
    return PickCaptureRate(lo, hi);
}

// Shared with the audio thread, which may outlive its player (see Stop).
struct AudioPlayer::State {
    std::atomic<bool> stop{false};
    std::mutex mutex;  // protects finished
    std::condition_variable cv;
    bool finished = false;
    std::thread thread;
};

AudioPlayer::AudioPlayer() {
    const char* out = std::getenv("QZN_AUDIO_OUTPUT");
    // An empty variable counts as unset.
    m_output = out && *out ? out : "default";
}

AudioPlayer::~AudioPlayer() {
    Stop();
}

// Also turns false when the thread ends by itself, for example because the input left, before Stop
// is called.
bool AudioPlayer::Active() const {
    if (!m_state) return false;
    std::lock_guard lock(m_state->mutex);
    return !m_state->finished;
}

void AudioPlayer::Start(InputFactory input, bool play, Tap tap) {
    Stop();
    auto state = std::make_shared<State>();
    // The thread gets its own reference to the State and copies of the rest, not this, so it can
    // outlive the player.
    m_state = state;
    state->thread = std::thread(
        [state, input = std::move(input), output = m_output, play, tap = std::move(tap)] {
            pthread_setname_np(pthread_self(), "qzn-audio");
            const int64_t cpu0 = ThreadCpuNs();
            int64_t cpuSeen = cpu0;
            auto account = [&] {
                const int64_t now = ThreadCpuNs();
                // Adds only the time since the last call, so the threads of several players can
                // share the counter.
                AudioStats().cpuNs += now - cpuSeen;
                cpuSeen = now;
            };
            // A factory that returns null ends the thread at once, and Active turns false.
            if (auto in = input()) {
                AlsaOutput out;
                // Without an output the sound still goes to the tap (recording).
                bool playing = play && out.Open(output, in->Rate(), in->Channels());
                if (playing || tap) {
                    const int period = in->Rate() * AUDIO_PERIOD_MS / 1000;
                    std::vector<int16_t> buffer(size_t(period) * size_t(in->Channels()));
                    int loops = 0;
                    while (!state->stop.load()) {
                        const int n = in->Read(buffer.data(), period, 50);
                        if (n < 0) break;  // the device left: silence, the video goes on
                        if (n > 0 && tap)
                            tap(buffer.data(), n, in->Channels(), in->Rate(), in->ArrivalNs());
                        // A lost output ends the loop only when there is no tap; otherwise
                        // recording goes on without playback.
                        if (n > 0 && playing && !out.Write(buffer.data(), n, state->stop)) {
                            if (!tap) break;
                            playing = false;
                        }
                        // With 10 ms periods this is about twice a second.
                        if (++loops % 50 == 0) account();
                    }
                }
            }
            // Input and output have gone out of scope here, so the devices are closed before
            // finished is set and a Start after a completed Stop can open them again.
            account();
            std::lock_guard lock(state->mutex);
            state->finished = true;
            state->cv.notify_all();
        });
}

void AudioPlayer::Stop() {
    if (!m_state) return;
    // Moving the pointer out makes a second Stop do nothing and Active return false at once, even
    // while the old thread is still ending.
    auto state = std::move(m_state);
    state->stop = true;
    bool finished = false;
    {
        std::unique_lock lock(state->mutex);
        // The predicate is checked before waiting, so a thread that finished earlier costs no
        // delay.
        finished = state->cv.wait_for(lock, std::chrono::milliseconds(AUDIO_STOP_WAIT_MS),
                                      [&] { return state->finished; });
    }
    // A thread stuck in a driver call must not hold up the caller (the
    // window's thread): it ends on its own and frees its state then.
    if (finished)
        state->thread.join();
    else
        state->thread.detach();
}

}  // namespace qzn::capture
