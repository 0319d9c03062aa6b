// A plain event loop on the calling thread: a task queue and real-time timers.
// Serves the headless front end, which has no Qt event loop.
#pragma once

#include <chrono>
#include <map>

#include "Dispatcher.h"

namespace qzn {

class LoopDispatcher : public Dispatcher {
  public:
    ~LoopDispatcher() override;

    void Post(Task task) override;
    void SetTimer(int id, int periodMs, Task task) override;
    void KillTimer(int id) override;

    // Runs the loop until Quit; returns the code given to Quit.
    int Run();
    // Runs the loop until pred() holds or timeoutMs passes. Returns pred().
    bool RunUntil(const std::function<bool()>& pred, int timeoutMs);
    void Quit(int code = 0);

  protected:
    void WakeForInvokes() override;

  private:
    using Clock = std::chrono::steady_clock;
    struct Timer {
        int periodMs;
        Clock::time_point due;
        Task task;
    };
    bool RunOnce(Clock::time_point limit);

    // Protects m_posts, m_quit and m_wake; timers belong to the loop's thread.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Task> m_posts;
    bool m_wake = false;
    bool m_quit = false;
    int m_quitCode = 0;
    std::map<int, Timer> m_timers;
};

}  // namespace qzn
