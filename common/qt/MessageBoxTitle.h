// Message boxes wide enough for their title: a box sized for a short text
// gets its title elided by the window manager ("QZ…llix").
#pragma once

class QMessageBox;

namespace qzn {

// Widens the box, before it is shown, so that its title fits in the title bar
// beside the frame's icon and buttons.
void FitTitle(QMessageBox& box);

// The width FitTitle gives a box at least, for the title the box has now.
int TitleWidth(const QMessageBox& box);

}  // namespace qzn
