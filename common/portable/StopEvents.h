// Requests from outside to stop the program: SIGINT, SIGTERM and SIGHUP on
// POSIX; the console's control events on Windows (Ctrl+C and Ctrl+Break as
// SIGINT, closing the console window, logging off or shutting down as SIGHUP).
// They are delivered on a thread of their own, never in a signal handler.
#pragma once

#include <functional>
#include <memory>

namespace qzn::portable {

enum class StopEvent {
    Interrupt,  // SIGINT, SIGTERM; Ctrl+C, Ctrl+Break
    HangUp,     // SIGHUP; the console window closed
};

// Runs first in main, before any other thread starts: on POSIX every thread
// then inherits the blocked stop signals, so that only the watcher takes them,
// and a reader that went away (SIGPIPE) no longer ends the program.
void PrepareStopEvents();

// Delivers the stop events for as long as it lives.
class StopEventWatcher {
  public:
    using Callback = std::function<void(StopEvent)>;
    explicit StopEventWatcher(Callback callback);
    // No callback runs after it returns.
    ~StopEventWatcher();
    StopEventWatcher(const StopEventWatcher&) = delete;
    StopEventWatcher& operator=(const StopEventWatcher&) = delete;

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace qzn::portable
