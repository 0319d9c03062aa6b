/*
 * Answers console questions on POSIX systems with isatty, poll and the /proc/self/exe link.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "portable/Console.h"

namespace qzn::portable {

bool IsTerminal(int fd) {
    return isatty(fd) == 1;
}

InputWait WaitForStandardInput(int timeoutMs) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&in, 1, timeoutMs);
    if (ready > 0) return InputWait::Ready;
    // A signal that interrupts poll counts as a timeout, so TimedOut may come before timeoutMs has
    // passed.
    if (ready == 0 || errno == EINTR) return InputWait::TimedOut;
    return InputWait::Failed;
}

void PrepareConsole() {}

std::string ProgramPath(const char* argv0) {
    std::error_code ec;
    std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // Without a readable /proc link, argv0 is returned as given.
    if (ec || path.empty()) path = argv0 != nullptr ? argv0 : "";
    return path;
}

}  // namespace qzn::portable
