/*
 * Maps key presses to actions of the controller and tells the caller whether the key was taken.
 * Plus, minus, 0, S and R are refused without Ctrl, while F11, F12 and Esc act with any modifier.
 */
#include "ViewerKeys.h"

#include <QKeyEvent>

#include "QZNCameraSampleAPDlg.h"

namespace qzn::viewer {

bool HandleViewerKey(CQZNCameraSampleAPDlg& dlg, const QKeyEvent& e) {
    const bool ctrl = e.modifiers() & Qt::ControlModifier;
    switch (e.key()) {
        case Qt::Key_F11:
            dlg.FullScreen().OnToggleFullScreenKey();
            return true;
        case Qt::Key_Escape:
            // Reported as taken whether or not full screen was on.
            dlg.FullScreen().OnLeaveFullScreenKey();
            return true;
        // Plus without Shift on most layouts is the "=" key.
        case Qt::Key_Plus:
        case Qt::Key_Equal:
            if (!ctrl) return false;
            dlg.Placement().OnBnClickedZoomOut();  // "ZoomOut" enlarges the picture
            return true;
        case Qt::Key_Minus:
            if (!ctrl) return false;
            // The opposite step to Ctrl+plus: the handler names run against the usual sense, so do
            // not swap them to fit the key.
            dlg.Placement().OnBnClickedZoomIn();
            return true;
        case Qt::Key_0:
            if (!ctrl) return false;
            dlg.Placement().OnZoomReset();
            return true;
        case Qt::Key_F12:
            dlg.OnCommand(ViewerCommand::Snapshot);
            return true;
        case Qt::Key_S:
            if (!ctrl) return false;
            dlg.OnCommand(ViewerCommand::Snapshot);
            return true;
        case Qt::Key_R:
            if (!ctrl) return false;
            dlg.OnCommand(ViewerCommand::ToggleRecording);
            return true;
        default:
            return false;
    }
}

}  // namespace qzn::viewer
