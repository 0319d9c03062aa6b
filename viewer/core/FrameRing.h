// The frame ring's storage: FRAME_BUFFER_COUNT buffers of one frame each,
// allocated together and freed together (also when the ring goes). A buffer
// holds what the windows draw: rows top-down, packed, as a QImage views it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qzn::viewer {

constexpr int FRAME_BUFFER_COUNT = 60;

class FrameRing {
  public:
    // Replaces every buffer with one of width x height pixels of
    // bytesPerPixel bytes (and one spare byte), not zero-filled; a buffer
    // whose allocation fails stays null.
    void Allocate(int width, int height, int bytesPerPixel);
    void Free();
    // Null when not allocated.
    uint8_t* operator[](int index) const { return m_buffers[size_t(index)].get(); }
    size_t BufferSize() const { return m_size; }
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    size_t RowBytes() const { return m_rowBytes; }
    size_t FrameBytes() const { return m_rowBytes * size_t(m_height); }
    // Stores a frame whose rows come bottom-up (the capture interface's
    // frame) into buffer index, turned top-down; a frame longer than the
    // buffer is cut, a shorter one fills the rows it has. The bytes stored.
    size_t StoreBottomUp(int index, const uint8_t* data, size_t length) const;

  private:
    std::array<std::unique_ptr<uint8_t[]>, FRAME_BUFFER_COUNT> m_buffers;
    size_t m_size = 0;
    int m_width = 0;
    int m_height = 0;
    size_t m_rowBytes = 0;
};

}  // namespace qzn::viewer
