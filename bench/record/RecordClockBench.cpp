// The recording's clock over a long recording: the pattern device on its
// simulated clock (QZN_SIM_SPEED times real time), its sound clock off by a
// set amount with jitter, recorded for an hour of its time through the same
// session and recorder the viewer uses. Prints the sound-to-picture offset
// at the start and at the end beside the goal (at most one frame period at
// the end), the same read back from the file, and what counting samples
// would have given.
//
//   record_clock_bench [--minutes N] [--speed X] [--ppm P] [--jitter MS] [SIGNAL]
//                      (default 60 minutes, 60x, 300 ppm, 4 ms, 320x180p30)
extern "C" {
#include <libavformat/avformat.h>
}

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "../common/BenchSupport.h"
#include "CaptureSession.h"
#include "QZN_KVT_Simulation.h"
#include "SessionRecorder.h"

namespace {

// The end of the last packet of each kind in the file, in seconds.
bool StreamEnds(const std::string& path, double& video, double& audio) {
    // Must start as null: avformat_open_input allocates the context itself when handed a null
    // pointer.
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return false;
    video = audio = 0;
    AVPacket* packet = av_packet_alloc();
    // av_read_frame hands out one packet at a time in stored order and returns a negative value at
    // the end of the file.
    while (packet && av_read_frame(input, packet) >= 0) {
        const AVStream* s = input->streams[packet->stream_index];
        // A packet without a timestamp has no place on the time line, so it does not count towards
        // either end.
        if (packet->pts != AV_NOPTS_VALUE) {
            // pts and duration are in the stream's own time base: with 1/1000, pts 3599967 and
            // duration 33 end at 3600.000 s.
            const double end = double(packet->pts + packet->duration) * av_q2d(s->time_base);
            // Whatever is not video counts as sound.
            double& to = s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? video : audio;
            // The largest end is kept rather than the last one read, because packets are stored in
            // decoding order and reordered video frames can end earlier than one already seen.
            to = std::max(to, end);
        }
        // Each packet read holds a reference to its data, which has to be given back before the
        // next read.
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&input);
    return true;
}

// The sign does not matter, so sound that is early misses the goal as well: -40 ms against 33.3 ms
// is "missed".
const char* Met(double value, double goal) {
    return std::abs(value) <= goal ? "met" : "missed";
}

}  // namespace

int main(int argc, char** argv) {
    double minutes = 60, speed = 60, ppm = 300, jitter = 4;
    std::string signal = "320x180p30";
    for (int i = 1; i < argc; ++i) {
        // Steps i past the number, so that in "--ppm 100" the 100 is not then taken for the
        // signal. An option at the very end with no number gives 0, which for --minutes is refused
        // below.
        auto value = [&] { return i + 1 < argc ? std::atof(argv[++i]) : 0.0; };
        if (!std::strcmp(argv[i], "--minutes"))
            minutes = value();
        else if (!std::strcmp(argv[i], "--speed"))
            speed = value();
        else if (!std::strcmp(argv[i], "--ppm"))
            ppm = value();
        else if (!std::strcmp(argv[i], "--jitter"))
            jitter = value();
        else
            signal = argv[i];
    }
    // The settings have to be in the environment before the check below and before the library
    // starts. Only the sound output keeps a value the caller has already set (last argument 0);
    // the others are overwritten.
    setenv("QZN_SIMULATE", "1", 1);
    setenv("QZN_AUDIO_OUTPUT", "null", 0);
    setenv("QZN_SIM_SPEED", std::to_string(speed).c_str(), 1);
    setenv("QZN_SIM_AUDIO_PPM", std::to_string(ppm).c_str(), 1);
    setenv("QZN_SIM_AUDIO_JITTER_MS", std::to_string(jitter).c_str(), 1);
    char message[256] = "";
    if (QZN_SIM_CheckEnvironment(message, sizeof message) != QZN_OK) {
        std::fprintf(stderr, "record_clock_bench: %s\n", message);
        return 2;
    }
    if (minutes <= 0 || QZN_SIM_SetSignal(signal.c_str()) != QZN_OK || signal == "none") {
        std::fprintf(stderr, "record_clock_bench: give --minutes > 0 and a signal such as %s\n",
                     "320x180p30");
        return 2;
    }
    // mkdtemp replaces the X's in place, so this has to be a writable array; the same array names
    // the folder for rmdir at the end.
    char folder[] = "/tmp/record_clock_bench-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    const std::string path = std::string(folder) + "/clock.mkv";

    using namespace qzn;
    viewer::StartCaptureLibrary();
    int status = 1;
    {
        // The inner block makes the recorder, then the session it was built on, go out of scope
        // before EndCaptureLibrary is called.
        viewer::CaptureSession session;
        // Stays -1 when no device has the name, and then Open is not tried.
        int count = 0, position = -1;
        viewer::CountCaptureDevices(count);
        for (int i = 0; i < count; ++i)
            if (viewer::CaptureDeviceName(i) == "KVT-742Q-R10") position = i;
        viewer::DeviceFacts facts;
        const auto now = position >= 0 && session.Open(position, nullptr, false) == QZN_OK
                             ? session.ReadSignal()
                             : std::nullopt;
        if (!now || !session.QuerySignal(facts, record::DefaultQueueFrames(
                                                    now->width, now->StoredHeight(), now->rate) +
                                                    record::RING_SLOTS_BESIDE_QUEUE)) {
            std::fprintf(stderr, "record_clock_bench: the pattern device did not open\n");
            return 1;
        }
        const int rate = now->rate;
        // For an hour at 30 frames per second: 60 x 60 x 30 = 108000 frames.
        const int64_t target = std::llround(minutes * 60 * rate);
        record::SessionRecorder recorder(session);
        record::RecordSettings settings;
        settings.path = path;
        settings.preset = "ultrafast";  // the clock is measured, not the encoder
        // The recorder is started before the session, so it is ready when the first frame arrives.
        if (const std::string why = recorder.Start(settings, target); !why.empty()) {
            std::fprintf(stderr, "record_clock_bench: %s\n", why.c_str());
            return 1;
        }
        const long long t0 = bench::NowNs();
        if (!session.Start()) return 1;
        double startOffset = 0;
        bool started = false;
        // No frame count equals -1, so the first pass counts as progress and sets the stall timer.
        int64_t seen = -1;
        long long lastProgress = t0;
        while (recorder.FramesTaken() < target) {
            // At 60x, 50 ms is 3 s of the simulated clock, so the start offset is taken somewhat
            // after the 10 s mark.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const record::RecordStats stats = recorder.Stats();
            // "The start": once the sound has run ten seconds of the clock.
            if (!started && stats.seconds >= 10) {
                startOffset = stats.audioOffsetMs;
                started = true;
            }
            if (recorder.FramesTaken() != seen) {
                seen = recorder.FramesTaken();
                // The stall limit is in real time, whatever the simulated speed.
                lastProgress = bench::NowNs();
            } else if (bench::NowNs() - lastProgress > 10000000000LL) {
                std::fprintf(stderr, "record_clock_bench: no frames for 10 s\n");
                break;
            }
        }
        // Taken while the session is still running, before the stop can affect the figure.
        const double endOffset = recorder.Stats().audioOffsetMs;
        // The source stops first, so the recorder finishes its file with no more frames coming in.
        session.Stop();
        const std::string failure = recorder.Stop();
        const double realSeconds = double(bench::NowNs() - t0) / 1e9;
        const record::RecordStats stats = recorder.Stats();
        const int lost = session.FramesLost();
        session.Close();
        double videoEnd = 0, audioEnd = 0;
        const bool read = failure.empty() && StreamEnds(path, videoEnd, audioEnd);
        // One frame period in milliseconds: 33.3 at 30 frames per second.
        const double goal = 1000.0 / rate;
        // The drift that builds up if samples alone kept the time: 300 ppm over 3600 s is 1080 ms.
        const double counted = ppm * 1e-6 * stats.seconds * 1000;
        std::printf(
            "record_clock_bench: %s, sound clock %+.0f ppm, jitter up to %.0f ms, "
            "clock %.0fx real time; load %s\n",
            signal.c_str(), ppm, jitter, speed, bench::Load().c_str());
        std::printf("%-44s %12s %14s\n", "sound minus picture", "offset", "goal");
        std::printf("%-44s %+9.1f ms %14s\n", "at the start (10 s in)", startOffset, "");
        char when[64];
        std::snprintf(when, sizeof when, "at the end (%.0f:%02.0f in)",
                      std::floor(stats.seconds / 60), std::fmod(stats.seconds, 60));
        char goalText[32];
        std::snprintf(goalText, sizeof goalText, "<= %.1f ms %s", goal, Met(endOffset, goal));
        std::printf("%-44s %+9.1f ms %14s\n", when, endOffset, goalText);
        if (read) {
            const double fileEnd = (audioEnd - stats.seconds) * 1000;
            // One frame period plus 1024 samples at 48 kHz: 33.3 + 21.3 = 54.7 ms at 30 frames per
            // second.
            std::snprintf(goalText, sizeof goalText, "<= %.1f ms %s", goal + 1024000.0 / 48000,
                          Met(fileEnd, goal + 1024000.0 / 48000));
            std::printf("%-44s %+9.1f ms %14s\n", "the file: sound's end - picture's end", fileEnd,
                        goalText);
        }
        std::printf("%-44s %+9.1f ms\n", "sound counted in samples (no clock)", counted);
        // Silence and cuts are counted in samples at 48 kHz: 24000 samples print as 0.500 s.
        std::printf(
            "silence put in %.3f s, sound cut %.3f s; %lld of %lld frames encoded, "
            "%lld dropped by the encoder, %d lost by the device; %.0f s of real time\n",
            double(stats.audioSilence) / 48000, double(stats.audioCut) / 48000,
            static_cast<long long>(stats.framesEncoded), static_cast<long long>(stats.framesIn),
            static_cast<long long>(stats.framesDropped), lost, realSeconds);
        if (!failure.empty()) std::fprintf(stderr, "record_clock_bench: %s\n", failure.c_str());
        std::printf(
            "offset: where the recording put the sound against where it belongs on the\n"
            "picture's clock, smoothed (positive: the sound is late); the file's figure\n"
            "also holds the encoder's last sound frame (21 ms). Goal at the end: one frame.\n");
        // Only a recorder failure or the end offset decides the exit status; the start offset and
        // the file's figure are just printed.
        status = failure.empty() && std::abs(endOffset) <= goal ? 0 : 1;
    }
    viewer::EndCaptureLibrary();
    // The file goes first, since rmdir removes only an empty folder.
    std::remove(path.c_str());
    rmdir(folder);
    return status;
}
