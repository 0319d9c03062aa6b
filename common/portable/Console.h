// The console a command-line program runs in: whether a standard stream is a
// terminal, waiting for typed input, and the program's own path.
#pragma once

#include <string>

namespace qzn::portable {

// fd 0, 1 or 2. On Windows only a console counts (not the NUL device).
bool IsTerminal(int fd);

enum class InputWait { Ready, TimedOut, Failed };
// Waits up to timeoutMs for standard input to have something to read.
InputWait WaitForStandardInput(int timeoutMs);

// Windows: output as UTF-8 and the terminal's escape sequences honoured, as
// on Linux terminals. Nothing elsewhere.
void PrepareConsole();

// The running program's full path; argv0 when it cannot be found.
std::string ProgramPath(const char* argv0);

}  // namespace qzn::portable
