// The firmware image planner over any bytes ("Update.img", the boot programmer):
// every planned block lies inside the image, blocks follow each other, and the
// SPI plan covers the image in whole pages; the whole-image check agrees with
// the RAM download.
#include <cstdint>

#include "FuzzCheck.h"
#include "protocol/BootImage.h"
#include "service/ProtocolTexts.h"

using namespace qzn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t sum = ImageChecksum(size, data);
    uint8_t total = sum;
    for (size_t i = 0; i < size; ++i) total = static_cast<uint8_t>(total + data[i]);
    FUZZ_CHECK(total == 0);

    const RamDownloadPlan plan = PlanRamDownload(data, size);
    FUZZ_CHECK(plan.result == 0 || plan.result == 3 || plan.result == 5 || plan.result == 8);
    FUZZ_CHECK(plan.start == (plan.result == 0));
    FUZZ_CHECK((plan.result == 3) == !HasBootSignature(data, size));
    size_t previousEnd = 0;
    for (const RamBlock& b : plan.blocks) {
        FUZZ_CHECK(b.length > 0 && b.length <= RAM_BLOCK_SIZE);
        FUZZ_CHECK(b.offset >= 8 && b.offset >= previousEnd);
        FUZZ_CHECK(b.offset <= size && b.length <= size - b.offset);
        previousEnd = b.offset + b.length;
    }
    if (plan.start) FUZZ_CHECK(previousEnd + 8 <= size);

    // An image the whole-image check takes is one the RAM download runs to
    // its start request; a refusal always says why.
    const ImageCheck check = CheckFirmwareImage(data, size);
    if (check.fault == ImageFault::None) FUZZ_CHECK(plan.result == 0 && plan.start);
    FUZZ_CHECK(DescribeImageFault(check).empty() == (check.fault == ImageFault::None));
    FUZZ_CHECK(check.offset <= size);

    const std::vector<SpiBlock> spi = PlanSpiWrite(size);
    size_t covered = 0;
    for (const SpiBlock& b : spi) {
        FUZZ_CHECK(b.offset == covered && b.length > 0 && b.length <= SPI_BLOCK_SIZE);
        FUZZ_CHECK(b.offset % 256 == 0 && b.page == (b.offset / 256) % 65536);
        covered += b.length;
    }
    FUZZ_CHECK(covered % 256 == 0 && covered >= size && covered < size + 256);
    FUZZ_CHECK(SpiSectorCount(size) == (size + 65535) / 65536);
    return 0;
}
