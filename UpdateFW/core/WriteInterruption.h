// What the user's stop signals mean for a running request. Until the first
// erase a signal cancels: nothing has been written. From the first erase to the
// end of the write the flash holds a partial image, so a signal only warns and
// the write goes on; a second one within CONFIRM_WINDOW insists, and the write
// stops at its next exchange. A hang-up (a closed terminal) never insists.
// Thread-safe: signals arrive on their own thread, the worker asks between
// exchanges.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

namespace qzn {

class WriteInterruption {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds CONFIRM_WINDOW{5};

    enum class Effect {
        Cancel,  // nothing erased yet: the run ends without writing
        Warn,    // a write is under way and goes on
        Stop,    // the user insisted: the write stops at its next exchange
        Again,   // cancelled or stopping already
    };
    enum class Signal { Interrupt, HangUp };

    Effect Raise(Signal signal, Clock::time_point now = Clock::now());

    // The worker, right before the first erase: false when the run was
    // cancelled, and then nothing may be erased.
    bool BeginErase();
    // The worker, between exchanges: true when the request should end now
    // (cancelled before the erase, or stopped after it).
    bool StopRequested() const { return m_state.load() >= Cancelled; }
    // The caller, once the request has ended: the flash holds a whole image
    // again, so a later signal cancels what follows.
    void WriteEnded();

    // A flash erase has begun at least once: from then on the flash may hold
    // a partial image unless a write ran to its end.
    bool EraseBegun() const { return m_eraseBegun.load(); }

    bool WasCancelled() const { return m_state.load() == Cancelled; }
    bool WasStopped() const { return m_state.load() == Stopped; }

  private:
    enum State { Idle, Writing, Cancelled, Stopped };

    std::atomic<int> m_state{Idle};
    std::atomic<bool> m_eraseBegun{false};
    std::mutex m_mutex;  // the warning's time, and the moves a signal makes
    bool m_warned = false;
    Clock::time_point m_warnedAt{};
};

}  // namespace qzn
