#include "core/WriteInterruption.h"

namespace qzn {

WriteInterruption::Effect WriteInterruption::Raise(Signal signal, Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    int state = m_state.load();
    if (state == Cancelled || state == Stopped) return Effect::Again;
    if (state == Idle) {
        // The worker may be moving to Writing right now: whoever moves first wins.
        if (m_state.compare_exchange_strong(state, Cancelled)) return Effect::Cancel;
    }
    // Writing.
    if (signal == Signal::Interrupt && m_warned && now - m_warnedAt <= CONFIRM_WINDOW) {
        m_state.store(Stopped);
        return Effect::Stop;
    }
    // A hang-up warns but never counts as the first of two: the session that
    // closed may send more signals on its way out.
    m_warned = signal == Signal::Interrupt;
    m_warnedAt = now;
    return Effect::Warn;
}

bool WriteInterruption::BeginErase() {
    int state = Idle;
    const bool begins = m_state.compare_exchange_strong(state, Writing) || state == Writing;
    if (begins) m_eraseBegun = true;
    return begins;
}

void WriteInterruption::WriteEnded() {
    std::lock_guard lock(m_mutex);
    int state = Writing;
    m_state.compare_exchange_strong(state, Idle);
    m_warned = false;
}

}  // namespace qzn
