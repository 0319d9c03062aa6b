// One open capture device and everything that streams from it: open, run,
// stop and close through the capture library, the signal and its watch, the
// frame ring the frames are converted into, the sound tap, the lost-frame
// counts, and the taps that a preview, a snapshot and a recorder attach to.
// The window's controller and the window-less runs are its clients; it knows
// no window and no timer.
//
// Threads: everything runs on the owner's thread except the frame path, which
// the capture library calls on its own thread. They share the capturing flag,
// the renderer output and the counts (atomics), the taps (under their mutex)
// and the ring (see FrameRing); the ring is allocated and freed only while no
// stream runs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AutoResetEvent.h"
#include "FrameRing.h"
#include "QZN_KVT_Modes.h"
#include "QZN_KVT_SDK.h"

namespace qzn::viewer {

// Parameter values the sessions set: the library's frame wait, in ms, and no
// frames skipped.
constexpr int STREAM_POLL_MS = 50;
constexpr int NO_FRAME_SKIP = 0;
// How long a stop waits for a frame being stored.
constexpr int CONTINUE_WAIT_MS = 2000;

// The clock frame arrivals are given in: CLOCK_MONOTONIC, in ns.
int64_t MonotonicNs();

// The input signal as the library reports it.
struct SignalInfo {
    int width = 0;
    int height = 0;
    int rate = 0;
    int interlaced = 0;
    int audio48k = 0;
    bool operator==(const SignalInfo&) const = default;
    // Rows of one stored frame: a field's when interlaced.
    int StoredHeight() const { return interlaced ? height / 2 : height; }
};

// True when now is another signal than was (a size, rate or scan change);
// "no signal" (0 x 0) is not one.
bool IsSignalChange(const SignalInfo& was, const SignalInfo& now);

// The device list of the capture library: its count (false when the library
// cannot say), and the names (a name the library fills to the end is cut).
bool CountCaptureDevices(int& count);
std::string CaptureDeviceName(int position);
// "\"A\", \"B\"", or "none".
std::string QuotedNames(const std::vector<std::string>& names);
// The library as a whole: start, end, and its version (year, month, day, build).
void StartCaptureLibrary();
void EndCaptureLibrary();
std::array<int, 4> CaptureLibraryVersion();
// Where the device at a list position is rendered (renderer output 1), and
// whether it is (output 1) or not (0).
void SetRenderOutput(int position, int output);
void SetRenderRect(int position, int left, int top, int right, int bottom);

// One stored frame, as a tap sees it on the capture thread. slot >= 0: a ring
// slot, rows top-down, that the tap may hold with CaptureSession::Hold; -1:
// the library's own buffer (rows bottom-up unless topDown), valid only during
// the call.
struct StoredFrame {
    const uint8_t* data = nullptr;
    size_t length = 0;
    bool topDown = true;
    int slot = -1;
    int64_t arrivalNs = 0;
};

// Takes every frame the session stores (under renderer output 1, every frame
// the library renders), on the capture thread. It must not wait: the next
// frame waits for it.
class FrameTap {
  public:
    virtual ~FrameTap() = default;
    virtual void OnFrameStored(const StoredFrame& frame) = 0;
};

// Takes the device's sound on the library's sound thread, with when its last
// sample frame arrived (the frames' clock, as StoredFrame::arrivalNs).
class SoundTap {
  public:
    virtual ~SoundTap() = default;
    virtual void OnSound(const int16_t* samples, int frames, int channels, int64_t arrivalNs) = 0;
};

// The frames as stored: width x height pixels of bytesPerPixel bytes (a
// field's height when interlaced), shown frameHeight high (a field drawn
// line-doubled to the frame's shape).
struct StoredFormat {
    int width = 0;
    int height = 0;
    int frameHeight = 0;
    int bytesPerPixel = 0;
};

// The device's own switches and video modes, through its session's handle.
class DeviceSwitches {
  public:
    explicit DeviceSwitches(const int& handle) : m_handle(handle) {}
    bool FirmwareReset();
    bool SetBypass(bool on);
    std::vector<QZN_KVT_VideoMode> VideoModes() const;
    std::optional<QZN_KVT_VideoMode> VideoMode() const;
    int SetVideoMode(const QZN_KVT_VideoMode& mode);

  private:
    const int& m_handle;
};

// What QuerySignal read besides the signal.
struct DeviceFacts {
    bool hasSignalData = false;  // the signal below was read
    std::optional<std::array<uint8_t, 24>> firmware;
    std::optional<std::array<uint8_t, 24>> fpga;
    bool bypass = false;
};

class CaptureSession {
  public:
    CaptureSession() = default;
    ~CaptureSession();
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    // The "Continue" event a stop waits on (null: none); set while closed.
    void SetContinueEvent(std::unique_ptr<WaitableEvent> event) { m_continue = std::move(event); }
    // Opens the device at a list position, hands its frames to this session
    // and, with soundRender, switches the library's sound output on. The
    // library's result; on failure nothing stays open (1002: the caller
    // restarts the library and tries again later).
    int Open(int position, QZN_KVT_WindowHandle* window, bool soundRender);
    // Stops the stream, closes the device and frees the ring; taps stay.
    void Close();
    bool IsOpen() const { return m_handle != -1; }
    int Handle() const { return m_handle; }
    int LastResult() const { return m_result; }

    // Reads whether there is a signal and its frame layout, the signal, the
    // versions and the bypass switch, then makes the ring for that signal
    // (slots: how many). False when the layout cannot be read.
    bool QuerySignal(DeviceFacts& facts, int slots = FRAME_BUFFER_COUNT);
    // The library's signal now; nothing when it cannot say.
    std::optional<SignalInfo> ReadSignal() const;
    bool SignalPresent() const;
    // The signal as of QuerySignal, and the frames stored for it.
    const SignalInfo& Signal() const { return m_signal; }
    const StoredFormat& Format() const { return m_format; }
    // The library's frame length in bytes now (0 when it cannot say).
    int FrameBytes() const;
    int AudioRate() const;

    // The stream. Start stops a running one first, then runs.
    int SetFrameSkip(int frames);
    bool Start();
    bool Stop();
    bool IsCapturing() const { return m_capturing.load() != 0; }
    // The device left under a running stream: frames are no longer stored.
    void MarkStopped() { m_capturing = 0; }
    // 0: frames only, stored in the ring; 1: the library renders them itself.
    void SetRendererOutput(int output) { m_output = output; }
    int RendererOutput() const { return m_output.load(); }

    DeviceSwitches& Switches() { return m_switches; }

    // Taps: each stored frame goes to every tap; Remove returns once the tap
    // is no longer called. A tap may keep a ring slot with Hold.
    void AddTap(FrameTap* tap);
    void RemoveTap(FrameTap* tap);
    FrameLease Hold(const StoredFrame& frame);
    // The sound goes to tap while the stream runs (null: nowhere); returns
    // once the previous one is no longer called.
    void SetSoundTap(SoundTap* tap);
    // The ring: a reader holds the newest frame there (HoldNewest).
    const FrameRing& Ring() const { return m_ring; }

    // Counts: frames delivered since the last take (while capturing), frames
    // stored, stored where the library converted them, and lost frames since
    // Start (the library's count and frames the ring could not take).
    int TakeFrameCount() { return m_frameCount.exchange(0); }
    int FramesStored() const { return m_stored.load(); }
    int FramesStoredDirect() const { return m_storedDirect.load(); }
    int FramesLost() const;

  private:
    static int OnFrameCallback(void* context, int handle, int sequence, unsigned char* data,
                               int length);
    static unsigned char* OnFrameBuffer(void* context, int handle, int width, int height);
    static void OnSoundCallback(void* context, int handle, const int16_t* samples, int frames,
                                int channels, int rate);
    void OnFrame(int handle, const unsigned char* data, int length);
    unsigned char* WriteBufferFor(int width, int height);
    void Deliver(const StoredFrame& frame);
    void SignalContinue();

    int m_handle = -1;
    int m_result = 0;
    SignalInfo m_signal;
    StoredFormat m_format;
    DeviceSwitches m_switches{m_handle};
    std::unique_ptr<WaitableEvent> m_continue;
    std::atomic<int> m_capturing{0};
    std::atomic<int> m_output{0};

    FrameRing m_ring;
    int m_givenSlot = -1;  // slot handed to the library for the next frame; capture thread
    std::atomic<int> m_frameCount{0};
    std::atomic<int> m_stored{0};
    std::atomic<int> m_storedDirect{0};
    std::atomic<int> m_ringLost{0};

    // The taps are called under their mutex, so removing one waits for a call.
    std::mutex m_tapMutex;
    std::vector<FrameTap*> m_taps;
    std::atomic<bool> m_hasTaps{false};
    SoundTap* m_soundTap = nullptr;
};

}  // namespace qzn::viewer
