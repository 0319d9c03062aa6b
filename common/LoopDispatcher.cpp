#include "LoopDispatcher.h"

namespace qzn {

LoopDispatcher::~LoopDispatcher() {
    CloseInvokes();
}

void LoopDispatcher::Post(Task task) {
    std::lock_guard lock(m_mutex);
    m_posts.push_back(std::move(task));
    m_wake = true;
    m_cv.notify_all();
}

void LoopDispatcher::WakeForInvokes() {
    std::lock_guard lock(m_mutex);
    m_wake = true;
    m_cv.notify_all();
}

void LoopDispatcher::SetTimer(int id, int periodMs, Task task) {
    m_timers[id] =
        Timer{periodMs, Clock::now() + std::chrono::milliseconds(periodMs), std::move(task)};
}

void LoopDispatcher::KillTimer(int id) {
    m_timers.erase(id);
}

void LoopDispatcher::Quit(int code) {
    std::lock_guard lock(m_mutex);
    m_quit = true;
    m_quitCode = code;
    m_cv.notify_all();
}

// One round: serve invocations, run queued tasks, fire due timers, then sleep
// until the next timer, a wake-up or the limit; a round that ran anything
// returns at once instead, since what ran may be what the caller waits for.
// Returns false once Quit was called.
bool LoopDispatcher::RunOnce(Clock::time_point limit) {
    bool ran = ServeInvokes();
    for (;;) {
        Task task;
        {
            std::lock_guard lock(m_mutex);
            if (m_quit) return false;
            if (m_posts.empty()) break;
            task = std::move(m_posts.front());
            m_posts.pop_front();
        }
        task();
        ServeInvokes();
        ran = true;
    }
    const auto now = Clock::now();
    for (auto it = m_timers.begin(); it != m_timers.end();) {
        if (it->second.due <= now) {
            const int id = it->first;
            it->second.due = now + std::chrono::milliseconds(it->second.periodMs);
            Task task = it->second.task;
            task();
            ran = true;
            it = m_timers.upper_bound(id);  // the task may have changed the timers
        } else {
            ++it;
        }
    }
    auto wakeAt = limit;
    for (const auto& [id, timer] : m_timers) wakeAt = std::min(wakeAt, timer.due);
    std::unique_lock lock(m_mutex);
    if (m_quit) return false;
    if (ran) return true;
    m_cv.wait_until(lock, wakeAt, [&] { return m_wake || m_quit; });
    m_wake = false;
    return !m_quit;
}

int LoopDispatcher::Run() {
    while (RunOnce(Clock::now() + std::chrono::hours(1))) {
    }
    std::lock_guard lock(m_mutex);
    m_quit = false;
    return m_quitCode;
}

bool LoopDispatcher::RunUntil(const std::function<bool()>& pred, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred() && Clock::now() < deadline) {
        if (!RunOnce(std::min(deadline, Clock::now() + std::chrono::milliseconds(50)))) break;
    }
    return pred();
}

}  // namespace qzn
