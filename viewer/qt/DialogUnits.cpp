/*
 * Measures the dialog font, from which dialog units become pixels.
 */
#include "DialogUnits.h"

#include <QApplication>

namespace qzn::viewer {

QFont DialogFont() {
    QFont font = QApplication::font();
    font.setPixelSize(11);
    return font;
}

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics fm(font);
    const int width = fm.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // 52 letters over 26 is twice the average width: 312 gives 12, then 6.
    m_baseX = (width / 26 + 1) / 2;
    m_baseY = fm.height();
}

}  // namespace qzn::viewer
