// The progress text of a flash write or read: the phase, the bytes done of
// the total and, once the rate is known, the time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qzn {

// 1234567 -> "1,234,567"
std::string GroupedNumber(uint64_t n);

// "Writing 384 of 1,024 KiB, about 12 s left"; secondsLeft unset: no time.
std::string ProgressAmountText(const std::string& phase, uint64_t done, uint64_t total,
                               std::optional<int64_t> secondsLeft);

// Times one phase and says how long the rest takes at the rate so far. Not
// thread-safe: one thread feeds it.
class ProgressClock {
  public:
    using Clock = std::chrono::steady_clock;
    // How long a phase runs before its rate is trusted.
    static constexpr std::chrono::milliseconds SETTLE{1000};
    // How often a new text is worth showing.
    static constexpr std::chrono::milliseconds INTERVAL{250};

    void StartPhase(std::string phase, Clock::time_point now = Clock::now());
    const std::string& Phase() const { return m_phase; }
    // The text for done of total, or nothing when the last one is recent
    // (the last amount of a phase always gets one).
    std::optional<std::string> Update(uint64_t done, uint64_t total,
                                      Clock::time_point now = Clock::now());

  private:
    std::string m_phase;
    Clock::time_point m_start{};
    Clock::time_point m_shown{};
    bool m_anyShown = false;
};

}  // namespace qzn
