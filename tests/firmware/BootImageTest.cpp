// Pure image functions: checksum, the RAM download plan of a boot image, and
// the SPI write blocks of a raw image.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/BootImage.h"
#include "service/ProtocolTexts.h"

namespace qzn {
namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first: 600, which is 0x258, is stored as 58 02 00 00.
void PutLe32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The checksum is what brings the byte sum to 0 modulo 256. For 'a', 'b', 'c' the sum is 0x126,
// its low byte 0x26, and 0x100 - 0x26 = 0xDA. A sum whose low byte is 0 gives 0, as for no bytes
// at all or 0x80 + 0x80.
TEST(ImageChecksum, TwosComplementOfTheByteSum) {
    // Bytes that add up to 0x1234 = 4660: eighteen times 255 is 4590, and the last byte supplies
    // the remaining 70. The low byte 0x34 gives the checksum 0xCC.
    Bytes sum0x1234(0x1234 / 0xFF, 0xFF);
    sum0x1234.push_back(0x1234 % 0xFF);
    const std::pair<Bytes, uint8_t> cases[] = {
        {sum0x1234, 0xCC},    {{'a', 'b', 'c'}, 0xDA}, {{}, 0x00},
        {{0x80, 0x80}, 0x00}, {{0x01}, 0xFF},
    };
    for (const auto& [bytes, expected] : cases) {
        // The empty row may pass a null pointer with size 0, so the function must not touch the
        // data then.
        EXPECT_EQ(ImageChecksum(bytes.size(), bytes.data()), expected) << bytes.size();
    }
}

// The image is cut into blocks of 2048 bytes and the last one is rounded up to whole pages of 256:
// 2049 bytes give 2048 and then 256. Sectors are 65536 bytes, so one byte more than that takes a
// second one.
TEST(SpiWrite, BlocksAndSectorsOfAnImage) {
    struct Case {
        size_t n;
        uint32_t sectors;
        // Pages count in units of 256 bytes, so a full block advances the page by 8. The last
        // length can exceed what is left of the image: 300 bytes give one block of 512.
        std::vector<std::pair<uint16_t, uint32_t>> blocks;  // page, length
    };
    const Case cases[] = {
        {300, 1, {{0, 512}}},
        {2049, 1, {{0, 2048}, {8, 256}}},
        {65536, 1,
         [] {
             std::vector<std::pair<uint16_t, uint32_t>> b;
             for (uint16_t i = 0; i < 32; ++i) b.push_back({static_cast<uint16_t>(i * 8), 2048});
             return b;
         }()},
        {65537, 2,
         [] {
             std::vector<std::pair<uint16_t, uint32_t>> b;
             for (uint16_t i = 0; i < 32; ++i) b.push_back({static_cast<uint16_t>(i * 8), 2048});
             // The one byte beyond 65536 gets a page of its own, page 256, the first of the second
             // sector.
             b.push_back({256, 256});
             return b;
         }()},
        {0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(SpiSectorCount(c.n), c.sectors);
        const auto blocks = PlanSpiWrite(c.n);
        ASSERT_EQ(blocks.size(), c.blocks.size());
        // Each offset must equal the sum of the lengths before it, so the blocks leave no gap and
        // do not overlap.
        size_t offset = 0;
        for (size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(blocks[i].page, c.blocks[i].first) << i;
            EXPECT_EQ(blocks[i].length, c.blocks[i].second) << i;
            EXPECT_EQ(blocks[i].offset, offset) << i;
            offset += blocks[i].length;
        }
    }
}

// In these rows result 0 comes with a start address, 3 means the signature is missing, 5 that the
// image ends too early, and 8 that a section claims far more than the image holds.
TEST(RamDownload, PlanOfABootImage) {
    struct Case {
        const char* name;
        Bytes image;
        int32_t result;
        bool start;
        uint32_t entry;
        // Sections are split at 2048 bytes and the address moves along: 600 words are 2400 bytes,
        // sent as 2048 at 0x40000000 and 352 at 0x40000800.
        std::vector<std::pair<uint32_t, uint32_t>> blocks;  // address, length
    };
    // Builds four header bytes, then word count, address and data for each section, and if asked a
    // closing record with count 0 and the entry address. cut removes bytes from the end and must
    // not exceed the size built.
    auto image = [](std::initializer_list<std::pair<uint32_t, uint32_t>> sections, bool closing,
                    uint32_t entry = 0x40003000, size_t cut = 0) {
        Bytes out = {'C', 'Y', 0x1C, 0xB0};
        for (const auto& [address, words] : sections) {
            PutLe32(out, words);
            PutLe32(out, address);
            // The product is 32 bits wide, so 0x40000000 words wrap to 0 bytes: that row's image
            // has only the section's count and address, and no data.
            for (uint32_t i = 0; i < words * 4; ++i) out.push_back(static_cast<uint8_t>(i * 7));
        }
        if (closing) {
            PutLe32(out, 0);
            PutLe32(out, entry);
        }
        // Cutting 100 from a section of 4000 bytes leaves 3900: the first block of 2048 still
        // fits, the second would need all 4000 and is refused.
        out.resize(out.size() - cut);
        return out;
    };
    const Case cases[] = {
        {"entry only", image({}, true, 0x12345678), 0, true, 0x12345678, {}},
        {"two sections",
         image({{0x1000, 3}, {0x40000000, 600}}, true),
         0,
         true,
         0x40003000,
         {{0x1000, 12}, {0x40000000, 2048}, {0x40000800, 352}}},
        {"no signature", Bytes{'C', 'X', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 3, false, 0, {}},
        {"one byte", Bytes{'C'}, 3, false, 0, {}},
        {"nothing after the header", Bytes{'C', 'Y', 0, 0}, 5, false, 0, {}},
        {"no entry address", image({}, true, 0, 4), 5, false, 0, {}},
        {"no load address", Bytes{'C', 'Y', 0, 0, 1, 0, 0, 0}, 5, false, 0, {}},
        // The blocks before the one that reaches past the end are still sent.
        {"section past the end",
         image({{0x2000, 1000}}, false, 0, 100),
         5,
         false,
         0,
         {{0x2000, 2048}}},
        {"no closing section", image({{0x2000, 4}}, false), 5, false, 0, {{0x2000, 16}}},
        {"block longer than the image", image({{0x2000, 0x40000000}}, false), 8, false, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RamDownloadPlan plan = PlanRamDownload(c.image.data(), c.image.size());
        EXPECT_EQ(plan.result, c.result);
        EXPECT_EQ(plan.start, c.start);
        // The entry address means something only when the closing record was reached, so it is not
        // compared otherwise.
        if (c.start) {
            EXPECT_EQ(plan.entry, c.entry);
        }
        ASSERT_EQ(plan.blocks.size(), c.blocks.size());
        for (size_t i = 0; i < plan.blocks.size(); ++i) {
            EXPECT_EQ(plan.blocks[i].address, c.blocks[i].first) << i;
            EXPECT_EQ(plan.blocks[i].length, c.blocks[i].second) << i;
            // Unlike the SPI blocks, these are not rounded up, and each must lie wholly inside the
            // image.
            EXPECT_LE(plan.blocks[i].offset + plan.blocks[i].length, c.image.size());
        }
    }
}

// The whole image is checked before anything is erased: a file cut short,
// garbage after the signature, or a damaged checksum is refused; the images
// the project makes (with or without a closing checksum) are taken.
TEST(FirmwareImage, CheckedWholeBeforeAnythingIsErased) {
    // "CY", header bytes, sections (words, address, data), closing record, then tail.
    auto build = [](const std::vector<std::pair<uint32_t, uint32_t>>& sections, uint32_t entry,
                    const Bytes& tail) {
        Bytes out = {'C', 'Y', 0x1C, 0xB0};
        for (const auto& [address, words] : sections) {
            PutLe32(out, words);
            PutLe32(out, address);
            // The data words count 1, 2, 3 and so on, which makes the expected checksum easy to
            // add up by hand.
            for (uint32_t i = 0; i < words; ++i) PutLe32(out, i + 1);
        }
        PutLe32(out, 0);
        PutLe32(out, entry);
        // The tail follows the closing record: four bytes there are taken as a checksum, while the
        // two bytes of the last row count as trailing.
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    Bytes sum;  // 1 + 2 + 3 + 4 over the one section of four words
    PutLe32(sum, 10);
    Bytes wrongSum;
    PutLe32(wrongSum, 11);
    // The image has 36 bytes: 4 of header, 8 of count and address, 16 of data and 8 of closing
    // record. Cut at 28 it ends right after the section; cut at 20 it ends in the middle of the
    // data.
    const Bytes good = build({{0x40003000, 4}}, 0x40003000, {});
    struct Case {
        const char* name;
        Bytes image;
        ImageFault fault;
    };
    // Two rows mark the upper end of the system RAM: 0x4000 words from 0x40070000 end exactly at
    // 0x40080000 and are accepted, while four words from 0x4007FFF8 would run 8 bytes past it.
    const Case cases[] = {
        {"sections and a closing record", good, ImageFault::None},
        {"with its checksum", build({{0x40003000, 4}}, 0x40003000, sum), ImageFault::None},
        {"two memories", build({{0x00000100, 2}, {0x40070000, 0x4000}}, 0x40070000, {}),
         ImageFault::None},
        {"no signature", Bytes{'C', 'X', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ImageFault::NoSignature},
        {"signature only", Bytes{'C', 'Y'}, ImageFault::NoClosingRecord},
        {"cut in the closing record", Bytes(good.begin(), good.end() - 2),
         ImageFault::SectionPastEnd},
        {"cut after a section", Bytes(good.begin(), good.begin() + 28),
         ImageFault::NoClosingRecord},
        {"cut in a section", Bytes(good.begin(), good.begin() + 20), ImageFault::SectionPastEnd},
        {"a section past the system RAM", build({{0x4007FFF8, 4}}, 0x40003000, {}),
         ImageFault::OutsideMemory},
        {"a section nowhere", build({{0x7F7F7F7F, 4}}, 0x40003000, {}), ImageFault::OutsideMemory},
        {"an entry nowhere", build({{0x40003000, 4}}, 0x20000000, {}),
         ImageFault::EntryOutsideMemory},
        {"a wrong checksum", build({{0x40003000, 4}}, 0x40003000, wrongSum),
         ImageFault::ChecksumMismatch},
        {"bytes after the record", build({{0x40003000, 4}}, 0x40003000, {1, 2}),
         ImageFault::TrailingBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageCheck check = CheckFirmwareImage(c.image.data(), c.image.size());
        EXPECT_EQ(check.fault, c.fault);
        // The description must be empty exactly when there is no fault, so each refusal comes with
        // a text.
        EXPECT_EQ(DescribeImageFault(check).empty(), c.fault == ImageFault::None);
    }
}

}  // namespace
}  // namespace qzn
