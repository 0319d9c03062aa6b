#include "protocol/HidFlash.h"

#include <algorithm>

#include "protocol/BitFile.h"
#include "protocol/FlashAccess.h"
#include "protocol/FlashLayout.h"

namespace qzn {

namespace {
// The status is read again after each wait, 50 waits at most.
constexpr ErasePacing HID_ERASE_PACING{100, 50, 0};

// The road's one verdict: failed, at the first failure located (if any).
struct Verdict {
    bool ok = true;
    FlashFailure first;

    void Located(FlashStep step, uint32_t address, uint64_t done = 0, uint64_t total = 0,
                 FlashState flash = FlashState::Unknown) {
        if (first.step == FlashStep::None) first = FlashFailure{step, address, done, total, flash};
    }
    RequestResult Result() const {
        return RequestResult{ok ? ResultCode::Success : ResultCode::Failed,
                             ok ? FlashFailure{} : first};
    }
};
}  // namespace

RequestResult HidFlashWrite(HidDevice& hid, const ImageBytes& image, uint32_t flashAddress,
                            bool withSizeRecord, const OperationContext& context) {
    uint32_t n = 0;
    if (withSizeRecord) {
        int32_t fileSize = 0;
        if (!CheckBitImage(image, context.refused, fileSize)) {
            context.Note(ProtocolNote::BitImageRefused);
            return RequestResult{ResultCode::Failed, {}};
        }
        n = static_cast<uint32_t>(fileSize);
    }

    HidFlashAccess flash(hid);
    if (!flash.SetFlashMode(true)) {
        context.Note(ProtocolNote::FlashModeOnForWriteFailed);
        return RequestResult{ResultCode::Failed, FlashFailure{FlashStep::FlashMode, flashAddress, 0,
                                                              0, FlashState::Unchanged}};
    }

    Verdict verdict;
    bool& ok = verdict.ok;
    if (!image.Loaded()) {
        context.Note(ProtocolNote::ImageNotRead);
        ok = false;
    } else {
        const uint64_t fileLength = withSizeRecord ? n : image.Size();
        if (!withSizeRecord) {
            n = static_cast<uint32_t>(fileLength > FLASH_ADDRESS_LIMIT ? FLASH_ADDRESS_LIMIT
                                                                       : fileLength);
        }
        const uint32_t headroom = withSizeRecord ? FLASH_PAGE_SIZE : 0;
        const uint64_t end = static_cast<uint64_t>(flashAddress) + headroom + fileLength;
        if (n == 0) {
            // An empty image would erase the firmware and write nothing.
            context.Note(ProtocolNote::ImageEmpty);
            ok = false;
        } else if (end > FLASH_ADDRESS_LIMIT) {
            // 16-bit page numbers: the rest would wrap over the start of the flash.
            context.Note(ProtocolNote::ImageTooLargeForFlash);
            ok = false;
        }
    }

    if (ok && !context.BeginErase()) {
        context.Note(ProtocolNote::CancelledBeforeErase);
        ok = false;
    }
    bool stopped = false;
    if (ok) {
        // Erase. The first sector erased is the one that holds the size record,
        // so from here on no complete design is stored until the write ends.
        const uint16_t sectors = HidEraseSectorCount(n, withSizeRecord);
        bool eraseError = false;
        context.Phase(ProgressPhase::Erasing);
        for (uint32_t i = 0; i < sectors && !eraseError; ++i) {
            if (context.StopRequested()) {
                stopped = true;
                break;
            }
            const uint32_t sector = flashAddress / FLASH_SECTOR_SIZE + i;
            // The count's extra sector can lie past the flash end, where its
            // 8-bit number would wrap to sector 0: the firmware.
            if (sector >= FLASH_ADDRESS_LIMIT / FLASH_SECTOR_SIZE) break;
            // A status that cannot be read leaves the erase unconfirmed: writing
            // over a sector that may still be erasing loses data, so it fails too.
            // Nothing is written after a failed erase, so the rest is not tried.
            if (!flash.StartErase(sector) ||
                !WaitSectorErased(flash, sector, HID_ERASE_PACING, context)) {
                eraseError = true;
                context.Note(ProtocolNote::SectorEraseFailed);
                verdict.Located(FlashStep::Erase, sector * FLASH_SECTOR_SIZE, 0, n);
                break;
            }
            context.Progress(static_cast<int32_t>((i + 1) * 100 / sectors));
        }

        uint32_t written = 0;
        stopped = stopped || context.StopRequested();
        if (!eraseError && !stopped) {
            context.Phase(ProgressPhase::Writing);
            context.Progress(0);
            // The data from the page after the size record (or from the
            // address itself); the record is written last, once the data is all
            // there, so that a write that stops part-way never reads back as a
            // complete design.
            uint32_t page = flashAddress / FLASH_PAGE_SIZE + (withSizeRecord ? 1 : 0);
            const uint8_t* data = image.Data();
            const size_t size = image.Size();
            uint64_t pagesSent = 0;
            for (;;) {
                const size_t offset = static_cast<size_t>(pagesSent * FLASH_PAGE_SIZE);
                const size_t got =
                    offset < size ? std::min<size_t>(FLASH_PAGE_SIZE, size - offset) : 0;
                if (got == 0) break;
                if (context.StopRequested()) {
                    stopped = true;
                    break;
                }
                // A page the device did not take leaves a hole: the rest would
                // only hammer a device that has gone or stopped answering.
                if (!flash.ProgramPage(static_cast<uint16_t>(page), data + offset, got)) {
                    context.Note(ProtocolNote::PageWriteFailed);
                    verdict.Located(FlashStep::Write, page * FLASH_PAGE_SIZE, written, n);
                    break;
                }
                written += static_cast<uint32_t>(got);
                context.Progress(static_cast<int32_t>(
                    static_cast<uint32_t>(static_cast<uint64_t>(written) * 100 / n)));
                context.Amount(written, n);
                ++page;
                ++pagesSent;
                if (pagesSent * FLASH_PAGE_SIZE >= n) break;
            }
            if (withSizeRecord && written >= n && !stopped) {
                uint8_t record[SIZE_RECORD_LENGTH];
                EncodeSizeRecord(n, record);
                if (!flash.ProgramPage(static_cast<uint16_t>(flashAddress / FLASH_PAGE_SIZE),
                                       record, SIZE_RECORD_LENGTH)) {
                    context.Note(ProtocolNote::SizeRecordWriteFailed);
                    verdict.Located(FlashStep::SizeRecord, flashAddress, written, n);
                    ok = false;
                }
            }
        }
        if (stopped) {
            context.Note(ProtocolNote::StoppedPartWay);
            ok = false;
        } else if (written < n) {
            context.Note(ProtocolNote::WriteIncomplete);
            ok = false;
        } else if (!withSizeRecord && context.verifyWrite) {
            // Compared while the old firmware still runs: a mismatch leaves the
            // device unreset, so it can be written again over HID.
            context.Note(ProtocolNote::VerifyingFirmware);
            context.Phase(ProgressPhase::Verifying);
            context.Progress(0);
            const RequestResult verify =
                VerifyFlashRegion(flash, flashAddress, image.Data(), n, FLASH_PAGE_SIZE, context);
            if (!verify.ok()) {
                verdict.Located(verify.where.step, verify.where.address, verify.where.done,
                                verify.where.total, verify.where.flash);
                ok = false;
            }
        }
    }
    // Once every byte is in, a later failure leaves the flash as written.
    const FlashState after = !ok                                      ? FlashState::Unknown
                             : !withSizeRecord && context.verifyWrite ? FlashState::Verified
                                                                      : FlashState::Written;

    if (!flash.SetFlashMode(false)) {
        context.Note(ProtocolNote::FlashModeOffAfterWriteFailed);
        if (ok) verdict.Located(FlashStep::FlashMode, flashAddress, n, n, after);
        ok = false;
    }
    if (ok && !flash.ResetDevice()) {
        context.Note(ProtocolNote::ResetFailed);
        verdict.Located(FlashStep::Reset, flashAddress, n, n, after);
        ok = false;
    }
    return verdict.Result();
}

RequestResult HidFlashRead(HidDevice& hid, ReadBackSink& file, const OperationContext& context) {
    HidFlashAccess flash(hid);
    if (!flash.SetFlashMode(true)) {
        context.Note(ProtocolNote::FlashModeOnForReadFailed);
        return RequestResult{ResultCode::Failed,
                             FlashFailure{FlashStep::FlashMode, FPGA_REGION_ADDRESS}};
    }

    Verdict verdict;
    bool& ok = verdict.ok;
    if (!file.IsOpen()) {
        context.Note(ProtocolNote::ReadBackFileNotOpen);
        ok = false;
    } else {
        uint32_t length = 0;
        uint32_t stored = 0;
        bool readPages = true;
        uint8_t page0[SIZE_RECORD_LENGTH] = {};
        size_t got = 0;
        switch (
            flash.ReadPage(FPGA_REGION_ADDRESS / FLASH_PAGE_SIZE, SIZE_RECORD_LENGTH, page0, got)) {
            case PageRead::RequestFailed:
                context.Note(ProtocolNote::SizeRecordRequestFailed);
                verdict.Located(FlashStep::Read, FPGA_REGION_ADDRESS);
                ok = false;
                readPages = false;
                break;
            case PageRead::DataFailed:
                context.Note(ProtocolNote::SizeRecordReadFailed);
                verdict.Located(FlashStep::Read, FPGA_REGION_ADDRESS);
                ok = false;
                readPages = false;
                break;
            case PageRead::Ok:
                if (!DecodeSizeRecord(page0, length)) {
                    context.Note(ProtocolNote::SizeRecordInvalid);
                    context.Note(ProtocolNote::NoCompleteDesign);
                    verdict.Located(FlashStep::NoDesign, FPGA_REGION_ADDRESS);
                    ok = false;
                    length = 0;
                }
                break;
        }
        if (readPages) {
            context.Phase(ProgressPhase::Reading);
            uint8_t data[FLASH_PAGE_SIZE];
            uint32_t page = FPGA_DATA_ADDRESS / FLASH_PAGE_SIZE;
            uint32_t pagesRead = 0;
            while (stored < length) {
                if (context.StopRequested()) {
                    context.Note(ProtocolNote::ReadStopped);
                    break;
                }
                const PageRead read =
                    flash.ReadPage(static_cast<uint16_t>(page), FLASH_PAGE_SIZE, data, got);
                if (read == PageRead::RequestFailed) {
                    context.Note(ProtocolNote::PageRequestFailed);
                    verdict.Located(FlashStep::Read, page * FLASH_PAGE_SIZE, stored, length);
                    break;
                }
                if (read == PageRead::DataFailed) {
                    context.Note(ProtocolNote::PageReadFailed);
                    verdict.Located(FlashStep::Read, page * FLASH_PAGE_SIZE, stored, length);
                    break;
                }
                // The file gets the stored length, not the tail of its last page.
                const uint32_t take = std::min<uint32_t>(FLASH_PAGE_SIZE, length - stored);
                if (!file.Write(data, take)) {
                    context.Note(ProtocolNote::ReadBackFileWriteFailed);
                    verdict.Located(FlashStep::File, page * FLASH_PAGE_SIZE, stored, length);
                    ok = false;
                    break;
                }
                stored += take;
                ++pagesRead;
                context.Amount(stored, length);
                context.Progress(static_cast<int32_t>(
                    static_cast<uint32_t>(static_cast<uint64_t>(pagesRead) * 25600 / length)));
                ++page;
            }
        }
        if (stored > 0 && stored < length) context.Note(ProtocolNote::ReadIncomplete);
        if (stored < length) ok = false;
    }

    if (!flash.SetFlashMode(false)) {
        context.Note(ProtocolNote::FlashModeOffAfterReadFailed);
        if (ok) verdict.Located(FlashStep::FlashMode, FPGA_REGION_ADDRESS);
        ok = false;
    }
    // The file takes its name only when the whole read succeeded.
    if (ok && !file.Commit()) {
        context.Note(ProtocolNote::ReadBackFileWriteFailed);
        verdict.Located(FlashStep::File, FPGA_REGION_ADDRESS);
        ok = false;
    }
    return verdict.Result();
}

}  // namespace qzn
