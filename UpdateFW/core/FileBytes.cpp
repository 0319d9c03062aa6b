/*
 * Reads a whole file into memory under a size limit, and writes a read-back to a file or a stream.
 * For a regular or new target, ReadBackFile gathers bytes in m_pending, flushes them to a
 * temporary file beside the target and renames that over the target in Commit. If Commit is not
 * reached or fails, the destructor removes the temporary file. Streams get the bytes of each Write
 * at once, with no temporary file.
 */
#include "core/FileBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "portable/Files.h"

namespace qzn {

namespace {
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
}  // namespace

FileRead ReadFileBytes(const std::string& path, std::vector<uint8_t>& out, uint64_t maxLength,
                       int* error) {
    out.clear();
    int ignored = 0;
    int& why = error != nullptr ? *error : ignored;
    why = 0;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        why = errno;
        return FileRead::OpenFailed;
    }
    struct stat info {};
    // Asks the open handle rather than the path, so the checks and the read concern the same file
    // even if the path is replaced meanwhile.
    if (fstat(fileno(file.get()), &info) != 0) {
        why = errno;
        return FileRead::OpenFailed;
    }
    if (!S_ISREG(info.st_mode)) {
        why = S_ISDIR(info.st_mode) ? EISDIR : NOT_REGULAR_FILE;
        return FileRead::OpenFailed;
    }
    if (info.st_size < 0) return FileRead::ReadFailed;
    if (static_cast<uint64_t>(info.st_size) > maxLength) return FileRead::TooLarge;
    out.resize(static_cast<size_t>(info.st_size));
    if (out.empty()) return FileRead::Ok;
    // The size was fixed by fstat, so a file that shrank since then ends here with a short count
    // and, without a stream error, a reason of 0.
    if (std::fread(out.data(), 1, out.size(), file.get()) != out.size()) {
        why = std::ferror(file.get()) ? (errno != 0 ? errno : EIO) : 0;
        out.clear();
        return FileRead::ReadFailed;
    }
    return FileRead::Ok;
}

std::string FileNameOf(const std::string& path) {
    // Both separators count: "fw/a.bin" and "fw\a.bin" give "a.bin", and a path ending in a
    // separator gives an empty name.
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

ReadBackError Reason(int error) {
    return ReadBackError{ReadBackFault::System, error, {}};
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // For "/a.bin" the part before the slash is empty, so the root is named instead.
    return slash == 0 ? "/" : path.substr(0, slash);
}

constexpr size_t WRITE_CHUNK = 64 * 1024;

bool WriteAll(int fd, const uint8_t* data, size_t length) {
    // write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from where it stopped.
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

ReadBackFile::ReadBackFile(const std::string& path) : m_target(path) {
    if (path == "-") {
        // A duplicate, so that closing m_fd leaves the process's own standard output open.
        m_fd = portable::DuplicateStandardOutput();
        if (m_fd < 0) m_error = Reason(errno);
        m_stream = true;
        return;
    }
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            m_error = Reason(errno);
            return;
        }
        // A new file; through a link that names none yet, the file it names.
        const std::string target = portable::FollowLinks(path);
        if (target.empty()) {
            m_error = Reason(errno);
            return;
        }
        OpenTemporary(target, -1);
        return;
    }
    if (S_ISDIR(info.st_mode)) {
        m_error = Reason(EISDIR);
    } else if (S_ISBLK(info.st_mode)) {
        m_error.fault = ReadBackFault::BlockDevice;
    } else if (S_ISSOCK(info.st_mode)) {
        m_error.fault = ReadBackFault::Socket;
    } else if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode)) {
        // Written straight through, as cp does. A FIFO nobody reads would
        // block the open: that is said now rather than waited for.
        m_fd = portable::OpenStreamForWriting(path);
        if (m_fd < 0) {
            m_error = errno == ENXIO ? ReadBackError{ReadBackFault::UnreadFifo, ENXIO, {}}
                                     : Reason(errno);
            return;
        }
        m_stream = true;
    } else {
        const std::string target = portable::FollowLinks(path);
        // A rename needs write permission on the folder, not on the file; without this check a
        // read-only target could be replaced.
        if (target.empty() || access(target.c_str(), W_OK) != 0) {
            m_error = Reason(errno);
            return;
        }
        OpenTemporary(target, static_cast<int>(info.st_mode & 07777));
    }
}

void ReadBackFile::OpenTemporary(const std::string& target, int mode) {
    // Shared by all objects, so two writers in one process get different names; the process ID
    // keeps processes apart.
    static std::atomic<unsigned> counter{0};
    m_target = target;
    m_mode = mode;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp =
            target + ".part" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        // O_EXCL: never open a file (or a link) that is there already.
        m_fd = portable::OpenCloseOnExec(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (m_fd >= 0) {
            m_temp = temp;
            return;
        }
        // Only a name already taken is worth another try with the next counter value.
        if (errno != EEXIST) break;
    }
    m_error = ReadBackError{ReadBackFault::CannotCreate, errno, FolderOf(target)};
}

ReadBackFile::~ReadBackFile() {
    if (m_fd >= 0) close(m_fd);
    if (!m_temp.empty()) unlink(m_temp.c_str());
}

bool ReadBackFile::Write(const uint8_t* data, size_t length) {
    if (m_fd < 0) return false;
    if (m_stream) {
        if (WriteAll(m_fd, data, length)) return true;
        m_error = Reason(errno);
        return false;
    }
    if (m_pending.capacity() == 0) m_pending.reserve(WRITE_CHUNK);
    m_pending.insert(m_pending.end(), data, data + length);
    // True may only mean that the bytes are buffered; a disk error can show up at a later Write or
    // in Commit.
    return m_pending.size() < WRITE_CHUNK || Flush();
}

bool ReadBackFile::Flush() {
    const bool ok = m_pending.empty() || WriteAll(m_fd, m_pending.data(), m_pending.size());
    if (!ok) m_error = Reason(errno);
    m_pending.clear();
    return ok;
}

bool ReadBackFile::Commit() {
    if (m_fd < 0) return false;
    bool ok = Flush();
    if (ok && !m_stream) {
        ok = portable::FinishFile(m_fd, m_mode);
        if (!ok) m_error = Reason(errno);
    }
    // close can report a delayed write error, so it counts as a failure, but it does not replace
    // an earlier reason.
    if (close(m_fd) != 0 && ok) {
        m_error = Reason(errno);
        ok = false;
    }
    // Keeps the destructor from closing the descriptor again and makes a second Commit return
    // false.
    m_fd = -1;
    if (!ok || m_stream) return ok;
    if (!portable::RenameOver(m_temp, m_target)) {
        m_error = Reason(errno);
        return false;
    }
    // The temporary name is gone after the rename; clearing it leaves the destructor nothing to
    // unlink.
    m_temp.clear();
    return true;
}

bool FileExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool CarriesSimulatorMarker(const std::vector<uint8_t>& bytes) {
    // The marker may stand at any offset; empty input gives false.
    static const std::string MARKER = "QZN-SIM:";
    return std::search(bytes.begin(), bytes.end(), MARKER.begin(), MARKER.end()) != bytes.end();
}

}  // namespace qzn
