/*
 * Keeps the signal as a flag under a mutex: a Wait that succeeds lowers it, so several Sets before
 * one Wait release only that one.
 */
#include "AutoResetEvent.h"

#include <chrono>

namespace qzn::viewer {

void AutoResetEvent::Set() {
    std::lock_guard lock(m_mutex);
    m_signalled = true;
    m_cv.notify_one();
}

void AutoResetEvent::Reset() {
    std::lock_guard lock(m_mutex);
    m_signalled = false;
}

bool AutoResetEvent::Wait(int timeoutMs) {
    std::unique_lock lock(m_mutex);
    if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_signalled; }))
        return false;
    m_signalled = false;
    return true;
}

}  // namespace qzn::viewer
