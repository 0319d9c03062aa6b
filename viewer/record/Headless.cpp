#include "Headless.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "QZN_KVT_SDK.h"
#include "Snapshot.h"
#include "files/FileBytes.h"

namespace qzn::record {

namespace {

using Clock = std::chrono::steady_clock;

// How long the device may send nothing before the run ends.
constexpr auto FIRST_FRAME_WAIT = std::chrono::seconds(5);
constexpr auto FRAME_GAP_LIMIT = std::chrono::seconds(2);
constexpr auto SIGNAL_WAIT = std::chrono::seconds(3);

volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) {
    g_interrupted = 1;
}

// What the frame callback shares with the waiting thread.
struct Session {
    std::mutex mutex;
    std::condition_variable frameCame;
    bool wantSnapshot = false;
    std::vector<uint8_t> snapshot;
    Recorder* recorder = nullptr;
    int64_t frames = 0;  // under mutex
    int64_t target = 0;
    Clock::time_point lastFrame;
};

std::atomic<Session*> g_session{nullptr};

int OnFrame(int, int, unsigned char* data, int length) {
    Session* s = g_session.load();
    if (!s || !data || length <= 0) return 0;
    std::unique_lock lock(s->mutex);
    if (s->wantSnapshot) {
        s->snapshot.assign(data, data + length);
        s->wantSnapshot = false;
    }
    if (s->recorder && s->frames < s->target) {
        lock.unlock();
        s->recorder->PushVideo(data, size_t(length));
        lock.lock();
    }
    ++s->frames;
    s->lastFrame = Clock::now();
    s->frameCame.notify_all();
    return 0;
}

void OnSound(void* context, int, const int16_t* samples, int frames, int channels, int) {
    static_cast<Recorder*>(context)->PushAudio(samples, frames, channels);
}

std::string SizeText(int64_t bytes) {
    char text[32];
    if (bytes >= 1 << 20)
        std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / (1 << 20));
    else
        std::snprintf(text, sizeof text, "%lld kB", static_cast<long long>((bytes + 1023) / 1024));
    return text;
}

// Opens the named device; its handle, or -1 with the reason said.
int OpenNamed(const std::string& name, std::ostream& err) {
    int count = 0;
    if (Get_QZN_KVT_DeviceNum(&count) != QZN_OK) count = 0;
    std::string found;
    for (int i = 0; i < count; ++i) {
        char buffer[256] = "";
        if (Get_QZN_KVT_DeviceName(i, buffer, sizeof buffer) != QZN_OK) continue;
        if (name == buffer) {
            int handle = -1;
            const int r = Open_QZN_KVT_Device(i, &handle, nullptr);
            if (r == QZN_OK) return handle;
            err << "viewer: cannot open \"" << name << "\" (error " << r << ")\n";
            return -1;
        }
        found += std::string(found.empty() ? "" : ", ") + "\"" + buffer + "\"";
    }
    err << "viewer: no device \"" << name << "\" (found: " << (found.empty() ? "none" : found)
        << ")\n";
    return -1;
}

struct Signal {
    int width = 0, height = 0, rate = 0, interlaced = 0, audio48k = 0;
    bool operator==(const Signal&) const = default;
};

Signal ReadSignal(int handle) {
    Signal s;
    Get_QZN_KVT_ParameterData(handle, &s.width, &s.height, &s.rate, &s.interlaced, &s.audio48k);
    return s;
}

// Waits for the signal; false (said) when none comes.
bool WaitForSignal(int handle, std::ostream& err) {
    const auto until = Clock::now() + SIGNAL_WAIT;
    for (;;) {
        int present = 0;
        if (Get_QZN_KVT_DeviceParam(handle, QZN_PARAM_SIGNAL_PRESENT, &present) == QZN_OK &&
            present)
            return true;
        if (Clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    err << "viewer: the device has no signal\n";
    return false;
}

class Library {
  public:
    Library() { Initialize_QZN_KVT(); }
    ~Library() { UnInitialize_QZN_KVT(); }
};

}  // namespace

int RunHeadless(const HeadlessOptions& o, std::ostream& out, std::ostream& err) {
    const bool record = !o.recordPath.empty();
    if (record == !o.snapshotPath.empty()) {
        err << "viewer: give either --snapshot FILE or --record FILE\n";
        return 64;
    }
    if (record && !(o.seconds > 0 && o.seconds <= 24 * 3600)) {
        err << "viewer: --record needs --seconds N (more than 0, at most 86400)\n";
        return 64;
    }
    // A name that cannot be used is said before the device is waited for.
    if (const std::string refusal =
            record ? RecordingFormatRefusal(o.recordPath) : SnapshotFormatRefusal(o.snapshotPath);
        !refusal.empty()) {
        err << "viewer: " << refusal << "\n";
        return 64;
    }
    Library library;
    const int handle = OpenNamed(o.device, err);
    if (handle < 0) return 10;
    struct Closer {
        int handle;
        ~Closer() { Close_QZN_KVT_Device(handle); }
    } closer{handle};
    if (!WaitForSignal(handle, err)) return 10;
    const Signal signal = ReadSignal(handle);
    const int fieldHeight = signal.interlaced ? signal.height / 2 : signal.height;
    int frameBytes = 0;
    Get_QZN_KVT_DeviceParam(handle, QZN_PARAM_FRAME_BYTES, &frameBytes);
    if (signal.width <= 0 || fieldHeight <= 0 || signal.rate <= 0 ||
        frameBytes != signal.width * fieldHeight * 4) {
        err << "viewer: the device's format cannot be read\n";
        return 10;
    }

    Session session;
    std::unique_ptr<Recorder> recorder;
    int audioRate = 0;
    if (record) {
        Get_QZN_KVT_DeviceParam(handle, QZN_PARAM_AUDIO_RATE, &audioRate);
        RecordSettings settings;
        settings.path = o.recordPath;
        settings.container = ContainerForPath(o.recordPath);
        settings.codec = o.codec;
        settings.crf = o.crf;
        settings.width = signal.width;
        settings.height = fieldHeight;
        settings.outputHeight = signal.height;
        settings.rate = signal.rate;
        settings.audioRate = audioRate;
        std::string why;
        recorder = Recorder::Start(settings, why);
        if (!recorder) {
            err << "viewer: " << why << "\n";
            return 10;
        }
        session.recorder = recorder.get();
        session.target = std::llround(o.seconds * signal.rate);
        if (audioRate > 0) Set_QZN_KVT_AudioCallback(handle, OnSound, recorder.get());
    } else {
        session.wantSnapshot = true;
    }
    Set_QZN_KVT_DeviceParam(handle, QZN_PARAM_POLL_MS, 50);
    g_session = &session;
    Set_QZN_KVT_DeviceCallback(handle, OnFrame);

    g_interrupted = 0;
    struct sigaction action {
    }, oldInt{}, oldTerm{};
    action.sa_handler = OnInterrupt;
    sigaction(SIGINT, &action, &oldInt);
    sigaction(SIGTERM, &action, &oldTerm);

    std::string ended;  // why the run ended early
    const int run = Run_QZN_KVT(handle);
    if (run != QZN_OK) {
        ended = "the stream did not start (error " + std::to_string(run) + ")";
    } else {
        const auto start = Clock::now();
        std::unique_lock lock(session.mutex);
        session.lastFrame = start;
        for (;;) {
            const bool done = record ? session.frames >= session.target : !session.wantSnapshot;
            if (done) break;
            session.frameCame.wait_for(lock, std::chrono::milliseconds(50));
            const int64_t frames = session.frames;
            const auto last = session.lastFrame;
            lock.unlock();
            if (o.progress) o.progress(frames);
            const auto now = Clock::now();
            std::string why;
            if (g_interrupted) {
                why = "interrupted";
            } else if (frames == 0 && now - start > FIRST_FRAME_WAIT) {
                why = "no frame came";
            } else if (frames > 0 && now - last > FRAME_GAP_LIMIT) {
                int present = 0;
                Get_QZN_KVT_DeviceParam(handle, QZN_PARAM_SIGNAL_PRESENT, &present);
                why = present ? "the device stopped sending frames" : "the signal was lost";
            } else if (record && !(ReadSignal(handle) == signal)) {
                why = "the signal changed";
            }
            lock.lock();
            if (!why.empty()) {
                ended = why;
                break;
            }
        }
    }
    const int stopped = Stop_QZN_KVT(handle);
    if (stopped == QZN_ERR_DEVICE_GONE && ended != "interrupted")
        ended = "the device was unplugged";
    Set_QZN_KVT_AudioCallback(handle, nullptr, nullptr);
    Set_QZN_KVT_DeviceCallback(handle, nullptr);
    g_session = nullptr;
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    int lost = 0;
    Get_QZN_KVT_DeviceParam(handle, QZN_PARAM_FRAMES_LOST, &lost);

    if (!record) {
        if (session.snapshot.size() != size_t(frameBytes)) {
            err << "viewer: no snapshot: " << (ended.empty() ? "no frame came" : ended) << "\n";
            return 1;
        }
        const std::string why = SavePng(o.snapshotPath, session.snapshot.data(), signal.width,
                                        fieldHeight, signal.height);
        if (!why.empty()) {
            err << "viewer: " << why << "\n";
            return 1;
        }
        // On standard output the picture is the output: the line goes to errors.
        (o.snapshotPath == "-" ? err : out)
            << "viewer: snapshot " << signal.width << "x" << signal.height << " saved to "
            << (o.snapshotPath == "-" ? "standard output" : PrintablePath(o.snapshotPath)) << "\n";
        return 0;
    }

    const std::string failure = recorder->Stop();
    const RecordStats stats = recorder->Stats();
    const double seconds = double(stats.framesIn) / signal.rate;
    char summary[160];
    std::snprintf(summary, sizeof summary,
                  "%lld frames (%.2f s) at %dx%d, %d fps%s, %s; %lld dropped by the encoder, "
                  "%d lost by the device",
                  static_cast<long long>(stats.framesEncoded), seconds, signal.width, signal.height,
                  signal.rate, audioRate > 0 ? ", with sound" : "", SizeText(stats.bytes).c_str(),
                  static_cast<long long>(stats.framesDropped), lost);
    if (stats.framesEncoded == 0) {
        err << "viewer: nothing recorded to " << PrintablePath(o.recordPath) << ": "
            << (ended.empty() ? failure : ended) << "; no file was kept\n";
        return 1;
    }
    if (!failure.empty()) {
        err << "viewer: recording to " << PrintablePath(o.recordPath) << " failed: " << failure
            << "; the file holds what was written before (" << summary << ")\n";
        return 1;
    }
    if (!ended.empty()) {
        err << "viewer: recording ended early: " << ended << "; " << PrintablePath(o.recordPath)
            << " holds " << summary << " and plays to its last frame\n";
        return 1;
    }
    out << "viewer: recorded " << summary << " to " << PrintablePath(o.recordPath) << "\n";
    return 0;
}

}  // namespace qzn::record
