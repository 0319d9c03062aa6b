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
#include <utility>

namespace qzn::viewer {

namespace {
constexpr int FIRST_READY = 2;
}  // namespace

FrameLease::FrameLease(std::shared_ptr<FrameSlots> slots, int slot)
    : m_slots(std::move(slots)), m_slot(slot) {}

FrameLease::FrameLease(FrameLease&& other) noexcept
    : m_slots(std::move(other.m_slots)), m_slot(std::exchange(other.m_slot, -1)) {}

FrameLease& FrameLease::operator=(FrameLease&& other) noexcept {
    if (this != &other) {
        Release();
        m_slots = std::move(other.m_slots);
        m_slot = std::exchange(other.m_slot, -1);
    }
    return *this;
}

void FrameLease::Release() {
    if (!m_slots) return;
    // Release order: the reads of the slot come before the writer sees it free.
    m_slots->holds[size_t(m_slot)].fetch_sub(1, std::memory_order_acq_rel);
    m_slots.reset();
    m_slot = -1;
}

const uint8_t* FrameLease::Data() const {
    return m_slots ? m_slots->buffers[size_t(m_slot)].get() : nullptr;
}

int64_t FrameLease::ArrivalNs() const {
    return m_slots ? m_slots->arrivalNs[size_t(m_slot)] : 0;
}

void FrameRing::Allocate(int width, int height, int bytesPerPixel, int slots) {
    Free();
    if (width <= 0 || height <= 0 || bytesPerPixel <= 0) return;
    auto s = std::make_shared<FrameSlots>();
    s->count = std::clamp(slots, FIRST_READY, FRAME_BUFFER_COUNT);
    s->width = width;
    s->height = height;
    s->rowBytes = size_t(width) * size_t(bytesPerPixel);
    m_size = s->rowBytes * size_t(height) + 1;
    // Not zero-filled here: touching up to 2 GB would stall the window for
    // seconds. Two slots now (a writer goes around the one a reader holds),
    // the rest on the toucher.
    for (int i = 0; i < s->count; ++i)
        s->buffers[size_t(i)].reset(new (std::nothrow) uint8_t[m_size]);
    for (int i = 0; i < FIRST_READY; ++i)
        if (s->buffers[size_t(i)]) std::memset(s->buffers[size_t(i)].get(), 0, m_size);
    m_slots = std::move(s);
    m_write = 0;
    m_newest = -1;
    m_heldDrops = 0;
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
    for (int i = FIRST_READY; i < m_slots->count; ++i) {
        if (m_stopTouching.load(std::memory_order_relaxed)) return;
        if (uint8_t* buffer = m_slots->buffers[size_t(i)].get()) std::memset(buffer, 0, size);
        m_ready.store(i + 1, std::memory_order_release);
    }
}

void FrameRing::Free() {
    m_stopTouching = true;
    if (m_toucher.joinable()) m_toucher.join();
    m_ready.store(0, std::memory_order_release);
    m_newest = -1;
    m_slots.reset();
    m_size = 0;
}

size_t FrameRing::StoreBottomUp(int index, const uint8_t* data, size_t length) const {
    uint8_t* buffer = (*this)[index];
    const size_t rowBytes = RowBytes();
    const size_t height = size_t(Height());
    if (!buffer || !data || rowBytes == 0) return 0;
    const size_t rows = std::min(length / rowBytes, height);
    // The frame's first row is the picture's bottom one.
    for (size_t k = 0; k < rows; ++k)
        std::memcpy(buffer + (height - 1 - k) * rowBytes, data + k * rowBytes, rowBytes);
    return rows * rowBytes;
}

int FrameRing::TakeWriteSlot() {
    const int ready = ReadyBuffers();
    if (ready <= 0 || !m_slots) return -1;
    const int newest = m_newest.load();
    for (int k = 0; k < ready; ++k) {
        const int index = (m_write + k) % ready;
        if (index == newest || m_slots->holds[size_t(index)].load() != 0 ||
            !m_slots->buffers[size_t(index)])
            continue;
        m_write = NextIndex(index);
        return index;
    }
    ++m_heldDrops;
    return -1;
}

void FrameRing::Publish(int slot, int64_t arrivalNs) {
    m_slots->arrivalNs[size_t(slot)] = arrivalNs;
    m_newest.store(slot);
}

FrameLease FrameRing::HoldPublished(int slot) {
    if (!m_slots || slot < 0) return {};
    m_slots->holds[size_t(slot)].fetch_add(1);
    return FrameLease(m_slots, slot);
}

FrameLease FrameRing::HoldNewest() const {
    if (!m_slots) return {};
    // Hold, then confirm the held slot is still the newest: the writer checks
    // holds before it takes a slot and never takes the newest one.
    for (;;) {
        const int index = m_newest.load();
        if (index < 0) return {};
        m_slots->holds[size_t(index)].fetch_add(1);
        if (m_newest.load() == index) return FrameLease(m_slots, index);
        m_slots->holds[size_t(index)].fetch_sub(1);
    }
}

}  // namespace qzn::viewer
