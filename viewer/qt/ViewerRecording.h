// A recording of the open device from the viewer's window: frames from the
// controller's ring (on the capture thread), sound from the capture library's
// sound thread, the file in the user's Videos folder.
#pragma once

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include "QZNCameraSampleAPDlg.h"
#include "Recorder.h"

namespace qzn::viewer {

// How the user wants recordings made (kept in the settings file).
struct RecordingChoice {
    record::VideoCodec codec = record::VideoCodec::H264;
    record::Container container = record::Container::Matroska;
    int crf = 23;
};

class ViewerRecording : public FrameSink {
  public:
    explicit ViewerRecording(CQZNCameraSampleAPDlg& dlg) : m_dlg(dlg) {}
    ~ViewerRecording() override;
    ViewerRecording(const ViewerRecording&) = delete;
    ViewerRecording& operator=(const ViewerRecording&) = delete;

    // Starts recording the running stream into folder; "" on success, else
    // why not.
    std::string Start(const std::string& folder, const RecordingChoice& choice);
    // Why the recording must end now ("" while it may go on): the device
    // left, the signal changed, the stream stopped, a write failed.
    std::string Check() const;
    // Ends the file; "" when it is whole, else why it ended early.
    std::string Stop();
    bool Active() const { return m_recorder != nullptr; }
    const std::string& Path() const { return m_path; }
    double Seconds() const;
    record::RecordStats Stats() const;
    // "REC 0:12  3.4 MB" (and the frames dropped, when any).
    std::string StateText() const;

    void OnFrameStored(const uint8_t* data, size_t length, bool topDown) override;

  private:
    CQZNCameraSampleAPDlg& m_dlg;
    std::unique_ptr<record::Recorder> m_recorder;
    std::string m_path;
    int m_handle = -1;
    int m_width = 0;
    int m_height = 0;
    int m_rate = 0;
    record::RecordStats m_lastStats;
    std::chrono::steady_clock::time_point m_start;
};

// "3.4 MB", "512 kB".
std::string SizeText(long long bytes);

}  // namespace qzn::viewer
