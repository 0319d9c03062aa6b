/*
 * Puts Win32 console and standard input calls behind portable functions. WaitForStandardInput
 * picks its method by what standard input is: a console's event queue is searched for a key, a
 * pipe is asked for its byte count, and the rest counts as ready at once. IsConsole is the test
 * shared by the wait, IsTerminal and PrepareConsole.
 */
#include <io.h>
#include <windows.h>

#include <string>
#include <vector>

#include "portable/Console.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace qzn::portable {

namespace {

// GetConsoleMode fails on files and pipes, so its success is the test; the mode itself is dropped.
bool IsConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && handle != nullptr &&
           GetConsoleMode(handle, &mode) != 0;
}

// A console is signalled for any event (a mouse move, a focus change): only a
// key pressed counts as input; the other events are taken off the queue.
InputWait WaitForConsoleKey(HANDLE in, int timeoutMs) {
    const DWORD waited = WaitForSingleObject(in, static_cast<DWORD>(timeoutMs));
    if (waited == WAIT_TIMEOUT) return InputWait::TimedOut;
    if (waited != WAIT_OBJECT_0) return InputWait::Failed;
    DWORD count = 0;
    if (!GetNumberOfConsoleInputEvents(in, &count)) return InputWait::Failed;
    std::vector<INPUT_RECORD> events(count > 0 ? count : 1);
    DWORD peeked = 0;
    if (!PeekConsoleInputA(in, events.data(), static_cast<DWORD>(events.size()), &peeked))
        return InputWait::Failed;
    // Peeking leaves the key press in the queue for the read that follows.
    for (DWORD i = 0; i < peeked; ++i) {
        if (events[i].EventType == KEY_EVENT && events[i].Event.KeyEvent.bKeyDown)
            return InputWait::Ready;
    }
    DWORD read = 0;
    // Left in the queue, these records would keep the handle signalled and the next wait would
    // return at once.
    if (peeked > 0) ReadConsoleInputA(in, events.data(), peeked, &read);
    // This can come well before timeoutMs has passed, so TimedOut means only that no key was seen
    // yet.
    return InputWait::TimedOut;
}

}  // namespace

bool IsTerminal(int fd) {
    return IsConsole(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

InputWait WaitForStandardInput(int timeoutMs) {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == INVALID_HANDLE_VALUE || in == nullptr) return InputWait::Failed;
    if (IsConsole(in)) return WaitForConsoleKey(in, timeoutMs);
    if (GetFileType(in) == FILE_TYPE_PIPE) {
        DWORD available = 0;
        // A pipe whose writer has gone reads as the end of input at once.
        if (!PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr) || available > 0)
            return InputWait::Ready;
        // Bytes that arrive during the sleep are noticed on the next call.
        Sleep(static_cast<DWORD>(timeoutMs));
        return InputWait::TimedOut;
    }
    return InputWait::Ready;  // a file never blocks
}

void PrepareConsole() {
    SetConsoleOutputCP(CP_UTF8);
    for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE handle = GetStdHandle(which);
        DWORD mode = 0;
        if (IsConsole(handle) && GetConsoleMode(handle, &mode))
            SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
}

std::string ProgramPath(const char* argv0) {
    std::string path(MAX_PATH, '\0');
    for (int attempt = 0; attempt < 8; ++attempt) {
        // A path that does not fit returns the full buffer size, so only a shorter length is a
        // whole path. The buffer doubles from 260 to 33280 characters by the eighth try.
        const DWORD length =
            GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) break;
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
    return argv0 != nullptr ? argv0 : "";
}

}  // namespace qzn::portable
