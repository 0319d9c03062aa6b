// Drawing the viewer's frames and the overlays over them.
#pragma once

#include <QPainter>
#include <QRect>

namespace qzn::viewer {

// Draws one frame (32 bits a pixel, rows top-down, packed) into target,
// straight from its buffer: an unscaled blit when target has the frame's
// size, else nearest-pixel scaling.
void DrawFrame(QPainter& painter, const QRect& target, const uint8_t* pixels, int width,
               int height);
// The frame-rate overlay: blue digits at (5, 5), only for a count above 0,
// followed by the frames lost since the stream started when there are any,
// and by extra (the service view's latency) when not empty.
void DrawFrameRate(QPainter& painter, int framesPerSecond, int framesLost = 0,
                   const QString& extra = {});
// "Latency 18.2 ms"; empty for a negative figure (none measured).
QString LatencyText(double ms);
// While recording: a red dot and the text ("REC 0:12  3.4 MB") under the
// frame rate.
void DrawRecordingState(QPainter& painter, const QString& text);
// A short notice along the bottom of area, on a dark band.
void DrawNotice(QPainter& painter, const QRect& area, const QString& text);

}  // namespace qzn::viewer
