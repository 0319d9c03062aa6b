// Reading a whole file into memory, telling an open failure from a short read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qzn {

enum class FileRead { Ok, OpenFailed, ReadFailed, TooLarge };

// Only regular files open. Files longer than maxLength are not read.
FileRead ReadFileBytes(const std::string& path, std::vector<uint8_t>& out, uint64_t maxLength);

bool FileExists(const std::string& path);

}  // namespace qzn
