/*
 * Carries out the portable file calls directly on POSIX descriptors. Each descriptor handed to a
 * caller is marked close-on-exec in the call that creates it, so a child started by another thread
 * cannot inherit it in between. Failures leave the errno of the system call for the caller to
 * report.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "portable/Files.h"

namespace qzn::portable {

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // "/x" gives "/" and "a/b" gives "a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

int OpenForReading(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

int DuplicateStandardInput() {
    return fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
}

void MakeBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

int WaitReadable(int fd, int timeoutMs) {
    pollfd wanted{fd, POLLIN, 0};
    const int ready = poll(&wanted, 1, timeoutMs);
    // poll also reports a hang-up or an error here, so 1 promises that a read will not wait, not
    // that it finds bytes.
    return ready > 0 ? 1 : ready;
}

int OpenCloseOnExec(const std::string& path, int flags, int mode) {
    return open(path.c_str(), flags | O_CLOEXEC, mode);
}

int DuplicateStandardOutput() {
    return fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
}

int OpenStreamForWriting(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return fd;
    // Non-blocking mode was needed only for the open; writes should wait for a slow reader.
    MakeBlocking(fd);
    return fd;
}

std::string FollowLinks(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        // A failed lstat ends the chain too, so a link to a file not yet created yields that
        // file's name.
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
        // Some file systems, such as /proc, report a link's size as 0; 256 stands in for it.
        std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 256) + 1, '\0');
        const ssize_t got = readlink(path.c_str(), target.data(), target.size());
        if (got < 0) return {};
        target.resize(static_cast<size_t>(got));
        // A relative target counts from the link's own folder: "/a/b" pointing to "c" becomes
        // "/a/c".
        path = !target.empty() && target[0] == '/' ? target : FolderOf(path) + "/" + target;
    }
    errno = ELOOP;
    return {};
}

bool FinishFile(int fd, int mode) {
    return (mode < 0 || fchmod(fd, static_cast<mode_t>(mode)) == 0) && fsync(fd) == 0;
}

std::string CreateTemporaryFile(const std::string& stem, const std::string& suffix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string path =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + stem + "XXXXXX" + suffix;
    // mkstemps overwrites the six X in place, so path then holds the real name; it needs the
    // suffix length to find them.
    const int fd = mkstemps(path.data(), static_cast<int>(suffix.size()));
    if (fd < 0) return {};
    close(fd);
    return path;
}

bool RenameOver(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool IsStandardOutput(const std::string& path) {
    struct stat target {};
    struct stat out {};
    return stat(path.c_str(), &target) == 0 && fstat(STDOUT_FILENO, &out) == 0 &&
           target.st_dev == out.st_dev && target.st_ino == out.st_ino;
}

}  // namespace qzn::portable
