// Reading a whole file into memory, telling an open failure from a short read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qzn {

enum class FileRead { Ok, OpenFailed, ReadFailed, TooLarge };

// Why a file could not be read: the system's error number, or NOT_REGULAR_FILE
// (a device node, a pipe, ...).
constexpr int NOT_REGULAR_FILE = -1;

// Only regular files open. Files longer than maxLength are not read. error,
// when given, receives why an open or a read failed (0 otherwise).
FileRead ReadFileBytes(const std::string& path, std::vector<uint8_t>& out, uint64_t maxLength,
                       int* error = nullptr);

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
    BlockDevice,  // a read-back is never written onto a disk
    Socket,
    UnreadFifo,    // a FIFO that nothing reads
    CannotCreate,  // no file can be created in folder: error says why
};
struct ReadBackError {
    ReadBackFault fault = ReadBackFault::None;
    int error = 0;  // errno
    std::string folder;
};

// Where a read-back goes, written as cp writes a file: a new name or a regular
// file under a temporary name in its folder, renamed by Commit (an existing
// file keeps its mode); a symbolic link followed to what it names; a character
// device or a FIFO written straight through; "-" standard output. A folder, a
// block device or a socket is refused. The refusal, and a folder where no file
// can be created, are known as soon as it is constructed, before any device is
// touched: Error() then says why.
class ReadBackFile final : public ReadBackSink {
  public:
    explicit ReadBackFile(const std::string& path);
    ~ReadBackFile() override;  // removes the temporary file unless committed
    ReadBackFile(const ReadBackFile&) = delete;
    ReadBackFile& operator=(const ReadBackFile&) = delete;

    bool IsOpen() const override { return m_fd >= 0; }
    // Why it is not open: the system's reason, or what kind of file refused it.
    const ReadBackError& Error() const { return m_error; }
    // True when the bytes go straight to their target (a device, a FIFO, "-").
    bool Streams() const { return m_stream; }
    bool Write(const uint8_t* data, size_t length) override;
    // Flushes and closes; a temporary file is then renamed. False (and nothing
    // new under the name) on failure.
    bool Commit() override;

  private:
    void OpenTemporary(const std::string& target, int mode);
    bool Flush();

    std::string m_target;
    std::string m_temp;
    ReadBackError m_error;
    int m_fd = -1;
    int m_mode = -1;  // the replaced file's mode, kept
    bool m_stream = false;
    // A file's bytes not written yet: one write per 64 KiB rather than per
    // page, which would cost the read a system call between two exchanges.
    // A stream gets each page as it is read.
    std::vector<uint8_t> m_pending;
};

// The sample images generated for the simulated device carry this marker; a
// real controller would run them and hang (or, from flash, not boot).
bool CarriesSimulatorMarker(const std::vector<uint8_t>& bytes);

}  // namespace qzn
