// qznctl's stop signals: SIGINT, SIGTERM and SIGHUP are taken on a thread of
// their own (never in a handler), weighed by a WriteInterruption, and each
// effect is handed to the session that runs now.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "core/WriteInterruption.h"
#include "portable/StopEvents.h"

namespace qzn::cli {

class Interrupts {
  public:
    using Listener = std::function<void(WriteInterruption::Effect)>;

    WriteInterruption& State() { return m_state; }
    // Any stop signal at all, also one that only warned: --all starts no
    // further device after it.
    bool Signalled() const { return m_signalled.load(); }
    // From the signal thread (or a test): weighs the signal and tells the listener.
    void Deliver(WriteInterruption::Signal signal);
    // Once this returns, the previous listener is no longer called.
    void SetListener(Listener listener);
    // --jobs: each session weighs the signals for its own device. While
    // sessions are attached, a signal goes to each of them instead of here.
    void Attach(Interrupts* session);
    void Detach(Interrupts* session);

  private:
    WriteInterruption m_state;
    std::atomic<bool> m_signalled{false};
    std::mutex m_mutex;
    Listener m_listener;
    std::vector<Interrupts*> m_sessions;
};

// Receives the stop signals for as long as it lives. BlockStopSignals must
// run first, before any other thread starts, so that every thread inherits
// the block and only this one takes them.
class StopSignalThread {
  public:
    static void BlockStopSignals();

    explicit StopSignalThread(Interrupts& interrupts);
    StopSignalThread(const StopSignalThread&) = delete;
    StopSignalThread& operator=(const StopSignalThread&) = delete;

  private:
    portable::StopEventWatcher m_watcher;
};

}  // namespace qzn::cli
