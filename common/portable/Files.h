// File calls that differ between POSIX and Windows, behind one shape: the
// callers keep POSIX file descriptors and errno. On Windows every file is
// opened in binary mode (text mode would turn a written 0x0a into 0x0d 0x0a).
#pragma once

#include <sys/stat.h>

#include <string>

// Windows has neither sockets nor symbolic links among stat's file types.
#ifndef S_ISSOCK
#define S_ISSOCK(mode) 0
#endif
#ifndef S_ISBLK
#define S_ISBLK(mode) 0
#endif
#ifndef S_ISFIFO
#define S_ISFIFO(mode) (((mode)&S_IFMT) == _S_IFIFO)
#endif

namespace qzn::portable {

// open(2) whose descriptor no child process inherits; -1 with errno set.
int OpenCloseOnExec(const std::string& path, int flags, int mode = 0666);
// A descriptor for standard output that no child inherits, in binary mode.
int DuplicateStandardOutput();
// Opens a file for reading; a FIFO's open does not wait for a writer (POSIX:
// the descriptor is non-blocking until MakeBlocking). -1 with errno set.
int OpenForReading(const std::string& path);
// A descriptor for standard input that no child inherits, in binary mode.
int DuplicateStandardInput();
void MakeBlocking(int fd);
// Waits at most timeoutMs for fd to have bytes or an end to read: 1 when it
// has, 0 on timeout, -1 with errno set. Windows reads pipes blocking: 1.
int WaitReadable(int fd, int timeoutMs);
// The folder part of a path, "." when it names none (Windows: either
// separator, and a drive's own "Z:\").
std::string FolderOf(const std::string& path);
// Opens a character device or a FIFO for writing without waiting for a
// reader: a FIFO nobody reads fails at once with errno ENXIO.
int OpenStreamForWriting(const std::string& path);
// The file a chain of symbolic links ends at (which need not exist); empty,
// with errno set, on a loop or an unreadable link.
std::string FollowLinks(std::string path);
// Gives the file its permission bits (mode < 0: leaves them) and flushes it
// to the disk; false with errno set.
bool FinishFile(int fd, int mode);
// Creates a new empty file in the temporary folder (TMPDIR or /tmp, on
// Windows the user's temporary folder) named stem, something unique, suffix;
// its path, or empty when none could be created.
std::string CreateTemporaryFile(const std::string& stem, const std::string& suffix);
// Renames from to to, replacing a file there (Windows' rename refuses to);
// false with errno set.
bool RenameOver(const std::string& from, const std::string& to);
// True when path names the file, pipe or terminal that standard output is.
bool IsStandardOutput(const std::string& path);

}  // namespace qzn::portable
