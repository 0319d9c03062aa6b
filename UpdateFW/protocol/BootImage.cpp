#include "protocol/BootImage.h"

namespace qzn {

namespace {
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
}  // namespace

RamDownloadPlan PlanRamDownload(const uint8_t* bytes, size_t n) {
    RamDownloadPlan plan;
    if (!HasBootSignature(bytes, n)) {
        plan.result = 3;  // invalid firmware signature
        return plan;
    }
    size_t pos = 4;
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
    return static_cast<uint32_t>(n / 65536 + (n % 65536 != 0 ? 1 : 0));
}

}  // namespace qzn
