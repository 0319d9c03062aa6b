#include <pthread.h>

#include <csignal>
#include <mutex>

#include "portable/StopEvents.h"

namespace qzn::portable {

namespace {

sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

struct StopEventWatcher::State {
    Callback callback;
    pthread_t thread{};
    bool started = false;
    std::mutex mutex;
    bool quit = false;

    static void* Run(void* self) {
        auto* me = static_cast<State*>(self);
        const sigset_t set = StopSet();
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0) continue;
            {
                std::lock_guard lock(me->mutex);
                if (me->quit) return nullptr;
            }
            me->callback(signal == SIGHUP ? StopEvent::HangUp : StopEvent::Interrupt);
        }
    }
};

void PrepareStopEvents() {
    const sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A reader that went away (a pipe to a closed terminal) must not end the
    // program in the middle of a write: the output is lost, the write goes on.
    std::signal(SIGPIPE, SIG_IGN);
}

StopEventWatcher::StopEventWatcher(Callback callback) : m_state(std::make_unique<State>()) {
    m_state->callback = std::move(callback);
    m_state->started = pthread_create(&m_state->thread, nullptr, &State::Run, m_state.get()) == 0;
}

StopEventWatcher::~StopEventWatcher() {
    if (!m_state->started) return;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->quit = true;
    }
    // Wakes the thread's sigwait; with quit set it is not taken as the user's.
    pthread_kill(m_state->thread, SIGTERM);
    pthread_join(m_state->thread, nullptr);
}

}  // namespace qzn::portable
