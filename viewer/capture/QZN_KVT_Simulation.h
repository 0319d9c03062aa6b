/* Control of the built-in pattern device "KVT-742Q-R10" (present while the
 * environment variable QZN_SIMULATE is non-empty), for tests and demos.
 *
 * QZN_SIM_SIGNAL sets the signal at Initialize_QZN_KVT, for example
 * "1920x1080p60", "1920x1080i50", "1280x720p50@44.1" (44.1 kHz audio) or
 * "none" (no signal).
 * QZN_SIM_SCRIPT runs a timeline from Initialize_QZN_KVT: a ';'-separated
 * list of "<ms>:<action>", where the action is a signal as above, "unplug"
 * or "plug". Example: "5000:1280x720p50;9000:unplug;11000:plug".
 * QZN_SIM_PATTERN_DEVICES (1 to 4, default 1) lists that many pattern
 * devices: "KVT-742Q-R10", then "KVT-742Q-R10 #2" and so on, each opened on
 * its own, all sharing the signal and the plug below.
 * QZN_SIM_SPEED (1 to 1000, default 1) runs the pattern device's clock that
 * many times faster than real time: its frames, its tone and their time
 * stamps (QZN_KVT_GetFrameArrival, QZN_KVT_GetSoundArrival) follow it, so an
 * hour's recording takes a minute at 60. The timeline's times stay real.
 * QZN_SIM_AUDIO_PPM (-100000 to 100000, default 0) sets the tone's clock off
 * from the picture's by that many parts per million (positive: faster), and
 * QZN_SIM_AUDIO_JITTER_MS (0 to 100, default 0) delivers each of its 10 ms
 * periods up to that much late, as a device's sound clock and a busy system
 * do; both apply from the next start of the stream.
 */
#ifndef QZN_KVT_SIMULATION_H
#define QZN_KVT_SIMULATION_H

#include "QZN_KVT_SDK.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Changes the signal of the pattern device ("none" or "" for no signal). A
 * running stream keeps its frame size; while the signal differs from it, no
 * frames come. Returns 1, or QZN_ERR_BAD_ARGUMENT for a malformed text. */
QZN_KVT_API int QZN_SIM_SetSignal(const char* signal);
/* Unplugs (0) or plugs (1) the pattern device. An open device stops
 * delivering frames when unplugged; its Stop returns 1018. */
QZN_KVT_API int QZN_SIM_SetPlugged(int plugged);
/* Called (on a library thread, or on the caller's) when the pattern device
 * arrives (added = 1) or leaves (0), and when a V4L2 device leaves or
 * returns by the library's knowledge (reset, loss while streaming; see
 * Set_QZN_KVT_FWReset): present whether or not QZN_SIMULATE is set. The
 * callback must not call this library; null removes it. */
typedef void (*QZN_SIM_HotplugCallback)(void* context, int added);
QZN_KVT_API int QZN_SIM_SetHotplugCallback(QZN_SIM_HotplugCallback callback, void* context);

/* Checks QZN_SIM_SIGNAL, QZN_SIM_SCRIPT, QZN_SIM_PATTERN_DEVICES, QZN_SIM_SPEED,
 * QZN_SIM_AUDIO_PPM and QZN_SIM_AUDIO_JITTER_MS when QZN_SIMULATE is non-empty:
 * returns 1 when they can be read (or are not used), else
 * QZN_ERR_BAD_ARGUMENT with a message that names the variable in message
 * (size bytes, NUL-terminated). Does not touch the library's state. */
QZN_KVT_API int QZN_SIM_CheckEnvironment(char* message, int size);
/* Frames the pattern device has drawn since the process started, and the
 * thread CPU time spent drawing them, in ns (for benchmarks: the drawing is
 * the device's work, not the viewer's). */
QZN_KVT_API int QZN_SIM_GetStatistics(long long* frames, long long* drawNs);

/* The sound path since the process started (all devices): frames played,
 * the audio threads' CPU time in ns, frames dropped to keep the latency
 * bounded, and underruns and overruns. Any pointer may be null. */
QZN_KVT_API int QZN_SIM_GetAudioStatistics(long long* frames, long long* cpuNs, long long* dropped,
                                           long long* xruns);

#ifdef __cplusplus
}
#endif

#endif /* QZN_KVT_SIMULATION_H */
