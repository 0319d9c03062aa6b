/* Capture library qzn-kvt-742q-sdk: the interface the viewer links at load time.
 *
 * Every function returns a 32-bit int; 1 (QZN_OK) means success.
 *
 * Sources: V4L2 video capture devices (named by their driver's card name) and,
 * when the environment variable QZN_SIMULATE is non-empty, the built-in
 * pattern device "KVT-742Q-R10" (listed last). Its signal comes from
 * QZN_SIM_SIGNAL, "<width>x<height><p|i><rate>" with an optional "@44.1" for
 * 44.1 kHz audio (default "1920x1080p60", 48 kHz); see QZN_KVT_Simulation.h.
 *
 * Frames: width x height pixels of 32 bits (bytes B, G, R, X), rows bottom-up
 * (converted straight into the caller's buffers instead, rows top-down: see
 * QZN_KVT_Frames.h).
 * An interlaced signal delivers one field per call: height / 2 rows, at the
 * signal's rate. The callback runs on the library's streaming thread, only
 * between Run_QZN_KVT and the return of Stop_QZN_KVT (or Close_QZN_KVT_Device).
 *
 * Call order: Initialize; DeviceNum; DeviceName; per device: Open, Callback,
 * parameters, Run, Stop, Close; UnInitialize at exit.
 */
#ifndef QZN_KVT_SDK_H
#define QZN_KVT_SDK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define QZN_KVT_API __declspec(dllimport)
#else
#define QZN_KVT_API __attribute__((visibility("default")))
#endif

/* Result codes. */
enum {
    QZN_OK = 1,
    QZN_ERR_NOT_RUNNING = 1001,  /* Stop: the stream was not running (counts as stopped) */
    QZN_ERR_REINITIALIZE = 1002, /* Open: device list is stale; UnInitialize + Initialize */
    QZN_ERR_BAD_HANDLE = 1003,   /* no open device with this handle */
    QZN_ERR_BAD_ARGUMENT = 1004, /* null pointer, unknown parameter or position */
    QZN_ERR_NO_SIGNAL = 1005,    /* Run: the input has no signal */
    QZN_ERR_IO = 1006,           /* the driver refused a request */
    QZN_ERR_FORMAT = 1007,       /* no pixel format this library can convert */
    QZN_ERR_BUSY = 1008,         /* device already open, or Run while running */
    QZN_ERR_NOT_INITIALIZED = 1009,
    QZN_ERR_DEVICE_GONE = 1018 /* Stop: the device left while streaming (counts as stopped) */
};

/* Device parameters (Set_/Get_QZN_KVT_DeviceParam). */
enum {
    /* Read only: 1 while the input carries a signal, 0 when none. */
    QZN_PARAM_SIGNAL_PRESENT = 13,
    /* FOURCC of the pixel format negotiated with the source ('BGR4' for the
     * pattern device), before conversion to 32 bits. Writing one that the
     * device offers and the library converts renegotiates (not while
     * running: QZN_ERR_BUSY; another format: QZN_ERR_FORMAT). V4L2 devices
     * start with the first of YUYV, UYVY, NV12, the 32- and 24-bit RGB
     * formats, MJPEG that they offer. Y'CbCr is converted with the matrix
     * and range that the driver gives in the format (colorspace, ycbcr_enc,
     * quantization: BT.601, BT.709, BT.2020, limited or full; where it says
     * "default", V4L2's default for the colorspace, and for a default
     * colorspace SMPTE 170M below 720 lines, Rec. 709 from 720); limited-range
     * RGB is stretched to full range. */
    QZN_PARAM_SOURCE_FOURCC = 14,
    /* Read only: length in bytes of one frame handed to the callback. */
    QZN_PARAM_FRAME_BYTES = 18,
    /* Read only: bytes per pixel of a frame handed to the callback (4). */
    QZN_PARAM_BYTES_PER_PIXEL = 19,
    /* Read/write: frames skipped between two delivered frames; 0 delivers
     * every frame (the default). */
    QZN_PARAM_FRAME_SKIP = 22,
    /* Read/write: how long, in ms (1 to 1000, default 100), the streaming
     * thread waits for a frame before it checks for stop and unplug; bounds
     * the time Stop_QZN_KVT takes. */
    QZN_PARAM_POLL_MS = 23,
    /* Read only: frames the device sent since the last Run that never
     * reached the callback: gaps in the V4L2 driver's frame numbers, frames
     * it marked damaged, slots the pattern device missed because the
     * callback held it up. Frames skipped on request are not counted. */
    QZN_PARAM_FRAMES_LOST = 24,
    /* Read only: the rate of the device's sound (48000 or 44100), 0 when
     * it has none (a V4L2 device without a paired ALSA capture device). */
    QZN_PARAM_AUDIO_RATE = 25
};

/* Frame callback: device handle, frame sequence number (from 0 at each Run,
 * wrapping at INT32_MAX), the frame's pixels, their length in bytes. The
 * pixels are valid only during the call. The result is ignored. The callback
 * must not call this library for the same device (Stop waits for it). */
typedef int (*QZN_KVT_FrameCallback)(int handle, int sequence, unsigned char* data, int length);

/* Sound callback: the context given, the device handle, 16-bit signed
 * interleaved samples (valid only during the call), their count in frames,
 * channels (1 or 2) and rate. Runs on the library's sound thread. */
typedef void (*QZN_KVT_AudioCallback)(void* context, int handle, const int16_t* samples, int frames,
                                      int channels, int rate);

/* A rectangle: left, top, right (exclusive), bottom (exclusive). */
typedef struct QZN_KVT_Rect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} QZN_KVT_Rect;

/* Render target for renderer output 1: the window the library renders into.
 * Present is called on the streaming thread with one frame (rows bottom-up,
 * 32 bits) and the rectangle last given with Set_QZN_Device_WindowPosition;
 * the window copies what it needs before returning. */
typedef struct QZN_KVT_RenderTarget {
    void* context;
    void (*Present)(void* context, const unsigned char* pixels, int width, int height,
                    QZN_KVT_Rect rect);
} QZN_KVT_RenderTarget;

/* What Open_QZN_KVT_Device takes a pointer to: the render window's handle. */
typedef QZN_KVT_RenderTarget* QZN_KVT_WindowHandle;

/* Enumerates the devices. Result ignored by callers; always 1. */
QZN_KVT_API int Initialize_QZN_KVT(void);
/* Closes every open device (stopping its stream) and forgets the list. */
QZN_KVT_API int UnInitialize_QZN_KVT(void);
/* Re-enumerates and returns the count. 1, or QZN_ERR_NOT_INITIALIZED. */
QZN_KVT_API int Get_QZN_KVT_DeviceNum(int* count);
/* NUL-terminated name of the device at a position of the last enumeration. */
QZN_KVT_API int Get_QZN_KVT_DeviceName(int position, char* buffer, int size);
/* Opens the device at position and negotiates its format. The window handle
 * may be null (or point to null) when nothing is rendered. 1002 when the
 * device at that position left or changed since the last enumeration. */
QZN_KVT_API int Open_QZN_KVT_Device(int position, int* handle, QZN_KVT_WindowHandle* window);
/* Stops the stream if it runs and releases the device. */
QZN_KVT_API int Close_QZN_KVT_Device(int handle);
QZN_KVT_API int Set_QZN_KVT_DeviceCallback(int handle, QZN_KVT_FrameCallback callback);
QZN_KVT_API int Set_QZN_KVT_DeviceParam(int handle, int number, int value);
QZN_KVT_API int Get_QZN_KVT_DeviceParam(int handle, int number, int* value);
/* The input signal: size, rate (frames, or fields when interlaced, per
 * second), interlaced (1) or progressive (0), audio 1 = 48 kHz, 0 = 44.1 kHz.
 * V4L2 devices: size from the DV timings when the driver has them, else from
 * the negotiated format; interlaced only when the driver delivers alternate
 * fields (woven frames come whole and read as progressive); audio from the
 * rate of the paired sound device (see Set_QZN_KVT_SoundRenderEnable): 0 for
 * 44.1 kHz, else 1, and 1 (nominal) when the device has no sound. */
QZN_KVT_API int Get_QZN_KVT_ParameterData(int handle, int* width, int* height, int* rate,
                                          int* interlaced, int* audio48k);
/* Firmware version: NUL-terminated ASCII text in a 24-byte buffer
 * (V4L2: the driver version "major.minor.patch"; pattern device: "R10SIM"). */
QZN_KVT_API int Get_QZN_KVT_FWVersion(int handle, unsigned char* buffer24);
/* FPGA version in a 24-byte buffer: byte 0 major, byte 1 minor, bytes 2-3
 * build number little-endian, the rest 0 (V4L2: kernel driver version major,
 * minor, patch; pattern device: 2.1F build 1). */
QZN_KVT_API int Get_QZN_KVT_FPGAVersion(int handle, unsigned char* buffer24);
/* Bypass (loop-through) output switch; kept per device, no effect on V4L2. */
QZN_KVT_API int Get_QZN_KVT_BypassPortEnable(int handle, unsigned char* enabled);
QZN_KVT_API int Set_QZN_KVT_BypassPortEnable(int handle, int enable);
/* Firmware reset: the device stops its stream, leaves and returns (the
 * device list changes twice). The pattern device does so on its own; a V4L2
 * device is left out of the next enumeration, as a capture card that
 * re-enumerates after a reset, and the hotplug callback of
 * QZN_KVT_Simulation.h reports it leaving, then arriving after that
 * enumeration. A V4L2 device lost while streaming is reported as leaving
 * there too (some drivers keep the node in /dev, so udev says nothing). */
QZN_KVT_API int Set_QZN_KVT_FWReset(int handle);
QZN_KVT_API int Run_QZN_KVT(int handle);
/* Returns only when the callback cannot run any more: 1, 1001 when it was not
 * running, 1018 when the device had left. */
QZN_KVT_API int Stop_QZN_KVT(int handle);
/* Sound output switch (first argument reserved, 0) of the devices open at
 * the call; a device opens with it off. While it is on and the stream runs,
 * the library plays the device's sound to the default ALSA output
 * (QZN_AUDIO_OUTPUT names another) on a thread of its own, at most about
 * 80 ms late (30 ms when nothing stalls): for a V4L2 device, the ALSA capture device of the same
 * USB device (found through sysfs; QZN_AUDIO_DEVICE names another, e.g. for a device without sound
 * of its own), at the rate it gives; for the pattern device, a 1 kHz tone at -12 dBFS at the
 * signal's audio rate. Starting, stopping and losing the sound never hold up the video or the
 * caller for more than 200 ms; a device without sound stays silent. Returns 1. */
QZN_KVT_API int Set_QZN_KVT_SoundRenderEnable(int reserved, int enable);
/* Hands the device's sound to callback (null removes it) while the stream
 * runs, whether or not it is played (the sound switch): for recording. Set
 * while running, the sound restarts. Returns once the previous callback
 * cannot run any more: 1, or QZN_ERR_BAD_HANDLE. */
QZN_KVT_API int Set_QZN_KVT_AudioCallback(int handle, QZN_KVT_AudioCallback callback,
                                          void* context);
/* Renderer output of the device at a position: 0 frames only, 1 also render. */
QZN_KVT_API int Set_QZN_Device_SetRendererStatus(int position, int output);
/* Where to render for the device at a position (render window coordinates). */
QZN_KVT_API int Set_QZN_Device_WindowPosition(int position, QZN_KVT_Rect rect);
/* Library build: year, month, day, build of the day. */
QZN_KVT_API int GetLibraryVersion(int* year, int* month, int* day, int* build);

#ifdef __cplusplus
}
#endif

#endif /* QZN_KVT_SDK_H */
