/*
 * Loads whole files into memory and looks for the simulator marker in loaded bytes. The check by
 * path goes through the same reader, so it answers false both for a file without the marker and
 * for one that could not be read.
 */
#include "FileBytes.h"

#include <algorithm>

#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace qzn {

namespace {
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
}  // namespace

FileRead ReadFileBytes(const std::string& path, std::vector<uint8_t>& out, uint64_t maxLength) {
    out.clear();
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return FileRead::OpenFailed;
    struct stat info {};
    // Asked of the open handle, not the path, so the file checked and measured here is the one
    // read below.
    if (fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode))
        return FileRead::OpenFailed;
    if (info.st_size < 0) return FileRead::ReadFailed;
    if (static_cast<uint64_t>(info.st_size) > maxLength) return FileRead::TooLarge;
    out.resize(static_cast<size_t>(info.st_size));
    // An empty file is a success with an empty buffer.
    if (out.empty()) return FileRead::Ok;
    if (std::fread(out.data(), 1, out.size(), file.get()) != out.size()) {
        out.clear();
        return FileRead::ReadFailed;
    }
    return FileRead::Ok;
}

bool FileExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool CarriesSimulatorMarker(const std::vector<uint8_t>& bytes) {
    static const std::string MARKER = "QZN-SIM:";
    return std::search(bytes.begin(), bytes.end(), MARKER.begin(), MARKER.end()) != bytes.end();
}

bool FileCarriesSimulatorMarker(const std::string& path) {
    std::vector<uint8_t> bytes;
    // 64ull << 20 is 64 MiB; a longer file counts as carrying no marker.
    return ReadFileBytes(path, bytes, 64ull << 20) == FileRead::Ok && CarriesSimulatorMarker(bytes);
}

}  // namespace qzn
