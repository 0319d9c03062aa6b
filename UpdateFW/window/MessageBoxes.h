// The configurator's message boxes, one implementation for its main window and
// its register dialog: captioned with the program's title, wide enough for it.
#pragma once

#include <QString>
#include <string>

#include "DialogSurface.h"

class QWidget;

namespace qzn {

// A Yes/No box has No as its default button: Enter never confirms a risk.
// informative, when given, is shown under the text.
MsgAnswer ShowMessageBox(QWidget* parent, const std::string& text, MsgIcon icon, MsgButtons buttons,
                         const QString& informative = {});

}  // namespace qzn
