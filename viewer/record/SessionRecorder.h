// A recording of a capture session's stream: frames from its ring, held while
// the encoder reads them (copied only when the library rendered them itself),
// sound from its sound tap. The window's recording and the window-less
// --record are both this.
//
// A recording may go on over several files: when the signal changes, or the
// device leaves and comes back within a set time, the file ends and the next
// one ("name-2.mkv", "name-3.mkv"...) begins once the stream runs again; a
// split rule cuts it by size or length; it ends cleanly before the disk
// fills.
//
// Threads: the owner's thread calls everything but the taps; the capture
// and sound threads reach the current file under a mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CaptureSession.h"
#include "Recorder.h"
#include "RecordingParts.h"

namespace qzn::record {

// Ring slots a recording needs beside its queue: the newest frame, the one
// being written, and room for a reader.
constexpr int RING_SLOTS_BESIDE_QUEUE = 4;

struct RecordingRules {
    SplitRule split;
    // How long the recording waits for the device or its signal to come
    // back (an unplug, a signal change): the next file then begins; past
    // it, the recording ends. 0: it ends at once.
    double resumeSeconds = DEFAULT_RESUME_SECONDS;
    // Length of the whole recording over all its files (0: until stopped).
    double seconds = 0;
    FreeSpaceProbe freeSpace;  // null: the file system's
};

// One file of a recording, once ended.
struct RecordedFile {
    std::string path;
    RecordStats stats;
    int width = 0, height = 0, rate = 0;
    std::string failure;  // "" when whole
};

// What Update found: lines to tell the user, and why the recording must end
// ("" while it goes on; the owner then calls Stop).
struct RecordingUpdate {
    std::vector<std::string> notices;
    std::string ended;
};

class SessionRecorder : public viewer::FrameTap, public viewer::SoundTap {
  public:
    explicit SessionRecorder(viewer::CaptureSession& session) : m_session(session) {}
    ~SessionRecorder() override;
    SessionRecorder(const SessionRecorder&) = delete;
    SessionRecorder& operator=(const SessionRecorder&) = delete;

    // Records the session's running stream into settings.path; the size,
    // rate and sound come from the session. frameLimit > 0: frames after that
    // many (over all files) are not taken. "" on success, else why not.
    std::string Start(RecordSettings settings, int64_t frameLimit = 0, RecordingRules rules = {});
    // Called by the owner about every 50 to 500 ms: starts the next file
    // when the stream runs again after a change, splits, watches the disk.
    RecordingUpdate Update();
    // The device is closing or its signal changed (why, as "the signal
    // changed"): the file ends here and the recording waits for the stream
    // to run again.
    void Interrupt(const std::string& why);
    // Ends the file; "" when it is whole, else why it ended early.
    std::string Stop();
    // Recording, or waiting for the stream between two files.
    bool Active() const { return m_active; }
    bool Waiting() const { return m_active && !m_current; }
    // The length or frames asked for are taken.
    bool Done() const;
    // The current file's counts, else the last one's.
    RecordStats Stats() const;
    // Recorder::KeepUpNotice of the current file ("" between files and after).
    std::string KeepUpNotice() const;
    const RecordSettings& Settings() const { return m_settings; }
    // The current file, else the last one.
    const std::string& Path() const { return m_settings.path; }
    // The files ended so far (after Stop: all of them).
    const std::vector<RecordedFile>& Files() const { return m_files; }
    // Frames taken so far over all files (capture thread's count).
    int64_t FramesTaken() const { return m_taken.load(); }

    void OnFrameStored(const viewer::StoredFrame& frame) override;
    void OnSound(const int16_t* samples, int frames, int channels, int64_t arrivalNs) override;

  private:
    using Clock = std::chrono::steady_clock;
    // A file's recorder with what it records.
    struct File {
        std::unique_ptr<Recorder> recorder;
        RecordSettings settings;
        viewer::SignalInfo signal;
        int64_t taken = 0;  // frames it took
    };
    // Opens the next file (the first: path) for the stream as it runs now
    // and makes it the one the taps reach; the one they reached before is
    // returned to be ended. "" in error on success.
    File Switch(const std::string& path, std::string& error);
    // Ends a file and adds it to the list; its failure.
    std::string End(File file);
    std::string NextPath();
    void CheckSpace(RecordingUpdate& update);

    viewer::CaptureSession& m_session;
    RecordSettings m_base;  // as given
    RecordingRules m_rules;
    int64_t m_limit = 0;
    bool m_active = false;
    int m_nextPart = 2;

    // The file being written; the taps reach it under m_mutex.
    mutable std::mutex m_mutex;
    std::unique_ptr<Recorder> m_current;
    size_t m_frameBytes = 0;  // of the current file's frames
    int m_frameRate = 1;      // the current file's frames per second
    int64_t m_fileLimit = 0;  // frames the current file may take (0: any)
    std::atomic<int64_t> m_fileTaken{0};
    std::atomic<int64_t> m_taken{0};
    // The current file's last frame taken: sound arriving after its end is not.
    std::atomic<int64_t> m_soundUntilNs{0};
    std::atomic<int64_t> m_soundSeenNs{0};  // the latest sound's arrival

    RecordSettings m_settings;  // the current (or last) file's
    viewer::SignalInfo m_signal;
    int m_handle = -1;
    double m_secondsDone = 0;  // of the files ended
    RecordStats m_lastStats;
    std::vector<RecordedFile> m_files;

    std::string m_waitReason;
    std::string m_failure;  // a file that ended badly: the recording ends
    Clock::time_point m_waitSince;
    std::vector<std::string> m_notices;  // said at the next Update
    bool m_spaceWarned = false;
    Clock::time_point m_spaceChecked;
};

// "640x360, 30 fps"
std::string FormatText(int width, int height, int rate);

}  // namespace qzn::record
