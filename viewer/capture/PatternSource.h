// The built-in pattern device: moving colour bars with a frame counter, paced
// by its clock (SimClock: the monotonic clock, or faster for tests). Its signal and presence are
// shared with the simulation controls (SimulationState).
#pragma once

#include <cstdint>
#include <vector>

#include "CaptureSource.h"
#include "SimulationState.h"

namespace qzn::capture {

class PatternSource : public CaptureSource {
  public:
    explicit PatternSource(SimulationState& state);

    int Open() override;
    SignalInfo Signal() override;
    bool SignalPresent() override;
    uint32_t SourceFourcc() const override;
    // Only its own 'BGR4' (1), else QZN_ERR_FORMAT.
    int SelectFourcc(uint32_t fourcc) override;
    std::string FirmwareText() const override { return "R10SIM"; }
    void FpgaVersion(uint8_t out[4]) const override;

    int FrameWidth() const override { return m_width; }
    int FrameHeight() const override { return m_height; }
    int StartStream() override;
    FrameResult NextFrame(uint8_t* top, int stride, int timeoutMs) override;
    void StopStream() override {}
    bool Reset() override;
    // Its one mode: 'BGR4' at the signal's size and rate.
    std::vector<VideoMode> Modes() override { return {CurrentMode()}; }
    VideoMode CurrentMode() const override;
    int SelectMode(const VideoMode& mode) override;

    // Draws frame number n: its top row at top, each next row stride bytes
    // on (exposed for the library's tests).
    static void Render(uint8_t* top, int stride, int width, int height, uint64_t n,
                       const std::vector<uint32_t>& barRow);
    // The same into a packed bottom-up buffer, as the frame callback gets it.
    static void Render(uint8_t* dst, int width, int height, uint64_t n,
                       const std::vector<uint32_t>& barRow);
    static std::vector<uint32_t> MakeBarRow(int width);

  private:
    SimulationState& m_state;
    uint64_t m_generation = 0;  // plug generation the device was opened in
    SignalInfo m_streamSignal;
    int m_width = 0;
    int m_height = 0;
    std::vector<uint32_t> m_barRow;  // two widths of bars, shifted per frame
    int64_t m_startNs = 0;           // on the device's clock
    int64_t m_periodNs = 0;          // of the nominal rate
    uint64_t m_next = 0;             // number of the next frame
};

}  // namespace qzn::capture
