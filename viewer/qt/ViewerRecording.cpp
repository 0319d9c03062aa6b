#include "ViewerRecording.h"

#include <cstdio>

#include "QZN_KVT_SDK.h"
#include "Snapshot.h"

namespace qzn::viewer {

namespace {
void OnSound(void* context, int, const int16_t* samples, int frames, int channels, int) {
    static_cast<record::Recorder*>(context)->PushAudio(samples, frames, channels);
}
}  // namespace

std::string SizeText(long long bytes) {
    char text[32];
    if (bytes >= 1 << 20)
        std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / (1 << 20));
    else
        std::snprintf(text, sizeof text, "%lld kB", (bytes + 1023) / 1024);
    return text;
}

ViewerRecording::~ViewerRecording() {
    Stop();
}

std::string ViewerRecording::Start(const std::string& folder, const RecordingChoice& choice) {
    if (m_recorder) return "already recording";
    const int handle = m_dlg.DeviceHandle();
    int width = 0, height = 0, rate = 0, interlaced = 0, audio48k = 0;
    if (handle < 0 || !m_dlg.IsCapturing() || m_dlg.VideoWidth() <= 0 ||
        Get_QZN_KVT_ParameterData(handle, &width, &height, &rate, &interlaced, &audio48k) !=
            QZN_OK ||
        rate <= 0)
        return "no video to record: start the device first";
    int audioRate = 0;
    if (Get_QZN_KVT_DeviceParam(handle, QZN_PARAM_AUDIO_RATE, &audioRate) != QZN_OK) audioRate = 0;
    record::RecordSettings s;
    const char* extension = choice.container == record::Container::Mp4 ? ".mp4" : ".mkv";
    s.path = record::TimestampedPath(folder, "viewer", extension, std::time(nullptr));
    s.container = choice.container;
    s.codec = choice.codec;
    s.crf = choice.crf;
    s.width = m_dlg.VideoWidth();
    s.height = m_dlg.VideoHeight();
    s.outputHeight = m_dlg.FrameHeight();
    s.rate = rate;
    s.audioRate = audioRate;
    std::string error;
    m_recorder = record::Recorder::Start(s, error);
    if (!m_recorder) return error;
    m_path = s.path;
    m_handle = handle;
    m_width = width;
    m_height = height;
    m_rate = rate;
    m_start = std::chrono::steady_clock::now();
    m_dlg.SetFrameSink(this);
    if (audioRate > 0) Set_QZN_KVT_AudioCallback(handle, OnSound, m_recorder.get());
    return {};
}

std::string ViewerRecording::Check() const {
    if (!m_recorder) return {};
    if (m_recorder->Failed()) return m_recorder->Error();
    if (m_dlg.DeviceHandle() != m_handle) return "the device left";
    if (!m_dlg.IsCapturing()) return "the video stopped";
    int width = 0, height = 0, rate = 0, interlaced = 0, audio48k = 0;
    if (Get_QZN_KVT_ParameterData(m_handle, &width, &height, &rate, &interlaced, &audio48k) !=
        QZN_OK)
        return "the device left";
    if (width != m_width || height != m_height || rate != m_rate) return "the signal changed";
    return {};
}

std::string ViewerRecording::Stop() {
    if (!m_recorder) return {};
    // Both taps first: nothing may reach the recorder once it ends.
    m_dlg.SetFrameSink(nullptr);
    if (m_dlg.DeviceHandle() == m_handle) Set_QZN_KVT_AudioCallback(m_handle, nullptr, nullptr);
    const std::string result = m_recorder->Stop();
    m_lastStats = m_recorder->Stats();
    m_recorder.reset();
    return result;
}

double ViewerRecording::Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

record::RecordStats ViewerRecording::Stats() const {
    return m_recorder ? m_recorder->Stats() : m_lastStats;
}

std::string ViewerRecording::StateText() const {
    if (!m_recorder) return {};
    const record::RecordStats s = m_recorder->Stats();
    const int seconds = int(Seconds());
    char text[96];
    std::snprintf(text, sizeof text, "REC %d:%02d  %s", seconds / 60, seconds % 60,
                  SizeText(s.bytes).c_str());
    std::string result = text;
    if (s.framesDropped > 0)
        result += "  (" + std::to_string(s.framesDropped) + " not encoded in time)";
    return result;
}

void ViewerRecording::OnFrameStored(const uint8_t* data, size_t length, bool topDown) {
    m_recorder->PushVideo(data, length,
                          topDown ? record::RowOrder::TopDown : record::RowOrder::BottomUp);
}

}  // namespace qzn::viewer
