// Draws one stored frame (32 bits a pixel, rows bottom-up) stretched into a
// rectangle with nearest-pixel scaling, straight from the buffer (no copy).
#pragma once

#include <QPainter>
#include <QRect>

namespace qzn::viewer {

void DrawBottomUpFrame(QPainter& painter, const QRect& target, const uint8_t* pixels, int width,
                       int height);
// The frame-rate overlay: blue digits at (5, 5), only for a count above 0.
void DrawFrameRate(QPainter& painter, int framesPerSecond);

}  // namespace qzn::viewer
