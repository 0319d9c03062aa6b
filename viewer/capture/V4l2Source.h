// A V4L2 video capture device, streamed with mmap buffers.
#pragma once

#include <vector>

#include "CaptureSource.h"
#include "FrameConverter.h"

namespace qzn::capture {

struct V4l2Entry {
    std::string path;     // /dev/videoN
    std::string card;     // the driver's card name: the name listed
    std::string busInfo;  // with the path, tells a replugged device apart
    uint32_t version = 0;
};

// The capture devices (video capture + streaming), in node order.
std::vector<V4l2Entry> EnumerateV4l2();

class V4l2Source : public CaptureSource {
  public:
    explicit V4l2Source(V4l2Entry entry);
    ~V4l2Source() override;

    int Open() override;
    SignalInfo Signal() override;
    bool SignalPresent() override;
    uint32_t SourceFourcc() const override { return m_fourcc; }
    // One of the formats the driver offers and Convert handles.
    int SelectFourcc(uint32_t fourcc) override;
    Colorimetry SourceColorimetry() const { return m_colorimetry; }
    std::string FirmwareText() const override;
    void FpgaVersion(uint8_t out[4]) const override;

    int FrameWidth() const override { return m_width; }
    int FrameHeight() const override { return m_height; }
    int StartStream() override;
    FrameResult NextFrame(uint8_t* top, int stride, int timeoutMs) override;
    void StopStream() override;
    std::vector<VideoMode> Modes() override;
    VideoMode CurrentMode() const override;
    int SelectMode(const VideoMode& mode) override;

  private:
    struct Buffer {
        void* start = nullptr;
        size_t length = 0;
    };
    int Ioctl(unsigned long request, void* arg) const;
    // Sets the format (the driver's current size when width is 0) and reads
    // back what the driver took.
    int Negotiate(uint32_t fourcc, int width = 0, int height = 0);
    void ReleaseBuffers();

    V4l2Entry m_entry;
    int m_fd = -1;
    uint32_t m_fourcc = 0;
    int m_width = 0;
    int m_height = 0;  // of one delivered image (a field when alternating)
    int m_bytesPerLine = 0;
    int m_field = 0;
    int m_rate = 0;
    int m_intervalNum = 0;
    int m_intervalDen = 0;
    Colorimetry m_colorimetry;
    std::vector<uint32_t> m_offered;  // pixel formats the driver lists
    std::vector<Buffer> m_buffers;
    bool m_streaming = false;
    uint32_t m_sequence = 0;  // of the last frame dequeued
    bool m_haveSequence = false;
};

}  // namespace qzn::capture
