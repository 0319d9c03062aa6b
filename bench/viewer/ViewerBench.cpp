// Viewer benchmark: runs the viewer's main window on the pattern device for a
// fixed time and prints frames delivered, stored and painted per second, the
// viewer's CPU time per frame and the peak memory; then ffplay showing the
// same raw 32-bit frames from a pipe, for comparison. Beside the CPU per
// frame it prints the copy floor (one copy of a frame into a ring buffer,
// measured in the same run) and their ratio, and the latency from a frame's
// arrival in the capture library to the end of the window's paint of it
// (median and 99th percentile), each with its goal. The sound switch is on:
// the pattern device's tone is played (to ALSA's "null" output unless
// QZN_AUDIO_OUTPUT names another), and the audio path's CPU share is printed
// beside the video's. Run under Xvfb with a screen larger than the video (see
// bench/viewer/run.sh).
//
// With --record it measures recording instead: the window records the
// pattern device (H.264, the default quality) while it shows it, and prints
// the preview's frames lost while recording (the goal is 0), the frames the
// encoder could not take in time, the CPU per frame, and beside them ffmpeg's
// own recording of the same size and rate: from the V4L2 device that
// QZN_BENCH_V4L2 names (ffmpeg -f v4l2), else from its test source.
//
//   viewer_bench [SIGNAL...] [--seconds N] [--record] [--no-ffplay]
//                (default 1920x1080p60 3840x2160p30, 10 s)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "EncoderChoice.h"
#include "QZN_KVT_Simulation.h"
#include "QtDispatcher.h"
#include "ViewerMainWindow.h"

namespace {

double CpuSeconds(const rusage& r) {
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double ProcessCpu() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return CpuSeconds(r);
}

// CPU ms of each of this process's threads by name (main, qzn-video, ...).
std::map<std::string, double> ThreadCpuByName() {
    std::map<std::string, double> out;
    const double tick = 1000.0 / double(sysconf(_SC_CLK_TCK));
    for (const QString& tid :
         QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        std::ifstream stat(("/proc/self/task/" + tid + "/stat").toStdString());
        std::string line;
        std::getline(stat, line);
        const size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string name = line.substr(open + 1, close - open - 1);
        if (tid.toInt() == getpid()) name = "main";
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; rest >> field; ++i) {
            if (i == 14) utime = std::atof(field.c_str());
            if (i == 15) {
                stime = std::atof(field.c_str());
                break;
            }
        }
        out[name] += (utime + stime) * tick;
    }
    return out;
}

long MinorFaults() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_minflt;
}

long PeakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Runs the event loop (sleeping between events, so the bench costs nothing
// itself) until pred holds or limitMs passes. Not a QEventLoop: the viewer's
// end asks the application to quit, which would stop every later loop.
bool Pump(const std::function<bool()>& pred, int limitMs) {
    QTimer wake;  // wakes the wait below regularly
    wake.start(20);
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > limitMs) return false;
        QCoreApplication::sendPostedEvents();
        QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents |
                                                            QEventLoop::WaitForMoreEvents);
    }
    return true;
}

double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The cost the frame path cannot avoid: one copy of a frame into one of a
// ring of buffers (touched first, as the viewer's ring is after its first
// round), CPU ms, the median of 60 copies.
double CopyFloorMs(size_t frameBytes) {
    constexpr int BUFFERS = 8;  // more than any cache holds at these sizes
    std::vector<std::unique_ptr<uint8_t[]>> ring;
    auto source = std::make_unique<uint8_t[]>(frameBytes);
    std::memset(source.get(), 0x5A, frameBytes);
    for (int i = 0; i < BUFFERS; ++i) {
        ring.emplace_back(new uint8_t[frameBytes]);
        std::memset(ring.back().get(), 0, frameBytes);
    }
    std::vector<double> ms;
    for (int i = 0; i < 60; ++i) {
        const double t0 = ThreadCpuMs();
        std::memcpy(ring[size_t(i % BUFFERS)].get(), source.get(), frameBytes);
        ms.push_back(ThreadCpuMs() - t0);
        source[size_t(i) % frameBytes] ^= 1;  // not folded away
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

struct Result {
    double delivered = 0, stored = 0, painted = 0, cpuMsPerFrame = 0, grossMsPerFrame = 0;
    long peakMiB = 0;
    double copyFloorMs = 0;
    std::vector<double> latencies;           // ms, one per painted frame
    int zoomShown = 0;                       // percent: 100 draws unscaled
    double faultsPerFrame = 0;               // page faults (first touches of memory)
    std::map<std::string, double> threadMs;  // CPU ms in the window, by thread name
    // Shares of one core: the viewer's video work (without the device's
    // drawing and the sound), and the sound path; audio frames played a second.
    double videoCpuPercent = 0, audioCpuPercent = 0, audioFramesPerSecond = 0;
};

bool RunViewer(const std::string& signal, int seconds, Result& out) {
    QZN_SIM_SetSignal(signal.c_str());
    qzn::QtDispatcher dispatcher;
    auto window = std::make_unique<qzn::viewer::ViewerMainWindow>(
        dispatcher, std::vector<qzn::DeviceMonitor*>{}, false);
    window->Initialise();
    window->move(0, 0);
    window->show();
    auto& dlg = window->Controller();
    if (!Pump([&] { return dlg.Session().IsCapturing() && dlg.Session().FramesStored() > 10; },
              8000)) {
        std::fprintf(
            stderr,
            "viewer_bench: no video from the pattern device (handle %d, capturing %d, stored %d)\n",
            dlg.Session().Handle(), int(dlg.Session().IsCapturing()), dlg.Session().FramesStored());
        return false;
    }
    Set_QZN_KVT_SoundRenderEnable(0, 1);  // as the settings page's switch does
    // Settle: every slot of the ring mapped in (its thread touches them in
    // behind the writer: about 2 GB at 2160p, whose faults are the start's cost,
    // not a frame's), then one round of the ring.
    const qzn::viewer::FrameRing& ring = dlg.Session().Ring();
    if (!Pump([&] { return ring.SlotCount() > 0 && ring.ReadyBuffers() == ring.SlotCount(); },
              30000))
        std::fprintf(stderr,
                     "viewer_bench: the ring's %d slots were not all mapped in after 30 s\n",
                     ring.SlotCount());
    const int settled = dlg.Session().FramesStored() + 70;
    Pump([&] { return dlg.Session().FramesStored() >= settled; }, 8000);

    long long frames0 = 0, draw0 = 0, frames1 = 0, draw1 = 0;
    long long audio0 = 0, audioCpu0 = 0, audio1 = 0, audioCpu1 = 0;
    QZN_SIM_GetStatistics(&frames0, &draw0);
    QZN_SIM_GetAudioStatistics(&audio0, &audioCpu0, nullptr, nullptr);
    const int stored0 = dlg.Session().FramesStored();
    const int painted0 = window->Preview()->Paints();
    dlg.Preview().SetLatencyObserver([&out](double ms) { out.latencies.push_back(ms); });
    const long faults0 = MinorFaults();
    const auto threads0 = ThreadCpuByName();
    const double cpu0 = ProcessCpu();
    QElapsedTimer t;
    t.start();
    Pump([&] { return t.elapsed() >= seconds * 1000; }, seconds * 1000 + 1000);
    const double elapsed = t.elapsed() / 1000.0;
    const double cpu1 = ProcessCpu();
    const long faults1 = MinorFaults();
    for (const auto& [name, ms] : ThreadCpuByName()) {
        auto it = threads0.find(name);
        out.threadMs[name] = ms - (it == threads0.end() ? 0 : it->second);
    }
    dlg.Preview().SetLatencyObserver(nullptr);
    QZN_SIM_GetStatistics(&frames1, &draw1);
    QZN_SIM_GetAudioStatistics(&audio1, &audioCpu1, nullptr, nullptr);
    const int stored = dlg.Session().FramesStored() - stored0;
    const int painted = window->Preview()->Paints() - painted0;
    const double delivered = double(frames1 - frames0);

    out.delivered = delivered / elapsed;
    out.stored = stored / elapsed;
    out.painted = painted / elapsed;
    const double gross = (cpu1 - cpu0) * 1000.0;
    // The pattern device's drawing runs in this process but is the device's work.
    const double audioMs = double(audioCpu1 - audioCpu0) / 1e6;
    const double net = gross - double(draw1 - draw0) / 1e6 - audioMs;
    out.grossMsPerFrame = delivered > 0 ? gross / delivered : 0;
    out.faultsPerFrame = delivered > 0 ? double(faults1 - faults0) / delivered : 0;
    out.cpuMsPerFrame = delivered > 0 ? net / delivered : 0;
    out.videoCpuPercent = net / (elapsed * 10.0);
    out.audioCpuPercent = audioMs / (elapsed * 10.0);
    out.audioFramesPerSecond = double(audio1 - audio0) / elapsed;
    out.peakMiB = PeakKiB() / 1024;
    out.zoomShown = dlg.Placement().ShownZoom();
    const size_t frameBytes =
        size_t(dlg.Session().Format().width) * size_t(dlg.Session().Format().height) * 4;
    window->close();
    window.reset();
    // The window's end queues an application exit: let it pass outside any loop.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    out.copyFloorMs = CopyFloorMs(frameBytes);
    return true;
}

struct RecordResult {
    double delivered = 0, painted = 0, cpuMsPerFrame = 0, fileMiB = 0;
    long long previewLost = 0, encoded = 0, dropped = 0;
};

int DeviceLost(const qzn::viewer::CQZNCameraSampleAPDlg& dlg) {
    int lost = 0;
    Get_QZN_KVT_DeviceParam(dlg.Session().Handle(), QZN_PARAM_FRAMES_LOST, &lost);
    return lost;
}

bool RunRecording(const std::string& signal, int seconds, RecordResult& out) {
    QZN_SIM_SetSignal(signal.c_str());
    QTemporaryDir folder;
    qzn::QtDispatcher dispatcher;
    auto window = std::make_unique<qzn::viewer::ViewerMainWindow>(
        dispatcher, std::vector<qzn::DeviceMonitor*>{}, false);
    window->SetOutputFolders(folder.path(), folder.path());
    window->SetSettingsFile(folder.filePath("viewer.conf"));
    window->Initialise();
    window->move(0, 0);
    window->show();
    auto& dlg = window->Controller();
    if (!Pump([&] { return dlg.Session().IsCapturing() && dlg.Session().FramesStored() > 40; },
              30000)) {
        std::fprintf(stderr, "viewer_bench: no video from the pattern device (%s)\n",
                     signal.c_str());
        return false;
    }
    window->ToggleRecording();
    if (!window->Recording().Active()) return false;
    long long frames0 = 0, draw0 = 0, frames1 = 0, draw1 = 0, audioCpu0 = 0, audioCpu1 = 0;
    QZN_SIM_GetStatistics(&frames0, &draw0);
    QZN_SIM_GetAudioStatistics(nullptr, &audioCpu0, nullptr, nullptr);
    const int lost0 = DeviceLost(dlg);
    const int painted0 = window->Preview()->Paints();
    const double cpu0 = ProcessCpu();
    QElapsedTimer t;
    t.start();
    Pump([&] { return t.elapsed() >= seconds * 1000; }, seconds * 1000 + 1000);
    const double elapsed = t.elapsed() / 1000.0;
    out.previewLost = DeviceLost(dlg) - lost0;
    out.painted = (window->Preview()->Paints() - painted0) / elapsed;
    QZN_SIM_GetStatistics(&frames1, &draw1);
    window->StopRecording();  // the queued frames are encoded: counted in
    const double cpu1 = ProcessCpu();
    QZN_SIM_GetAudioStatistics(nullptr, &audioCpu1, nullptr, nullptr);
    const qzn::record::RecordStats stats = window->Recording().Stats();
    const double delivered = double(frames1 - frames0);
    out.delivered = delivered / elapsed;
    const double net =
        (cpu1 - cpu0) * 1000.0 - double(draw1 - draw0) / 1e6 - double(audioCpu1 - audioCpu0) / 1e6;
    out.cpuMsPerFrame = delivered > 0 ? net / delivered : 0;
    out.encoded = stats.framesEncoded;
    out.dropped = stats.framesDropped;
    out.fileMiB = double(stats.bytes) / (1 << 20);
    window->close();
    window.reset();
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    return true;
}

// ffmpeg's own recording of w x h at rate for seconds (H.264, the preset the
// viewer picks for it and the same quality), from the V4L2 device QZN_BENCH_V4L2 names, else from
// its test source paced in real time. CPU ms per frame, frames written, and
// "v4l2" or "lavfi"; false without ffmpeg.
bool RunFfmpegRecord(int w, int h, int rate, int seconds, double& msPerFrame, long long& frames,
                     std::string& source) {
    if (system("command -v ffmpeg >/dev/null 2>&1") != 0) return false;
    const char* device = std::getenv("QZN_BENCH_V4L2");
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const std::string preset = qzn::record::PresetFor(w, h, rate);
    QTemporaryDir folder;
    const std::string file = folder.filePath("ffmpeg.mkv").toStdString();
    const pid_t child = fork();
    if (child == 0) {
        const std::string duration = std::to_string(seconds);
        if (device && *device) {
            execlp("ffmpeg", "ffmpeg", "-loglevel", "error", "-y", "-f", "v4l2", "-framerate",
                   std::to_string(rate).c_str(), "-video_size", size.c_str(), "-i", device, "-t",
                   duration.c_str(), "-c:v", "libx264", "-preset", preset.c_str(), "-crf", "23",
                   file.c_str(), (char*)nullptr);
        } else {
            const std::string src = "testsrc2=size=" + size + ":rate=" + std::to_string(rate);
            execlp("ffmpeg", "ffmpeg", "-loglevel", "error", "-y", "-re", "-f", "lavfi", "-i",
                   src.c_str(), "-t", duration.c_str(), "-c:v", "libx264", "-preset",
                   preset.c_str(), "-crf", "23", file.c_str(), (char*)nullptr);
        }
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    source = device && *device ? "v4l2" : "lavfi";
    const std::string count =
        "ffprobe -v error -count_packets -select_streams v:0 -show_entries "
        "stream=nb_read_packets -of csv=p=0 '" +
        file + "'";
    frames = 0;
    if (FILE* p = popen(count.c_str(), "r")) {
        if (std::fscanf(p, "%lld", &frames) != 1) frames = 0;
        pclose(p);
    }
    msPerFrame = frames > 0 ? CpuSeconds(usage) * 1000.0 / double(frames) : 0;
    return true;
}

// ffmpeg writes raw BGRA frames into a pipe; ffplay shows them. Returns
// ffplay's CPU ms per frame and its peak memory, or false without ffplay.
bool RunFfplay(int w, int h, int rate, int seconds, double& msPerFrame, long& peakMiB) {
    if (system("command -v ffplay >/dev/null 2>&1 && command -v ffmpeg >/dev/null 2>&1") != 0)
        return false;
    const int frames = rate * seconds;
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t producer = fork();
    if (producer == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        const std::string src = "testsrc2=size=" + size + ":rate=" + std::to_string(rate);
        execlp("ffmpeg", "ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", src.c_str(),
               "-frames:v", std::to_string(frames).c_str(), "-pix_fmt", "bgra", "-f", "rawvideo",
               "pipe:1", (char*)nullptr);
        _exit(127);
    }
    const pid_t player = fork();
    if (player == 0) {
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
        execlp("ffplay", "ffplay", "-loglevel", "error", "-autoexit", "-an", "-f", "rawvideo",
               "-pixel_format", "bgra", "-video_size", size.c_str(), "-framerate",
               std::to_string(rate).c_str(), "-i", "pipe:0", (char*)nullptr);
        _exit(127);
    }
    close(fds[0]);
    close(fds[1]);
    int status = 0;
    rusage usage{};
    wait4(player, &status, 0, &usage);
    waitpid(producer, nullptr, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    msPerFrame = CpuSeconds(usage) * 1000.0 / frames;
    peakMiB = usage.ru_maxrss / 1024;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QZN_SIMULATE", "1", 1);
    setenv("QZN_AUDIO_OUTPUT", "null", 0);  // no sound card needed
    std::vector<std::string> signalList;
    int seconds = 10;
    bool record = false;
    bool ffplay = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--record") == 0)
            record = true;
        else if (std::strcmp(argv[i], "--no-ffplay") == 0)  // for profiling the viewer alone
            ffplay = false;
        else
            signalList.push_back(argv[i]);
    }
    if (signalList.empty()) signalList = {"1920x1080p60", "3840x2160p30"};
    // Read as the pattern device reads them: a name it refuses would leave
    // the previous signal running under the new label.
    for (const std::string& s : signalList) {
        if (s.empty() || s == "none" || QZN_SIM_SetSignal(s.c_str()) != QZN_OK) {
            std::fprintf(stderr,
                         "viewer_bench: unknown signal \"%s\": give WIDTHxHEIGHT, p or i, and the "
                         "rate (e.g. 1920x1080p60, 3840x2160p30)\n",
                         s.c_str());
            return 2;
        }
    }
    QApplication app(argc, argv);

    if (record) {
        std::printf("%-14s %9s %8s %13s %9s %14s %13s %9s | %14s %9s %7s\n", "signal", "delivered",
                    "painted", "preview lost", "encoded", "encoder drops", "ms/fr (CPU)",
                    "file MiB", "ffmpeg ms/fr", "frames", "source");
        int failures = 0;
        for (const std::string& s : signalList) {
            RecordResult r;
            if (!RunRecording(s, seconds, r)) {
                ++failures;
                continue;
            }
            int w = 0, h = 0, rate = 0;
            char scan = 0;
            std::sscanf(s.c_str(), "%dx%d%c%d", &w, &h, &scan, &rate);
            double ffMs = 0;
            long long ffFrames = 0;
            std::string source;
            std::printf("%-14s %7.1f/s %6.1f/s %13lld %9lld %14lld %13.2f %9.1f | ", s.c_str(),
                        r.delivered, r.painted, r.previewLost, r.encoded, r.dropped,
                        r.cpuMsPerFrame, r.fileMiB);
            std::fflush(stdout);
            if (RunFfmpegRecord(w, h, rate, seconds, ffMs, ffFrames, source))
                std::printf("%14.2f %9lld %7s\n", ffMs, ffFrames, source.c_str());
            else
                std::printf("%14s %9s %7s\n", "n/a", "n/a", "n/a");
            std::fflush(stdout);
        }
        std::printf(
            "preview lost: frames the pattern device could not deliver to the window while\n"
            "recording (goal 0); encoder drops: frames offered to the recorder that found its\n"
            "queue full; ms/fr: the process's CPU per delivered frame, preview and encoder,\n"
            "without the device's drawing and the sound; ffmpeg: the same size and rate\n"
            "recorded by ffmpeg alone (libx264 at the viewer's preset for it, CRF 23), its CPU\n"
            "per frame written.\n");
        return failures ? 1 : 0;
    }

    struct Row {
        std::string signal;
        int rate = 0;
        Result r;
        bool ff = false;
        double ffMs = 0;
        long ffPeak = 0;
    };
    std::vector<Row> rows;
    std::printf("%-14s %9s %8s %8s %14s %14s %9s %10s %10s %10s | %14s %9s\n", "signal",
                "delivered", "stored", "painted", "viewer ms/fr", "(incl. device)", "peak MiB",
                "video CPU", "audio CPU", "audio fr/s", "ffplay ms/fr", "peak MiB");
    int failures = 0;
    for (const std::string& s : signalList) {
        Row row;
        row.signal = s;
        Result& r = row.r;
        if (!RunViewer(s, seconds, r)) {
            ++failures;
            continue;
        }
        int w = 0, h = 0, rate = 0;
        char scan = 0;
        std::sscanf(s.c_str(), "%dx%d%c%d", &w, &h, &scan, &rate);
        row.rate = rate;
        row.ff =
            ffplay && RunFfplay(w, scan == 'i' ? h / 2 : h, rate, seconds, row.ffMs, row.ffPeak);
        std::printf("%-14s %8.1f/s %6.1f/s %6.1f/s %14.2f %14.2f %9ld %9.1f%% %9.2f%% %10.0f | ",
                    s.c_str(), r.delivered, r.stored, r.painted, r.cpuMsPerFrame, r.grossMsPerFrame,
                    r.peakMiB, r.videoCpuPercent, r.audioCpuPercent, r.audioFramesPerSecond);
        if (row.ff)
            std::printf("%14.2f %9ld\n", row.ffMs, row.ffPeak);
        else
            std::printf("%14s %9s\n", "n/a", "n/a");
        std::fflush(stdout);
        rows.push_back(std::move(row));
    }
    std::printf(
        "viewer ms/fr: CPU per delivered frame without the pattern device's drawing and the\n"
        "sound; video CPU and audio CPU: shares of one core (the sound path is the pattern\n"
        "device's 1 kHz tone played to QZN_AUDIO_OUTPUT, default ALSA's null output);\n"
        "peak MiB of the viewer is the process high-water mark (60-frame ring included).\n\n");

    std::printf("%-14s %5s %12s %11s %7s %-13s | %11s %11s %-16s %7s | %12s %9s\n", "signal",
                "zoom", "viewer ms/fr", "copy floor", "ratio", "goal <= 2x", "latency p50",
                "latency p99", "goal (p50)", "painted", "ffplay ms/fr", "faults/fr");
    for (const Row& row : rows) {
        const Result& r = row.r;
        const double ratio = r.copyFloorMs > 0 ? r.cpuMsPerFrame / r.copyFloorMs : 0;
        // One frame period and 2 ms for the window's share.
        const double latencyGoal = row.rate > 0 ? 1000.0 / row.rate + 2.0 : 0;
        const double p50 = Percentile(r.latencies, 0.5);
        const double p99 = Percentile(r.latencies, 0.99);
        char goal[32];
        std::snprintf(goal, sizeof goal, "<= %.1f ms %s", latencyGoal,
                      p50 <= latencyGoal ? "met" : "missed");
        std::printf("%-14s %4d%% %12.2f %8.3f ms %6.2fx %-13s | %8.1f ms %8.1f ms %-16s %7zu | ",
                    row.signal.c_str(), r.zoomShown, r.cpuMsPerFrame, r.copyFloorMs, ratio,
                    ratio <= 2.0 ? "met" : "missed", p50, p99, goal, r.latencies.size());
        if (row.ff)
            std::printf("%12.2f", row.ffMs);
        else
            std::printf("%12s", "n/a");
        std::printf(" %9.0f\n", r.faultsPerFrame);
        // Where the time goes, per delivered frame (10 ms scheduler ticks:
        // coarse for short runs); qzn-video includes the device's drawing.
        const double frames = r.delivered * seconds;
        std::printf("%-14s CPU ms/fr by thread:", "");
        for (const auto& [name, ms] : r.threadMs)
            if (frames > 0 && ms > 0) std::printf(" %s %.2f", name.c_str(), ms / frames);
        std::printf("\n");
    }
    std::printf(
        "copy floor: CPU of one copy of a frame into a ring buffer, measured in this run;\n"
        "ratio: viewer ms/fr over the copy floor (goal <= 2x). Latency: from the frame's\n"
        "arrival in the capture library (the pattern device's clock when it produced it)\n"
        "to the end of the window's paint of it, over the painted frames (goal for the\n"
        "median: one frame period + 2 ms).\n");
    return failures ? 1 : 0;
}
