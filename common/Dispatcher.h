// Posting to the UI thread, invoking on it and waiting, and window timers.
// The controllers talk to their thread only through this interface, so tests
// can drive the hand-off, timers and completion order step by step.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace qzn {

class Dispatcher {
  public:
    using Task = std::function<void()>;

    Dispatcher();
    virtual ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Queues a task for the UI thread (the posted-message path). Safe from any thread.
    virtual void Post(Task task) = 0;
    // Periodic timer on the UI thread; setting an existing ID restarts it.
    virtual void SetTimer(int id, int periodMs, Task task) = 0;
    virtual void KillTimer(int id) = 0;

    // Runs the task on the UI thread and waits for it (the sent-message path).
    // On the UI thread it runs at once. Returns false, without running it, once
    // the channel is closed.
    bool Invoke(const Task& task);
    // UI thread: runs the invocations waiting now; true when there were any. A
    // UI thread that blocks on another thread calls this in its wait loop so the
    // other side never deadlocks.
    bool ServeInvokes();
    // From now on Invoke returns false at once; waiting callers are released.
    void CloseInvokes();
    // Reopens the channel (a new window on the same dispatcher).
    void OpenInvokes();

    bool IsUiThread() const { return std::this_thread::get_id() == m_uiThread; }
    // The thread that owns the UI; by default the constructing thread.
    void SetUiThread(std::thread::id id) { m_uiThread = id; }

    // Waits on the UI thread until pred() is true or timeoutMs passes, serving
    // invocations meanwhile. pred is evaluated under no lock; it must be cheap.
    bool WaitServing(const std::function<bool()>& pred, int timeoutMs);
    // Wakes a WaitServing loop early (call after making its predicate true).
    void NotifyWaiters();

  protected:
    // Asks the UI thread to call ServeInvokes soon (an event-loop wake-up).
    virtual void WakeForInvokes() = 0;

  private:
    struct Pending {
        const Task* task;
        bool done = false;
    };
    std::thread::id m_uiThread;
    // Protects m_invokes, m_closed, m_notifications and every Pending::done.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Pending*> m_invokes;
    bool m_closed = false;
    uint64_t m_notifications = 0;  // NotifyWaiters calls: a waiter compares it with what it saw
};

// Liveness token: a posted task that captures a Guard runs only while its
// owner is alive. Owners create it and drop it first thing in their destructor.
// Only for tasks that run on the UI thread (the owner dies on that thread too).
class AliveToken {
  public:
    AliveToken() : m_alive(std::make_shared<bool>(true)) {}
    std::weak_ptr<bool> Weak() const { return m_alive; }
    void Kill() { m_alive.reset(); }

  private:
    std::shared_ptr<bool> m_alive;
};

}  // namespace qzn
