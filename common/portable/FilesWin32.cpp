#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "portable/Files.h"

namespace qzn::portable {

namespace {

// A Win32 error as the errno value the callers report through strerror.
int ErrnoOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return EACCES;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        default:
            return EIO;
    }
}

struct HandleCloser {
    HANDLE handle;
    ~HandleCloser() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

bool Identify(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
    return handle != INVALID_HANDLE_VALUE && handle != nullptr &&
           GetFileInformationByHandle(handle, &info) != 0;
}

}  // namespace

int OpenCloseOnExec(const std::string& path, int flags, int mode) {
    return _open(path.c_str(), flags | _O_BINARY | _O_NOINHERIT, mode);
}

int DuplicateStandardOutput() {
    const int fd = _dup(1);
    if (fd >= 0) _setmode(fd, _O_BINARY);
    return fd;
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) {
        // "Z:x.bit" is in drive Z's current folder.
        return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
    }
    // The root of a drive (Z:\x.bit) or of the current drive (\x.bit).
    if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
    return path.substr(0, slash);
}

int OpenForReading(const std::string& path) {
    return _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int DuplicateStandardInput() {
    const int fd = _dup(0);
    if (fd >= 0) _setmode(fd, _O_BINARY);
    return fd;
}

void MakeBlocking(int /*fd*/) {}

int WaitReadable(int /*fd*/, int /*timeoutMs*/) {
    return 1;
}

int OpenStreamForWriting(const std::string& path) {
    return _open(path.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
}

// Symbolic links are rare on Windows and resolved by the system when opened;
// the name itself is the target.
std::string FollowLinks(std::string path) {
    return path;
}

// Windows keeps no permission bits beyond read-only, which a file being
// replaced cannot have (it was checked writable).
bool FinishFile(int fd, int /*mode*/) {
    return _commit(fd) == 0;
}

std::string CreateTemporaryFile(const std::string& stem, const std::string& suffix) {
    static std::atomic<unsigned> counter{0};
    char folder[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof folder, folder);
    if (length == 0 || length > MAX_PATH) return {};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path =
            std::string(folder) + stem + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(GetTickCount()) + "-" + std::to_string(++counter) + suffix;
        const int fd = OpenCloseOnExec(path, _O_WRONLY | _O_CREAT | _O_EXCL, _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            _close(fd);
            return path;
        }
        if (errno != EEXIST) break;
    }
    return {};
}

bool RenameOver(const std::string& from, const std::string& to) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    errno = ErrnoOf(GetLastError());
    return false;
}

// st_ino is always 0 on Windows: the volume and the file index tell files apart.
bool IsStandardOutput(const std::string& path) {
    const HandleCloser file{
        CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    BY_HANDLE_FILE_INFORMATION target{};
    BY_HANDLE_FILE_INFORMATION out{};
    return Identify(file.handle, target) && Identify(GetStdHandle(STD_OUTPUT_HANDLE), out) &&
           target.dwVolumeSerialNumber == out.dwVolumeSerialNumber &&
           target.nFileIndexHigh == out.nFileIndexHigh && target.nFileIndexLow == out.nFileIndexLow;
}

}  // namespace qzn::portable
