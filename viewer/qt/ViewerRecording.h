// A recording of the open device from the viewer's window: the session's
// recording (SessionRecorder), the file in the user's Videos folder.
#pragma once

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "QZNCameraSampleAPDlg.h"
#include "Recorder.h"
#include "SessionRecorder.h"

namespace qzn::viewer {

// How the user wants recordings made (kept in the settings file).
struct RecordingChoice {
    record::VideoCodec codec = record::VideoCodec::H264;
    record::Container container = record::Container::Matroska;
    int crf = 23;
    record::SplitRule split;  // none unless chosen
    double resumeSeconds = record::DEFAULT_RESUME_SECONDS;
};

class ViewerRecording {
  public:
    explicit ViewerRecording(CQZNCameraSampleAPDlg& dlg)
        : m_session(dlg.Session()), m_recording(dlg.Session()) {}
    ViewerRecording(const ViewerRecording&) = delete;
    ViewerRecording& operator=(const ViewerRecording&) = delete;

    // Starts recording the running stream into folder; "" on success, else
    // why not.
    std::string Start(const std::string& folder, const RecordingChoice& choice);
    // Called about twice a second: the next file after a signal change or
    // the device's return, a split, the disk's space (see SessionRecorder).
    record::RecordingUpdate Update();
    // The device is closing (why): the file ends, the recording waits for it.
    void Interrupt(const std::string& why) { m_recording.Interrupt(why); }
    // Ends the file; "" when it is whole, else why it ended early.
    std::string Stop();
    bool Active() const { return m_recording.Active(); }
    // The file being written, else the last one.
    const std::string& Path() const { return m_recording.Path(); }
    const std::vector<record::RecordedFile>& Files() const { return m_recording.Files(); }
    double Seconds() const;
    record::RecordStats Stats() const;
    std::string KeepUpNotice() const { return m_recording.KeepUpNotice(); }
    // "REC 0:12  3.4 MB" (and the frames dropped, when any).
    std::string StateText() const;

  private:
    const CaptureSession& m_session;
    record::SessionRecorder m_recording;
    std::chrono::steady_clock::time_point m_start;
};

// "3.4 MB", "512 kB".
std::string SizeText(long long bytes);

}  // namespace qzn::viewer
