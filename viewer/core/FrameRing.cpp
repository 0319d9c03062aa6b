#include "FrameRing.h"

#ifdef __linux__
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <new>

namespace qzn::viewer {

namespace {
constexpr int FIRST_READY = 2;
}  // namespace

void FrameRing::Allocate(int width, int height, int bytesPerPixel) {
    Free();
    if (width <= 0 || height <= 0 || bytesPerPixel <= 0) return;
    m_width = width;
    m_height = height;
    m_rowBytes = size_t(width) * size_t(bytesPerPixel);
    m_size = m_rowBytes * size_t(height) + 1;
    // Not zero-filled here: touching up to 2 GB would stall the window for
    // seconds. Two buffers now (a writer goes around the one a painter
    // holds), the rest on the toucher.
    for (auto& buffer : m_buffers) buffer.reset(new (std::nothrow) uint8_t[m_size]);
    for (int i = 0; i < FIRST_READY; ++i)
        if (m_buffers[size_t(i)]) std::memset(m_buffers[size_t(i)].get(), 0, m_size);
    m_ready.store(FIRST_READY, std::memory_order_release);
    m_stopTouching = false;
    m_toucher = std::thread(&FrameRing::TouchBuffers, this, m_size);
}

void FrameRing::TouchBuffers(size_t size) {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "qzn-ring");
    // Behind the capture and the window: it only gets ahead of the writer.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
#endif
    for (int i = FIRST_READY; i < FRAME_BUFFER_COUNT; ++i) {
        if (m_stopTouching.load(std::memory_order_relaxed)) return;
        if (uint8_t* buffer = m_buffers[size_t(i)].get()) std::memset(buffer, 0, size);
        m_ready.store(i + 1, std::memory_order_release);
    }
}

void FrameRing::Free() {
    m_stopTouching = true;
    if (m_toucher.joinable()) m_toucher.join();
    m_ready.store(0, std::memory_order_release);
    for (auto& buffer : m_buffers) buffer.reset();
    m_size = 0;
    m_width = m_height = 0;
    m_rowBytes = 0;
}

size_t FrameRing::StoreBottomUp(int index, const uint8_t* data, size_t length) const {
    uint8_t* buffer = (*this)[index];
    if (!buffer || !data || m_rowBytes == 0) return 0;
    const size_t rows = std::min(length / m_rowBytes, size_t(m_height));
    // The frame's first row is the picture's bottom one.
    for (size_t k = 0; k < rows; ++k)
        std::memcpy(buffer + (size_t(m_height) - 1 - k) * m_rowBytes, data + k * m_rowBytes,
                    m_rowBytes);
    return rows * m_rowBytes;
}

}  // namespace qzn::viewer
