// The frame ring: FRAME_BUFFER_COUNT slots of one frame each, allocated
// together, and the rules by which one writer (the capture thread) and any
// number of readers (the preview, a snapshot, the encoder) share them. A frame
// is written once into a slot; readers hold slots instead of copying them. A
// held slot is never written: the writer steps over it, and when every slot is
// held the frame is dropped and counted. A slot holds what the windows draw:
// rows top-down, packed, as a QImage views it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

namespace qzn::viewer {

constexpr int FRAME_BUFFER_COUNT = 60;

// The slots' memory; kept alive by the ring and by every lease on it, so a
// reader's slot outlives a ring freed or reallocated under it.
struct FrameSlots {
    std::array<std::unique_ptr<uint8_t[]>, FRAME_BUFFER_COUNT> buffers;
    // Readers per slot; the writer takes only slots at 0.
    std::array<std::atomic<int>, FRAME_BUFFER_COUNT> holds{};
    // When each slot's frame arrived; written before the slot is published.
    std::array<int64_t, FRAME_BUFFER_COUNT> arrivalNs{};
    int count = 0;
    int width = 0;
    int height = 0;
    size_t rowBytes = 0;
};

// One held slot: its frame stays as it is until the lease ends. Move-only;
// may end on any thread.
class FrameLease {
  public:
    FrameLease() = default;
    FrameLease(std::shared_ptr<FrameSlots> slots, int slot);
    FrameLease(FrameLease&& other) noexcept;
    FrameLease& operator=(FrameLease&& other) noexcept;
    FrameLease(const FrameLease&) = delete;
    FrameLease& operator=(const FrameLease&) = delete;
    ~FrameLease() { Release(); }
    void Release();

    explicit operator bool() const { return m_slots != nullptr; }
    const uint8_t* Data() const;
    int Slot() const { return m_slot; }
    int Width() const { return m_slots ? m_slots->width : 0; }
    int Height() const { return m_slots ? m_slots->height : 0; }
    size_t Bytes() const { return m_slots ? m_slots->rowBytes * size_t(m_slots->height) : 0; }
    int64_t ArrivalNs() const;

  private:
    std::shared_ptr<FrameSlots> m_slots;
    int m_slot = -1;
};

class FrameRing {
  public:
    FrameRing() = default;
    FrameRing(const FrameRing&) = delete;
    FrameRing& operator=(const FrameRing&) = delete;
    ~FrameRing() { Free(); }

    // Replaces every slot with one of width x height pixels of bytesPerPixel
    // bytes (and one spare byte); slots (2 to FRAME_BUFFER_COUNT) of them. A
    // slot whose allocation fails stays null. The first two slots are ready
    // at once; the others are touched in on a thread of their own, so that
    // no frame waits for the system to map fresh pages (a frame's worth of
    // page faults took longer than a frame's time, and the first pass through
    // the ring lost frames). Only while no writer runs.
    void Allocate(int width, int height, int bytesPerPixel, int slots = FRAME_BUFFER_COUNT);
    // Stops the touching thread and lets the slots go (held ones live on
    // with their leases). Only while no writer runs.
    void Free();
    // How many slots, from index 0, a frame may be stored in now: between 2
    // and the slot count once allocated, 0 before. Any thread.
    int ReadyBuffers() const { return m_ready.load(std::memory_order_acquire); }
    // The slot a writer takes after index: the next ready one.
    int NextIndex(int index) const {
        const int ready = ReadyBuffers();
        return ready > 0 ? (index + 1) % ready : 0;
    }
    // Null when not allocated.
    uint8_t* operator[](int index) const {
        return m_slots ? m_slots->buffers[size_t(index)].get() : nullptr;
    }
    bool Allocated() const { return m_slots != nullptr; }
    int SlotCount() const { return m_slots ? m_slots->count : 0; }
    size_t BufferSize() const { return m_size; }
    int Width() const { return m_slots ? m_slots->width : 0; }
    int Height() const { return m_slots ? m_slots->height : 0; }
    size_t RowBytes() const { return m_slots ? m_slots->rowBytes : 0; }
    size_t FrameBytes() const { return RowBytes() * size_t(Height()); }
    // Stores a frame whose rows come bottom-up (the capture interface's
    // frame) into slot index, turned top-down; a frame longer than the slot
    // is cut, a shorter one fills the rows it has. The bytes stored.
    size_t StoreBottomUp(int index, const uint8_t* data, size_t length) const;

    // The writer (one thread). The slot for the next frame: the next ready
    // one, stepping over held slots and the newest frame's (a reader may be
    // about to hold it); -1 when every one is held (counted).
    int TakeWriteSlot();
    // The frame in slot is complete: it becomes the newest.
    void Publish(int slot, int64_t arrivalNs);
    // A lease on a slot the writer itself just published (a tap keeping it).
    FrameLease HoldPublished(int slot);
    // Frames dropped because every slot was held, since Allocate.
    int64_t HeldDrops() const { return m_heldDrops.load(); }

    // Readers (any thread but the writer's): the newest complete frame, held;
    // empty when none.
    FrameLease HoldNewest() const;
    bool HasFrame() const { return m_newest.load() >= 0; }

  private:
    void TouchBuffers(size_t size);

    std::shared_ptr<FrameSlots> m_slots;  // set and reset only while no writer runs
    // Slots [0, m_ready) are mapped in; the touching thread writes only
    // slots at or past m_ready, writers only those before it.
    std::atomic<int> m_ready{0};
    std::atomic<bool> m_stopTouching{false};
    std::thread m_toucher;
    size_t m_size = 0;
    int m_write = 0;  // writer thread
    // The newest complete frame's slot, -1 before the first; published after
    // its bytes and arrival are written.
    std::atomic<int> m_newest{-1};
    std::atomic<int64_t> m_heldDrops{0};
};

}  // namespace qzn::viewer
