#include "MessageBoxTitle.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

namespace qzn {

namespace {
// The frame's icon and its close, minimise and maximise buttons, with margins.
constexpr int TITLE_BAR_EXTRAS = 160;
}  // namespace

int TitleWidth(const QMessageBox& box) {
    // Title bars often use a bold, larger font than the application's.
    QFont font = QApplication::font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.25);
    return QFontMetrics(font).horizontalAdvance(box.windowTitle()) + TITLE_BAR_EXTRAS;
}

void FitTitle(QMessageBox& box) {
    const int width = TitleWidth(box);
    // QMessageBox sizes itself from its layout: a spacer across it is the
    // minimum width it keeps.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    } else {
        box.setMinimumWidth(width);
    }
}

}  // namespace qzn
