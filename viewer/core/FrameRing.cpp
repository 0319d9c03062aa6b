#include "FrameRing.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qzn::viewer {

void FrameRing::Allocate(int width, int height, int bytesPerPixel) {
    Free();
    if (width <= 0 || height <= 0 || bytesPerPixel <= 0) return;
    m_width = width;
    m_height = height;
    m_rowBytes = size_t(width) * size_t(bytesPerPixel);
    m_size = m_rowBytes * size_t(height) + 1;
    // Not zero-filled: touching up to 2 GB here would stall the window for
    // seconds; a buffer is drawn only after a frame filled it.
    for (auto& buffer : m_buffers) buffer.reset(new (std::nothrow) uint8_t[m_size]);
}

void FrameRing::Free() {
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
