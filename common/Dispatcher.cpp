#include "Dispatcher.h"

#include <chrono>

namespace qzn {

Dispatcher::Dispatcher() : m_uiThread(std::this_thread::get_id()) {}

Dispatcher::~Dispatcher() {
    CloseInvokes();
}

bool Dispatcher::Invoke(const Task& task) {
    if (IsUiThread()) {
        task();
        return true;
    }
    Pending pending{&task};
    std::unique_lock lock(m_mutex);
    if (m_closed) return false;
    m_invokes.push_back(&pending);
    lock.unlock();
    WakeForInvokes();
    lock.lock();
    m_cv.wait(lock, [&] { return pending.done || m_closed; });
    if (pending.done) return true;
    // Closed before it ran: take it out so nobody runs a dead entry.
    std::erase(m_invokes, &pending);
    return false;
}

bool Dispatcher::ServeInvokes() {
    std::unique_lock lock(m_mutex);
    const bool any = !m_invokes.empty();
    while (!m_invokes.empty()) {
        Pending* pending = m_invokes.front();
        m_invokes.pop_front();
        lock.unlock();
        (*pending->task)();
        lock.lock();
        pending->done = true;
        m_cv.notify_all();
    }
    return any;
}

void Dispatcher::CloseInvokes() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_cv.notify_all();
}

void Dispatcher::OpenInvokes() {
    std::lock_guard lock(m_mutex);
    m_closed = false;
}

bool Dispatcher::WaitServing(const std::function<bool()>& pred, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        ServeInvokes();
        uint64_t seen = 0;
        {
            // Read before pred: a notification after this point ends the wait below.
            std::lock_guard lock(m_mutex);
            seen = m_notifications;
        }
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::unique_lock lock(m_mutex);
        // Woken by a new invocation or NotifyWaiters; the short cap covers a
        // predicate that turned true without a notification.
        m_cv.wait_until(
            lock,
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
            [&] { return !m_invokes.empty() || m_notifications != seen; });
    }
}

void Dispatcher::NotifyWaiters() {
    std::lock_guard lock(m_mutex);
    ++m_notifications;
    m_cv.notify_all();
}

}  // namespace qzn
