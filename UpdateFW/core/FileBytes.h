// Reading a whole file into memory, telling an open failure from a short read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qzn {

enum class FileRead { Ok, OpenFailed, ReadFailed, TooLarge };

// Only regular files open. Files longer than maxLength are not read.
FileRead ReadFileBytes(const std::string& path, std::vector<uint8_t>& out, uint64_t maxLength);

bool FileExists(const std::string& path);

// Where read-back bytes go: kept only once Commit succeeds.
class ReadBackSink {
  public:
    virtual ~ReadBackSink() = default;
    virtual bool IsOpen() const = 0;
    virtual bool Write(const uint8_t* data, size_t length) = 0;
    virtual bool Commit() = 0;
};

// A read-back file: written under a temporary name in its folder and given its
// own name only by Commit. A read that fails leaves no file that looks like a
// design behind, and an existing file of that name stays as it was.
class ReadBackFile final : public ReadBackSink {
  public:
    explicit ReadBackFile(const std::string& path);
    ~ReadBackFile() override;  // removes the temporary file unless committed
    ReadBackFile(const ReadBackFile&) = delete;
    ReadBackFile& operator=(const ReadBackFile&) = delete;

    bool IsOpen() const override { return m_file != nullptr; }
    bool Write(const uint8_t* data, size_t length) override;
    // Flushes, closes and renames; false (and nothing under the name) on failure.
    bool Commit() override;

  private:
    std::string m_path;
    std::string m_temp;
    std::FILE* m_file = nullptr;
};

// The sample images generated for the simulated device carry this marker; a
// real controller would run them and hang (or, from flash, not boot).
bool CarriesSimulatorMarker(const std::vector<uint8_t>& bytes);

}  // namespace qzn
