// Window geometry of the viewer as pure functions: the main window sized
// around the video at a zoom, the render window's layout, the zoom steps.
// Rectangles are screen coordinates unless said otherwise; right and bottom
// are exclusive.
#pragma once

#include <optional>

namespace qzn::viewer {

struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};

constexpr int ZOOM_MIN = 50;
constexpr int ZOOM_MAX = 200;
constexpr int ZOOM_STEP = 10;
// "ZoomIn" is refused before the main window would be this wide or narrower.
constexpr int ZOOM_IN_MIN_WINDOW_WIDTH = 640;

struct ZoomLayout {
    Rect video;  // the video area, screen coordinates
    int windowWidth = 0;
    int windowHeight = 0;
};

// Main window W and video area A for a w x h video at zoomPercent; nothing
// unless w > 0 and h > 0.
std::optional<ZoomLayout> ComputeZoomLayout(const Rect& window, const Rect& videoArea, int w, int h,
                                            int zoomPercent);

struct RenderLayout {
    Rect render;  // the render window, screen coordinates
    int windowWidth = 0;
    int windowHeight = 0;
    Rect laidOut;  // the main window rectangle this layout produces
};

// Render window over the video area at the video's native size.
RenderLayout ComputeRenderLayout(const Rect& window, const Rect& videoArea, int w, int h);

int ZoomOutStep(int zoomPercent);
// Nothing when the shrunk window would be 640 pixels wide or narrower, or
// when the step would enlarge the picture (a fitted zoom below 50 %).
std::optional<int> ZoomInStep(const Rect& window, int w, int zoomPercent);

// The largest zoom, at most zoomPercent and at least 1, at which the main
// window that ComputeZoomLayout sizes is no larger than the available area;
// zoomPercent itself when it fits, when the area is empty or when w or h is 0.
int FitZoom(const Rect& window, const Rect& videoArea, int w, int h, int zoomPercent,
            const Rect& available);
// The window moved as little as possible to lie inside available; a window
// larger than the area keeps the area's left or top edge.
Rect KeepInside(const Rect& window, const Rect& available);
// The largest rectangle of a w x h picture's shape centred in target: the
// rest of target is left for black bars. target itself when w or h is 0.
Rect FitAspect(const Rect& target, int w, int h);
// The poll timer's window check: true when the window must be laid out again.
bool WindowCheckNeeded(int clientHeight, int signalHeight, int zoomPercent);

}  // namespace qzn::viewer
