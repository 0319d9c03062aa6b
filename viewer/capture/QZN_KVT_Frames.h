/* Frames of qzn-kvt-742q-sdk beyond the frame callback: when a frame arrived.
 * An addition of ours beside the capture interface (QZN_KVT_SDK.h); same
 * result codes.
 */
#ifndef QZN_KVT_FRAMES_H
#define QZN_KVT_FRAMES_H

#include "QZN_KVT_SDK.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Only inside the frame callback, on its thread: when the frame being
 * delivered arrived, in ns of CLOCK_MONOTONIC. V4L2 devices: the buffer's
 * timestamp when the driver stamps it from the monotonic clock, else the
 * moment it was dequeued; the pattern device: the moment it produced the
 * frame (before drawing it). QZN_ERR_BAD_ARGUMENT outside the callback of
 * that handle. */
QZN_KVT_API int QZN_KVT_GetFrameArrival(int handle, long long* monotonicNs);

#ifdef __cplusplus
}
#endif

#endif /* QZN_KVT_FRAMES_H */
