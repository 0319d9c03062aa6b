/*
 * Prints a moment's name and steady-clock time the first time it is marked, provided the
 * environment switch was on at the first call.
 */
#include "StartupTrace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace qzn {

void MarkStartup(const char* moment) {
    static const bool enabled = [] {
        const char* value = std::getenv("QZN_STARTUP_TRACE");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    if (!enabled) return;
    // Taken before the lock, so that waiting for another thread's mark is not counted.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    static std::mutex lock;
    static std::set<std::string> seen;
    const std::lock_guard<std::mutex> hold(lock);
    if (!seen.insert(moment).second) return;
    std::fprintf(
        stderr, "qzn-startup %s %lld\n", moment,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    std::fflush(stderr);
}

}  // namespace qzn
