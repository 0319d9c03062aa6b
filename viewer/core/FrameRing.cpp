#include "FrameRing.h"

#include <new>

namespace qzn::viewer {

void FrameRing::Allocate(size_t size) {
    Free();
    // Not zero-filled: touching up to 2 GB here would stall the window for
    // seconds; a buffer is drawn only after a frame filled it.
    for (auto& buffer : m_buffers) buffer.reset(new (std::nothrow) uint8_t[size]);
    m_size = size;
}

void FrameRing::Free() {
    for (auto& buffer : m_buffers) buffer.reset();
    m_size = 0;
}

}  // namespace qzn::viewer
