/*
 * Brings stored frames to the painter and keeps what is shown over and beside them. A stored frame
 * posts one repaint to the UI thread; the painter then acquires the newest frame, reports it
 * painted and releases it. The reports collect as latency samples until TakeLatencySecond reduces
 * them to a median. The overlays keep texts and rates and ask for a repaint of the window or label
 * concerned.
 */
#include "ViewerOverlays.h"

#include <algorithm>

#include "ViewerResource.h"

namespace qzn::viewer {

ViewerPreview::ViewerPreview(ViewerWindowLayout& windows, Dispatcher& dispatcher,
                             CaptureSession& session, const ViewerPlacement& placement)
    : m_windows(windows), m_dispatcher(dispatcher), m_session(session), m_placement(placement) {
    m_session.AddTap(this);
}

ViewerPreview::~ViewerPreview() {
    // No new frames first, then the token that repaints still in the queue check before they touch
    // this object.
    m_session.RemoveTap(this);
    m_alive.Kill();
}

void ViewerPreview::OnFrameStored(const StoredFrame& frame) {
    if (frame.slot < 0) return;  // the library draws those itself
    // One queued repaint at a time: a slow painter is not flooded.
    if (m_repaintPending.exchange(true)) return;
    std::weak_ptr<bool> alive = m_alive.Weak();
    m_dispatcher.Post([this, alive] {
        if (!alive.lock()) return;
        // Cleared before the repaint is asked for, so a frame stored from here on can queue its
        // own.
        m_repaintPending = false;
        m_windows.Invalidate(m_placement.VideoWindow());
    });
}

FrameView ViewerPreview::AcquireShowFrame() {
    // The lease stays in the member because the returned view only borrows its pixels: they must
    // not be read after ReleaseShowFrame.
    m_showLease = m_session.Ring().HoldNewest();
    if (!m_showLease) return {};
    return {m_showLease.Data(), m_showLease.Width(), m_showLease.Height(), m_showLease.ArrivalNs()};
}

void ViewerPreview::ReleaseShowFrame() {
    m_showLease.Release();
}

void ViewerPreview::OnFramePainted(const FrameView& frame) {
    // Repaints of the same frame (an overlay changed) are not new latencies.
    if (!frame.data || frame.arrivalNs == m_lastPaintedArrival) return;
    m_lastPaintedArrival = frame.arrivalNs;
    const double ms = double(MonotonicNs() - frame.arrivalNs) / 1e6;
    // Bounded: at most a second's frames wait for the next sample.
    if (m_latencySecond.size() < 1024) m_latencySecond.push_back(ms);
    if (m_latencyObserver) m_latencyObserver(ms);
}

void ViewerPreview::TakeLatencySecond() {
    m_latencyMs = -1;
    if (m_latencySecond.empty()) return;
    // For an even count this is the upper middle: 8, 12, 20, 30 gives 20. nth_element reorders the
    // samples, which is harmless as they are cleared next.
    auto middle = m_latencySecond.begin() + ptrdiff_t(m_latencySecond.size() / 2);
    std::nth_element(m_latencySecond.begin(), middle, m_latencySecond.end());
    m_latencyMs = *middle;
    m_latencySecond.clear();
}

void ViewerPreview::ClearLatency() {
    // m_lastPaintedArrival is kept, so a repaint of the last frame after a stop is not counted
    // again.
    m_latencyMs = -1;
    m_latencySecond.clear();
}

void ViewerOverlays::SetOverlayTexts(std::string recording, std::string notice) {
    if (recording == m_recording && notice == m_notice) return;
    m_recording = std::move(recording);
    m_notice = std::move(notice);
    m_windows.Invalidate(m_placement.VideoWindow());
}

void ViewerOverlays::UpdateFrameRateLabel() {
    if (!m_showFrameRate) {
        m_controls.EnableControl(IDC_FRAME_RATE, false);
        m_controls.ShowControl(IDC_FRAME_RATE, false);
        m_controls.SetControlText(IDC_FRAME_RATE, "NA");
    } else {
        m_controls.EnableControl(IDC_FRAME_RATE, true);
        m_controls.ShowControl(IDC_FRAME_RATE, true);
        m_controls.SetControlText(IDC_FRAME_RATE, std::to_string(m_framesPerSecond));
    }
    m_windows.Invalidate(IDC_FRAME_RATE);
}

std::optional<uint32_t> ViewerOverlays::ControlTextColour(int id) const {
    if (id == IDC_FRAME_RATE && m_showFrameRate) return 0x0000FFu;  // RGB(0, 0, 255)
    return std::nullopt;
}

}  // namespace qzn::viewer
