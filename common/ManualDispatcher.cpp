/*
 * Holds posted tasks and timers back until a test asks for them, then runs them on the calling
 * thread. Other threads reach it through Post and the wake-up flag; timers follow a virtual clock
 * that AdvanceTime alone moves. FireTimer, AdvanceTime and RunUntil all drain follow-up work
 * through RunPending.
 */
#include "ManualDispatcher.h"

#include <chrono>

namespace qzn {

ManualDispatcher::~ManualDispatcher() {
    CloseInvokes();
}

void ManualDispatcher::Post(Task task) {
    std::lock_guard lock(m_postMutex);
    m_posts.push_back(std::move(task));
    m_wake = true;
    m_postCv.notify_all();
}

void ManualDispatcher::WakeForInvokes() {
    std::lock_guard lock(m_postMutex);
    m_wake = true;
    m_postCv.notify_all();
}

void ManualDispatcher::SetTimer(int id, int periodMs, Task task) {
    m_timers[id] = Timer{periodMs, m_now + periodMs, std::move(task)};
}

void ManualDispatcher::KillTimer(int id) {
    m_timers.erase(id);
}

bool ManualDispatcher::HasTimer(int id) const {
    return m_timers.count(id) != 0;
}

size_t ManualDispatcher::PendingPosts() {
    std::lock_guard lock(m_postMutex);
    return m_posts.size();
}

int ManualDispatcher::RunPending() {
    int ran = 0;
    for (;;) {
        ServeInvokes();
        Task task;
        {
            std::lock_guard lock(m_postMutex);
            if (m_posts.empty()) break;
            // Moved out so that it runs without the lock: a task that calls Post needs m_postMutex
            // itself.
            task = std::move(m_posts.front());
            m_posts.pop_front();
        }
        task();
        ++ran;
    }
    return ran;
}

bool ManualDispatcher::FireTimer(int id) {
    auto it = m_timers.find(id);
    if (it == m_timers.end()) return false;
    Task task = it->second.task;  // the task may kill or reset its own timer
    task();
    RunPending();
    return true;
}

void ManualDispatcher::AdvanceTime(int ms) {
    const int64_t end = m_now + ms;
    for (;;) {
        RunPending();
        int nextId = -1;
        // One past the end, so a timer due exactly at end still fires; of equal times the lowest
        // ID goes first.
        int64_t nextDue = end + 1;
        for (const auto& [id, timer] : m_timers) {
            if (timer.due < nextDue) {
                nextDue = timer.due;
                nextId = id;
            }
        }
        if (nextId < 0) break;
        m_now = nextDue;
        Timer& timer = m_timers[nextId];
        // Moved on before the task runs, so a task that kills or resets its own timer has the last
        // word. Period 30 set at 0, advanced by 100: fires at 30, 60 and 90, next due at 120.
        // Period 0 steps by 1, or the loop would never pass end.
        timer.due += timer.periodMs > 0 ? timer.periodMs : 1;
        Task task = timer.task;
        task();
    }
    m_now = end;
    RunPending();
}

bool ManualDispatcher::RunUntil(const std::function<bool()>& pred, int realTimeoutMs) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(realTimeoutMs);
    for (;;) {
        RunPending();
        if (pred()) return true;
        std::unique_lock lock(m_postMutex);
        if (std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            RunPending();
            return pred();
        }
        // The 5 ms cap covers a predicate that turns true without a post.
        m_postCv.wait_until(
            lock,
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)),
            [&] { return m_wake; });
        m_wake = false;
    }
}

}  // namespace qzn
