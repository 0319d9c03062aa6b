// The device flash as the configurator addresses it: pages, sectors, the FPGA
// region with its size record, and the limits of the 16-bit page numbers.
#pragma once

#include <cstdint>

namespace qzn {

constexpr uint32_t FLASH_PAGE_SIZE = 256;
constexpr uint32_t FLASH_SECTOR_SIZE = 0x10000;
// Page numbers travel as 16 bits, so nothing beyond 16 MiB can be addressed;
// a write past it would wrap to page 0, over the firmware.
constexpr uint32_t FLASH_ADDRESS_LIMIT = 0x1000000;

constexpr uint32_t FPGA_REGION_ADDRESS = 0x40000;  // size record
constexpr uint32_t FPGA_DATA_ADDRESS = 0x40100;    // bitstream bytes
// The longest bitstream the region can hold.
constexpr uint32_t FPGA_MAX_LENGTH = FLASH_ADDRESS_LIMIT - FPGA_DATA_ADDRESS;

constexpr size_t SIZE_RECORD_LENGTH = 8;

// Length n, then its complement, both little-endian.
inline void EncodeSizeRecord(uint32_t n, uint8_t* out) {
    const uint32_t c = ~n;
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(n >> (8 * i));
        out[4 + i] = static_cast<uint8_t>(c >> (8 * i));
    }
}

inline uint32_t ReadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The size record as the read-back takes it on both roads: the length only
// when its complement matches (an erased or damaged record does not) and it
// fits the region.
inline bool DecodeSizeRecord(const uint8_t* record, uint32_t& length) {
    const uint32_t n = ReadLe32(record);
    if (n != ~ReadLe32(record + 4) || n > FPGA_MAX_LENGTH) return false;
    length = n;
    return true;
}

// Sectors a HID write erases: the dividend includes the size record page, and
// the count is taken to 16 bits as the device protocol has it.
inline uint16_t HidEraseSectorCount(uint32_t n, bool withSizeRecord) {
    const uint32_t dividend = withSizeRecord ? n + FLASH_PAGE_SIZE : n;
    return static_cast<uint16_t>(dividend / FLASH_SECTOR_SIZE + 1);
}

// Sectors the vendor FPGA erase sends: one per 64 KiB offset below n + 256.
inline uint32_t VendorFpgaEraseSectorCount(uint32_t n) {
    const uint64_t end = static_cast<uint64_t>(n) + FLASH_PAGE_SIZE;
    return static_cast<uint32_t>((end + FLASH_SECTOR_SIZE - 1) / FLASH_SECTOR_SIZE);
}

}  // namespace qzn
