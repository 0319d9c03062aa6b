// The frame ring's storage: FRAME_BUFFER_COUNT buffers of one size, allocated
// together and freed together (also when the ring goes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qzn::viewer {

constexpr int FRAME_BUFFER_COUNT = 60;

class FrameRing {
  public:
    // Replaces every buffer with one of size bytes, not zero-filled; a buffer
    // whose allocation fails stays null.
    void Allocate(size_t size);
    void Free();
    // Null when not allocated.
    uint8_t* operator[](int index) const { return m_buffers[size_t(index)].get(); }
    size_t BufferSize() const { return m_size; }

  private:
    std::array<std::unique_ptr<uint8_t[]>, FRAME_BUFFER_COUNT> m_buffers;
    size_t m_size = 0;
};

}  // namespace qzn::viewer
