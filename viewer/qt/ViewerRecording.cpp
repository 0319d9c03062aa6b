/*
 * Starts and stops a recording of the session's video and words its state for display. Start turns
 * the user's choice into recorder settings and notes the time; Seconds and StateText then count
 * from that moment, so waits for video are included. Errors travel as text, with an empty string
 * meaning success.
 */
#include "ViewerRecording.h"

#include <cstdio>

#include "Snapshot.h"

namespace qzn::viewer {

std::string SizeText(long long bytes) {
    char text[32];
    // Kilobytes round up, so 1 byte shows as 1 kB and 1048575 bytes as 1024 kB; one byte more
    // gives 1.0 MB.
    if (bytes >= 1 << 20)
        std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / (1 << 20));
    else
        std::snprintf(text, sizeof text, "%lld kB", (bytes + 1023) / 1024);
    return text;
}

std::string ViewerRecording::Start(const std::string& folder, const RecordingChoice& choice) {
    if (m_recording.Active()) return "already recording";
    if (!m_session.IsCapturing()) return "no video to record: start the device first";
    record::RecordSettings s;
    const char* extension = choice.container == record::Container::Mp4 ? ".mp4" : ".mkv";
    s.path = record::TimestampedPath(folder, "viewer", extension, std::time(nullptr));
    s.container = choice.container;
    s.codec = choice.codec;
    s.crf = choice.crf;
    record::RecordingRules rules;
    rules.split = choice.split;
    rules.resumeSeconds = choice.resumeSeconds;
    if (std::string error = m_recording.Start(s, 0, rules); !error.empty()) return error;
    // Set only after the recorder has started, on a steady clock that changes to the system time
    // cannot disturb.
    m_start = std::chrono::steady_clock::now();
    return {};
}

record::RecordingUpdate ViewerRecording::Update() {
    return m_recording.Update();
}

std::string ViewerRecording::Stop() {
    return m_recording.Stop();
}

double ViewerRecording::Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

record::RecordStats ViewerRecording::Stats() const {
    return m_recording.Stats();
}

std::string ViewerRecording::StateText() const {
    if (!m_recording.Active()) return {};
    const record::RecordStats s = m_recording.Stats();
    const int seconds = int(Seconds());
    char text[96];
    // Minutes are not folded into hours: 3725 seconds reads 62:05.
    std::snprintf(text, sizeof text, "REC %d:%02d  %s", seconds / 60, seconds % 60,
                  SizeText(s.bytes).c_str());
    std::string result = text;
    // Waiting takes precedence, hiding the dropped-frame count.
    if (m_recording.Waiting()) return result + "  waiting for the video";
    if (s.framesDropped > 0)
        result += "  (" + std::to_string(s.framesDropped) + " not encoded in time)";
    return result;
}

}  // namespace qzn::viewer
