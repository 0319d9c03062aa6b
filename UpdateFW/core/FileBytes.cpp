#include "core/FileBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
    if (fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode))
        return FileRead::OpenFailed;
    if (info.st_size < 0) return FileRead::ReadFailed;
    if (static_cast<uint64_t>(info.st_size) > maxLength) return FileRead::TooLarge;
    out.resize(static_cast<size_t>(info.st_size));
    if (out.empty()) return FileRead::Ok;
    if (std::fread(out.data(), 1, out.size(), file.get()) != out.size()) {
        out.clear();
        return FileRead::ReadFailed;
    }
    return FileRead::Ok;
}

ReadBackFile::ReadBackFile(const std::string& path) : m_path(path) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100 && m_file == nullptr; ++attempt) {
        const std::string temp =
            path + ".part" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        // O_EXCL: never open a file (or a link) that is there already.
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return;
        }
        m_file = fdopen(fd, "wb");
        if (m_file == nullptr) {
            close(fd);
            unlink(temp.c_str());
            return;
        }
        m_temp = temp;
    }
}

ReadBackFile::~ReadBackFile() {
    if (m_file != nullptr) std::fclose(m_file);
    if (!m_temp.empty()) unlink(m_temp.c_str());
}

bool ReadBackFile::Write(const uint8_t* data, size_t length) {
    return m_file != nullptr && std::fwrite(data, 1, length, m_file) == length;
}

bool ReadBackFile::Commit() {
    if (m_file == nullptr) return false;
    const bool flushed = std::fflush(m_file) == 0 && fsync(fileno(m_file)) == 0;
    const bool closed = std::fclose(m_file) == 0;
    m_file = nullptr;
    if (!flushed || !closed || std::rename(m_temp.c_str(), m_path.c_str()) != 0) return false;
    m_temp.clear();
    return true;
}

bool FileExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool CarriesSimulatorMarker(const std::vector<uint8_t>& bytes) {
    static const std::string MARKER = "QZN-SIM:";
    return std::search(bytes.begin(), bytes.end(), MARKER.begin(), MARKER.end()) != bytes.end();
}

}  // namespace qzn
