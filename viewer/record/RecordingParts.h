// How a recording goes on over several files: the names of the files after
// the first, splitting by size or length, and the free space it checks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qzn::record {

// Where a recording is cut into the next file: at a size, after a length,
// or (both 0) never.
struct SplitRule {
    int64_t bytes = 0;
    int64_t seconds = 0;
    bool Any() const { return bytes > 0 || seconds > 0; }
};

// Splits smaller or shorter than these are taken for typos.
constexpr int64_t MIN_SPLIT_BYTES = int64_t(1) << 20;
constexpr int64_t MIN_SPLIT_SECONDS = 1;

// Reads a split: a size ("2G", "500M", "1.5GB"; K, M, G, T in 1024s) or a
// length ("30m", "90s", "2h", "45min"). False with a one-line reason in
// error when it is neither.
bool ParseSplit(const std::string& text, SplitRule& rule, std::string& error);
// "2.0 GB", "30 min", "90 s": the rule as the notices say it.
std::string SplitText(const SplitRule& rule);

// The name of a recording's next file: "a.mkv", then "a-2.mkv", "a-3.mkv"...;
// part is 2 or more. A name that is taken (whatever it is) is passed over,
// so no file that is there is ever written over.
std::string NextPartPath(const std::string& first, int& part);

// The bytes free for the user on the file system that holds the regular
// file path; -1 when it cannot be told or path is no regular file.
int64_t FreeBytesAt(const std::string& path);
using FreeSpaceProbe = std::function<int64_t(const std::string& path)>;

// How long a recording waits for the device or its signal to come back
// before it ends.
constexpr double DEFAULT_RESUME_SECONDS = 10;
// Below this much time left on the disk at the current rate (or this many
// bytes), the user is warned; below the reserve the file is ended while it
// still can be.
constexpr double LOW_SPACE_WARNING_SECONDS = 300;
constexpr int64_t LOW_SPACE_MIN_BYTES = int64_t(64) << 20;
constexpr double SPACE_RESERVE_SECONDS = 10;
constexpr int64_t SPACE_RESERVE_MIN_BYTES = int64_t(16) << 20;

enum class SpaceState { Enough, Low, Full };
// What free bytes mean at a rate of bytesPerSecond (0: not known yet; only
// the minimum reserve counts then).
SpaceState SpaceFor(int64_t freeBytes, double bytesPerSecond);

}  // namespace qzn::record
