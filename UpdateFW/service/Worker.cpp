#include "service/Worker.h"

#include <chrono>

namespace qzn {

Worker::~Worker() {
    // The owner joins; a thread still here would outlive what it uses.
    if (m_thread.joinable()) {
        {
            std::lock_guard lock(m_mutex);
            m_abort = true;
            m_abortCv.notify_all();
        }
        m_thread.join();
    }
    m_alive.Kill();
}

void Worker::Start(std::function<bool()> handOver, std::function<void()> carryOut) {
    m_thread = std::thread([this, handOver = std::move(handOver), carryOut = std::move(carryOut)] {
        Loop(handOver, carryOut);
    });
}

void Worker::Loop(std::function<bool()> handOver, std::function<void()> carryOut) {
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_wakeCv.wait(lock, [this] { return m_wakePending; });
            m_wakePending = false;
            // Under the lock, so that InProgress has no gap between the
            // hand-over and the request counting as busy.
            if (!handOver()) break;
        }
        carryOut();
    }
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
    }
    m_dispatcher.NotifyWaiters();
}

void Worker::Wake() {
    std::lock_guard lock(m_mutex);
    m_wakePending = true;
    m_wakeCv.notify_all();
}

bool Worker::Sleep(int ms) {
    std::unique_lock lock(m_mutex);
    return !m_abortCv.wait_for(lock, std::chrono::milliseconds(ms),
                               [this] { return m_abort.load(); });
}

void Worker::PostToUi(std::function<void()> handle, bool completion, std::function<void()> after) {
    if (completion) {
        std::lock_guard lock(m_mutex);
        m_completionPending = true;
    }
    m_dispatcher.Post([this, alive = m_alive.Weak(), handle = std::move(handle), completion,
                       after = std::move(after)] {
        if (alive.expired()) return;
        handle();
        if (completion) {
            std::lock_guard lock(m_mutex);
            m_completionPending = false;
        }
        if (after) after();
    });
}

bool Worker::InProgress(const std::function<bool()>& idle) {
    std::lock_guard lock(m_mutex);
    return m_wakePending || !idle() || m_completionPending;
}

void Worker::Join(int waitMs) {
    if (!m_thread.joinable()) return;
    auto ended = [this] {
        std::lock_guard lock(m_mutex);
        return m_ended;
    };
    // Serve the worker's log lines and enable changes while we wait, so a
    // worker in the middle of one never deadlocks against us.
    if (!m_dispatcher.WaitServing(ended, waitMs)) {
        // Still busy after the wait: make its next exchange and wait fail so it
        // ends soon, and keep serving it; what it uses must outlive it.
        {
            std::lock_guard lock(m_mutex);
            m_abort = true;
            m_abortCv.notify_all();
        }
        while (!m_dispatcher.WaitServing(ended, 1000)) {
        }
    }
    m_thread.join();
}

}  // namespace qzn
