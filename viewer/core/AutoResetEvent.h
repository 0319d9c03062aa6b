// The "Continue" event: auto-reset, initially not signalled. Wait consumes a
// signal; a Set before the Wait is not lost.
#pragma once

#include <condition_variable>
#include <mutex>

namespace qzn::viewer {

class WaitableEvent {
  public:
    virtual ~WaitableEvent() = default;
    virtual void Set() = 0;
    virtual void Reset() = 0;
    // True when signalled within timeoutMs.
    virtual bool Wait(int timeoutMs) = 0;
};

class AutoResetEvent : public WaitableEvent {
  public:
    void Set() override;
    void Reset() override;
    bool Wait(int timeoutMs) override;

  private:
    std::mutex m_mutex;  // protects m_signalled
    std::condition_variable m_cv;
    bool m_signalled = false;
};

}  // namespace qzn::viewer
