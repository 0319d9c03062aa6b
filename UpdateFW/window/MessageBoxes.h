// The configurator's message boxes, one implementation for its main window and
// its register dialog: captioned with the program's title, wide enough for it.
#pragma once

#include <QString>
#include <string>

#include "DialogSurface.h"

class QWidget;

namespace qzn {

// A Yes/No box has No as its default button: Enter never confirms a risk.
// informative, when given, is shown under the text; checked, when given, adds
// a check box named checkText and takes back its state.
MsgAnswer ShowMessageBox(QWidget* parent, const std::string& text, MsgIcon icon, MsgButtons buttons,
                         const QString& informative = {}, const std::string& checkText = {},
                         bool* checked = nullptr);

}  // namespace qzn
