// One capture source behind the library's C interface: a V4L2 device or the
// pattern device. Called by the library under its device lock, except
// NextFrame, which only the streaming thread calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace qzn::capture {

struct SignalInfo {
    int width = 0;
    int height = 0;  // full frame height, also when interlaced
    int rate = 0;
    int interlaced = 0;
    int audio48k = 1;
};

enum class FrameResult { Frame, Timeout, Gone };

// A pixel format, frame size and frame interval (seconds per frame as a
// fraction; 0/0 when not stated).
struct VideoMode {
    uint32_t fourcc = 0;
    int width = 0;
    int height = 0;
    int intervalNum = 0;
    int intervalDen = 0;
    bool operator==(const VideoMode&) const = default;
};

class CaptureSource {
  public:
    virtual ~CaptureSource() = default;

    // Negotiates the format; a library result code.
    virtual int Open() = 0;
    virtual SignalInfo Signal() = 0;
    virtual bool SignalPresent() = 0;
    virtual uint32_t SourceFourcc() const = 0;
    // Renegotiates with another pixel format (not while streaming); a
    // library result code.
    virtual int SelectFourcc(uint32_t fourcc) = 0;
    virtual std::string FirmwareText() const = 0;
    virtual void FpgaVersion(uint8_t out[4]) const = 0;

    // Size of the frames the stream delivers (a field for interlaced input).
    virtual int FrameWidth() const = 0;
    virtual int FrameHeight() const = 0;
    virtual int StartStream() = 0;
    // Waits at most timeoutMs for the next frame and writes it as
    // FrameWidth() x FrameHeight() 32-bit pixels: its top row at top, each
    // next row stride bytes on (negative: rows bottom-up in memory).
    virtual FrameResult NextFrame(uint8_t* top, int stride, int timeoutMs) = 0;
    virtual void StopStream() = 0;
    // Firmware reset; false when the source has nothing to reset.
    virtual bool Reset() { return false; }

    // The modes offered that the library converts, and the choice (not while
    // streaming); library result codes.
    virtual std::vector<VideoMode> Modes() = 0;
    virtual VideoMode CurrentMode() const = 0;
    virtual int SelectMode(const VideoMode& mode) = 0;

    // Frames the device sent since StartStream that NextFrame never gave
    // (sequence gaps, damaged frames, slots missed); any thread.
    uint64_t LostFrames() const { return m_lost.load(); }
    // When the frame NextFrame gave last arrived (CLOCK_MONOTONIC, ns);
    // streaming thread only.
    int64_t ArrivalNs() const { return m_arrivalNs; }

  protected:
    std::atomic<uint64_t> m_lost{0};
    int64_t m_arrivalNs = 0;
};

}  // namespace qzn::capture
