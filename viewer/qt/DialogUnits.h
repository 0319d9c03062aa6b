// Dialog units to pixels with the dialog font's metrics (4 horizontal units
// are the average character width, 8 vertical units the character height).
#pragma once

#include <QFont>
#include <QFontMetrics>
#include <QRect>

namespace qzn::viewer {

// The dialog font: the system's sans serif at the size of "MS Shell Dlg" 8.
QFont DialogFont();

class DialogUnits {
  public:
    explicit DialogUnits(const QFont& font);
    int X(int du) const { return (du * m_baseX * 2 + 4) / 8; }
    int Y(int du) const { return (du * m_baseY * 2 + 8) / 16; }
    QRect Rect(int x, int y, int w, int h) const { return QRect(X(x), Y(y), X(w), Y(h)); }

  private:
    int m_baseX;
    int m_baseY;
};

}  // namespace qzn::viewer
