#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "portable/StopEvents.h"

namespace qzn::portable {

namespace {

// The console calls its handler on a thread it makes for each event; the
// handler reaches the one live watcher through these.
std::mutex g_mutex;
std::condition_variable g_ended;
StopEventWatcher::Callback* g_callback = nullptr;
int g_running = 0;  // handlers inside the callback now

BOOL WINAPI Handler(DWORD type) {
    const bool hangUp = type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT;
    std::unique_lock lock(g_mutex);
    if (g_callback == nullptr) return FALSE;
    ++g_running;
    StopEventWatcher::Callback* callback = g_callback;
    lock.unlock();
    (*callback)(hangUp ? StopEvent::HangUp : StopEvent::Interrupt);
    lock.lock();
    --g_running;
    g_ended.notify_all();
    // The system ends the process as soon as the handler of a closed window
    // returns (and a few seconds later in any case): holding it here gives a
    // running write the most time the system allows.
    if (hangUp) g_ended.wait(lock, [] { return g_callback == nullptr; });
    return TRUE;
}

}  // namespace

struct StopEventWatcher::State {
    Callback callback;
};

void PrepareStopEvents() {}

StopEventWatcher::StopEventWatcher(Callback callback) : m_state(std::make_unique<State>()) {
    m_state->callback = std::move(callback);
    {
        std::lock_guard lock(g_mutex);
        g_callback = &m_state->callback;
    }
    SetConsoleCtrlHandler(&Handler, TRUE);
}

StopEventWatcher::~StopEventWatcher() {
    SetConsoleCtrlHandler(&Handler, FALSE);
    std::unique_lock lock(g_mutex);
    if (g_callback == &m_state->callback) g_callback = nullptr;
    g_ended.notify_all();
    g_ended.wait(lock, [] { return g_running == 0; });
}

}  // namespace qzn::portable
