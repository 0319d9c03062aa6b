#include "SessionRecorder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>
#include <utility>

#include "files/FileBytes.h"

namespace qzn::record {

namespace {

// How often the free space is looked at.
constexpr auto SPACE_CHECK_PERIOD = std::chrono::seconds(1);
// How long a stop at the length asked for waits for the sound to catch up: a
// busy machine can hold the sound thread back for a few hundred ms.
constexpr auto SOUND_CATCH_UP = std::chrono::milliseconds(1000);

std::string MegabytesText(int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / (1 << 20));
    return text;
}

std::string SecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

}  // namespace

std::string FormatText(int width, int height, int rate) {
    return std::to_string(width) + "x" + std::to_string(height) + ", " + std::to_string(rate) +
           " fps";
}

SessionRecorder::~SessionRecorder() {
    Stop();
}

std::string SessionRecorder::Start(RecordSettings settings, int64_t frameLimit,
                                   RecordingRules rules) {
    if (m_active) return "already recording";
    m_base = settings;
    m_rules = std::move(rules);
    m_limit = frameLimit;
    m_taken = 0;
    m_soundUntilNs = 0;
    m_soundSeenNs = 0;
    m_secondsDone = 0;
    m_files.clear();
    m_notices.clear();
    m_failure.clear();
    m_nextPart = 2;
    m_spaceWarned = false;
    m_spaceChecked = {};
    std::string error;
    Switch(settings.path, error);
    if (!error.empty()) return error;
    m_active = true;
    m_session.AddTap(this);
    m_session.SetSoundTap(this);
    return {};
}

SessionRecorder::File SessionRecorder::Switch(const std::string& path, std::string& error) {
    error.clear();
    const auto signal = m_session.IsOpen() ? m_session.ReadSignal() : std::nullopt;
    if (m_session.Format().width <= 0 || !signal || signal->rate <= 0) {
        error = "no video to record: start the device first";
        return {};
    }
    RecordSettings settings = m_base;
    settings.path = path;
    settings.width = m_session.Format().width;
    settings.height = m_session.Format().height;
    settings.outputHeight = m_session.Format().frameHeight;
    settings.rate = signal->rate;
    settings.audioRate = m_session.AudioRate();
    // The frames waiting for the encoder hold ring slots: the writer keeps
    // the newest, the one it writes and a little room.
    const int slots = m_session.Ring().SlotCount();
    if (settings.queueFrames <= 0 && slots > 0)
        settings.queueFrames =
            std::max(2, std::min(DefaultQueueFrames(settings.width, settings.height, settings.rate),
                                 slots - RING_SLOTS_BESIDE_QUEUE));
    auto recorder = Recorder::Start(settings, error);
    if (!recorder) return {};
    File previous{nullptr, m_settings, m_signal, 0};
    std::unique_ptr<Recorder> unused;  // ended outside the lock
    {
        std::lock_guard lock(m_mutex);
        const int64_t taken = m_fileTaken.load();
        // What is left of the length asked for, in this file's frames.
        int64_t limit = 0;
        if (m_limit > 0) limit = m_limit - m_taken.load();
        if (m_rules.seconds > 0) {
            const double done = m_secondsDone + double(taken) / std::max(1, m_settings.rate);
            const int64_t frames = std::llround((m_rules.seconds - done) * settings.rate);
            limit = limit != 0 ? std::min(limit, frames) : frames;
        }
        if ((m_limit > 0 || m_rules.seconds > 0) && limit <= 0) {
            // The file being written took the last frame meanwhile: it stays,
            // and the new one, without a frame, is not kept.
            unused = std::move(recorder);
            return {};
        }
        previous.recorder = std::move(m_current);
        previous.taken = m_fileTaken.exchange(0);
        m_current = std::move(recorder);
        m_frameBytes = size_t(settings.width) * size_t(settings.height) * 4;
        m_frameRate = std::max(settings.rate, 1);
        m_fileLimit = limit;
    }
    m_settings = settings;
    m_handle = m_session.Handle();
    m_signal = *signal;
    return previous;
}

std::string SessionRecorder::End(File file) {
    if (!file.recorder) return {};
    // The encoder finishes what is queued: the taps no longer reach it.
    RecordedFile ended;
    ended.failure = file.recorder->Stop();
    ended.stats = file.recorder->Stats();
    ended.path = file.settings.path;
    ended.width = file.signal.width;
    ended.height = file.signal.height;
    ended.rate = file.settings.rate;
    m_lastStats = ended.stats;
    m_secondsDone += double(file.taken) / std::max(1, file.settings.rate);
    // A file without a frame is not kept: nothing to list.
    if (ended.stats.framesEncoded > 0) m_files.push_back(ended);
    return ended.failure;
}

std::string SessionRecorder::NextPath() {
    int part = m_nextPart;
    std::string next = NextPartPath(m_base.path, part);
    m_nextPart = part + 1;
    return next;
}

void SessionRecorder::Interrupt(const std::string& why) {
    if (!m_active) return;
    File file{nullptr, m_settings, m_signal, 0};
    {
        std::lock_guard lock(m_mutex);
        if (!m_current) return;
        file.recorder = std::move(m_current);
        file.taken = m_fileTaken.exchange(0);
    }
    const size_t kept = m_files.size();
    const std::string failure = End(std::move(file));
    // A file that took no frame is simply not kept; one that could not be
    // written ends the recording at the next Update.
    if (!failure.empty() && m_files.size() > kept) m_failure = failure;
    m_waitReason = why;
    m_waitSince = Clock::now();
    const std::string ended =
        m_files.size() > kept
            ? PrintablePath(m_files.back().path) + " is complete up to then"
            : "no frame went into " + PrintablePath(m_settings.path) + ", so it was not kept";
    std::string notice = "Recording paused: " + why + ". " + ended;
    if (m_rules.resumeSeconds > 0 && m_failure.empty())
        notice += "; the recording goes on in the next file if the video is back within " +
                  SecondsText(m_rules.resumeSeconds);
    m_notices.push_back(notice);
}

void SessionRecorder::CheckSpace(RecordingUpdate& update) {
    const auto now = Clock::now();
    if (now - m_spaceChecked < SPACE_CHECK_PERIOD) return;
    m_spaceChecked = now;
    const int64_t free =
        m_rules.freeSpace ? m_rules.freeSpace(m_settings.path) : FreeBytesAt(m_settings.path);
    RecordStats stats;
    {
        std::lock_guard lock(m_mutex);
        if (m_current) stats = m_current->Stats();
    }
    // The rate is known once the file holds a second or so.
    const double seconds = double(stats.framesIn) / std::max(1, m_settings.rate);
    const double rate = seconds >= 1 ? double(stats.bytes) / seconds : 0;
    switch (SpaceFor(free, rate)) {
        case SpaceState::Full:
            update.ended = "the disk is nearly full (" + MegabytesText(free) + " free)";
            break;
        case SpaceState::Low:
            if (!m_spaceWarned) {
                std::string notice = "The disk is nearly full: " + MegabytesText(free) + " free";
                if (rate > 0)
                    notice += ", about " + std::to_string(int64_t(double(free) / rate / 60)) +
                              " min of recording at this rate";
                m_notices.push_back(notice + "; the recording stops before it is full");
            }
            m_spaceWarned = true;
            break;
        case SpaceState::Enough:
            break;
    }
}

RecordingUpdate SessionRecorder::Update() {
    RecordingUpdate update;
    if (!m_active) return update;
    bool recording;
    {
        std::lock_guard lock(m_mutex);
        recording = m_current != nullptr;
        if (recording && m_current->Failed()) update.ended = m_current->Error();
    }
    if (recording && update.ended.empty()) {
        const auto now = m_session.IsOpen() ? m_session.ReadSignal() : std::nullopt;
        if (!m_session.IsOpen() || m_session.Handle() != m_handle || !now) {
            Interrupt("the device left");
        } else if (!m_session.IsCapturing()) {
            update.ended = "the video stopped";
        } else if (viewer::IsSignalChange(m_signal, *now)) {
            Interrupt("the signal changed");
        } else {
            const SplitRule& split = m_rules.split;
            const bool bySize = split.bytes > 0 && Stats().bytes >= split.bytes;
            const bool byLength =
                split.seconds > 0 && m_fileTaken.load() >= split.seconds * m_settings.rate;
            if ((bySize || byLength) && !Done()) {
                // The next file takes over before this one ends: no frame
                // falls between the two.
                const std::string was = m_settings.path;
                const std::string next = NextPath();
                std::string error = next.empty() ? "no free name for the next file" : "";
                File previous;
                if (error.empty()) previous = Switch(next, error);
                if (!error.empty()) {
                    update.ended = "cannot go on in the next file: " + error;
                } else if (previous.recorder) {
                    const std::string failure = End(std::move(previous));
                    if (!failure.empty()) update.ended = failure;
                    m_notices.push_back("Recording goes on in " + PrintablePath(next) + ": " +
                                        PrintablePath(was) + " reached " + SplitText(split));
                }
            } else {
                CheckSpace(update);
            }
        }
    }
    if (update.ended.empty() && !m_failure.empty()) update.ended = m_failure;
    if (update.ended.empty() && !Waiting()) {
        update.notices = std::move(m_notices);
        m_notices.clear();
        return update;
    }
    if (update.ended.empty()) {
        const auto now = m_session.IsOpen() ? m_session.ReadSignal() : std::nullopt;
        const bool running = m_session.IsOpen() && m_session.IsCapturing() && now &&
                             now->rate > 0 && *now == m_session.Signal() &&
                             m_session.Format().width > 0;
        if (running && !Done()) {
            const std::string next = NextPath();
            std::string error = next.empty() ? "no free name for the next file" : "";
            if (error.empty()) Switch(next, error);
            if (!error.empty())
                update.ended = "cannot go on in the next file: " + error;
            else
                m_notices.push_back("Recording goes on in " + PrintablePath(next) + " (" +
                                    FormatText(now->width, now->height, now->rate) + ") after " +
                                    m_waitReason);
        } else if (m_rules.resumeSeconds <= 0) {
            update.ended = m_waitReason;
        } else if (std::chrono::duration<double>(Clock::now() - m_waitSince).count() >=
                   m_rules.resumeSeconds) {
            update.ended = m_waitReason + ", and the video did not come back within " +
                           SecondsText(m_rules.resumeSeconds);
        }
    }
    update.notices = std::move(m_notices);
    m_notices.clear();
    return update;
}

bool SessionRecorder::Done() const {
    std::lock_guard lock(m_mutex);
    if (m_current) return m_fileLimit > 0 && m_fileTaken.load() >= m_fileLimit;
    if (m_limit > 0 && m_taken.load() >= m_limit) return true;
    // Half a frame short of the length is the length.
    return m_rules.seconds > 0 &&
           m_secondsDone + 0.5 / std::max(1, m_settings.rate) >= m_rules.seconds;
}

std::string SessionRecorder::Stop() {
    if (!m_active) return {};
    // The length asked for is taken: the sound thread, which may run behind
    // the picture, brings the sound up to the last frame's end first.
    if (m_settings.audioRate > 0 && m_fileLimit > 0 && m_fileTaken.load() >= m_fileLimit) {
        const auto until = Clock::now() + SOUND_CATCH_UP;
        while (m_soundSeenNs.load() < m_soundUntilNs.load() && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Both taps first: nothing may reach the recorder once it ends.
    m_session.RemoveTap(this);
    m_session.SetSoundTap(nullptr);
    m_active = false;
    File file{nullptr, m_settings, m_signal, 0};
    {
        std::lock_guard lock(m_mutex);
        file.recorder = std::move(m_current);
        file.taken = m_fileTaken.exchange(0);
    }
    if (!file.recorder) return {};
    return End(std::move(file));
}

RecordStats SessionRecorder::Stats() const {
    std::lock_guard lock(m_mutex);
    return m_current ? m_current->Stats() : m_lastStats;
}

std::string SessionRecorder::KeepUpNotice() const {
    std::lock_guard lock(m_mutex);
    return m_current ? m_current->KeepUpNotice() : "";
}

void SessionRecorder::OnFrameStored(const viewer::StoredFrame& frame) {
    std::lock_guard lock(m_mutex);
    if (!m_current) return;
    if (m_fileLimit > 0 && m_fileTaken.load() >= m_fileLimit) return;
    // A frame of another size is the next signal's: the next file's.
    if (frame.slot >= 0 ? frame.length != m_frameBytes : frame.length > m_frameBytes) return;
    if (m_fileLimit > 0 && m_fileTaken.load() + 1 == m_fileLimit) {
        // The last frame: sound up to its end goes with it.
        m_soundUntilNs = frame.arrivalNs + 1000000000LL / m_frameRate;
    }
    ++m_fileTaken;
    ++m_taken;
    const RowOrder rows = frame.topDown ? RowOrder::TopDown : RowOrder::BottomUp;
    // The frame's time stamp and the sound's arrivals are on one clock: the
    // recorder places both by it.
    if (frame.slot < 0) {
        m_current->PushVideo(frame.data, frame.length, rows, frame.arrivalNs);
        return;
    }
    // Read where it lies: the slot stays held until the encoder is done.
    auto lease = std::make_shared<viewer::FrameLease>(m_session.Hold(frame));
    m_current->PushHeldVideo(frame.data, frame.length, rows, std::move(lease), frame.arrivalNs);
}

void SessionRecorder::OnSound(const int16_t* samples, int frames, int channels, int64_t arrivalNs) {
    std::lock_guard lock(m_mutex);
    if (!m_current) return;
    if (arrivalNs > m_soundSeenNs.load()) m_soundSeenNs = arrivalNs;
    // Past the last frame asked for, only the sound that goes with it (a
    // sound thread behind the picture still brings some): the two end
    // together however long the owner takes to stop.
    if (m_fileLimit > 0 && m_fileTaken.load() >= m_fileLimit && arrivalNs > m_soundUntilNs.load())
        return;
    m_current->PushAudio(samples, frames, channels, arrivalNs);
}

}  // namespace qzn::record
