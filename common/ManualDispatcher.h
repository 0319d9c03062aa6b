// Dispatcher for tests: posted tasks and timers run only when the test says so.
// Time is virtual; AdvanceTime fires the timers that fall due, in order.
#pragma once

#include <cstdint>
#include <map>

#include "Dispatcher.h"

namespace qzn {

class ManualDispatcher : public Dispatcher {
  public:
    ~ManualDispatcher() override;

    void Post(Task task) override;
    void SetTimer(int id, int periodMs, Task task) override;
    void KillTimer(int id) override;

    // Runs posted tasks (also those they post) and waiting invocations until
    // both queues are empty. Returns the number of posted tasks run.
    int RunPending();
    // Advances virtual time, firing due timers and running what they post.
    void AdvanceTime(int ms);
    // Fires one timer now, if it is set. Returns false if it is not.
    bool FireTimer(int id);
    bool HasTimer(int id) const;
    int64_t Now() const { return m_now; }
    // Serves posts and invocations until pred() holds or the real-time limit
    // passes (for work done by another thread). Returns pred().
    bool RunUntil(const std::function<bool()>& pred, int realTimeoutMs = 10000);
    size_t PendingPosts();

  protected:
    void WakeForInvokes() override;

  private:
    struct Timer {
        int periodMs;
        int64_t due;
        Task task;
    };
    // Protects m_posts; timers are touched on the UI (test) thread only.
    std::mutex m_postMutex;
    std::condition_variable m_postCv;
    std::deque<Task> m_posts;
    bool m_wake = false;
    std::map<int, Timer> m_timers;
    int64_t m_now = 0;
};

}  // namespace qzn
