/*
 * Works out where the picture goes and how large its window is, either scaled by a zoom percentage
 * or at the signal's own size. Both layouts keep 5 pixels of border left, right and below the
 * picture and take its top from videoArea.
 */
#include "ViewerGeometry.h"

#include <algorithm>

namespace qzn::viewer {

namespace {
// Toward zero, also for windows left of or above the primary monitor.
int Trunc(double v) {
    return static_cast<int>(v);
}
double Zoom(int percent) {
    return percent / 100.0;
}
}  // namespace

std::optional<ZoomLayout> ComputeZoomLayout(const Rect& window, const Rect& videoArea, int w, int h,
                                            int zoomPercent) {
    if (w <= 0 || h <= 0) return std::nullopt;
    const double z = Zoom(zoomPercent);
    ZoomLayout out;
    // The sum is truncated, not the scaled size: 101 pixels at 50% span 105 to 155 with
    // window.left 100, but -95 to -44 with -100, one pixel more.
    out.video = {window.left + 5, videoArea.top, Trunc(window.left + 5 + z * w),
                 Trunc(videoArea.top + z * h)};
    out.windowWidth = Trunc(window.left + z * w + 10) - window.left;
    out.windowHeight = Trunc(videoArea.top + z * h + 5) - window.top;
    return out;
}

RenderLayout ComputeRenderLayout(const Rect& window, const Rect& videoArea, int w, int h) {
    RenderLayout out;
    out.windowWidth = w + 10;
    out.windowHeight = videoArea.top - window.top + h + 5;
    out.render = {window.left + 5, videoArea.top, window.left + 5 + w, videoArea.top + h};
    out.laidOut = {window.left, window.top, window.left + w + 10, videoArea.top + h + 5};
    return out;
}

int ZoomOutStep(int zoomPercent) {
    return std::min(zoomPercent + ZOOM_STEP, ZOOM_MAX);
}

std::optional<int> ZoomInStep(const Rect& window, int w, int zoomPercent) {
    const double shrunk = (zoomPercent - ZOOM_STEP) / 100.0;
    // Tests the width after the step, before the clamp to ZOOM_MIN.
    if (Trunc(window.left + 10 + shrunk * w) - window.left <= ZOOM_IN_MIN_WINDOW_WIDTH)
        return std::nullopt;
    return std::max(zoomPercent - ZOOM_STEP, ZOOM_MIN);
}

bool WindowCheckNeeded(int clientHeight, int signalHeight, int zoomPercent) {
    // At 100% and 1080 lines, true for a client height below 540.
    return 2 * clientHeight < Trunc(Zoom(zoomPercent) * signalHeight);
}

}  // namespace qzn::viewer
