#include "StopSignals.h"

#include <csignal>

namespace qzn::cli {

namespace {

sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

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
    const sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A reader that went away (a pipe to a closed terminal) must not end the
    // program in the middle of a write: the output is lost, the write goes on.
    std::signal(SIGPIPE, SIG_IGN);
}

StopSignalThread::StopSignalThread(Interrupts& interrupts) : m_interrupts(interrupts) {
    m_started = pthread_create(&m_thread, nullptr, &StopSignalThread::Run, this) == 0;
}

StopSignalThread::~StopSignalThread() {
    if (!m_started) return;
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    // Wakes the thread's sigwait; with m_quit set it is not taken as the user's.
    pthread_kill(m_thread, SIGTERM);
    pthread_join(m_thread, nullptr);
}

void* StopSignalThread::Run(void* self) {
    auto* me = static_cast<StopSignalThread*>(self);
    const sigset_t set = StopSet();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        {
            std::lock_guard lock(me->m_mutex);
            if (me->m_quit) return nullptr;
        }
        me->m_interrupts.Deliver(signal == SIGHUP ? WriteInterruption::Signal::HangUp
                                                  : WriteInterruption::Signal::Interrupt);
    }
}

}  // namespace qzn::cli
