/*
 * Applies the computed geometry to the real windows and remembers what was applied. With renderer
 * output 0 the picture is drawn in the preview or the full-screen window, and the main window
 * follows the zoom; with output 1 it goes to the render window at native size. ViewerPlacement
 * owns the full-screen flag and the saved render rectangles. ViewerFullScreen changes the flag and
 * uses those rectangles to put the render window back, so a layout must have been made before they
 * mean anything.
 */
#include "ViewerPlacement.h"

#include "ViewerResource.h"
#include "ViewerTexts.h"

namespace qzn::viewer {

int ViewerPlacement::VideoWindow() const {
    return m_fullScreen ? IDD_FULL_SCREEN : IDC_PREVIEW;
}

void ViewerPlacement::ApplyZoomLayout() {
    const Rect window = m_windows.GetWindowRect(IDD_MAIN);
    const Rect area = m_windows.GetWindowRect(IDC_VIDEO_AREA);
    const Rect available = m_windows.GetAvailableArea(IDD_MAIN);
    // The asked zoom, limited so the whole window fits the screen it is on.
    const int shown = FitZoom(window, area, m_session.Format().width,
                              m_session.Format().frameHeight, m_zoom, available);
    const auto layout = ComputeZoomLayout(window, area, m_session.Format().width,
                                          m_session.Format().frameHeight, shown);
    // Without a video size there is no layout, and the asked zoom counts as the one shown.
    m_shownZoom = layout ? shown : m_zoom;
    if (!layout) return;
    // Converted before the main window can move. If KeepInside shifted it 200 pixels left first,
    // the same screen rectangle would land 200 pixels too far right in the client area.
    const Rect client = m_windows.ScreenToClient(IDD_MAIN, layout->video);
    m_windows.ResizeWindow(IDD_MAIN, layout->windowWidth, layout->windowHeight);
    // The window keeps its top left corner unless the new size leaves the screen: at left 1500 and
    // 650 wide on an area 0..1920 it moves to 1270.
    const Rect placed = KeepInside({window.left, window.top, window.left + layout->windowWidth,
                                    window.top + layout->windowHeight},
                                   available);
    if (placed.left != window.left || placed.top != window.top)
        m_windows.MoveWindowTo(IDD_MAIN, placed.left, placed.top);
    m_windows.MoveWindow(IDC_VIDEO_AREA, client);
    // Reads the video area's rectangle back, so it has to follow the move above.
    PlacePreviewView();
    // A signal or screen change may change the scale shown.
    m_controls.SetControlText(IDC_ZOOM_LABEL, ZoomLabel(m_shownZoom));
}

void ViewerPlacement::LayoutRenderWindow() {
    const Rect window = m_windows.GetWindowRect(IDD_MAIN);
    const Rect area = m_windows.GetWindowRect(IDC_VIDEO_AREA);
    const RenderLayout layout =
        ComputeRenderLayout(window, area, m_session.Format().width, m_session.Format().frameHeight);
    m_windows.ResizeWindow(IDD_MAIN, layout.windowWidth, layout.windowHeight);
    m_windows.MoveWindow(IDD_RENDER, layout.render);
    m_windows.ShowWindow(IDD_RENDER, ShowMode::Normal);
    m_renderScreen = layout.render;
    // Converted after the move, since client coordinates depend on where the render window now is.
    m_renderClient = m_windows.ScreenToClient(IDD_RENDER, layout.render);
    SetRenderRect(m_listSelection(), m_renderClient.left, m_renderClient.top, m_renderClient.right,
                  m_renderClient.bottom);
    // The rectangle the main window should have after this resize; RelayoutIfMoved compares
    // against it. Window at (100, 100), area top 180, video 640 x 480: (100, 100, 750, 665).
    m_laidOutRect = layout.laidOut;
    m_laidOut = true;
}

bool ViewerPlacement::PositionRenderWindow() {
    if (m_session.Format().width <= 0 || m_session.Format().frameHeight <= 0) return false;
    if (!m_fullScreen) {
        LayoutRenderWindow();
    } else {
        // Full screen takes the window as it stands and leaves the saved layout alone, because
        // RestoreFromFullScreen needs it.
        const Rect r = m_windows.GetWindowRect(IDD_RENDER);
        SetRenderRect(m_listSelection(), r.left, r.top, r.right, r.bottom);
    }
    return true;
}

void ViewerPlacement::PlacePreviewView() {
    const Rect area = m_windows.ScreenToClient(IDD_MAIN, m_windows.GetWindowRect(IDC_VIDEO_AREA));
    m_windows.MoveWindow(IDC_PREVIEW, area);
    m_windows.ShowWindow(IDC_PREVIEW,
                         m_session.RendererOutput() == 0 ? ShowMode::Normal : ShowMode::Hide);
    m_windows.Invalidate(IDC_PREVIEW);
}

void ViewerPlacement::RelayoutIfMoved() {
    // Compares the whole rectangle, so a resize counts as well as a move. The new layout renews
    // the record, and a further call with the window unchanged does nothing.
    if (!m_laidOut || m_windows.GetWindowRect(IDD_MAIN) == m_laidOutRect) return;
    LayoutRenderWindow();
    m_windows.ShowWindow(IDD_MAIN, ShowMode::Normal);
    m_controls.ShowControl(IDC_FULL_SCREEN, true);
    m_windows.Invalidate(IDD_MAIN);
}

void ViewerPlacement::OnMove() {
    if (m_session.RendererOutput() == 1) RelayoutIfMoved();
}

// m_zoom keeps the asked percent even when less is shown: asking 110 where 104 fits shows 104, and
// the next click asks for 114. OnScreenChanged can later show the full 110 on a larger screen.
void ViewerPlacement::OnBnClickedZoomOut() {
    // Steps start from the scale shown: a limited zoom is not stepped unseen.
    m_zoom = ZoomOutStep(m_shownZoom);
    ApplyZoomLayout();
    m_controls.SetControlText(IDC_ZOOM_LABEL, ZoomLabel(m_shownZoom));
}

void ViewerPlacement::OnBnClickedZoomIn() {
    const auto next =
        ZoomInStep(m_windows.GetWindowRect(IDD_MAIN), m_session.Format().width, m_shownZoom);
    if (!next) return;
    m_zoom = *next;
    ApplyZoomLayout();
    m_controls.SetControlText(IDC_ZOOM_LABEL, ZoomLabel(m_shownZoom));
}

void ViewerPlacement::OnZoomReset() {
    m_zoom = 100;
    ApplyZoomLayout();
    m_controls.SetControlText(IDC_ZOOM_LABEL, ZoomLabel(m_shownZoom));
}

void ViewerPlacement::OnFitToWindow() {
    // Without a video the layout would fail with the shown zoom set to ZOOM_MAX, and 200 % would
    // stay as the asked zoom.
    if (m_session.Format().width <= 0 || m_session.Format().frameHeight <= 0) return;
    m_zoom = ZOOM_MAX;
    ApplyZoomLayout();
    // Later steps and signals start from the fitted scale, not from 200 %.
    m_zoom = m_shownZoom;
    m_controls.SetControlText(IDC_ZOOM_LABEL, ZoomLabel(m_shownZoom));
}

void ViewerPlacement::OnScreenChanged() {
    // With output 1 the main window is sized for the native picture, which a zoom layout would
    // undo.
    if (m_session.RendererOutput() == 0) ApplyZoomLayout();
}

// Output 0 toggles between the two states. Output 1 only enters here; leaving goes through
// RestoreFromFullScreen.
void ViewerFullScreen::OnBnClickedFullScreen() {
    const int output = m_session.RendererOutput();
    if (output == 0) {
        if (!m_placement.IsFullScreen()) {
            m_placement.SetFullScreen(true);
            m_windows.ShowWindow(IDD_FULL_SCREEN, ShowMode::Maximized);
            m_windows.RaiseWindow(IDD_FULL_SCREEN);
            m_controls.SetControlText(IDC_FULL_SCREEN, "Normal");
        } else {
            m_placement.SetFullScreen(false);
            m_windows.ShowWindow(IDD_FULL_SCREEN, ShowMode::Hide);
            m_controls.SetControlText(IDC_FULL_SCREEN, "Full Screen");
        }
    } else if (output == 1 && !m_placement.IsFullScreen()) {
        m_placement.SetFullScreen(true);
        m_windows.ShowWindow(IDD_RENDER, ShowMode::Maximized);
        // Read after maximising, so the library gets the full-screen size.
        const Rect r = m_windows.GetWindowRect(IDD_RENDER);
        SetRenderRect(m_placement.ListSelection(), r.left, r.top, r.right, r.bottom);
        m_windows.ShowWindow(IDD_MAIN, ShowMode::Hide);
    }
}

void ViewerFullScreen::OnFullScreenWindowCancel() {
    m_windows.ShowWindow(IDD_FULL_SCREEN, ShowMode::Hide);
    m_placement.SetFullScreen(false);
    m_controls.SetControlText(IDC_FULL_SCREEN, "Full screen");
}

void ViewerFullScreen::OnRenderWindowDoubleClick() {
    if (!m_placement.IsFullScreen()) {
        OnBnClickedFullScreen();
    } else {
        RestoreFromFullScreen();
        // The restore used the saved rectangle; this lays out anew if the main window is no longer
        // where that record has it.
        m_placement.RelayoutIfMoved();
    }
}

void ViewerFullScreen::OnRenderWindowKey() {
    if (m_placement.IsFullScreen()) RestoreFromFullScreen();
}

void ViewerFullScreen::RestoreFromFullScreen() {
    m_placement.SetFullScreen(false);
    // Leaves the maximised state before the move, so the saved rectangle is applied to a normal
    // window.
    m_windows.ShowWindow(IDD_RENDER, ShowMode::Normal);
    m_windows.MoveWindow(IDD_RENDER, m_placement.RenderScreenRect());
    m_windows.ShowWindow(IDD_RENDER, ShowMode::Normal);
    SetRenderRect(m_placement.ListSelection(), m_placement.RenderClientRect().left,
                  m_placement.RenderClientRect().top, m_placement.RenderClientRect().right,
                  m_placement.RenderClientRect().bottom);
    m_windows.ShowWindow(IDD_MAIN, ShowMode::Normal);
    // Raised last, as the main window just shown would otherwise be able to cover the picture.
    m_windows.RaiseWindow(IDD_RENDER);
}

void ViewerFullScreen::OnToggleFullScreenKey() {
    if (m_session.RendererOutput() == 1) {
        // Toggles by itself, so both directions of output 1 are handled there.
        OnRenderWindowDoubleClick();
    } else if (m_placement.IsFullScreen()) {
        OnFullScreenWindowCancel();
    } else {
        OnBnClickedFullScreen();
    }
}

void ViewerFullScreen::OnLeaveFullScreenKey() {
    // Esc must not enter full screen, which the toggles called elsewhere would do.
    if (!m_placement.IsFullScreen()) return;
    if (m_session.RendererOutput() == 1) {
        RestoreFromFullScreen();
        m_placement.RelayoutIfMoved();
    } else {
        OnFullScreenWindowCancel();
    }
}

}  // namespace qzn::viewer
