// Start-up moments for bench_startup: with QZN_STARTUP_TRACE=1 in the
// environment, the first MarkStartup of each moment prints
// "qzn-startup MOMENT NS" to standard error, NS being the steady clock
// (CLOCK_MONOTONIC on Linux) in nanoseconds. Without it nothing is printed.
#pragma once

namespace qzn {

// moment: a word without spaces ("painted", "queried"). Any thread.
void MarkStartup(const char* moment);

}  // namespace qzn
