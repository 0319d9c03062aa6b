/* Frames of qzn-kvt-742q-sdk beyond the frame callback: converted straight
 * into the caller's buffers, and when a frame arrived. An addition of ours
 * beside the capture interface (QZN_KVT_SDK.h); same result codes.
 */
#ifndef QZN_KVT_FRAMES_H
#define QZN_KVT_FRAMES_H

#include "QZN_KVT_SDK.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where a device's frames are converted: called on the streaming thread
 * before each frame, with the frame's size; returns a buffer for height rows
 * of width 32-bit pixels (B, G, R, X), rows top-down, 4 x width bytes apart,
 * valid until the frame callback that follows returns; or null for the
 * library's own buffer. The frame is written once, straight into it, and the
 * frame callback gets that buffer as its data (rows top-down; length
 * 4 x width x height). After a null answer the callback gets the library's
 * own buffer, rows bottom-up as always. A buffer given for a frame that then
 * does not come (a timeout, a damaged or skipped frame) may hold part of one.
 * Not asked while the library renders the device's frames itself (renderer
 * output 1). The callback must not call this library. */
typedef unsigned char* (*QZN_KVT_FrameBufferCallback)(void* context, int handle, int width,
                                                      int height);
/* Sets (null removes) the device's frame buffer callback; QZN_ERR_BUSY
 * while its stream runs. */
QZN_KVT_API int QZN_KVT_SetFrameBufferCallback(int handle, QZN_KVT_FrameBufferCallback callback,
                                               void* context);

/* The frame callback with a context of the caller's, so that several
 * devices' frames each reach their own receiver: as QZN_KVT_FrameCallback
 * otherwise. Set (null removes), it replaces the device's frame callback of
 * either kind, and Set_QZN_KVT_DeviceCallback replaces it; QZN_ERR_BUSY
 * while the stream runs. */
typedef int (*QZN_KVT_FrameContextCallback)(void* context, int handle, int sequence,
                                            unsigned char* data, int length);
QZN_KVT_API int QZN_KVT_SetFrameCallbackContext(int handle, QZN_KVT_FrameContextCallback callback,
                                                void* context);

/* Only inside the frame callback, on its thread: when the frame being
 * delivered arrived, in ns of CLOCK_MONOTONIC. V4L2 devices: the buffer's
 * timestamp when the driver stamps it from the monotonic clock, else the
 * moment it was dequeued; the pattern device: the frame's slot on its clock
 * (its number times its nominal period from the stream's start), which is
 * also when it begins drawing it unless it is late. QZN_ERR_BAD_ARGUMENT outside the callback of
 * that handle. */
QZN_KVT_API int QZN_KVT_GetFrameArrival(int handle, long long* monotonicNs);

/* Only inside the sound callback, on its thread: when the last sample frame
 * of the samples being delivered arrived, on the same clock as the frames'
 * arrival (ALSA devices: the moment they were read; the pattern device: its
 * clock, with its set error and jitter). QZN_ERR_BAD_ARGUMENT outside the
 * sound callback of that handle. */
QZN_KVT_API int QZN_KVT_GetSoundArrival(int handle, long long* monotonicNs);

#ifdef __cplusplus
}
#endif

#endif /* QZN_KVT_FRAMES_H */
