// The files every program reads and writes: an input image read whole, and
// an output written as cp writes one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qzn {

enum class FileRead { Ok, OpenFailed, ReadFailed, TooLarge, Stopped };

// Why a file could not be read: the system's error number, or one of these.
constexpr int NOT_REGULAR_FILE = -1;  // a block device
constexpr int FILE_TOO_LARGE = -2;
constexpr int CHARACTER_DEVICE = -3;
constexpr int SOCKET_FILE = -4;

// Asked while a pipe or FIFO is waited for: true ends the read (Stopped).
using StopCheck = std::function<bool()>;

// Reads a regular file, or a pipe or FIFO to its end; "-" is standard input.
// A FIFO's open never waits for a writer: its wait ends when stopped says
// so. A folder, a device or a socket is refused, and so is anything longer
// than maxLength. error, when given, receives why (0 after Ok).
FileRead ReadFileBytes(const std::string& path, std::vector<uint8_t>& out, uint64_t maxLength,
                       int* error = nullptr, const StopCheck& stopped = {});

// Why a read failed, for people: the system's reason or the kind of file
// that is refused; maxLength names the limit of a file that is too large.
std::string FileReadReason(int error, uint64_t maxLength);

// Text from outside (a file name, a device's answer) as it may be printed:
// printable UTF-8 is kept; control bytes (C0, DEL and the C1 range) and bytes
// that are not UTF-8 are written as \xNN, so that the text cannot move the
// cursor, forge a line or break a JSON document; so is the backslash unless
// keepBackslash.
std::string PrintableText(std::string_view bytes, bool keepBackslash);
// A path as it may be printed: PrintableText keeping backslashes (Windows'
// separator).
std::string PrintablePath(const std::string& path);

bool FileExists(const std::string& path);

// The last part of a path ("Update.img" of "/a/b/Update.img").
std::string FileNameOf(const std::string& path);

// Where read-back bytes go: kept only once Commit succeeds.
class ReadBackSink {
  public:
    virtual ~ReadBackSink() = default;
    virtual bool IsOpen() const = 0;
    virtual bool Write(const uint8_t* data, size_t length) = 0;
    virtual bool Commit() = 0;
};

// Why a read-back file is not open, or its last write or commit failed.
enum class ReadBackFault {
    None,
    System,       // the system's reason: error
    BlockDevice,  // a disk: never written onto
    Socket,
    UnreadFifo,    // a FIFO that nothing reads
    CannotCreate,  // no file can be created in folder: error says why
};
struct ReadBackError {
    ReadBackFault fault = ReadBackFault::None;
    int error = 0;  // errno
    std::string folder;
};

// Why an output file could not be opened or written, for people.
std::string WriteErrorText(const ReadBackError& error);

// How a new or regular file is written: under a temporary name renamed when
// whole (nothing half-written is ever under the name), or straight into it
// (what a kill leaves of a recording still plays).
enum class WriteMode { Replace, Direct };

// An output file written as cp writes one: a new name or a regular file
// under a temporary name in its folder, renamed by Commit (an existing file
// keeps its mode), or in Direct mode written in place; a symbolic link
// followed to what it names; a character device or a FIFO written straight
// through; "-" standard output. A folder, a block device or a socket is
// refused. The refusal, and a folder where no file can be created, are known
// as soon as it is constructed, before any device is touched: Error() then
// says why.
class ReadBackFile final : public ReadBackSink {
  public:
    explicit ReadBackFile(const std::string& path, WriteMode mode = WriteMode::Replace);
    ~ReadBackFile() override;  // removes the temporary file unless committed
    ReadBackFile(const ReadBackFile&) = delete;
    ReadBackFile& operator=(const ReadBackFile&) = delete;

    bool IsOpen() const override { return m_fd >= 0; }
    // Why it is not open: the system's reason, or what kind of file refused it.
    const ReadBackError& Error() const { return m_error; }
    // True when the bytes go straight to their target (a device, a FIFO, "-").
    bool Streams() const { return m_stream; }
    bool Write(const uint8_t* data, size_t length) override;
    // Direct mode into a regular file only: moves to offset (whence as for
    // lseek) after writing what is pending; the new offset, or -1.
    int64_t Seek(int64_t offset, int whence);
    bool Seekable() const { return m_fd >= 0 && !m_stream && m_temp.empty(); }
    // The file the bytes end up in (a link's target); its size once written.
    const std::string& Target() const { return m_target; }
    // True when this file was not there before it was opened.
    bool Created() const { return m_created; }
    // Flushes and closes; a temporary file is then renamed. False (and nothing
    // new under the name) on failure.
    bool Commit() override;
    // Writes what is pending now: in Direct mode, what a kill leaves of the
    // file then reaches up to here. False (the reason in Error()) on failure.
    bool Flush();

  private:
    void OpenTemporary(const std::string& target, int mode);
    void OpenDirect(const std::string& target, int mode);

    std::string m_target;
    std::string m_temp;
    ReadBackError m_error;
    int m_fd = -1;
    int m_mode = -1;  // the replaced file's mode, kept
    bool m_stream = false;
    bool m_created = false;
    // A file's bytes not written yet: one write per 64 KiB rather than per
    // page, which would cost the read a system call between two exchanges.
    // A stream gets each page as it is read.
    std::vector<uint8_t> m_pending;
};

}  // namespace qzn
