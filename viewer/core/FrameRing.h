// The frame ring's storage: FRAME_BUFFER_COUNT buffers of one frame each,
// allocated together and freed together (also when the ring goes). A buffer
// holds what the windows draw: rows top-down, packed, as a QImage views it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

namespace qzn::viewer {

constexpr int FRAME_BUFFER_COUNT = 60;

class FrameRing {
  public:
    FrameRing() = default;
    FrameRing(const FrameRing&) = delete;
    FrameRing& operator=(const FrameRing&) = delete;
    ~FrameRing() { Free(); }

    // Replaces every buffer with one of width x height pixels of
    // bytesPerPixel bytes (and one spare byte); a buffer whose allocation
    // fails stays null. The first two buffers are ready at once; the others are
    // touched in on a thread of their own, so that no frame waits for the
    // system to map fresh pages (a frame's worth of page faults took longer
    // than a frame's time, and the first pass through the ring lost frames).
    void Allocate(int width, int height, int bytesPerPixel);
    // Stops the touching thread, then frees every buffer.
    void Free();
    // How many buffers, from index 0, a frame may be stored in now: between 2
    // and FRAME_BUFFER_COUNT once allocated, 0 before. Any thread.
    int ReadyBuffers() const { return m_ready.load(std::memory_order_acquire); }
    // The buffer a writer takes after index: the next ready one.
    int NextIndex(int index) const {
        const int ready = ReadyBuffers();
        return ready > 0 ? (index + 1) % ready : 0;
    }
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
    void TouchBuffers(size_t size);

    std::array<std::unique_ptr<uint8_t[]>, FRAME_BUFFER_COUNT> m_buffers;
    // Buffers [0, m_ready) are mapped in; the touching thread writes only
    // buffers at or past m_ready, writers only those before it.
    std::atomic<int> m_ready{0};
    std::atomic<bool> m_stopTouching{false};
    std::thread m_toucher;
    size_t m_size = 0;
    int m_width = 0;
    int m_height = 0;
    size_t m_rowBytes = 0;
};

}  // namespace qzn::viewer
