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
    // How long a phase runs, and how much of it is done, before its rate is
    // trusted: the first pages go at a rate of their own.
    static constexpr std::chrono::milliseconds SETTLE{1000};
    static constexpr uint64_t SETTLE_PERCENT = 5;
    // An estimate beyond this says nothing a person can use.
    static constexpr int64_t LONGEST_ESTIMATE_S = 24 * 60 * 60;
    // How often a new text is worth showing while the percentage stands still.
    static constexpr std::chrono::milliseconds INTERVAL{250};

    // A phase never started is timed from its first amount.
    void StartPhase(std::string phase, Clock::time_point now = Clock::now());
    const std::string& Phase() const { return m_phase; }
    // The text for done of total, or nothing when the last one is recent and
    // shows the same whole percentage (the last amount of a phase always gets
    // one), so that the text keeps up with the bar.
    std::optional<std::string> Update(uint64_t done, uint64_t total,
                                      Clock::time_point now = Clock::now());

  private:
    std::string m_phase;
    bool m_started = false;
    Clock::time_point m_start{};
    Clock::time_point m_shown{};
    uint64_t m_shownPercent = 0;
    bool m_anyShown = false;
};

}  // namespace qzn
