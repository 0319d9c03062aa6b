// The thread that carries out the controller's requests, one at a time. It
// starts asleep and sleeps between requests; completions go to the UI thread
// through the dispatcher. An abort (the window ending while a request still
// runs) makes the request's waits and exchanges end at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "Dispatcher.h"

namespace qzn {

class Worker {
  public:
    explicit Worker(Dispatcher& dispatcher) : m_dispatcher(dispatcher) {}
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts the thread. After each wake-up it calls handOver under the
    // worker's lock (false ends the thread), then carryOut outside it.
    void Start(std::function<bool()> handOver, std::function<void()> carryOut);
    bool Running() const { return m_thread.joinable(); }
    // A wake-up given while a request is still finishing is kept for after it.
    void Wake();
    // Waits ms; false at once when the request is being aborted.
    bool Sleep(int ms);
    bool Aborting() const { return m_abort.load(); }
    // For device objects that fail every exchange after an abort.
    const std::atomic<bool>* AbortFlag() const { return &m_abort; }

    // Posts a request's completion (or its progress) to the UI thread; a
    // completion counts as pending until handle has run there. after runs
    // in the same task once it no longer counts (the request-done event).
    void PostToUi(std::function<void()> handle, bool completion,
                  std::function<void()> after = nullptr);

    // True from a wake-up until its request has ended and its completion has
    // been handled; idle() tells whether the request has ended.
    bool InProgress(const std::function<bool()>& idle);
    // Runs f under the worker's lock (state the worker and the UI thread share).
    template <class F>
    auto Locked(F f) {
        std::lock_guard lock(m_mutex);
        return f();
    }

    // Waits for the thread to end (it must have been asked to), serving the
    // dispatcher meanwhile; after waitMs it aborts the request and waits on.
    void Join(int waitMs);

  private:
    void Loop(std::function<bool()> handOver, std::function<void()> carryOut);

    Dispatcher& m_dispatcher;
    AliveToken m_alive;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wakeCv;
    std::condition_variable m_abortCv;
    bool m_wakePending = false;
    bool m_completionPending = false;  // posted, not yet handled
    bool m_ended = false;
    std::atomic<bool> m_abort{false};
};

}  // namespace qzn
