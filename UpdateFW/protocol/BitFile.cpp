/*
 * Judges FPGA bitstreams held in memory and reports why one is turned down. CheckBitHeader does
 * the judging on bare bytes and fills a facts record; the other entry points wrap it and turn its
 * verdict into a refusal for the message sink. CBitFile works in two steps, Load to fill m_data
 * and then ParseHeader to check it, while CheckBitImage puts the same questions to an image
 * already read. The caller's fileSize is written only on success.
 */
#include "protocol/BitFile.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string_view>

namespace qzn {

namespace {

// The "Data length: N" field among the header's zero-terminated text fields.
void ReadDeclaredLength(const uint8_t* data, size_t headerEnd, BitHeaderFacts& facts) {
    const std::string_view field = BIT_DATA_LENGTH_FIELD;
    // Offset 2 skips the start marker. A field ends at its zero byte or at the preamble, whichever
    // comes first.
    size_t start = 2;
    while (start < headerEnd) {
        size_t end = start;
        while (end < headerEnd && data[end] != 0) ++end;
        const std::string_view text(reinterpret_cast<const char*>(data + start), end - start);
        if (text.substr(0, field.size()) == field) {
            const std::string_view digits = text.substr(field.size());
            uint64_t value = 0;
            // Twelve digits keep the value below 10^12, well inside 64 bits. Longer text may wrap
            // the sum, but that value is then dropped. "1024" gives 1024; "1024 " or an empty text
            // marks the field unreadable.
            bool readable = !digits.empty() && digits.size() <= 12;
            for (char c : digits) {
                if (c < '0' || c > '9') readable = false;
                value = value * 10 + static_cast<uint64_t>(c - '0');
            }
            if (readable) {
                facts.declared = value;
            } else {
                facts.declaredUnreadable = true;
            }
            return;
        }
        start = end + 1;
    }
}

}  // namespace

BitHeaderCheck CheckBitHeader(const uint8_t* data, size_t n, BitHeaderFacts* facts) {
    BitHeaderFacts local;
    BitHeaderFacts& f = facts != nullptr ? *facts : local;
    f = BitHeaderFacts{};
    // Two marker bytes, six preamble bytes and one data byte make 9, the least that can pass.
    // Returning here also keeps the pointer of an empty buffer from being read.
    if (n <= 8) return BitHeaderCheck::TooSmall;
    if (data[0] != 0xFF || data[1] != 0x00) return BitHeaderCheck::BadStartMarker;
    static const uint8_t PREAMBLE[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xBD, 0xB3};
    // Up to n - 7 inclusive: at least one byte must follow the preamble.
    for (size_t k = 2; k + 7 <= n; ++k) {
        bool match = true;
        for (size_t i = 0; i < 6 && match; ++i) match = data[k + i] == PREAMBLE[i];
        if (!match) continue;
        f.preamble = k;
        // With n = 100 and the preamble at 40, the data starts at 46 and held is 54, so a declared
        // 54 passes and 60 is a mismatch.
        f.held = n - (k + 6);
        ReadDeclaredLength(data, k, f);
        if (f.declaredUnreadable || (f.declared && *f.declared != f.held))
            return BitHeaderCheck::LengthMismatch;
        return BitHeaderCheck::Ok;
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
        m_show(BitRefusal{BitFileFault::OpenFailed, {}, {}, {}});
        return false;
    }
    // Only a regular file has a length to read (a folder opens but never reads).
    struct stat info {};
    if (fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) {
        m_show(BitRefusal{BitFileFault::OpenFailed, {}, {}, {}});
        return false;
    }
    const off_t length = info.st_size;
    // Lengths are signed 32-bit counts from here on.
    if (length > INT32_MAX) {
        m_show(BitRefusal{BitFileFault::TooLarge, {}, {}, {}});
        return false;
    }
    m_data.resize(static_cast<size_t>(length));
    // An empty file loads successfully with nothing read; ParseHeader then refuses it as too
    // small.
    const size_t got = m_data.empty() ? 0 : std::fread(m_data.data(), 1, m_data.size(), file.get());
    if (got != m_data.size()) {
        m_show(BitRefusal{BitFileFault::ReadFailed, {}, {}, {}});
        return false;
    }
    return true;
}

bool CBitFile::ParseHeader(int32_t& fileSize) {
    BitHeaderFacts facts;
    const BitHeaderCheck check = CheckBitHeader(m_data.data(), m_data.size(), &facts);
    if (check != BitHeaderCheck::Ok) {
        // Fault None tells the sink that the file itself was usable and the reason lies in the
        // header verdict.
        m_show(BitRefusal{BitFileFault::None, check, facts, {}});
        return false;
    }
    fileSize = static_cast<int32_t>(m_data.size());
    return true;
}

bool CheckBitImage(const ImageBytes& image, const CBitFile::MessageSink& show, int32_t& fileSize) {
    const auto refuse = [&](BitFileFault fault) {
        // The sink may be empty here; the refusal then shows only in the return value.
        if (show) show(BitRefusal{fault, {}, {}, {}});
        return false;
    };
    if (!image.Loaded()) return refuse(BitFileFault::OpenFailed);
    if (image.Size() > INT32_MAX) return refuse(BitFileFault::TooLarge);
    BitHeaderFacts facts;
    const BitHeaderCheck check = CheckBitHeader(image.Data(), image.Size(), &facts);
    if (check != BitHeaderCheck::Ok) {
        if (show) show(BitRefusal{BitFileFault::None, check, facts, image.FileName()});
        return false;
    }
    fileSize = static_cast<int32_t>(image.Size());
    return true;
}

}  // namespace qzn
