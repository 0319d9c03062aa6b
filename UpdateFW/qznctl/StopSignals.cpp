#include "StopSignals.h"

namespace qzn::cli {

void Interrupts::Deliver(WriteInterruption::Signal signal) {
    // Under the lock: a session that has just taken its listener away must not
    // hear this one any more.
    std::lock_guard lock(m_mutex);
    m_signalled = true;
    const WriteInterruption::Effect effect = m_state.Raise(signal);
    if (m_listener) m_listener(effect);
}

void Interrupts::SetListener(Listener listener) {
    std::lock_guard lock(m_mutex);
    m_listener = std::move(listener);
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
