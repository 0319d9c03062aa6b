// The viewer's keys, shared by its windows: F11 toggles full screen, Esc
// leaves it, Ctrl+plus and Ctrl+minus step the zoom as "ZoomOut" and "ZoomIn"
// do, Ctrl+0 goes back to 100 %; F12 or Ctrl+S takes a snapshot, Ctrl+R
// starts and stops recording.
#pragma once

class QKeyEvent;

namespace qzn::viewer {

class CQZNCameraSampleAPDlg;

inline constexpr const char* FIT_TO_WINDOW_TEXT = "Fit to window";
// The keys as the about box lists them.
inline constexpr const char* KEYS_HELP_TEXT =
    "F11 or double click: full screen; Esc: leave it. Ctrl+plus / Ctrl+minus: "
    "zoom as ZoomOut / ZoomIn; Ctrl+0: 100%. F12 or Ctrl+S: snapshot; Ctrl+R: record. "
    "Right click: fit to window.";

// True when the key was one of the viewer's.
bool HandleViewerKey(CQZNCameraSampleAPDlg& dlg, const QKeyEvent& e);

}  // namespace qzn::viewer
