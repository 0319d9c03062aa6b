/* Video modes of a device of qzn-kvt-742q-sdk: the pixel formats, frame sizes
 * and frame intervals it offers, and the choice among them. An addition of
 * ours beside the capture interface (QZN_KVT_SDK.h); same result codes.
 */
#ifndef QZN_KVT_MODES_H
#define QZN_KVT_MODES_H

#include "QZN_KVT_SDK.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One mode: a FOURCC, a frame size and a frame interval (seconds per frame
 * as a fraction; 0/0 when the driver states none). */
typedef struct QZN_KVT_VideoMode {
    uint32_t fourcc;
    int32_t width;
    int32_t height;
    int32_t intervalNumerator;
    int32_t intervalDenominator;
} QZN_KVT_VideoMode;

/* The modes an open device offers that this library converts, in the
 * driver's order: V4L2 devices list their formats (VIDIOC_ENUM_FMT), each
 * format's sizes (VIDIOC_ENUM_FRAMESIZES; of a range, its smallest and
 * largest) and each size's intervals (VIDIOC_ENUM_FRAMEINTERVALS; of a range,
 * its shortest). The pattern device lists its one mode. Writes at most
 * capacity modes; *count is how many there are. */
QZN_KVT_API int QZN_KVT_GetVideoModes(int handle, QZN_KVT_VideoMode* modes, int capacity,
                                      int* count);
/* The mode the device delivers now (interval 0/0 when unknown). */
QZN_KVT_API int QZN_KVT_GetVideoMode(int handle, QZN_KVT_VideoMode* mode);
/* Chooses a mode (one of the list; the interval 0/0 keeps the driver's).
 * QZN_ERR_BUSY while running, QZN_ERR_FORMAT when not offered, QZN_ERR_IO
 * when the driver refuses it. */
QZN_KVT_API int QZN_KVT_SetVideoMode(int handle, const QZN_KVT_VideoMode* mode);

#ifdef __cplusplus
}
#endif

#endif /* QZN_KVT_MODES_H */
