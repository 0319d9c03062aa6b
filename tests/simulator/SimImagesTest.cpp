/*
 * Checks the sample files on disk and the boot image parser that classifies them. A sample is read
 * whole into memory, parsed into sections and an entry address, and identified by the program
 * header found at that address; the version text comes from the same header. The parser is then
 * tried on small hand-made byte arrays, valid and broken, and on the output of BuildBootImage.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "SimImages.h"

namespace qzn::sim {
namespace {

std::vector<uint8_t> ReadSample(const std::string& name) {
    // A file that cannot be opened gives an empty vector, not an error, so a missing sample shows
    // up as failed size checks in the caller.
    std::ifstream in(std::string(QZN_SAMPLES_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a started image turns the simulated device into.
ProgramKind KindAtEntry(const std::vector<uint8_t>& file, std::string* version) {
    const auto image = ParseBootImage(file.data(), file.size());
    if (!image) return ProgramKind::None;
    for (const auto& s : image->sections) {
        // The lower bound is tested first so that the unsigned subtraction cannot wrap. With a
        // section of 32 bytes at 0x40000000, entry 0x40000010 gives offset 16 and leaves 16 bytes
        // for the header.
        if (image->entry < s.address || image->entry - s.address >= s.data.size()) continue;
        const uint8_t* header = s.data.data() + (image->entry - s.address);
        const size_t size = s.data.size() - (image->entry - s.address);
        *version = ProgramVersion(header, size);
        return IdentifyProgram(header, size);
    }
    return ProgramKind::None;
}

TEST(SampleImages, GeneratedFilesAreWhatTheDemoAndTestsExpect) {
    std::string version;
    const auto programmer = ReadSample("CyBootProgrammer.img");
    EXPECT_EQ(KindAtEntry(programmer, &version), ProgramKind::BootProgrammer);
    // More than one 2048-byte RAM block, so that the download loop is exercised.
    EXPECT_GT(programmer.size(), 4096u);

    const auto update = ReadSample("Update.img");
    EXPECT_EQ(KindAtEntry(update, &version), ProgramKind::Application);
    EXPECT_EQ(version.substr(0, version.find('\0')), UPDATE_FIRMWARE_VERSION);
    EXPECT_GT(update.size(), 65536u);  // the SPI write erases two sectors

    const auto bit = ReadSample("sample.bit");
    ASSERT_GT(bit.size(), 8u);
    EXPECT_EQ(bit[0], 0xFF);
    EXPECT_EQ(bit[1], 0x00);
    // The last 256-byte page is then only partly filled.
    EXPECT_NE(bit.size() % 256, 0u);
    const std::vector<uint8_t> preamble = {0xFF, 0xFF, 0xFF, 0xFF, 0xBD, 0xB3};
    const auto at = std::search(bit.begin() + 2, bit.end(), preamble.begin(), preamble.end());
    ASSERT_NE(at, bit.end());
    EXPECT_LT(at + 6, bit.end());  // configuration data follows the preamble
}

TEST(BootImage, ParseFollowsTheRamDownloadRules) {
    const auto good = BuildBootImage({{{0x40000000, {1, 2, 3, 4, 5}}}, 0x40000000});
    // A zero word count ends the sections and the entry address follows it. The row past the end
    // declares two words, eight bytes, but brings four.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool valid;
        size_t sections;
    } cases[] = {
        {"built image", good, true, 1},
        {"entry only", {'C', 'Y', 0, 0, 0, 0, 0, 0, 0x10, 0x20, 0x30, 0x40}, true, 0},
        {"no signature", {'C', 'X', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, 0},
        {"section past the end", {'C', 'Y', 0, 0, 2, 0, 0, 0, 0, 0, 0, 0x40, 1, 2, 3, 4}, false, 0},
        {"entry missing", {'C', 'Y', 0, 0, 0, 0, 0, 0}, false, 0},
        {"blank flash", std::vector<uint8_t>(64, 0xFF), false, 0},
    };
    for (const auto& c : cases) {
        const auto parsed = ParseBootImage(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(parsed.has_value(), c.valid) << c.name;
        if (parsed) {
            EXPECT_EQ(parsed->sections.size(), c.sections) << c.name;
        }
    }
    const auto parsed = ParseBootImage(good.data(), good.size());
    ASSERT_TRUE(parsed);
    // Sections are whole words: five bytes load as eight.
    EXPECT_EQ(parsed->sections[0].data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0, 0}));
    EXPECT_EQ(parsed->entry, 0x40000000u);
}

}  // namespace
}  // namespace qzn::sim
