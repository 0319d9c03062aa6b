// Dispatcher on the Qt event loop of the thread that creates it.
#pragma once

#include <QObject>
#include <QTimer>
#include <map>

#include "Dispatcher.h"

namespace qzn {

class QtDispatcher : public Dispatcher {
  public:
    QtDispatcher();
    ~QtDispatcher() override;

    void Post(Task task) override;
    void SetTimer(int id, int periodMs, Task task) override;
    void KillTimer(int id) override;

  protected:
    void WakeForInvokes() override;

  private:
    QObject m_context;  // lives on the UI thread; queued calls are delivered to it
    std::map<int, QTimer*> m_timers;
};

}  // namespace qzn
