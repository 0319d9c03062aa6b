// The firmware image formats as pure functions over bytes: the checksum shown
// before a download, the boot image's RAM blocks, and the SPI write blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/ImageBytes.h"

namespace qzn {

constexpr uint32_t RAM_BLOCK_SIZE = 2048;
constexpr uint32_t SPI_BLOCK_SIZE = 2048;

// One RAM write of a boot image: bytes [offset, offset + length) go to address.
struct RamBlock {
    uint32_t address = 0;
    size_t offset = 0;
    uint32_t length = 0;
};

// What a RAM download does, worked out before any transfer: the blocks in
// order, then either the start request (result 0) or the result code at which
// the image turns out bad (the blocks before it are still sent).
struct RamDownloadPlan {
    std::vector<RamBlock> blocks;
    int32_t result = 0;
    bool start = false;
    uint32_t entry = 0;
};

RamDownloadPlan PlanRamDownload(const uint8_t* bytes, size_t n);

// One SPI write: length bytes at page; bytes at or after the image's end are padding.
struct SpiBlock {
    uint16_t page = 0;
    size_t offset = 0;
    uint32_t length = 0;
};

// The image length rounded up to whole pages, cut into blocks of at most 2048 bytes.
std::vector<SpiBlock> PlanSpiWrite(size_t n);
// 64 KiB sectors an image of n bytes covers.
uint32_t SpiSectorCount(size_t n);

// Padding of the last page: the erased value, so the page keeps nothing new.
constexpr uint8_t SPI_PADDING_BYTE = 0xFF;

}  // namespace qzn
