// HID flash access: writing a file into the device flash and reading the FPGA
// region back, through the flash-mode reports of the application firmware.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "FileBytes.h"
#include "Resource.h"
#include "USB3Dlg.h"
#include "fpga/BitFile.h"
#include "fpga/FlashLayout.h"

namespace qzn {

namespace {

// Room for the largest report: 5 header bytes (ID, page, count) and 256 data bytes make 261.
constexpr size_t REPORT_BUFFER_SIZE = 261;
constexpr uint8_t REPORT_FLASH_MODE = 1;
constexpr uint8_t REPORT_PAGE_READ = 2;
constexpr uint8_t REPORT_PAGE_DATA = 3;
constexpr uint8_t REPORT_PAGE_WRITE = 4;
constexpr uint8_t REPORT_SECTOR_ERASE = 5;
constexpr uint8_t REPORT_ERASE_STATUS = 6;
constexpr uint8_t REPORT_DEVICE_RESET = 0x12;
constexpr size_t PAGE_DATA_LENGTH = 257;
constexpr size_t PAGE_WRITE_LENGTH = 261;
constexpr int ERASE_WAIT_MS = 100;
// 50 waits of 100 ms give each sector about 5 seconds to report that its erase is done.
constexpr int ERASE_MAX_WAITS = 50;

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Page numbers and counts travel big-endian.
void PutPageHeader(uint8_t* buffer, uint8_t reportId, uint32_t page, uint32_t count) {
    // Page 0x1234 with 256 bytes gives the ID followed by 12 34 01 00. Higher bits of the page are
    // dropped, so callers must keep it within 16 bits.
    buffer[0] = reportId;
    buffer[1] = static_cast<uint8_t>(page >> 8);
    buffer[2] = static_cast<uint8_t>(page);
    buffer[3] = static_cast<uint8_t>(count >> 8);
    buffer[4] = static_cast<uint8_t>(count);
}

// Overwrites the first two bytes of the caller's buffer, so a report being prepared there must be
// built after this call.
bool SetFlashMode(HidDevice& hid, uint8_t* buffer, bool enter) {
    buffer[0] = REPORT_FLASH_MODE;
    buffer[1] = enter ? 1 : 0;
    return hid.SetFeature(buffer, 2);
}

}  // namespace

void CUSB3Dlg::ShowWorkerMessage(const std::string& text) {
    GetDispatcher().Invoke([&] { Surface().MessageBox(text, MsgIcon::Error, MsgButtons::Ok); });
}

// Works in a fixed order: parse, enter flash mode, check the size, erase, write, leave flash mode,
// reset. Once flash mode is on, failures no longer return early but clear ok, so that every path
// comes to the step that leaves the mode.
bool CUSB3Dlg::HidFlashWrite(const std::string& path, uint32_t flashAddress, bool withSizeRecord) {
    if (!m_hidHandle) return false;
    HidDevice& hid = *m_hidHandle;

    uint32_t n = 0;
    if (withSizeRecord) {
        // The header is parsed before flash mode is entered, so an unusable BIT file is refused
        // without a single report to the device.
        CBitFile bitFile([this](const std::string& text) { ShowWorkerMessage(text); });
        int32_t fileSize = 0;
        if (!bitFile.Load(path) || !bitFile.ParseHeader(fileSize)) {
            AppendLog("Failed to parse BIT file.\n");
            return false;
        }
        n = static_cast<uint32_t>(fileSize);
    }

    uint8_t buffer[REPORT_BUFFER_SIZE] = {};
    if (!SetFlashMode(hid, buffer, true)) {
        AppendLog("Failed to put device into flash writing mode.\n");
        return false;
    }

    bool ok = true;
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        AppendLog("Opening file failed.\n");
        ok = false;
    } else {
        // n is the byte count to write. Without a size record it comes from the file itself; a
        // failed fstat counts as length 0 and is refused below as empty.
        uint64_t fileLength = n;
        if (!withSizeRecord) {
            struct stat info {};
            fileLength = fstat(fileno(file.get()), &info) == 0 && info.st_size > 0
                             ? static_cast<uint64_t>(info.st_size)
                             : 0;
            // Capped before the narrowing, since a file of 4 GiB plus 1 byte would otherwise
            // become n = 1. fileLength keeps the true size for the check against the flash end.
            n = static_cast<uint32_t>(fileLength > FLASH_ADDRESS_LIMIT ? FLASH_ADDRESS_LIMIT
                                                                       : fileLength);
        }
        // The size record takes a whole page of its own in front of the data, so the data needs
        // one page more than its length.
        const uint32_t headroom = withSizeRecord ? FLASH_PAGE_SIZE : 0;
        const uint64_t end = static_cast<uint64_t>(flashAddress) + headroom + fileLength;
        if (n == 0) {
            // An empty image would erase the firmware and write nothing.
            AppendLog("The file is empty.\n");
            ok = false;
        } else if (end > FLASH_ADDRESS_LIMIT) {
            // 16-bit page numbers: the rest would wrap over the start of the flash.
            AppendLog("The file does not fit into the device flash.\n");
            ok = false;
        }
    }

    if (ok) {
        // Erase. The error flag is never cleared: every later sector reports again.
        const uint16_t sectors = HidEraseSectorCount(n, withSizeRecord);
        // One failed sector is enough to skip the whole write phase, although the loop still goes
        // on to the remaining sectors.
        bool eraseError = false;
        SetProgressPhase(res::PHASE_ERASING);
        for (uint32_t i = 0; i < sectors; ++i) {
            const uint32_t sector = flashAddress / FLASH_SECTOR_SIZE + i;
            // The count's extra sector can lie past the flash end, where its
            // 8-bit number would wrap to sector 0: the firmware.
            if (sector >= FLASH_ADDRESS_LIMIT / FLASH_SECTOR_SIZE) break;
            buffer[0] = REPORT_SECTOR_ERASE;
            buffer[1] = static_cast<uint8_t>(sector);
            if (!hid.SetOutputReport(buffer, 2)) {
                eraseError = true;
                AppendLog("Flash sector erase failed.\n");
                continue;
            }
            // A status that cannot be read leaves the erase unconfirmed: writing
            // over a sector that may still be erasing loses data, so it fails too.
            bool unconfirmed = false;
            buffer[0] = REPORT_ERASE_STATUS;
            if (!hid.GetInputReport(buffer, 2)) {
                unconfirmed = true;
            } else {
                int waits = 0;
                // A non-zero first byte means that the erase is still running. The answer lands on
                // the report ID, so the ID is put back before each new poll.
                while (buffer[0] != 0) {
                    ++waits;
                    // An abort of the request ends the waiting like the 50th wait.
                    if (!WorkerSleep(ERASE_WAIT_MS) || waits == ERASE_MAX_WAITS) {
                        unconfirmed = true;
                        break;
                    }
                    buffer[0] = REPORT_ERASE_STATUS;
                    if (!hid.GetInputReport(buffer, 2)) {
                        unconfirmed = true;
                        break;
                    }
                }
            }
            if (unconfirmed) eraseError = true;
            if (eraseError) AppendLog("Flash sector erase failed.\n");
            // Counted in sectors: after the third of 8, 300 / 8 shows 37 percent.
            PostOperationStatus(static_cast<int32_t>((i + 1) * 100 / sectors), 0);
        }

        uint32_t written = 0;
        // Skipped after an erase error, which leaves written at 0; the comparison with n below
        // then turns that into a failed result.
        if (!eraseError) {
            SetProgressPhase(res::PHASE_WRITING);
            PostOperationStatus(0, 0);
            uint32_t page = flashAddress / FLASH_PAGE_SIZE;
            if (withSizeRecord) {
                PutPageHeader(buffer, REPORT_PAGE_WRITE, page, SIZE_RECORD_LENGTH);
                EncodeSizeRecord(n, buffer + 5);
                if (hid.SetOutputReport(buffer, PAGE_WRITE_LENGTH)) {
                    ++page;
                } else {
                    AppendLog("Writing BIT size to device failed.\n");
                    ok = false;
                }
            }
            uint64_t pagesSent = 0;
            // With 256-byte pages and n = 600, three pages go out, carrying 256, 256 and 88 bytes;
            // then 768 >= 600 ends the loop. The report keeps its full length for the short page,
            // and the count in its header says how many bytes belong to the file.
            for (;;) {
                const size_t got = std::fread(buffer + 5, 1, FLASH_PAGE_SIZE, file.get());
                if (got == 0) break;
                PutPageHeader(buffer, REPORT_PAGE_WRITE, page, static_cast<uint32_t>(got));
                if (hid.SetOutputReport(buffer, PAGE_WRITE_LENGTH)) {
                    // Only accepted pages count. After a refused one the loop goes on with the
                    // next page, but written can no longer reach n, so the result is a failure.
                    written += static_cast<uint32_t>(got);
                    PostOperationStatus(static_cast<int32_t>(static_cast<uint32_t>(
                                            static_cast<uint64_t>(written) * 100 / n)),
                                        0);
                } else {
                    AppendLog("Writing to device failed.\n");
                }
                ++page;
                ++pagesSent;
                if (pagesSent * FLASH_PAGE_SIZE >= n) break;
            }
        }
        file.reset();
        if (written < n) {
            AppendLog("Failed to download entire file.\n");
            ok = false;
        }
    }
    file.reset();

    // Runs after success and failure alike, because the device was put into flash mode above. A
    // failure here also keeps the reset from being sent.
    if (!SetFlashMode(hid, buffer, false)) {
        AppendLog("Failed to put device out of flash writing mode.\n");
        ok = false;
    }
    // The reset is sent only after a complete write, so the device is not restarted by this method
    // on a partly written image.
    if (ok) {
        buffer[0] = REPORT_DEVICE_RESET;
        buffer[1] = 0;
        if (!hid.SetOutputReport(buffer, 2)) {
            AppendLog("Failed to reset device after file transfer.\n");
            ok = false;
        }
    }
    return ok;
}

// Reads the size record first, since it tells how many bytes the design has, then fetches page
// after page into the file. As in HidFlashWrite, failures after entering flash mode clear ok and
// fall through to the step that leaves it.
bool CUSB3Dlg::HidFlashRead(const std::string& path) {
    if (!m_hidHandle) return false;
    HidDevice& hid = *m_hidHandle;

    uint8_t buffer[REPORT_BUFFER_SIZE] = {};
    if (!SetFlashMode(hid, buffer, true)) {
        AppendLog("Failed to put device into flash reading mode.\n");
        return false;
    }

    bool ok = true;
    ReadBackFile file(path);
    if (!file.IsOpen()) {
        AppendLog("Opening file for writing failed.\n");
        ok = false;
    } else {
        uint32_t length = 0;
        uint32_t stored = 0;
        bool readPages = true;
        // Each page takes two steps: an output report names the page and byte count, then an input
        // report with REPORT_PAGE_DATA fetches the bytes. The answer starts at byte 0, over the
        // report ID.
        PutPageHeader(buffer, REPORT_PAGE_READ, FPGA_REGION_ADDRESS / FLASH_PAGE_SIZE,
                      SIZE_RECORD_LENGTH);
        if (!hid.SetOutputReport(buffer, 5)) {
            AppendLog("Failed initializing flash page 0 read.\n");
            ok = false;
            readPages = false;
        } else {
            buffer[0] = REPORT_PAGE_DATA;
            if (!hid.GetInputReport(buffer, PAGE_DATA_LENGTH)) {
                AppendLog("Failed reading flash page 0.\n");
                ok = false;
                readPages = false;
            } else {
                if (!DecodeSizeRecord(buffer, length)) {
                    AppendLog("Failed getting BIT file size.\n");
                    ok = false;
                    // A zero length keeps the page loop from running, since readPages is still
                    // true here.
                    length = 0;
                }
            }
        }
        if (readPages) {
            uint32_t page = FPGA_DATA_ADDRESS / FLASH_PAGE_SIZE;
            uint32_t pagesRead = 0;
            // stored advances only after the bytes are in the file, so a break at any step leaves
            // it below length, and the check after the loop clears ok.
            while (stored < length) {
                PutPageHeader(buffer, REPORT_PAGE_READ, page, FLASH_PAGE_SIZE);
                if (!hid.SetOutputReport(buffer, 5)) {
                    AppendLog("Error initializing flash page upload.\n");
                    break;
                }
                buffer[0] = REPORT_PAGE_DATA;
                if (!hid.GetInputReport(buffer, PAGE_DATA_LENGTH)) {
                    AppendLog("Error uploading page from flash.\n");
                    break;
                }
                // The file gets the stored length, not the tail of its last page.
                const uint32_t take = std::min<uint32_t>(FLASH_PAGE_SIZE, length - stored);
                // For a length of 600 with 256-byte pages, the last pass has 512 bytes stored and
                // takes only 88.
                if (!file.Write(buffer, take)) {
                    AppendLog("Writing to file failed.\n");
                    ok = false;
                    break;
                }
                stored += take;
                ++pagesRead;
                PostOperationStatus(static_cast<int32_t>(static_cast<uint32_t>(
                                        static_cast<uint64_t>(pagesRead) * 25600 / length)),
                                    0);
                ++page;
            }
        }
        if (stored > 0 && stored < length) AppendLog("Failed to upload entire file.\n");
        if (stored < length) ok = false;
    }

    // Comes before the commit, so a device that does not leave flash mode also keeps the file from
    // taking its name.
    if (!SetFlashMode(hid, buffer, false)) {
        AppendLog("Failed to put device out of flash reading mode.\n");
        ok = false;
    }
    // The file takes its name only when the whole read succeeded.
    if (ok && !file.Commit()) {
        AppendLog("Writing to file failed.\n");
        ok = false;
    }
    return ok;
}

}  // namespace qzn
