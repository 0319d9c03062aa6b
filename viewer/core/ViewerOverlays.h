// What the viewer shows beside the picture, and the picture's way to the
// painter: the preview (the newest frame held while it is painted, one
// queued repaint at a time, the latency of each painted frame) and the
// overlays (the frame-rate label, the recording's state, a short notice).
// UI thread, except the preview's tap (capture thread), which only asks for
// a repaint.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CaptureSession.h"
#include "Dispatcher.h"
#include "ViewerPlacement.h"
#include "ViewerSurface.h"

namespace qzn::viewer {

// One stored frame for a painter: rows top-down, packed, 32 bits a pixel.
struct FrameView {
    const uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    // When the frame arrived in the capture library (MonotonicNs's clock).
    int64_t arrivalNs = 0;
};

class ViewerPreview : public FrameTap {
  public:
    // Attaches to session's frames; the session must outlive it.
    ViewerPreview(ViewerWindowLayout& windows, Dispatcher& dispatcher, CaptureSession& session,
                  const ViewerPlacement& placement);
    ~ViewerPreview() override;
    ViewerPreview(const ViewerPreview&) = delete;
    ViewerPreview& operator=(const ViewerPreview&) = delete;

    // Acquire holds the newest complete frame so the writer goes around it;
    // each Acquire with data needs a Release.
    FrameView AcquireShowFrame();
    void ReleaseShowFrame();
    // A painter finished drawing this frame (its paint ended now): the
    // frame's latency, counted once per frame.
    void OnFramePainted(const FrameView& frame);
    // Each latency as it is measured, in ms (the benchmark); null: none.
    void SetLatencyObserver(std::function<void(double)> observer) {
        m_latencyObserver = std::move(observer);
    }
    // The median latency of the last second's painted frames, in ms; < 0
    // when none was painted.
    double LatencyMs() const { return m_latencyMs; }
    // The second ended: its median becomes LatencyMs. Stop: none.
    void TakeLatencySecond();
    void ClearLatency();
    // The service view shows the latency over the video.
    void SetShowLatency(bool show) { m_showLatency = show; }
    bool ShowLatency() const { return m_showLatency; }

    void OnFrameStored(const StoredFrame& frame) override;

  private:
    ViewerWindowLayout& m_windows;
    Dispatcher& m_dispatcher;
    CaptureSession& m_session;
    const ViewerPlacement& m_placement;
    AliveToken m_alive;
    FrameLease m_showLease;
    std::atomic<bool> m_repaintPending{false};
    // This second's samples, the last second's median.
    std::vector<double> m_latencySecond;
    double m_latencyMs = -1;
    int64_t m_lastPaintedArrival = 0;
    bool m_showLatency = false;
    std::function<void(double)> m_latencyObserver;
};

class ViewerOverlays {
  public:
    ViewerOverlays(ViewerControls& controls, ViewerWindowLayout& windows,
                   const ViewerPlacement& placement)
        : m_controls(controls), m_windows(windows), m_placement(placement) {}

    // What the video's overlay shows beside the frame rate: the recording's
    // state, and a short notice (where a snapshot went); "" for none.
    void SetOverlayTexts(std::string recording, std::string notice);
    const std::string& RecordingOverlay() const { return m_recording; }
    const std::string& NoticeOverlay() const { return m_notice; }

    // The frame-rate label (IDC_FRAME_RATE) and its switch (IDC_FR).
    void UpdateFrameRateLabel();
    void SetShowFrameRate(bool show) { m_showFrameRate = show; }
    bool ShowFrameRate() const { return m_showFrameRate; }
    // Text colour of a control: blue for 1026 while the frame rate shows.
    std::optional<uint32_t> ControlTextColour(int id) const;
    // This second's frames, and frames the device sent since Run that were
    // never stored, as of the last frame-rate update.
    void SetRates(int framesPerSecond, int framesLost) {
        m_framesPerSecond = framesPerSecond;
        m_framesLost = framesLost;
    }
    int FramesPerSecond() const { return m_framesPerSecond; }
    int FramesLost() const { return m_framesLost; }

  private:
    ViewerControls& m_controls;
    ViewerWindowLayout& m_windows;
    const ViewerPlacement& m_placement;
    std::string m_recording;
    std::string m_notice;
    bool m_showFrameRate = true;
    int m_framesPerSecond = 0;
    int m_framesLost = 0;
};

}  // namespace qzn::viewer
