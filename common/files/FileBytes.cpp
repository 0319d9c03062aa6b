/*
 * Reads an input whole into memory and writes an output that appears under its name only when
 * complete, unless it is a stream or written in place. Reading opens first, judges the kind of
 * file from the open descriptor, then loops to the end or the limit. On the writing side the
 * constructor picks one of three routes (stream, temporary file, direct); Write, Flush and Commit
 * then act on the descriptor and name it left behind. Failures are kept as an error number or
 * fault, which separate functions turn into text.
 */
#include "files/FileBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "portable/Files.h"

namespace qzn {

namespace {

constexpr size_t READ_CHUNK = 64 * 1024;
// How often a wait for a FIFO's writer looks at the stop check.
constexpr int STOP_POLL_MS = 100;

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

// Appends what fd holds up to its end; a pipe is waited for in short steps,
// so that a stop request ends the wait.
FileRead ReadToEnd(int fd, bool pipe, std::vector<uint8_t>& out, uint64_t maxLength, int& why,
                   const StopCheck& stopped) {
    for (;;) {
        if (pipe) {
            // Asked before each wait, so a silent pipe notices a stop within about one poll step.
            // Regular files never ask.
            if (stopped && stopped()) {
                why = EINTR;
                return FileRead::Stopped;
            }
            const int ready = portable::WaitReadable(fd, STOP_POLL_MS);
            if (ready < 0 && errno != EINTR) {
                why = errno;
                return FileRead::ReadFailed;
            }
            // Nothing ready yet, or a signal interrupted the wait: go round to the stop check
            // again.
            if (ready <= 0) continue;
        }
        const size_t have = out.size();
        // One byte past the limit tells a file of exactly maxLength from a longer one.
        const uint64_t room = maxLength - std::min<uint64_t>(maxLength, have) + 1;
        // With maxLength 100 and nothing read, room is 101. A file of 100 bytes fills 100, then
        // gets room 1 and reads 0: Ok. A longer one reaches 101 and is refused.
        out.resize(have + static_cast<size_t>(std::min<uint64_t>(READ_CHUNK, room)));
        const auto n = read(fd, out.data() + have, static_cast<unsigned>(out.size() - have));
        if (n < 0) {
            // Drops the bytes the resize added but read did not fill; the next round takes its
            // offset from the size.
            out.resize(have);
            if (errno == EINTR || errno == EAGAIN) continue;
            why = errno;
            return FileRead::ReadFailed;
        }
        out.resize(have + static_cast<size_t>(n));
        if (n == 0) return FileRead::Ok;
        if (out.size() > maxLength) {
            why = FILE_TOO_LARGE;
            return FileRead::TooLarge;
        }
    }
}

}  // namespace

FileRead ReadFileBytes(const std::string& path, std::vector<uint8_t>& out, uint64_t maxLength,
                       int* error, const StopCheck& stopped) {
    out.clear();
    int ignored = 0;
    int& why = error != nullptr ? *error : ignored;
    why = 0;
    // Descriptor closes what it holds, so standard input comes in as a duplicate.
    const Descriptor file{path == "-" ? portable::DuplicateStandardInput()
                                      : portable::OpenForReading(path)};
    if (file.fd < 0) {
        why = errno;
        return FileRead::OpenFailed;
    }
    struct stat info {};
    // Asked of the descriptor rather than the path, so the kind checked is that of the file
    // actually read, even if the name is replaced meanwhile.
    if (fstat(file.fd, &info) != 0) {
        why = errno;
        return FileRead::OpenFailed;
    }
    const bool pipe = S_ISFIFO(info.st_mode);
    if (!S_ISREG(info.st_mode) && !pipe) {
        why = S_ISDIR(info.st_mode)    ? EISDIR
              : S_ISCHR(info.st_mode)  ? CHARACTER_DEVICE
              : S_ISSOCK(info.st_mode) ? SOCKET_FILE
                                       : NOT_REGULAR_FILE;
        return FileRead::OpenFailed;
    }
    if (!pipe) {
        portable::MakeBlocking(file.fd);
        // Refuses early without reading. The limit in ReadToEnd is still needed, since a file can
        // grow or report a size of 0.
        if (info.st_size > 0 && static_cast<uint64_t>(info.st_size) > maxLength) {
            why = FILE_TOO_LARGE;
            return FileRead::TooLarge;
        }
        out.reserve(static_cast<size_t>(info.st_size) + 1);
    }
    const FileRead result = ReadToEnd(file.fd, pipe, out, maxLength, why, stopped);
    // A partly read file is never handed out: out is empty after every failure.
    if (result != FileRead::Ok) out.clear();
    return result;
}

std::string FileReadReason(int error, uint64_t maxLength) {
    // System error numbers are positive, so the negative codes share this switch without clashing.
    switch (error) {
        case 0:
            return {};
        case NOT_REGULAR_FILE:
            return "not a regular file";
        case FILE_TOO_LARGE:
            return "too large: more than " + std::to_string(maxLength) +
                   " bytes, the most that is read";
        case CHARACTER_DEVICE:
            return "a character device, not a file";
        case SOCKET_FILE:
            return "a socket, not a file";
        default:
            return std::strerror(error);
    }
}

std::string FileNameOf(const std::string& path) {
    // Either separator ends the folder part; a path that ends in one gives an empty name.
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

ReadBackError Reason(int error) {
    return ReadBackError{ReadBackFault::System, error, {}};
}

constexpr size_t WRITE_CHUNK = 64 * 1024;

bool WriteAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // write may take only part: of 10 bytes with 4 taken, the next round offers the remaining
        // 6.
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string WriteErrorText(const ReadBackError& error) {
    switch (error.fault) {
        case ReadBackFault::None:
            break;
        case ReadBackFault::System:
            return std::strerror(error.error);
        case ReadBackFault::BlockDevice:
            return "it is a block device (a disk): nothing is written onto one";
        case ReadBackFault::Socket:
            return "it is a socket";
        case ReadBackFault::UnreadFifo:
            return "nothing is reading from this FIFO";
        case ReadBackFault::CannotCreate:
            return "cannot create a file in " + PrintablePath(error.folder) + ": " +
                   std::strerror(error.error);
    }
    return {};
}

// Every refusal leaves m_fd at -1 with m_error set, and Write and Commit then return false.
ReadBackFile::ReadBackFile(const std::string& path, WriteMode mode) : m_target(path) {
    if (path == "-") {
        m_fd = portable::DuplicateStandardOutput();
        if (m_fd < 0) m_error = Reason(errno);
        m_stream = true;
        return;
    }
    struct stat info {};
    // stat follows links, so the kind is the target's, and a link to a missing file gives ENOENT
    // like a new name.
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
        // The -1 tells both openers that there is no existing file whose mode matters.
        if (mode == WriteMode::Direct)
            OpenDirect(target, -1);
        else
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
        // Renaming over a file needs write permission on its folder only; without this check a
        // read-only file would be replaced.
        if (target.empty() || access(target.c_str(), W_OK) != 0) {
            m_error = Reason(errno);
            return;
        }
        if (mode == WriteMode::Direct)
            OpenDirect(target, static_cast<int>(info.st_mode & 07777));
        else
            OpenTemporary(target, static_cast<int>(info.st_mode & 07777));
    }
}

// Only the sign of mode counts here: an existing file is emptied in place and so keeps its own
// mode.
void ReadBackFile::OpenDirect(const std::string& target, int mode) {
    m_target = target;
    // O_EXCL for a new file: a name that appeared since it was looked at is
    // not written through.
    m_fd =
        portable::OpenCloseOnExec(target, O_WRONLY | O_CREAT | (mode < 0 ? O_EXCL : O_TRUNC), 0666);
    if (m_fd < 0) {
        // EEXIST means the name was taken in the meantime, so the folder is not blamed.
        m_error = mode < 0 && errno != EEXIST ? ReadBackError{ReadBackFault::CannotCreate, errno,
                                                              portable::FolderOf(target)}
                                              : Reason(errno);
        return;
    }
    m_created = mode < 0;
}

int64_t ReadBackFile::Seek(int64_t offset, int whence) {
    if (!Seekable()) return -1;
    // Pending bytes belong at the old offset, so they go out before the move. With 100 bytes
    // written and 20 pending, SEEK_CUR by 0 gives 120.
    if (!Flush()) return -1;
    const auto at = lseek(m_fd, static_cast<off_t>(offset), whence);
    if (at < 0) m_error = Reason(errno);
    return at;
}

void ReadBackFile::OpenTemporary(const std::string& target, int mode) {
    static std::atomic<unsigned> counter{0};
    m_target = target;
    m_mode = mode;
    // The process ID and shared counter keep names apart, as in "out.img.part4321-1". Only a
    // leftover of the same name is worth another try; other errors end the loop.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp =
            target + ".part" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        // O_EXCL: never open a file (or a link) that is there already.
        m_fd = portable::OpenCloseOnExec(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (m_fd >= 0) {
            m_temp = temp;
            return;
        }
        if (errno != EEXIST) break;
    }
    // Braces evaluate left to right, so errno is read before FolderOf runs.
    m_error = ReadBackError{ReadBackFault::CannotCreate, errno, portable::FolderOf(target)};
}

ReadBackFile::~ReadBackFile() {
    // Pending bytes are not written here: without Flush or Commit they are lost.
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
    // True may mean only buffered: 65000 bytes pending plus 1000 passes 65536 and is written now,
    // less waits. A write error can therefore surface in a later call.
    return m_pending.size() < WRITE_CHUNK || Flush();
}

bool ReadBackFile::Flush() {
    const bool ok = m_pending.empty() || WriteAll(m_fd, m_pending.data(), m_pending.size());
    if (!ok) m_error = Reason(errno);
    m_pending.clear();
    return ok;
}

// The order matters: data, then mode, then close, and the rename last, so the target name never
// shows an unfinished temporary file.
bool ReadBackFile::Commit() {
    if (m_fd < 0) return false;
    bool ok = Flush();
    if (ok && !m_stream) {
        ok = portable::FinishFile(m_fd, m_mode);
        if (!ok) m_error = Reason(errno);
    }
    // close comes first in the test so that it runs even after a failure; its own error is kept
    // only if none came before.
    if (close(m_fd) != 0 && ok) {
        m_error = Reason(errno);
        ok = false;
    }
    // Keeps the destructor from closing twice and makes a second Commit return false.
    m_fd = -1;
    // Streams and Direct files are done here. After a failure m_temp stays set, so the destructor
    // removes the temporary file.
    if (!ok || m_stream || m_temp.empty()) return ok;
    if (!portable::RenameOver(m_temp, m_target)) {
        m_error = Reason(errno);
        return false;
    }
    m_temp.clear();
    return true;
}

bool FileExists(const std::string& path) {
    struct stat info {};
    // Links are followed; a folder, a device or a failed stat counts as no file.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace qzn
