#include "protocol/VendorFlash.h"

#include <vector>

#include "protocol/BitFile.h"
#include "protocol/FlashAccess.h"
#include "protocol/FlashLayout.h"

namespace qzn {

namespace {
constexpr uint32_t CHUNK_SIZE = 1024;
// The FPGA write sends wValue 1 and reads an empty erase status as busy.
constexpr VendorFlashRoad FPGA_ROAD{1, false};
}  // namespace

RequestResult VendorProgramFpga(ControlEndpoint* endpoint, const ImageBytes& image,
                                int erasePollLimitMs, const OperationContext& context) {
    int32_t fileSize = 0;
    if (!CheckBitImage(image, context.refused, fileSize)) return {ResultCode::InvalidFile, {}};
    const uint32_t n = static_cast<uint32_t>(fileSize);
    // 16-bit page numbers: a longer file would wrap over the start of the flash.
    if (n > FPGA_MAX_LENGTH) return {ResultCode::InvalidFile, {}};
    if (endpoint == nullptr) return {ResultCode::Failed, {}};
    VendorFlashAccess flash(endpoint, FPGA_ROAD);
    // No pauses on this road: a sector that stays busy counts as a failed poll.
    const ErasePacing pacing{0, 0, erasePollLimitMs};

    if (!context.BeginErase()) {
        context.Note(ProtocolNote::CancelledBeforeErase);
        return {ResultCode::Failed, {}};
    }
    RequestResult result;
    context.Note(ProtocolNote::ErasingFlash);
    context.Phase(ProgressPhase::Erasing);
    int32_t erased = 0;
    for (uint64_t o = 0; o < static_cast<uint64_t>(n) + FLASH_PAGE_SIZE; o += FLASH_SECTOR_SIZE) {
        if (context.StopRequested()) {
            context.Note(ProtocolNote::StoppedPartWay);
            return {ResultCode::Failed, result.where};
        }
        const uint16_t sector =
            static_cast<uint16_t>((FPGA_REGION_ADDRESS + o) / FLASH_SECTOR_SIZE);
        if (!flash.StartErase(sector)) {
            if (result.ok())
                result.where = FlashFailure{FlashStep::Erase, sector * FLASH_SECTOR_SIZE, 0, n};
            result.code = ResultCode::Failed;
            break;
        }
        ++erased;
        // The share of the file the erased sectors cover: above 100 once they cover it all.
        context.Progress(static_cast<int32_t>(static_cast<int64_t>(erased) * 6553600 / n));
        if (!WaitSectorErased(flash, sector, pacing, context)) {
            if (result.ok())
                result.where = FlashFailure{FlashStep::Erase, sector * FLASH_SECTOR_SIZE, 0, n};
            result.code = ResultCode::Failed;
        }
    }

    if (context.StopRequested()) {
        context.Note(ProtocolNote::StoppedPartWay);
        return {ResultCode::Failed, result.where};
    }
    // NOR flash takes new data only where it was erased: programming over a
    // sector whose erase failed would store a corrupted design.
    if (!result.ok()) return result;
    context.Note(ProtocolNote::ProgrammingFlash);
    context.Phase(ProgressPhase::Writing);
    context.Progress(0);
    uint32_t address = FPGA_DATA_ADDRESS;
    uint32_t p = 0;
    while (p < n) {
        if (context.StopRequested()) {
            context.Note(ProtocolNote::StoppedPartWay);
            return {ResultCode::Failed, result.where};
        }
        const uint32_t chunk = n - p < CHUNK_SIZE ? n - p : CHUNK_SIZE;
        // Transfers are addressed by page: one that moved less than its chunk
        // cannot be resumed where it stopped.
        if (!flash.ProgramPage(static_cast<uint16_t>(address / 256), image.Data() + p, chunk)) {
            if (result.ok()) result.where = FlashFailure{FlashStep::Write, address, p, n};
            result.code = ResultCode::Failed;
            break;
        }
        p += chunk;
        address += chunk;
        context.Progress(static_cast<int32_t>(static_cast<int64_t>(p) * 100 / n));
        context.Amount(p, n);
    }
    // The size record last, and only over a design that is all there: a write
    // that fails or stops part-way leaves the record erased, never a length
    // that a read-back would take for a complete design.
    if (result.ok()) {
        uint8_t record[SIZE_RECORD_LENGTH];
        EncodeSizeRecord(n, record);
        if (!flash.ProgramPage(FPGA_REGION_ADDRESS / FLASH_PAGE_SIZE, record, SIZE_RECORD_LENGTH)) {
            result.where = FlashFailure{FlashStep::SizeRecord, FPGA_REGION_ADDRESS, n, n};
            result.code = ResultCode::Failed;
        }
    }
    return result;
}

RequestResult VendorUploadFpga(ControlEndpoint* endpoint, ReadBackSink& file,
                               const OperationContext& context) {
    if (!file.IsOpen()) return {ResultCode::InvalidFile, {}};
    if (endpoint == nullptr) return {ResultCode::Failed, {}};
    VendorFlashAccess flash(endpoint, FPGA_ROAD);

    std::vector<uint8_t> buffer(CHUNK_SIZE);
    size_t got = 0;
    if (flash.ReadPage(FPGA_REGION_ADDRESS / FLASH_PAGE_SIZE, CHUNK_SIZE, buffer.data(), got) !=
            PageRead::Ok ||
        got < SIZE_RECORD_LENGTH) {
        return {ResultCode::Failed, FlashFailure{FlashStep::Read, FPGA_REGION_ADDRESS}};
    }
    // The complement is checked as on the HID road: an erased or damaged record
    // means no complete design is stored, which is no successful read-back.
    uint32_t length = 0;
    if (!DecodeSizeRecord(buffer.data(), length)) {
        context.Note(ProtocolNote::NoCompleteDesign);
        return {ResultCode::Failed, FlashFailure{FlashStep::NoDesign, FPGA_REGION_ADDRESS}};
    }
    const int32_t stored = static_cast<int32_t>(length);

    RequestResult result;
    uint32_t address = FPGA_DATA_ADDRESS;
    int32_t r = 0;
    context.Phase(ProgressPhase::Reading);
    while (r < stored) {
        if (context.StopRequested()) {
            context.Note(ProtocolNote::ReadStopped);
            result.code = ResultCode::Failed;
            break;
        }
        const int32_t asked = stored - r < static_cast<int32_t>(CHUNK_SIZE)
                                  ? stored - r
                                  : static_cast<int32_t>(CHUNK_SIZE);
        // Reads are addressed by page: a short one cannot be resumed where it stopped.
        if (flash.ReadPage(static_cast<uint16_t>(address / 256), static_cast<uint32_t>(asked),
                           buffer.data(), got) != PageRead::Ok ||
            got != static_cast<size_t>(asked)) {
            result.where = FlashFailure{FlashStep::Read, address, static_cast<uint64_t>(r),
                                        static_cast<uint64_t>(stored)};
            result.code = ResultCode::Failed;
            break;
        }
        if (!file.Write(buffer.data(), got)) {
            context.Note(ProtocolNote::ReadBackFileWriteFailed);
            result.where = FlashFailure{FlashStep::File, address, static_cast<uint64_t>(r),
                                        static_cast<uint64_t>(stored)};
            result.code = ResultCode::Failed;
            break;
        }
        r += asked;
        address += static_cast<uint32_t>(asked);
        context.Progress(static_cast<int32_t>(static_cast<int64_t>(r) * 100 / stored));
        context.Amount(static_cast<uint64_t>(r), static_cast<uint64_t>(stored));
    }
    if (result.ok() && !file.Commit()) {
        context.Note(ProtocolNote::ReadBackFileWriteFailed);
        result.where = FlashFailure{FlashStep::File, FPGA_REGION_ADDRESS};
        result.code = ResultCode::Failed;
    }
    return result;
}

}  // namespace qzn
