// The service's timers and waits on the dispatcher.
#pragma once

namespace qzn {

// Window timer of the re-enumeration step.
constexpr int TIMER_REENUMERATE = 1600;
constexpr int TIMER_REENUMERATE_MS = 500;
constexpr int WORKER_QUIT_WAIT_MS = 5000;

// Opens skipped while a request runs are retried on this timer.
constexpr int TIMER_DEFERRED_OPEN = 1601;
constexpr int TIMER_DEFERRED_OPEN_MS = 100;

// The watch for a device that restarts (after a HID firmware update or FPGA
// write, or a reset): it is taken as not back once this has passed since the
// write ended (ServiceSettings::comebackLimitMs, by default COMEBACK_LIMIT_MS).
constexpr int TIMER_COMEBACK_WATCH = 1602;
constexpr int COMEBACK_LIMIT_MS = 20000;

}  // namespace qzn
