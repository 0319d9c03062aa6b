// The firmware image formats as pure functions over bytes: the checksum shown
// before a download, the boot image's RAM blocks, and the SPI write blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

// A firmware image checked whole, before anything is erased: every section
// inside the file and inside the controller's memory, the closing record with
// an entry address in that memory, then nothing, or the 4-byte checksum the
// boot image format ends with (the sum of the sections' 32-bit words).
enum class ImageFault {
    None,
    NoSignature,         // does not begin with "CY"
    SectionPastEnd,      // a section's header or data reaches past the end of the file
    OutsideMemory,       // a section loads outside the controller's memory
    NoClosingRecord,     // the file ends before the record of length 0
    EntryOutsideMemory,  // the entry address is outside the controller's memory
    ChecksumMismatch,    // the closing checksum does not match the sections
    TrailingBytes,       // bytes follow that are neither nothing nor a checksum
};

struct ImageCheck {
    ImageFault fault = ImageFault::None;
    size_t offset = 0;     // where in the file the fault lies
    uint32_t section = 0;  // counted from 1
    uint32_t address = 0;  // the load or entry address concerned
    uint32_t expected = 0;
    uint32_t found = 0;
};

ImageCheck CheckFirmwareImage(const uint8_t* bytes, size_t n);

// Padding of the last page: the erased value, so the page keeps nothing new.
constexpr uint8_t SPI_PADDING_BYTE = 0xFF;

}  // namespace qzn
