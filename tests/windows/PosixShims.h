// The three POSIX calls the shared test sources use that mingw lacks; put in
// front of every file of the windows tests (-include), so the sources stay as
// they are on Linux.
#pragma once

#ifdef _WIN32
#include <direct.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && std::getenv(name) != nullptr) return 0;
    return _putenv_s(name, value);
}

// An empty value removes the variable from the C runtime's environment.
inline int unsetenv(const char* name) {
    return _putenv_s(name, "");
}

inline char* mkdtemp(char* pattern) {
    const size_t length = std::strlen(pattern);
    if (length < 6 || std::strcmp(pattern + length - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string unique = std::to_string(GetCurrentProcessId() % 1000) +
                                   std::to_string(GetTickCount() % 100 + 100 * (++counter % 10));
        std::memcpy(pattern + length - 6, (unique + "000000").c_str(), 6);
        if (_mkdir(pattern) == 0) return pattern;
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}
#endif
