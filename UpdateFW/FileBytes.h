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

// A read-back file: written under a temporary name in its folder and given its
// own name only by Commit. A read that fails leaves no file that looks like a
// design behind, and an existing file of that name stays as it was.
class ReadBackFile {
  public:
    explicit ReadBackFile(const std::string& path);
    ~ReadBackFile();  // removes the temporary file unless committed
    ReadBackFile(const ReadBackFile&) = delete;
    ReadBackFile& operator=(const ReadBackFile&) = delete;

    bool IsOpen() const { return m_file != nullptr; }
    bool Write(const uint8_t* data, size_t length);
    // Flushes, closes and renames; false (and nothing under the name) on failure.
    bool Commit();

  private:
    std::string m_path;
    std::string m_temp;
    std::FILE* m_file = nullptr;
};

// The sample images generated for the simulated device carry this marker; a
// real controller would run them and hang (or, from flash, not boot).
bool CarriesSimulatorMarker(const std::vector<uint8_t>& bytes);
bool FileCarriesSimulatorMarker(const std::string& path);

}  // namespace qzn
