/*
 * Builds and reads, byte by byte, the images the simulated device loads. A program starts as its
 * header, is filled up to a fixed size with Filler, and becomes sections that BuildBootImage
 * serialises; ParseBootImage takes the same layout apart again, while IdentifyProgram and
 * ProgramVersion read the header at the start of a program's bytes. The bitstream and the size
 * record stand apart from that path. No function keeps state, so equal arguments give equal bytes.
 */
#include "SimImages.h"

#include <algorithm>
#include <string>

namespace qzn::sim {

namespace {

void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t GetLe32(const uint8_t* p) {
    // Each byte is widened before its shift: promoted to a plain int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

std::vector<uint8_t> Filler(size_t length, uint32_t seed) {
    std::vector<uint8_t> out(length);
    uint32_t x = seed * 2654435761u + 12345u;
    for (auto& b : out) {
        // Unsigned arithmetic wraps at 32 bits, which serves as the generator's modulus. The top
        // byte is taken because the low bits of such a generator repeat after short periods.
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

std::vector<uint8_t> BuildBootImage(const BootImage& image) {
    // Header bytes 2 and 3 are not examined by the download; fixed values here.
    std::vector<uint8_t> out = {'C', 'Y', 0x1C, 0xB0};
    for (const auto& section : image.sections) {
        // Rounds up to whole words: 5 bytes give 2 words, so 3 zero bytes follow the data.
        const size_t words = (section.data.size() + 3) / 4;
        if (words == 0) continue;  // a zero length would end the section list
        PutLe32(out, static_cast<uint32_t>(words));
        PutLe32(out, section.address);
        out.insert(out.end(), section.data.begin(), section.data.end());
        out.resize(out.size() + (words * 4 - section.data.size()), 0);
    }
    PutLe32(out, 0);
    PutLe32(out, image.entry);
    return out;
}

std::optional<BootImage> ParseBootImage(const uint8_t* data, size_t size) {
    if (data == nullptr || size < 4 || data[0] != 'C' || data[1] != 'Y') return std::nullopt;
    BootImage image;
    size_t pos = 4;
    for (;;) {
        // The checks compare with the bytes left, size - pos, which cannot wrap because pos never
        // passes size.
        if (size - pos < 4) return std::nullopt;
        // Computed in 64 bits: a count of 0x40000000 words times 4 would wrap to 0 in 32 bits and
        // pass for the closing section.
        const uint64_t bytes = static_cast<uint64_t>(GetLe32(data + pos)) * 4;
        pos += 4;
        if (size - pos < 4) return std::nullopt;
        const uint32_t address = GetLe32(data + pos);
        pos += 4;
        if (bytes == 0) {
            // Bytes after the closing section are ignored, so an image can be parsed out of a
            // larger buffer.
            image.entry = address;
            return image;
        }
        if (bytes > size - pos) return std::nullopt;
        ImageSection section;
        section.address = address;
        section.data.assign(data + pos, data + pos + bytes);
        pos += static_cast<size_t>(bytes);
        image.sections.push_back(std::move(section));
    }
}

std::vector<uint8_t> ProgramHeader(ProgramKind kind, std::string_view version) {
    std::vector<uint8_t> out;
    if (kind == ProgramKind::None) return out;
    const std::string_view marker =
        kind == ProgramKind::BootProgrammer ? BOOT_PROGRAMMER_MARKER : APPLICATION_MARKER;
    out.assign(marker.begin(), marker.end());
    if (kind == ProgramKind::Application) {
        std::vector<uint8_t> text(VERSION_LENGTH, 0);
        // A version longer than 12 characters is cut; one of 10, such as V1.02.0003, leaves two
        // zero bytes.
        std::copy_n(version.begin(), std::min(version.size(), VERSION_LENGTH), text.begin());
        out.insert(out.end(), text.begin(), text.end());
    }
    return out;
}

ProgramKind IdentifyProgram(const uint8_t* header, size_t size) {
    if (header == nullptr || size < MARKER_LENGTH) return ProgramKind::None;
    const std::string_view text(reinterpret_cast<const char*>(header), MARKER_LENGTH);
    if (text == BOOT_PROGRAMMER_MARKER) return ProgramKind::BootProgrammer;
    if (text == APPLICATION_MARKER) return ProgramKind::Application;
    return ProgramKind::None;
}

std::string ProgramVersion(const uint8_t* header, size_t size) {
    if (size < MARKER_LENGTH + VERSION_LENGTH) return {};
    // The zero padding stays in the result, which has 12 characters even for a shorter version.
    return std::string(reinterpret_cast<const char*>(header) + MARKER_LENGTH, VERSION_LENGTH);
}

std::vector<uint8_t> BuildBootProgrammerImage() {
    // Three RAM blocks in the first section, one short one in the second.
    BootImage image;
    image.entry = PROGRAM_ENTRY;
    ImageSection code{PROGRAM_ENTRY, ProgramHeader(ProgramKind::BootProgrammer)};
    // The header counts towards the 5000 bytes: 16 of marker and 4984 of filler, 1250 words in
    // all.
    const auto body = Filler(5000 - code.data.size(), 0xB007);
    code.data.insert(code.data.end(), body.begin(), body.end());
    image.sections.push_back(std::move(code));
    image.sections.push_back({0x40008000, Filler(600, 0xB008)});
    return BuildBootImage(image);
}

std::vector<uint8_t> BuildApplicationImage(std::string_view version) {
    // Larger than one 64 KiB sector, so that writing it erases two.
    BootImage image;
    image.entry = PROGRAM_ENTRY;
    ImageSection code{PROGRAM_ENTRY, ProgramHeader(ProgramKind::Application, version)};
    // Here the header takes 28 bytes and the filler 59972. With the second section and 28 bytes of
    // framing the image has 72028 bytes, more than the 65536 of one sector.
    const auto body = Filler(60000 - code.data.size(), 0xA001);
    code.data.insert(code.data.end(), body.begin(), body.end());
    image.sections.push_back(std::move(code));
    image.sections.push_back({0x40020000, Filler(12000, 0xA002)});
    return BuildBootImage(image);
}

std::vector<uint8_t> BuildBitstream(size_t length, uint32_t seed) {
    static constexpr uint8_t PREAMBLE[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xBD, 0xB3};
    static constexpr std::string_view HEADER[] = {"qzn simulator sample bitstream", "KVT-742Q",
                                                  "2026/01/01", "00:00:00"};
    // The header declares the length of the data after the preamble, whose
    // digits change the header's own size: settled in two rounds.
    auto head = [](size_t dataLength) {
        std::vector<uint8_t> out = {0xFF, 0x00};
        for (auto field : HEADER) {
            out.insert(out.end(), field.begin(), field.end());
            out.push_back(0);
        }
        const std::string declared = std::string("Data length: ") + std::to_string(dataLength);
        out.insert(out.end(), declared.begin(), declared.end());
        out.push_back(0);
        out.insert(out.end(), std::begin(PREAMBLE), std::end(PREAMBLE));
        return out;
    };
    size_t dataLength = 1;
    // For a length of 1000 the first head, with a one-digit number, has 83 bytes and leaves 917;
    // the second, with three digits, has 85 and leaves 915.
    for (int round = 0; round < 2; ++round) {
        const size_t headLength = head(dataLength).size();
        dataLength = length > headLength ? length - headLength : 1;
    }
    std::vector<uint8_t> out = head(dataLength);
    const auto body = Filler(dataLength, seed);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> SizeRecord(uint32_t n) {
    std::vector<uint8_t> out;
    PutLe32(out, n);
    PutLe32(out, ~n);
    return out;
}

}  // namespace qzn::sim
