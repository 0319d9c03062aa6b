/*
 * Reads the controller's boot image format and cuts images into transfer blocks, without touching
 * a device. CheckFirmwareImage and PlanRamDownload walk the same layout: four leading bytes, then
 * sections of word count, address and data, ended by a record with count 0 whose address is the
 * entry point. The first gives one verdict on the whole image, memory ranges and checksum
 * included; the second keeps the blocks gathered before a fault. PlanSpiWrite and SpiSectorCount
 * look only at the length.
 */
#include "protocol/BootImage.h"

namespace qzn {

namespace {
// Lowest byte first: 00 40 00 00 reads as 0x4000. The caller must have made sure that four bytes
// are there.
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
// The controller's memory a boot image may load into: the instruction and data
// tightly coupled memories and the system RAM.
struct MemoryRegion {
    uint32_t start;
    uint32_t length;
};
constexpr MemoryRegion CONTROLLER_MEMORY[] = {
    {0x00000000, 0x4000}, {0x10000000, 0x2000}, {0x40000000, 0x80000}};

// The range must fit inside one region. The sum is taken in 64 bits, so an address near 0xFFFFFFFF
// cannot wrap round to a low one. From 0x3F00, 0x100 bytes just fit the first region and 0x104 do
// not.
bool InMemory(uint64_t address, uint64_t length) {
    for (const MemoryRegion& r : CONTROLLER_MEMORY) {
        if (address >= r.start && address + length <= static_cast<uint64_t>(r.start) + r.length)
            return true;
    }
    return false;
}

}  // namespace

ImageCheck CheckFirmwareImage(const uint8_t* bytes, size_t n) {
    ImageCheck check;
    if (!HasBootSignature(bytes, n)) {
        check.fault = ImageFault::NoSignature;
        return check;
    }
    if (n < 4) {
        check.fault = ImageFault::NoClosingRecord;
        check.offset = n;
        return check;
    }
    // pos never passes n, which keeps each n - pos below from wrapping. One section of two words
    // moves it from 4 to 12, 20 and 28; a 32-byte file then has exactly its checksum left.
    size_t pos = 4;
    uint32_t sum = 0;
    for (uint32_t section = 1;; ++section) {
        check.section = section;
        check.offset = pos;
        // Under four bytes there is not even a word count, so the closing record is missing; with
        // four to seven, a record has begun but is cut off.
        if (n - pos < 8) {
            check.fault = n - pos < 4 ? ImageFault::NoClosingRecord : ImageFault::SectionPastEnd;
            return check;
        }
        const uint32_t words = Le32(bytes + pos);
        const uint32_t address = Le32(bytes + pos + 4);
        check.address = address;
        pos += 8;
        if (words == 0) {
            if (!InMemory(address, 1)) {
                check.fault = ImageFault::EntryOutsideMemory;
                return check;
            }
            check.offset = pos;
            // Ending right at the closing record is valid too: the fault stays None and no
            // checksum is compared.
            if (n - pos == 4) {
                check.expected = sum;
                check.found = Le32(bytes + pos);
                if (check.found != sum) check.fault = ImageFault::ChecksumMismatch;
            } else if (n != pos) {
                check.fault = ImageFault::TrailingBytes;
            }
            return check;
        }
        const uint64_t length = static_cast<uint64_t>(words) * 4;
        // This comes before the summing loop, which relies on every word lying inside the file.
        if (length > n - pos) {
            check.fault = ImageFault::SectionPastEnd;
            return check;
        }
        if (!InMemory(address, length)) {
            check.fault = ImageFault::OutsideMemory;
            return check;
        }
        // The sum wraps modulo 2^32 and covers section data only, not the counts or addresses.
        for (uint32_t i = 0; i < words; ++i) sum += Le32(bytes + pos + 4 * static_cast<size_t>(i));
        pos += static_cast<size_t>(length);
    }
}

RamDownloadPlan PlanRamDownload(const uint8_t* bytes, size_t n) {
    RamDownloadPlan plan;
    if (!HasBootSignature(bytes, n)) {
        // DownloadImageToRam casts these result numbers straight to ResultCode, so they must match
        // that enum.
        plan.result = 3;  // invalid firmware signature
        return plan;
    }
    size_t pos = 4;
    // The signature test alone does not prove four bytes here, so pos may start beyond n; that
    // counts as nothing left.
    auto remaining = [&] { return pos <= n ? n - pos : 0; };
    for (;;) {
        if (remaining() < 4) {
            plan.result = 5;  // incorrect image length
            return plan;
        }
        const uint32_t words = Le32(bytes + pos);
        pos += 4;
        uint64_t sectionBytes = static_cast<uint64_t>(words) * 4;
        if (words == 0) {
            if (remaining() < 4) {
                plan.result = 5;
                return plan;
            }
            plan.entry = Le32(bytes + pos);
            plan.start = true;
            plan.result = 0;
            return plan;
        }
        if (remaining() < 4) {
            plan.result = 5;
            return plan;
        }
        uint32_t address = Le32(bytes + pos);
        pos += 4;
        while (sectionBytes > 0) {
            // A section of 1250 words is 5000 bytes and becomes blocks of 2048, 2048 and 904.
            const uint32_t block = static_cast<uint32_t>(
                sectionBytes < RAM_BLOCK_SIZE ? sectionBytes : RAM_BLOCK_SIZE);
            if (block > n) {
                plan.result = 8;  // corrupt firmware image file
                return plan;
            }
            if (block > remaining()) {
                plan.result = 5;
                return plan;
            }
            plan.blocks.push_back({address, pos, block});
            pos += block;
            address += block;
            sectionBytes -= block;
        }
    }
}

std::vector<SpiBlock> PlanSpiWrite(size_t n) {
    std::vector<SpiBlock> blocks;
    // 5000 bytes round up to 5120, giving blocks of 2048, 2048 and 1024 at pages 0, 8 and 16. An
    // empty image gives no blocks.
    const uint64_t total = (static_cast<uint64_t>(n) + 255) / 256 * 256;
    uint64_t done = 0;
    while (done < total) {
        const uint64_t left = total - done;
        const uint32_t block = static_cast<uint32_t>(left < SPI_BLOCK_SIZE ? left : SPI_BLOCK_SIZE);
        blocks.push_back(
            {static_cast<uint16_t>((done / 256) % 65536), static_cast<size_t>(done), block});
        done += block;
    }
    return blocks;
}

uint32_t SpiSectorCount(size_t n) {
    // 65536 bytes need one sector, 65537 need two.
    return static_cast<uint32_t>(n / 65536 + (n % 65536 != 0 ? 1 : 0));
}

}  // namespace qzn
