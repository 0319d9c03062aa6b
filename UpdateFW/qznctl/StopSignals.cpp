/*
 * Routes each stop signal either to the attached sessions or to this object's own state and
 * listener. One mutex covers delivery and every change of listener or session list, so a change
 * waits for a running delivery.
 */
#include "StopSignals.h"

#include <algorithm>

namespace qzn::cli {

void Interrupts::Deliver(WriteInterruption::Signal signal) {
    // Under the lock: a session that has just taken its listener away must not
    // hear this one any more.
    std::lock_guard lock(m_mutex);
    m_signalled = true;
    if (!m_sessions.empty()) {
        // Each session locks its own mutex and raises its own state; this object's m_state stays
        // untouched, though m_signalled is already set.
        for (Interrupts* session : m_sessions) session->Deliver(signal);
        return;
    }
    const WriteInterruption::Effect effect = m_state.Raise(signal);
    if (m_listener) m_listener(effect);
}

void Interrupts::SetListener(Listener listener) {
    std::lock_guard lock(m_mutex);
    m_listener = std::move(listener);
}

void Interrupts::Attach(Interrupts* session) {
    std::lock_guard lock(m_mutex);
    m_sessions.push_back(session);
}

void Interrupts::Detach(Interrupts* session) {
    // Once this returns, no delivery still uses the pointer, so the session may be destroyed.
    std::lock_guard lock(m_mutex);
    m_sessions.erase(std::remove(m_sessions.begin(), m_sessions.end(), session), m_sessions.end());
}

void StopSignalThread::BlockStopSignals() {
    portable::PrepareStopEvents();
}

StopSignalThread::StopSignalThread(Interrupts& interrupts)
    : m_watcher([&interrupts](portable::StopEvent event) {
          interrupts.Deliver(event == portable::StopEvent::HangUp
                                 ? WriteInterruption::Signal::HangUp
                                 : WriteInterruption::Signal::Interrupt);
      }) {}

}  // namespace qzn::cli
