/*
 * Takes one picture from a named capture device, or records it for a set length, without a window.
 * RunHeadless checks the options, opens the device, waits for a signal, sizes the ring, then
 * attaches a RunTap and starts the stream. Frames are reported through the tap, whose mutex guards
 * what the capture thread and the calling thread share. The calling thread wakes on a frame or
 * after 50 ms to test for the end, an interrupt, a changed signal or silence. A recording that
 * loses its signal or device waits while ResumeStream tries to start the stream again.
 */
#include "Headless.h"

#include <algorithm>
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

#include "CaptureSession.h"
#include "QZN_KVT_SDK.h"
#include "SessionRecorder.h"
#include "Snapshot.h"
#include "files/FileBytes.h"

namespace qzn::record {

namespace {

using Clock = std::chrono::steady_clock;

// How long the device may send nothing before the run ends.
constexpr auto FIRST_FRAME_WAIT = std::chrono::seconds(5);
// Passing this ends a snapshot run; a recording may wait instead for the device or its signal to
// return.
constexpr auto FRAME_GAP_LIMIT = std::chrono::seconds(2);
constexpr auto SIGNAL_WAIT = std::chrono::seconds(3);

volatile std::sig_atomic_t g_interrupted = 0;

// Sets a flag and nothing more, as little else is allowed in a signal handler; the loop in
// RunHeadless reads it on its next round, so files are still finished in the normal way.
void OnInterrupt(int) {
    g_interrupted = 1;
}

// What the capture thread tells the waiting thread: frames so far, when the
// last came, and for a snapshot the first frame, held.
class RunTap : public viewer::FrameTap {
  public:
    RunTap(viewer::CaptureSession& session, bool wantSnapshot)
        : m_session(session), m_wantSnapshot(wantSnapshot) {}
    void OnFrameStored(const viewer::StoredFrame& frame) override {
        std::lock_guard lock(mutex);
        // A frame with a negative slot is counted but cannot be the snapshot; the wish stays set
        // for a later frame.
        if (m_wantSnapshot && frame.slot >= 0) {
            snapshot = m_session.Hold(frame);
            // Cleared so that later frames do not replace the held one. It also makes
            // SnapshotTaken true, even if the lease came back empty, which RunHeadless checks
            // before saving.
            m_wantSnapshot = false;
        }
        ++frames;
        lastFrame = Clock::now();
        frameCame.notify_all();
    }
    bool SnapshotTaken() const { return !m_wantSnapshot; }  // under mutex

    std::mutex mutex;
    std::condition_variable frameCame;
    viewer::FrameLease snapshot;  // under mutex
    int64_t frames = 0;           // under mutex
    Clock::time_point lastFrame;  // under mutex

  private:
    viewer::CaptureSession& m_session;
    bool m_wantSnapshot;  // under mutex
};

// Whole kB are rounded up, so 1 byte reads "1 kB" and only 0 bytes reads "0 kB". From 1048576
// bytes on it is MB with one decimal: 1572864 bytes give "1.5 MB".
std::string SizeText(int64_t bytes) {
    char text[32];
    if (bytes >= 1 << 20)
        std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / (1 << 20));
    else
        std::snprintf(text, sizeof text, "%lld kB", static_cast<long long>((bytes + 1023) / 1024));
    return text;
}

// Opens the named device into session; false with the reason said (to err
// when given).
bool OpenNamed(viewer::CaptureSession& session, const std::string& name, std::ostream* err) {
    int count = 0;
    viewer::CountCaptureDevices(count);
    std::vector<std::string> found;
    for (int i = 0; i < count; ++i) {
        found.push_back(viewer::CaptureDeviceName(i));
        // The first device with the name decides: if it does not open, a second one of the same
        // name is not tried. The list in found is therefore complete whenever the "no device"
        // message prints it.
        if (name != found.back()) continue;
        const int r = session.Open(i, nullptr, false);
        if (r == QZN_OK) return true;
        if (err) *err << "viewer: cannot open \"" << name << "\" (error " << r << ")\n";
        return false;
    }
    if (err)
        *err << "viewer: no device \"" << name << "\" (found: " << viewer::QuotedNames(found)
             << ")\n";
    return false;
}

// Ring slots for a recording's queue and the writer.
int RecordingSlots(const viewer::SignalInfo& s) {
    // DefaultQueueFrames gives at most one second of frames, fewer when they are large, but at
    // least 2. Sizes or rates of zero are clamped there, so an unread signal still gives a usable
    // count.
    return DefaultQueueFrames(s.width, s.StoredHeight(), s.rate) + RING_SLOTS_BESIDE_QUEUE;
}

// The stream for a recording that waits between two files: the device opened
// again when it left, its signal read, the ring made for it and the stream
// started. False while that cannot be done yet.
bool ResumeStream(viewer::CaptureSession& session, const std::string& name) {
    // Called again on each round while the recorder waits, so a false return only means "try
    // later". An opened device stays open between tries, and no error stream is passed, or the
    // same message would repeat many times a second.
    if (!session.IsOpen() && !OpenNamed(session, name, nullptr)) return false;
    if (!session.SignalPresent()) return false;
    const auto now = session.ReadSignal();
    if (!now || now->width <= 0 || now->StoredHeight() <= 0 || now->rate <= 0) return false;
    viewer::DeviceFacts facts;
    // The slots are counted from the signal just read, not from the one before the break: the new
    // one may have larger frames or another rate.
    if (!session.QuerySignal(facts, RecordingSlots(*now)) || !facts.hasSignalData) return false;
    const viewer::SignalInfo& s = session.Signal();
    // Four bytes a pixel over the stored rows: 1920x1080 must give 8294400. Any other size means
    // frames and signal do not agree, and the stream is not started.
    if (session.FrameBytes() != s.width * s.StoredHeight() * 4 || !session.Ring().Allocated())
        return false;
    return session.Start();
}

// One file's line in a summary.
std::string FileLine(const RecordedFile& f, bool sound) {
    char text[200];
    std::snprintf(text, sizeof text, "%lld frames (%.2f s) at %dx%d, %d fps%s, %s; %lld dropped",
                  static_cast<long long>(f.stats.framesEncoded), f.stats.seconds, f.width, f.height,
                  f.rate, sound ? ", with sound" : "", SizeText(f.stats.bytes).c_str(),
                  static_cast<long long>(f.stats.framesDropped));
    return text;
}

// Waits for the signal; false (said) when none comes.
bool WaitForSignal(const viewer::CaptureSession& session, std::ostream& err) {
    const auto until = Clock::now() + SIGNAL_WAIT;
    for (;;) {
        // The signal is tested before the deadline, so one that arrives during the last sleep
        // still counts.
        if (session.SignalPresent()) return true;
        if (Clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    err << "viewer: the device has no signal\n";
    return false;
}

class Library {
  public:
    Library() { viewer::StartCaptureLibrary(); }
    ~Library() { viewer::EndCaptureLibrary(); }
};

}  // namespace

int RunHeadless(const HeadlessOptions& o, std::ostream& out, std::ostream& err) {
    const bool record = !o.recordPath.empty();
    // True both when two paths are given (true == true) and when none is (false == false); exactly
    // one passes.
    if (record == !o.snapshotPath.empty()) {
        err << "viewer: give either --snapshot FILE or --record FILE\n";
        return 64;
    }
    // Written as a negated range so that NaN, for which each comparison is false, is refused too.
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
    // Declared first so that it is destroyed last: each return below ends the recorder, the tap
    // and the session before the library.
    Library library;
    viewer::CaptureSession session;  // closed before the library ends
    if (!OpenNamed(session, o.device, &err)) return 10;
    if (!WaitForSignal(session, err)) return 10;
    viewer::DeviceFacts facts;
    // Ring slots for the encoder's queue and the writer; a snapshot needs few.
    int slots = 4;
    if (record) slots = RecordingSlots(session.ReadSignal().value_or(viewer::SignalInfo{}));
    const bool read = session.QuerySignal(facts, slots) && facts.hasSignalData;
    // A copy, since the session's signal may change when a stream resumes. The snapshot's size and
    // the summary of a run without files rely on these first values.
    const viewer::SignalInfo signal = session.Signal();
    const int fieldHeight = signal.StoredHeight();
    const int frameBytes = session.FrameBytes();
    if (!read || signal.width <= 0 || fieldHeight <= 0 || signal.rate <= 0 ||
        frameBytes != signal.width * fieldHeight * 4 || !session.Ring().Allocated()) {
        err << "viewer: the device's format cannot be read\n";
        return 10;
    }

    RunTap tap(session, !record);
    SessionRecorder recorder(session);
    if (record) {
        RecordSettings settings;
        settings.path = o.recordPath;
        settings.container = ContainerForPath(o.recordPath);
        settings.codec = o.codec;
        settings.crf = o.crf;
        RecordingRules rules;
        rules.seconds = o.seconds;
        rules.split = o.split;
        rules.resumeSeconds = o.resumeSeconds;
        rules.freeSpace = o.freeSpace;
        // A refused start returns before the tap and the signal handlers are in place, so there is
        // nothing to undo.
        if (const std::string why = recorder.Start(settings, 0, rules); !why.empty()) {
            err << "viewer: " << why << "\n";
            return 10;
        }
    }
    // Attached before the stream starts, so that the first frame is counted and can be the
    // snapshot.
    session.AddTap(&tap);

    // Clears what an earlier run in this process left. It must come before the handlers go in, or
    // an interrupt arriving between the two would be wiped out.
    g_interrupted = 0;
    struct sigaction action {
    }, oldInt{}, oldTerm{};
    action.sa_handler = OnInterrupt;
    sigaction(SIGINT, &action, &oldInt);
    sigaction(SIGTERM, &action, &oldTerm);

    std::string ended;  // why the run ended early
    int lostBefore = 0;
    // A failed start skips the loop but still goes through the common clean-up and reporting
    // below.
    if (!session.Start()) {
        ended = "the stream did not start (error " + std::to_string(session.LastResult()) + ")";
    } else {
        const auto start = Clock::now();
        bool keepUpSaid = false;
        std::unique_lock lock(tap.mutex);
        tap.lastFrame = start;
        // The signal the stream runs with now, and the device's lost frames
        // of the streams before (each start counts anew).
        viewer::SignalInfo running = signal;
        for (;;) {
            // The end is tested under the lock before waiting, so a snapshot taken already does
            // not cost another wait.
            const bool done = record ? recorder.Done() : tap.SnapshotTaken();
            if (done) break;
            // No predicate: a frame, the timeout or a spurious wake all lead to one round of
            // tests. The timeout keeps interrupts and silence noticed when no frame comes.
            tap.frameCame.wait_for(lock, std::chrono::milliseconds(50));
            const int64_t frames = tap.frames;
            const auto last = tap.lastFrame;
            // OnFrameStored needs this mutex on the capture thread, so it is not held during the
            // callbacks, stops and restarts below.
            lock.unlock();
            if (o.progress) o.progress(record ? recorder.FramesTaken() : frames);
            if (o.encodedProgress && record) o.encodedProgress(recorder.Stats().framesEncoded);
            if (const std::string notice = record && !keepUpSaid ? recorder.KeepUpNotice() : "";
                !notice.empty()) {
                err << "viewer: " << notice << "\n";
                keepUpSaid = true;
            }
            const auto now = Clock::now();
            std::string why;
            // The order matters: an interrupt wins over all else, and a waiting recorder is
            // handled before the silence tests, which would otherwise count the pause against a
            // stream that is not running.
            if (g_interrupted) {
                why = "interrupted";
            } else if (record && recorder.Waiting()) {
                // The next file begins once the stream runs again.
                if (ResumeStream(session, o.device)) {
                    // Without this the next round would compare the new signal with the old one
                    // and could end the new file at once.
                    running = session.Signal();
                    std::lock_guard frameLock(tap.mutex);
                    // The last frame dates from before the pause; left so, the gap test could end
                    // the new stream before its first frame.
                    tap.lastFrame = now;
                }
            } else if (frames == 0 && now - start > FIRST_FRAME_WAIT) {
                // frames is not reset when a stream resumes, so this longer limit holds only until
                // the first frame of the run. Later silence falls under FRAME_GAP_LIMIT.
                why = "no frame came";
            } else if (const auto s = session.ReadSignal();
                       record && s && viewer::IsSignalChange(running, *s)) {
                // The file ends; the stream starts again for the new signal.
                recorder.Interrupt("the signal changed");
                lostBefore += session.FramesLost();
                // why stays empty, so the run goes on, and ResumeStream sets up the ring and
                // stream for the new signal once the recorder waits.
                session.Stop();
            } else if (frames > 0 && now - last > FRAME_GAP_LIMIT) {
                // With a last frame at 10.0 s, the first round after 12.0 s gets here. A snapshot
                // run ends either way. A recording waits if the device is gone or the signal lost,
                // but ends if a signal is present and frames still do not come.
                why = session.SignalPresent() ? "the device stopped sending frames"
                                              : "the signal was lost";
                if (record) {
                    lostBefore += session.FramesLost();
                    // Stop has to run first: LastResult is read for what that call met.
                    const bool gone = session.Stop() && session.LastResult() == QZN_ERR_DEVICE_GONE;
                    if (gone) {
                        recorder.Interrupt("the device was unplugged");
                        // Makes IsOpen false, so that ResumeStream looks the device up by name
                        // again, whatever its index is after replugging.
                        session.Close();
                        // An empty why is what keeps the loop going.
                        why.clear();
                    } else if (why == "the signal was lost") {
                        recorder.Interrupt(why);
                        why.clear();
                    }
                }
            }
            if (record && why.empty()) {
                const RecordingUpdate update = recorder.Update();
                for (const std::string& notice : update.notices)
                    err << "viewer: " << notice << "\n";
                // The recorder can end the run itself; its reason is treated like those found
                // above.
                why = update.ended;
            }
            // Taken again before the loop goes on or breaks, as the top of each round expects it
            // held. The lock's scope closes before the stops below, which run without it.
            lock.lock();
            if (!why.empty()) {
                ended = why;
                break;
            }
        }
    }
    // The length is taken: the recording ends while the stream still runs,
    // so that a sound thread behind the picture brings the sound up to the
    // last frame before the stream's end stops it.
    std::string failure;
    // False for a run that ended early, even if the length was reached in the same round.
    const bool recordingEnded = record && ended.empty() && recorder.Done();
    if (recordingEnded) failure = recorder.Stop();
    // After an unplug the session may already be closed, and then there is nothing to stop.
    const bool stopped = session.IsOpen() && session.Stop();
    // An unplugged device explains more than, say, "the signal was lost", so it replaces that. An
    // interrupt and a device that "did not come back" keep their own reason; the latter is known
    // by its wording, so a change of that text must be made here too.
    if (stopped && session.LastResult() == QZN_ERR_DEVICE_GONE && ended != "interrupted" &&
        ended.find("did not come back") == std::string::npos)
        ended = "the device was unplugged";
    // The tap is a local object and must be off the session's list before it is destroyed.
    session.RemoveTap(&tap);
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    const int lost = lostBefore + (session.IsOpen() ? session.FramesLost() : 0);
    const int audioRate = recorder.Settings().audioRate;

    if (!record) {
        viewer::FrameLease snapshot;
        {
            std::lock_guard lock(tap.mutex);
            snapshot = std::move(tap.snapshot);
        }
        // SavePng gets a width and a row count but no length, so a frame of another size than the
        // signal announced must not reach it.
        if (!snapshot || snapshot.Bytes() != size_t(frameBytes)) {
            err << "viewer: no snapshot: " << (ended.empty() ? "no frame came" : ended) << "\n";
            return 1;
        }
        const std::string why = SavePng(o.snapshotPath, snapshot.Data(), signal.width, fieldHeight,
                                        signal.height, RowOrder::TopDown);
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

    // The counterpart of the stop above: a recording that ended early is closed only now, after
    // the stream. One of the two calls runs, not both.
    if (!recordingEnded) failure = recorder.Stop();
    const std::vector<RecordedFile>& files = recorder.Files();
    // Losses by the device are counted for the run as a whole, so they appear in the total and not
    // in the lines of the single files.
    if (files.size() > 1) {
        // Each file on a line of its own, after what happened.
        int64_t frames = 0, dropped = 0, bytes = 0;
        double seconds = 0;
        for (const RecordedFile& f : files) {
            frames += f.stats.framesEncoded;
            dropped += f.stats.framesDropped;
            bytes += f.stats.bytes;
            seconds += f.stats.seconds;
        }
        char total[160];
        std::snprintf(total, sizeof total,
                      "%lld frames (%.2f s) in %zu files, %s; %lld dropped by the encoder, %d "
                      "lost by the device",
                      static_cast<long long>(frames), seconds, files.size(),
                      SizeText(bytes).c_str(), static_cast<long long>(dropped), lost);
        // Chosen once, so that the heading and its file lines stay together on one stream.
        std::ostream& to = failure.empty() && ended.empty() ? out : err;
        if (!failure.empty())
            to << "viewer: recording failed: " << failure << "; the files hold what was written "
               << "before (" << total << "):\n";
        else if (!ended.empty())
            to << "viewer: recording ended early: " << ended << "; the files hold " << total
               << " and play to their last frame:\n";
        else
            to << "viewer: recorded " << total << ":\n";
        for (const RecordedFile& f : files)
            to << "viewer:   " << PrintablePath(f.path) << ": " << FileLine(f, audioRate > 0)
               << "\n";
        return failure.empty() && ended.empty() ? 0 : 1;
    }
    // With no file listed, the recorder's own counts, the requested path and the first signal
    // stand in.
    const RecordStats stats = files.empty() ? recorder.Stats() : files[0].stats;
    const std::string path = files.empty() ? o.recordPath : files[0].path;
    const int rate = files.empty() ? signal.rate : files[0].rate;
    const int width = files.empty() ? signal.width : files[0].width;
    const int height = files.empty() ? signal.height : files[0].height;
    const double seconds = stats.seconds;
    char summary[160];
    std::snprintf(summary, sizeof summary,
                  "%lld frames (%.2f s) at %dx%d, %d fps%s, %s; %lld dropped by the encoder, "
                  "%d lost by the device",
                  static_cast<long long>(stats.framesEncoded), seconds, width, height, rate,
                  audioRate > 0 ? ", with sound" : "", SizeText(stats.bytes).c_str(),
                  static_cast<long long>(stats.framesDropped), lost);
    // Tested first, since the messages below speak of a file that holds something. The reason the
    // run ended is preferred to the recorder's failure, which may only follow from it.
    if (stats.framesEncoded == 0) {
        err << "viewer: nothing recorded to " << PrintablePath(o.recordPath) << ": "
            << (ended.empty() ? failure : ended) << "; no file was kept\n";
        return 1;
    }
    // When a recording both failed and ended early, only the failure is reported.
    if (!failure.empty()) {
        err << "viewer: recording to " << PrintablePath(path) << " failed: " << failure
            << "; the file holds what was written before (" << summary << ")\n";
        return 1;
    }
    if (!ended.empty()) {
        err << "viewer: recording ended early: " << ended << "; " << PrintablePath(path)
            << " holds " << summary << " and plays to its last frame\n";
        return 1;
    }
    out << "viewer: recorded " << summary << " to " << PrintablePath(path) << "\n";
    return 0;
}

}  // namespace qzn::record
