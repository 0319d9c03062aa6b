/*
 * Turns a typed split limit into a rule and back into text, finds free names for the further parts
 * of a recording, and judges whether the disk has room to go on. A rule counts either bytes or
 * seconds, and the byte side wins where both could apply. FreeBytesAt's result suits SpaceFor
 * directly: its -1 for "no figure" comes out there as Enough. Nothing here keeps state between
 * calls.
 */
#include "RecordingParts.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "files/FileBytes.h"

namespace qzn::record {

namespace {

// One of the two numbers is zero in each entry, and ParseSplit tells sizes from lengths by bytes >
// 0. Spellings match exactly, so "mb" is known and "Mb" is not.
struct Unit {
    const char* text;
    int64_t bytes;    // a size unit, or
    int64_t seconds;  // a length unit
};

// "m" is minutes and "M" megabytes, as a recorder's users write them.
constexpr Unit UNITS[] = {
    {"K", 1 << 10, 0},
    {"KB", 1 << 10, 0},
    {"k", 1 << 10, 0},
    {"kB", 1 << 10, 0},
    {"kb", 1 << 10, 0},
    {"KiB", 1 << 10, 0},
    {"M", 1 << 20, 0},
    {"MB", 1 << 20, 0},
    {"mb", 1 << 20, 0},
    {"MiB", 1 << 20, 0},
    {"G", int64_t(1) << 30, 0},
    {"GB", int64_t(1) << 30, 0},
    {"g", int64_t(1) << 30, 0},
    {"gb", int64_t(1) << 30, 0},
    {"GiB", int64_t(1) << 30, 0},
    {"T", int64_t(1) << 40, 0},
    {"TB", int64_t(1) << 40, 0},
    {"t", int64_t(1) << 40, 0},
    {"tb", int64_t(1) << 40, 0},
    {"TiB", int64_t(1) << 40, 0},
    {"s", 0, 1},
    {"sec", 0, 1},
    {"m", 0, 60},
    {"min", 0, 60},
    {"h", 0, 3600},
};

}  // namespace

// Splits text into a leading number and a unit: "1.5G" gives 1.5 * 2^30 = 1610612736 bytes. A bare
// "90" is refused, since no unit is empty. rule is written only on success, error only on failure.
bool ParseSplit(const std::string& text, SplitRule& rule, std::string& error) {
    const std::string what = "a size such as 2G or 500M, or a length such as 30m or 90s, not \"" +
                             PrintableText(text, false) + "\"";
    size_t digits = 0;
    int dots = 0;
    while (digits < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.')) {
        dots += text[digits] == '.';
        ++digits;
    }
    // Refuses "G", "1.2.3", ".5G" and "2.G" before strtod sees them; a sign or a space stops the
    // scan too.
    if (digits == 0 || dots > 1 || text[0] == '.' || text[digits - 1] == '.') {
        error = what;
        return false;
    }
    const double number = std::strtod(text.substr(0, digits).c_str(), nullptr);
    const std::string unit = text.substr(digits);
    for (const Unit& u : UNITS) {
        if (unit != u.text) continue;
        SplitRule r;
        const double value = number * double(u.bytes > 0 ? u.bytes : u.seconds);
        // At most a century or an exabyte: anything larger is a typo too.
        if (value >= (u.bytes > 0 ? 1e18 : 3.2e9)) break;
        if (value < double(u.bytes > 0 ? MIN_SPLIT_BYTES : MIN_SPLIT_SECONDS)) {
            error = "at least 1M or 1s, not \"" + PrintableText(text, false) + "\"";
            return false;
        }
        (u.bytes > 0 ? r.bytes : r.seconds) = int64_t(std::llround(value));
        rule = r;
        return true;
    }
    error = what;
    return false;
}

// Lengths show as minutes only when whole: 1800 gives "30 min", 90 gives "90 s".
std::string SplitText(const SplitRule& rule) {
    char text[48];
    if (rule.bytes > 0) {
        if (rule.bytes >= int64_t(1) << 30)
            std::snprintf(text, sizeof text, "%.1f GB", double(rule.bytes) / double(1 << 30));
        else
            std::snprintf(text, sizeof text, "%.1f MB", double(rule.bytes) / double(1 << 20));
    } else if (rule.seconds % 60 == 0 && rule.seconds > 0) {
        std::snprintf(text, sizeof text, "%lld min", static_cast<long long>(rule.seconds / 60));
    } else {
        std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(rule.seconds));
    }
    return text;
}

// part is both the number to try first (raised to 2) and the number found: "a/b.mkv" gives
// "a/b-2.mkv", or "a/b-3.mkv" when that exists. Returns "" when no number below 100000 is free; an
// lstat error other than ENOENT counts as taken.
std::string NextPartPath(const std::string& first, int& part) {
    const size_t slash = first.rfind('/');
    const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = first.rfind('.');
    // A dot in a directory's name, or one that starts the file name, begins no extension; the
    // number then goes at the end.
    if (dot == std::string::npos || dot <= nameAt) dot = first.size();
    for (part = std::max(part, 2); part < 100000; ++part) {
        std::string path = first.substr(0, dot) + "-" + std::to_string(part) + first.substr(dot);
        struct stat st {};
        // Taken is anything there, a dangling link included.
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return path;
    }
    return {};
}

int64_t FreeBytesAt(const std::string& path) {
    // Only a file on a disk fills one: a device (/dev/null, /dev/full) or a
    // FIFO has no free space to speak of.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) != 0) return -1;
    // f_bavail leaves out blocks reserved for privileged users, and is counted in units of
    // f_frsize.
    return int64_t(fs.f_bavail) * int64_t(fs.f_frsize);
}

// Each threshold is the larger of a fixed floor and some seconds of writing at the current rate,
// so the floors still hold at rate 0. Full is tested first, as it outranks Low.
SpaceState SpaceFor(int64_t freeBytes, double bytesPerSecond) {
    if (freeBytes < 0) return SpaceState::Enough;
    const double reserve =
        std::max(double(SPACE_RESERVE_MIN_BYTES), bytesPerSecond * SPACE_RESERVE_SECONDS);
    if (double(freeBytes) < reserve) return SpaceState::Full;
    if (double(freeBytes) <
        std::max(double(LOW_SPACE_MIN_BYTES), bytesPerSecond * LOW_SPACE_WARNING_SECONDS))
        return SpaceState::Low;
    return SpaceState::Enough;
}

}  // namespace qzn::record
