#include "protocol/BitFile.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstdio>
#include <memory>

#include "Resource.h"

namespace qzn {

BitHeaderCheck CheckBitHeader(const uint8_t* data, size_t n) {
    if (n <= 8) return BitHeaderCheck::TooSmall;
    if (data[0] != 0xFF || data[1] != 0x00) return BitHeaderCheck::BadStartMarker;
    static const uint8_t PREAMBLE[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xBD, 0xB3};
    // Up to n - 7 inclusive: at least one byte must follow the preamble.
    for (size_t k = 2; k + 7 <= n; ++k) {
        bool match = true;
        for (size_t i = 0; i < 6 && match; ++i) match = data[k + i] == PREAMBLE[i];
        if (match) return BitHeaderCheck::Ok;
    }
    return BitHeaderCheck::BadHeader;
}

CBitFile::CBitFile(MessageSink show) : m_show(std::move(show)) {}

CBitFile::~CBitFile() = default;

namespace {
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
}  // namespace

bool CBitFile::Load(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        m_show(res::IDS_BIT_OPEN_FAILED);
        return false;
    }
    // Only a regular file has a length to read (a folder opens but never reads).
    struct stat info {};
    if (fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) {
        m_show(res::IDS_BIT_OPEN_FAILED);
        return false;
    }
    const off_t length = info.st_size;
    // Lengths are signed 32-bit counts from here on.
    if (length > INT32_MAX) {
        m_show(res::IDS_BIT_TOO_LARGE);
        return false;
    }
    m_data.resize(static_cast<size_t>(length));
    const size_t got = m_data.empty() ? 0 : std::fread(m_data.data(), 1, m_data.size(), file.get());
    if (got != m_data.size()) {
        m_show(res::IDS_BIT_READ_FAILED);
        return false;
    }
    return true;
}

bool CBitFile::ParseHeader(int32_t& fileSize) {
    switch (CheckBitHeader(m_data.data(), m_data.size())) {
        case BitHeaderCheck::TooSmall:
            m_show(res::IDS_BIT_TOO_SMALL);
            return false;
        case BitHeaderCheck::BadStartMarker:
            m_show(res::IDS_BIT_BAD_MARKER);
            return false;
        case BitHeaderCheck::BadHeader:
            m_show(res::IDS_BIT_BAD_HEADER);
            return false;
        case BitHeaderCheck::Ok:
            break;
    }
    fileSize = static_cast<int32_t>(m_data.size());
    return true;
}

bool CheckBitImage(const ImageBytes& image, const CBitFile::MessageSink& show, int32_t& fileSize) {
    const auto refuse = [&](const char* text) {
        if (show) show(text);
        return false;
    };
    if (!image.Loaded()) return refuse(res::IDS_BIT_OPEN_FAILED);
    if (image.Size() > INT32_MAX) return refuse(res::IDS_BIT_TOO_LARGE);
    switch (CheckBitHeader(image.Data(), image.Size())) {
        case BitHeaderCheck::TooSmall:
            return refuse(res::IDS_BIT_TOO_SMALL);
        case BitHeaderCheck::BadStartMarker:
            return refuse(res::IDS_BIT_BAD_MARKER);
        case BitHeaderCheck::BadHeader:
            return refuse(res::IDS_BIT_BAD_HEADER);
        case BitHeaderCheck::Ok:
            break;
    }
    fileSize = static_cast<int32_t>(image.Size());
    return true;
}

}  // namespace qzn
