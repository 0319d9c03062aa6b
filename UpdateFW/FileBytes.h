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

// The sample images generated for the simulated device carry this marker; a
// real controller would run them and hang (or, from flash, not boot).
bool CarriesSimulatorMarker(const std::vector<uint8_t>& bytes);
bool FileCarriesSimulatorMarker(const std::string& path);

}  // namespace qzn
