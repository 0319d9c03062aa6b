/*
 * Turns the current window rectangles, a video size and a zoom percent into new rectangles and
 * sizes, without touching a window or keeping state. ComputeZoomLayout is the base: FitZoom tries
 * falling percents against it until the window fits. KeepInside shifts a window of a given size,
 * and FitAspect centres a picture in a target.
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

// Leaves 5 pixels left, right and below, and keeps the space above the video area. Window at (100,
// 100), area top 180, 640 x 480 at 50 %: video (105, 180, 425, 420), window 330 x 325.
std::optional<ZoomLayout> ComputeZoomLayout(const Rect& window, const Rect& videoArea, int w, int h,
                                            int zoomPercent) {
    if (w <= 0 || h <= 0) return std::nullopt;
    const double z = Zoom(zoomPercent);
    ZoomLayout out;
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
    if (Trunc(window.left + 10 + shrunk * w) - window.left <= ZOOM_IN_MIN_WINDOW_WIDTH)
        return std::nullopt;
    const int next = std::max(zoomPercent - ZOOM_STEP, ZOOM_MIN);
    // A fitted 45 % is raised to ZOOM_MIN above, so next is 50 and the step is refused.
    if (next > zoomPercent) return std::nullopt;
    return next;
}

int FitZoom(const Rect& window, const Rect& videoArea, int w, int h, int zoomPercent,
            const Rect& available) {
    if (available.Width() <= 0 || available.Height() <= 0) return zoomPercent;
    // Whole percents, so the label states the scale exactly; at most 200 tries.
    for (int z = zoomPercent; z > 1; --z) {
        const auto l = ComputeZoomLayout(window, videoArea, w, h, z);
        if (!l) return zoomPercent;
        if (l->windowWidth <= available.Width() && l->windowHeight <= available.Height()) return z;
    }
    // 1 % is the floor and is not tested for fit; min keeps an asked zoom that is already lower.
    return std::min(zoomPercent, 1);
}

Rect KeepInside(const Rect& window, const Rect& available) {
    if (available.Width() <= 0 || available.Height() <= 0) return window;
    auto shift = [](int lo, int hi, int areaLo, int areaHi) {
        // Both shifts are negative here and the smaller move wins. In an area 0..1000, a window
        // 300..1100 moves by -100, but 300..1500 moves by -300, not -500, so its left edge stays
        // at 0.
        if (hi > areaHi) return areaHi - hi > areaLo - lo ? areaHi - hi : areaLo - lo;
        if (lo < areaLo) return areaLo - lo;
        return 0;
    };
    const int dx = shift(window.left, window.right, available.left, available.right);
    const int dy = shift(window.top, window.bottom, available.top, available.bottom);
    return {window.left + dx, window.top + dy, window.right + dx, window.bottom + dy};
}

Rect FitAspect(const Rect& target, int w, int h) {
    if (w <= 0 || h <= 0 || target.Width() <= 0 || target.Height() <= 0) return target;
    // Compare w / h with the target's shape in integers: no rounding drift.
    const long long tw = target.Width(), th = target.Height();
    int width = int(tw), height = int(th);
    // A wider target keeps its full height, otherwise its full width; the half divisor rounds to
    // nearest. 1920 x 1080 in 1920 x 1200 stays 1080 high with 60 pixels above.
    if (tw * h > th * w)
        width = int((th * w + h / 2) / h);
    else
        height = int((tw * h + w / 2) / w);
    const int left = target.left + int((tw - width) / 2);
    const int top = target.top + int((th - height) / 2);
    return {left, top, left + width, top + height};
}

bool WindowCheckNeeded(int clientHeight, int signalHeight, int zoomPercent) {
    // True below half the zoomed height: for 1080 at 50 % a client height of 269 is too small, 270
    // is enough.
    return 2 * clientHeight < Trunc(Zoom(zoomPercent) * signalHeight);
}

}  // namespace qzn::viewer
