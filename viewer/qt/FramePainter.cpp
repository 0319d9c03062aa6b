#include "FramePainter.h"

#include <QImage>

namespace qzn::viewer {

void DrawBottomUpFrame(QPainter& painter, const QRect& target, const uint8_t* pixels, int width,
                       int height) {
    if (!pixels || width <= 0 || height <= 0 || target.width() <= 0 || target.height() <= 0) return;
    const QImage image(pixels, width, height, width * 4, QImage::Format_RGB32);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    // Rows are stored bottom-up: mirror vertically while drawing.
    painter.translate(target.left(), target.top() + target.height());
    painter.scale(1.0, -1.0);
    painter.drawImage(QRect(0, 0, target.width(), target.height()), image);
    painter.restore();
}

void DrawFrameRate(QPainter& painter, int framesPerSecond) {
    if (framesPerSecond <= 0) return;
    painter.save();
    painter.setPen(QColor(0, 0, 255));
    painter.drawText(QRect(5, 5, 200, 40), Qt::AlignLeft | Qt::AlignTop,
                     QString::number(framesPerSecond));
    painter.restore();
}

}  // namespace qzn::viewer
