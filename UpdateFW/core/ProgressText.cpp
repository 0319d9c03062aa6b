/*
 * Words the progress of a flash transfer and decides when a new text is due. A caller starts a
 * phase on ProgressClock and feeds it amounts through Update, which drops repeats, estimates the
 * time left from the average rate since the phase began, and has ProgressAmountText build the
 * line.
 */
#include "core/ProgressText.h"

#include <algorithm>
#include <cstdio>

namespace qzn {

std::string GroupedNumber(uint64_t n) {
    std::string digits = std::to_string(n);
    // Works from the right, so an insertion leaves the positions still to come unchanged: 1234567
    // takes a comma at 4, then at 1. The index is signed because it may drop below zero.
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<size_t>(at), ",");
    return digits;
}

namespace {

std::string Duration(int64_t seconds) {
    if (seconds < 60) return std::to_string(seconds) + " s";
    const int64_t minutes = seconds / 60;
    const int64_t rest = seconds % 60;
    return std::to_string(minutes) + " min" + (rest != 0 ? " " + std::to_string(rest) + " s" : "");
}

}  // namespace

std::string ProgressAmountText(const std::string& phase, uint64_t done, uint64_t total,
                               std::optional<int64_t> secondsLeft) {
    constexpr uint64_t KIB = 1024;
    constexpr uint64_t MIB = 1024 * 1024;
    std::string text = phase.empty() ? std::string() : phase + " ";
    // total alone picks the unit, so both amounts share it: 393216 of 1048576 reads "384 of 1,024
    // KiB".
    if (total >= 10 * MIB) {
        char amount[64];
        std::snprintf(amount, sizeof amount, "%.1f of %.1f MiB",
                      static_cast<double>(done) / static_cast<double>(MIB),
                      static_cast<double>(total) / static_cast<double>(MIB));
        text += amount;
    } else if (total >= 10 * KIB) {
        text += GroupedNumber(done / KIB) + " of " + GroupedNumber(total / KIB) + " KiB";
    } else {
        text += GroupedNumber(done) + " of " + GroupedNumber(total) + " bytes";
    }
    if (secondsLeft) text += ", about " + Duration(*secondsLeft) + " left";
    return text;
}

void ProgressClock::StartPhase(std::string phase, Clock::time_point now) {
    m_phase = std::move(phase);
    m_start = now;
    m_started = true;
    // Makes the first Update of the phase give a text, however recent the last one.
    m_anyShown = false;
}

std::optional<std::string> ProgressClock::Update(uint64_t done, uint64_t total,
                                                 Clock::time_point now) {
    if (!m_started) {
        m_start = now;
        m_started = true;
    }
    const bool last = done >= total;
    // A total of 0 counts as complete, which also avoids dividing by it.
    const uint64_t percent = total > 0 ? std::min<uint64_t>(done, total) * 100 / total : 100;
    if (m_anyShown && !last && percent == m_shownPercent && now - m_shown < INTERVAL)
        return std::nullopt;
    m_anyShown = true;
    m_shown = now;
    m_shownPercent = percent;
    std::optional<int64_t> left;
    const auto elapsed = now - m_start;
    // Not being last means done is below total, so the unsigned difference below cannot wrap.
    if (!last && done > 0 && elapsed >= SETTLE && percent >= SETTLE_PERCENT) {
        const double seconds = std::chrono::duration<double>(elapsed).count();
        // 25 of 100 bytes done in 4 s leave 4 * 75 / 25 = 12 s, shown as 13.
        const double rest = seconds * static_cast<double>(total - done) / static_cast<double>(done);
        // Rounded up: "about 0 s left" would say it is over.
        if (rest < static_cast<double>(LONGEST_ESTIMATE_S)) left = static_cast<int64_t>(rest) + 1;
    }
    return ProgressAmountText(m_phase, done, total, left);
}

}  // namespace qzn
