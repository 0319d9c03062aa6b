// Where the viewer's video goes: the main window sized around the video at a
// zoom, the preview placed in it, the render window laid out for renderer
// output 1, and full screen (ViewerFullScreen). The rules are the pure
// functions of ViewerGeometry; these classes apply them through the surface.
// UI thread only.
#pragma once

#include <functional>

#include "CaptureSession.h"
#include "ViewerGeometry.h"
#include "ViewerSurface.h"

namespace qzn::viewer {

class ViewerPlacement {
  public:
    // listSelection: the device list's selected position (the library's
    // render settings are kept per position).
    ViewerPlacement(ViewerControls& controls, ViewerWindowLayout& windows,
                    const CaptureSession& session, std::function<int()> listSelection)
        : m_controls(controls),
          m_windows(windows),
          m_session(session),
          m_listSelection(std::move(listSelection)) {}

    // The main window around the video at the zoom that fits its screen.
    void ApplyZoomLayout();
    // Renderer output 1: the render window over the video area.
    void LayoutRenderWindow();
    bool PositionRenderWindow();
    void PlacePreviewView();
    void RelayoutIfMoved();
    void OnMove();
    // The main window went to another screen: the asked zoom is fitted anew.
    void OnScreenChanged();
    void OnBnClickedZoomOut();
    void OnBnClickedZoomIn();
    // Keys and the context menu: back to 100 %, and the largest zoom that
    // fits the screen (up to 200 %).
    void OnZoomReset();
    void OnFitToWindow();
    // Forgets the render window's layout (renderer output 0, a device change).
    void ForgetLayout() { m_laidOut = false; }
    void MarkLaidOut() { m_laidOut = true; }

    // The zoom asked for, and the scale the picture is shown at: smaller when
    // the asked size does not fit the screen's available area.
    int Zoom() const { return m_zoom; }
    int ShownZoom() const { return m_shownZoom; }
    Rect LaidOut() const { return m_laidOutRect; }
    bool IsLaidOut() const { return m_laidOut; }
    Rect RenderScreenRect() const { return m_renderScreen; }
    Rect RenderClientRect() const { return m_renderClient; }
    bool IsFullScreen() const { return m_fullScreen; }
    void SetFullScreen(bool on) { m_fullScreen = on; }
    // The window the video shows in now.
    int VideoWindow() const;
    int ListSelection() const { return m_listSelection(); }

  private:
    ViewerControls& m_controls;
    ViewerWindowLayout& m_windows;
    const CaptureSession& m_session;
    std::function<int()> m_listSelection;
    int m_zoom = 100;
    int m_shownZoom = 100;
    bool m_fullScreen = false;
    // The render window's layout record.
    Rect m_laidOutRect;
    bool m_laidOut = false;
    Rect m_renderScreen;
    Rect m_renderClient;
};

// Full screen: the preview's full-screen window (renderer output 0), or the
// render window maximised (output 1); entered and left by the button, double
// clicks, F11 and Esc.
class ViewerFullScreen {
  public:
    ViewerFullScreen(ViewerControls& controls, ViewerWindowLayout& windows,
                     const CaptureSession& session, ViewerPlacement& placement)
        : m_controls(controls), m_windows(windows), m_session(session), m_placement(placement) {}

    void OnBnClickedFullScreen();
    // Full-screen window: double click or Esc.
    void OnFullScreenWindowCancel();
    // Render window: double click, Enter/Esc, leaving full screen.
    void OnRenderWindowDoubleClick();
    void OnRenderWindowKey();
    void RestoreFromFullScreen();
    // F11 and Esc on any of the viewer's windows.
    void OnToggleFullScreenKey();
    void OnLeaveFullScreenKey();
    bool IsFullScreen() const { return m_placement.IsFullScreen(); }

  private:
    ViewerControls& m_controls;
    ViewerWindowLayout& m_windows;
    const CaptureSession& m_session;
    ViewerPlacement& m_placement;
};

}  // namespace qzn::viewer
