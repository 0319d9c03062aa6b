/*
 * Draws test frames and releases them at the pace of a simulated clock, following a signal that
 * the simulation controls can change at any moment. Open records the plug generation and
 * StartStream takes a copy of the signal; NextFrame compares both with the current state before it
 * draws, so both must come first. Each frame's due time is computed from the start time and the
 * frame number rather than from the previous frame, so delays do not add up.
 */
#include "PatternSource.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <thread>

#include "FrameConverter.h"
#include "QZN_KVT_SDK.h"
#include "SimClock.h"

namespace qzn::capture {

namespace {

// 5 x 7 digits, one byte a row, bit 4 leftmost.
constexpr uint8_t DIGITS[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};
// The counter shows the frame number modulo 100,000,000, which at 60 frames per second wraps after
// about 19 days.
constexpr int COUNTER_DIGITS = 8;
constexpr uint32_t WHITE = 0xFFFFFFFF;
constexpr uint32_t BLACK = 0xFF000000;

// Clips at the right and bottom edges only, so x0 and y0 must not be negative. The row offset is
// signed to allow a negative stride.
void FillRect(uint8_t* top, int stride, int width, int height, int x0, int y0, int w, int h,
              uint32_t c) {
    for (int y = y0; y < y0 + h && y < height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(top + ptrdiff_t(y) * stride);
        for (int x = x0; x < x0 + w && x < width; ++x) row[x] = c;
    }
}

}  // namespace

PatternSource::PatternSource(SimulationState& state) : m_state(state) {}

int PatternSource::Open() {
    m_generation = m_state.Generation();
    // Generation 0 fails the open with the code of QZN_ERR_DEVICE_GONE.
    return m_generation ? 1 : 1018;
}

SignalInfo PatternSource::Signal() {
    return m_state.Signal();
}

bool PatternSource::SignalPresent() {
    const SignalInfo s = m_state.Signal();
    return s.width > 0 && s.height > 0;
}

uint32_t PatternSource::SourceFourcc() const {
    return Fourcc('B', 'G', 'R', '4');
}

int PatternSource::SelectFourcc(uint32_t fourcc) {
    return fourcc == SourceFourcc() ? QZN_OK : QZN_ERR_FORMAT;
}

VideoMode PatternSource::CurrentMode() const {
    const SignalInfo s = m_state.Signal();
    // The interval is 1/rate, or 0/0 without a rate. The height is the signal's full height, even
    // when interlaced frames are delivered at half of it.
    return {SourceFourcc(), s.width, s.height, s.rate > 0 ? 1 : 0, s.rate};
}

int PatternSource::SelectMode(const VideoMode& mode) {
    VideoMode mine = CurrentMode();
    // A request with interval 0/0 leaves the rate open, so the own interval is cleared too before
    // everything is compared.
    if (mode.intervalNum == 0 && mode.intervalDen == 0) mine.intervalNum = mine.intervalDen = 0;
    return mode == mine ? QZN_OK : QZN_ERR_FORMAT;
}

void PatternSource::FpgaVersion(uint8_t out[4]) const {
    out[0] = 0x02;
    out[1] = 0x1F;
    out[2] = 0x01;
    out[3] = 0x00;
}

// The bars are stored twice side by side, so any window of width pixels starting at 0 to width - 1
// is one unbroken copy.
std::vector<uint32_t> PatternSource::MakeBarRow(int width) {
    static constexpr uint32_t BARS[8] = {0xFFC0C0C0, 0xFFC0C000, 0xFF00C0C0, 0xFF00C000,
                                         0xFFC000C0, 0xFFC00000, 0xFF0000C0, 0xFF101010};
    std::vector<uint32_t> row(size_t(width) * 2);
    // Maps x to bar 0 to 7: at width 1920 each bar is 240 pixels, and x = 1919 still gives 7.
    for (int x = 0; x < width; ++x) row[x] = row[x + width] = BARS[(x * 8) / width];
    return row;
}

// Starts at the last row in memory and steps backwards, so height must be at least 1.
void PatternSource::Render(uint8_t* dst, int width, int height, uint64_t n,
                           const std::vector<uint32_t>& barRow) {
    Render(dst + size_t(height - 1) * size_t(width) * 4, -4 * width, width, height, n, barRow);
}

void PatternSource::Render(uint8_t* top, int stride, int width, int height, uint64_t n,
                           const std::vector<uint32_t>& barRow) {
    // Pixels moved per frame: 8 at width 1920, which brings the bars round every 240 frames, and
    // at least 1 on narrow pictures.
    const int step = width / 240 > 0 ? width / 240 : 1;
    const int offset = int((n * uint64_t(step)) % uint64_t(width));
    const int split = height * 3 / 4;
    const size_t rowBytes = size_t(width) * 4;
    for (int y = 0; y < height; ++y) {
        // The upper bars move left, the lower ones right.
        const int shift = y < split ? offset : (width - offset) % width;
        // shift stays below width: the second modulo turns width - 0 back into 0. The copy
        // therefore ends inside the doubled row.
        std::memcpy(top + ptrdiff_t(y) * stride, barRow.data() + shift, rowBytes);
    }
    // Frame counter, top right (the viewer's frame-rate overlay is top left):
    // a dropped or repeated frame shows as a skip.
    const int scale = height / 90 > 2 ? height / 90 : 2;
    const int pad = scale * 2;
    // Five dot columns and one blank. At 1080 lines the scale is 12, so a digit takes 72 pixels
    // and the box 8 x 72 + 2 x 24 = 624.
    const int digitW = 6 * scale;
    const int boxW = COUNTER_DIGITS * digitW + 2 * pad;
    const int left = width > boxW ? width - boxW : 0;
    FillRect(top, stride, width, height, left, 0, boxW, 7 * scale + 2 * pad, BLACK);
    uint64_t value = n;
    // Filled from the right, lowest digit first, so leading zeros are drawn.
    for (int d = COUNTER_DIGITS - 1; d >= 0; --d) {
        const int digit = int(value % 10);
        value /= 10;
        for (int r = 0; r < 7; ++r)
            for (int c = 0; c < 5; ++c)
                if (DIGITS[digit][r] & (0x10 >> c))
                    FillRect(top, stride, width, height, left + pad + d * digitW + c * scale,
                             pad + r * scale, scale, scale, WHITE);
    }
}

int PatternSource::StartStream() {
    m_streamSignal = m_state.Signal();
    if (m_streamSignal.width <= 0 || m_streamSignal.height <= 0) return 1005;
    m_width = m_streamSignal.width;
    // An interlaced signal delivers single fields, each with half the lines.
    m_height = m_streamSignal.interlaced ? m_streamSignal.height / 2 : m_streamSignal.height;
    m_barRow = MakeBarRow(m_width);
    // Rounded to whole nanoseconds: 60 per second gives 16666667.
    m_periodNs = std::llround(1e9 / double(m_streamSignal.rate));
    // The start time and the frame number are reset together, because due times are computed from
    // both.
    m_startNs = SimNowNs();
    m_next = 0;
    m_lost = 0;
    return 1;
}

FrameResult PatternSource::NextFrame(uint8_t* top, int stride, int timeoutMs) {
    // Only Open takes over a new generation, so once it has changed this stays Gone until the
    // device is opened again.
    if (m_state.Generation() != m_generation) return FrameResult::Gone;
    const SignalInfo now = m_state.Signal();
    const auto timeout = std::chrono::milliseconds(timeoutMs);
    if (now.width != m_streamSignal.width || now.height != m_streamSignal.height ||
        now.interlaced != m_streamSignal.interlaced) {
        // Not locked to the stream's format: no frames.
        std::this_thread::sleep_for(timeout);
        return FrameResult::Timeout;
    }
    // Frame n is due at its slot on the device's clock: that is its time stamp, so
    // a frame's time is its number at the nominal rate, however late it is drawn.
    int64_t due = m_startNs + m_periodNs * int64_t(m_next);
    const int64_t t = SimNowNs();
    // The frame is further off than the caller will wait. m_next is left alone, so the next call
    // waits for the same frame.
    if (due > t + int64_t(timeoutMs) * 1000000) {
        SimSleepUntilNs(t + int64_t(timeoutMs) * 1000000, timeoutMs);
        return FrameResult::Timeout;
    }
    // A delay of up to two periods loses nothing: the late frames are drawn one after another.
    // Beyond that, with frame 10 due and the clock at slot 15.5, frame 15 comes next and 10 to 14
    // count as lost.
    if (t > due + 2 * m_periodNs) {
        // Fell behind (stalled consumer): keep the clock, skip the missed slots.
        const auto next = uint64_t((t - m_startNs) / m_periodNs);
        m_lost += next - m_next;
        m_next = next;
        due = m_startNs + m_periodNs * int64_t(m_next);
    }
    SimSleepUntilNs(due, timeoutMs);
    timespec t0{}, t1{};
    m_arrivalNs = due;
    // Measures the CPU time of this thread, so time spent waiting or preempted does not count as
    // drawing cost.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    Render(top, stride, m_width, m_height, m_next, m_barRow);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    m_state.CountFrame((t1.tv_sec - t0.tv_sec) * 1000000000LL + (t1.tv_nsec - t0.tv_nsec));
    ++m_next;
    return FrameResult::Frame;
}

bool PatternSource::Reset() {
    m_state.Bounce(500);
    return true;
}

}  // namespace qzn::capture
