/*
 * Delivers tasks and timer ticks through m_context, so they run on the event loop of the thread
 * that object lives on. Post always queues, even from that thread, so a task never runs inside the
 * call that posts it.
 */
#include "QtDispatcher.h"

namespace qzn {

QtDispatcher::QtDispatcher() = default;

QtDispatcher::~QtDispatcher() {
    CloseInvokes();
    for (auto& [id, timer] : m_timers) delete timer;
}

void QtDispatcher::Post(Task task) {
    QMetaObject::invokeMethod(&m_context, std::move(task), Qt::QueuedConnection);
}

void QtDispatcher::WakeForInvokes() {
    QMetaObject::invokeMethod(
        &m_context, [this] { ServeInvokes(); }, Qt::QueuedConnection);
}

void QtDispatcher::SetTimer(int id, int periodMs, Task task) {
    // Otherwise the old timer would keep firing with no map entry to stop it.
    KillTimer(id);
    auto* timer = new QTimer(&m_context);
    timer->setInterval(periodMs);
    QObject::connect(timer, &QTimer::timeout, &m_context, std::move(task));
    m_timers[id] = timer;
    timer->start();
}

void QtDispatcher::KillTimer(int id) {
    auto it = m_timers.find(id);
    if (it == m_timers.end()) return;
    // The timer may be killed from its own timeout handler: delete it later.
    it->second->stop();
    it->second->deleteLater();
    // Erased at once, so the handler may set the same id again.
    m_timers.erase(it);
}

}  // namespace qzn
