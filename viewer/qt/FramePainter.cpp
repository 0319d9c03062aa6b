#include "FramePainter.h"

#include <QImage>

namespace qzn::viewer {

void DrawFrame(QPainter& painter, const QRect& target, const uint8_t* pixels, int width,
               int height) {
    if (!pixels || width <= 0 || height <= 0 || target.width() <= 0 || target.height() <= 0) return;
    // A view of the buffer, not a copy.
    const QImage image(pixels, width, height, width * 4, QImage::Format_RGB32);
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    if (target.size() == image.size()) {
        // 100 %: row copies into the backing store, no per-pixel work.
        painter.drawImage(target.topLeft(), image);
    } else {
        painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        painter.drawImage(target, image);
    }
    painter.restore();
}

QString LatencyText(double ms) {
    if (ms < 0) return {};
    return QStringLiteral("Latency %1 ms").arg(ms, 0, 'f', 1);
}

void DrawFrameRate(QPainter& painter, int framesPerSecond, int framesLost, const QString& extra) {
    if (framesPerSecond <= 0) return;
    painter.save();
    const QFontMetrics m = painter.fontMetrics();
    int x = 3;
    // Each text on a dark band, as the recording's state: blue alone cannot be
    // read on the blue, red and magenta bars.
    auto band = [&](const QString& text, const QColor& colour) {
        const QRect r(x, 4, m.horizontalAdvance(text) + 8, m.height() + 2);
        painter.fillRect(r, QColor(0, 0, 0, 160));
        painter.setPen(colour);
        painter.drawText(r, Qt::AlignCenter, text);
        x = r.right() + 5;
    };
    // The rate keeps its blue, lightened enough to stand out on the band.
    band(QString::number(framesPerSecond), QColor(120, 160, 255));
    if (framesLost > 0) band(QStringLiteral("%1 lost").arg(framesLost), Qt::white);
    if (!extra.isEmpty()) band(extra, Qt::white);
    painter.restore();
}

void DrawRecordingState(QPainter& painter, const QString& text) {
    if (text.isEmpty()) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    const int line = painter.fontMetrics().height();
    const int top = 5 + line + 4;
    // On a dark band: readable over any picture.
    const int width = painter.fontMetrics().horizontalAdvance(text) + line + 12;
    painter.fillRect(QRect(3, top - 2, width, line + 4), QColor(0, 0, 0, 160));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(230, 0, 0));
    painter.drawEllipse(QRect(6, top + 1, line - 2, line - 2));
    painter.setPen(Qt::white);
    painter.drawText(QRect(6 + line + 2, top, width, line + 2), Qt::AlignLeft | Qt::AlignTop, text);
    painter.restore();
}

void DrawNotice(QPainter& painter, const QRect& area, const QString& text) {
    if (text.isEmpty() || area.isEmpty()) return;
    painter.save();
    const int line = painter.fontMetrics().height();
    const QRect band(area.left(), area.bottom() - 2 * line, area.width(), 2 * line);
    painter.fillRect(band, QColor(0, 0, 0, 170));
    painter.setPen(Qt::white);
    painter.drawText(band.adjusted(8, 0, -8, 0), Qt::AlignLeft | Qt::AlignVCenter,
                     painter.fontMetrics().elidedText(text, Qt::ElideMiddle, band.width() - 16));
    painter.restore();
}

}  // namespace qzn::viewer
