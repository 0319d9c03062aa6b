/*
 * Erases, programs and reads SPI flash over two roads, HID reports and vendor control requests,
 * behind the common FlashAccess interface. VerifyFlashRegion and WaitSectorErased are written
 * against that interface and so serve both. An erase is started with StartErase and then polled by
 * WaitSectorErased until the device reports an end or a limit runs out. The HID road builds each
 * report in the shared m_buffer, so every call overwrites the last one's bytes; the vendor road
 * sets up the control endpoint afresh for each request.
 */
#include "protocol/FlashAccess.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "protocol/DeviceAnswer.h"
#include "protocol/FlashLayout.h"
#include "protocol/VendorCommand.h"
#include "protocol/VendorUsbDevice.h"
#include "transport/HidTransport.h"

namespace qzn {

namespace {

constexpr uint8_t REPORT_FLASH_MODE = 1;
constexpr uint8_t REPORT_PAGE_READ = 2;
constexpr uint8_t REPORT_PAGE_DATA = 3;
constexpr uint8_t REPORT_PAGE_WRITE = 4;
constexpr uint8_t REPORT_SECTOR_ERASE = 5;
constexpr uint8_t REPORT_ERASE_STATUS = 6;
constexpr uint8_t REPORT_DEVICE_RESET = 0x12;
constexpr size_t PAGE_DATA_LENGTH = 257;
// Five header bytes from PutPageHeader plus 256 data bytes.
constexpr size_t PAGE_WRITE_LENGTH = 261;

// Page numbers and counts travel big-endian.
void PutPageHeader(uint8_t* buffer, uint8_t reportId, uint32_t page, uint32_t count) {
    // Page 0x1234 with count 256 gives 12 34 01 00 after the report ID. Only the low 16 bits of
    // either number are sent.
    buffer[0] = reportId;
    buffer[1] = static_cast<uint8_t>(page >> 8);
    buffer[2] = static_cast<uint8_t>(page);
    buffer[3] = static_cast<uint8_t>(count >> 8);
    buffer[4] = static_cast<uint8_t>(count);
}

// Every setting a vendor request relies on; false without an endpoint.
bool Aim(ControlEndpoint* ep, bool in, uint8_t request, uint16_t value, uint16_t index) {
    if (ep == nullptr) return false;
    // The endpoint is shared and keeps its fields between transfers, so all of them are set each
    // time; a direction left from a read would spoil the next write.
    ep->recipient = 0;
    ep->requestType = 2;
    ep->direction = in ? 1 : 0;
    ep->requestCode = request;
    ep->value = value;
    ep->index = index;
    return true;
}

// One vendor request that sends (or carries no data).
bool Transfer(ControlEndpoint* ep, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
              int32_t& length) {
    if (!Aim(ep, false, request, value, index)) {
        length = 0;
        return false;
    }
    // length is both the size asked for and, afterwards, the count moved, which ProgramPage
    // compares.
    return ep->XferData(data, length);
}

// One vendor request that reads: its answer checked.
Answer Read(ControlEndpoint* ep, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
            int32_t length, int32_t& moved) {
    moved = 0;
    if (!Aim(ep, true, request, value, index)) return Answer::Failed;
    return ReadVendorAnswer(ep, data, length, moved);
}

}  // namespace

// Reads the region back chunk by chunk and stops at the first failure or difference. address and
// chunk must be multiples of the page size, and chunk must not be 0, or the loop would not
// advance. A length of 0 reads nothing and counts as matched.
RequestResult VerifyFlashRegion(FlashAccess& flash, uint32_t address, const uint8_t* bytes,
                                size_t length, uint32_t chunk, const OperationContext& context) {
    std::vector<uint8_t> back(chunk);
    size_t done = 0;
    while (done < length) {
        if (context.StopRequested()) {
            context.Note(ProtocolNote::ReadStopped);
            return {ResultCode::Failed,
                    FlashFailure{FlashStep::Read, static_cast<uint32_t>(address + done), done,
                                 length, FlashState::Written}};
        }
        const uint32_t at = static_cast<uint32_t>(address + done);
        // Only the last read may be shorter: 2500 bytes in chunks of 1024 are read as 1024, 1024
        // and 452, with progress 40, 81 and 100.
        const uint32_t asked = static_cast<uint32_t>(std::min<size_t>(chunk, length - done));
        size_t got = 0;
        // Reads are addressed by page, so every read starts on a page boundary.
        if (flash.ReadPage(static_cast<uint16_t>(at / FLASH_PAGE_SIZE), asked, back.data(), got) !=
                PageRead::Ok ||
            got < asked) {
            context.Note(ProtocolNote::VerifyReadFailed);
            return {ResultCode::Failed,
                    FlashFailure{FlashStep::Read, at, done, length, FlashState::Written}};
        }
        const auto differs = std::mismatch(back.begin(), back.begin() + asked, bytes + done);
        if (differs.first != back.begin() + asked) {
            // same counts the equal bytes before the difference, so the failure names the exact
            // byte and not just the chunk.
            const size_t same = static_cast<size_t>(differs.first - back.begin());
            context.Note(ProtocolNote::VerifyMismatch);
            return {ResultCode::Failed,
                    FlashFailure{FlashStep::Verify, static_cast<uint32_t>(at + same), done + same,
                                 length, FlashState::Written}};
        }
        done += asked;
        context.Progress(static_cast<int32_t>(static_cast<uint64_t>(done) * 100 / length));
        context.Amount(done, length);
    }
    context.Note(ProtocolNote::VerifyMatched);
    return {};
}

// Asks for the status first and pauses afterwards, so a sector that is already done costs no wait.
// A limit of 0 is switched off. The context is consulted only through Sleep, so without a pause a
// stop request is not noticed here.
bool WaitSectorErased(FlashAccess& flash, uint32_t sector, const ErasePacing& pacing,
                      const OperationContext& context) {
    // The steady clock keeps the limit true when the system time is changed.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(pacing.timeLimitMs);
    int waits = 0;
    for (;;) {
        switch (flash.ReadEraseStatus(sector)) {
            case EraseStatus::Done:
                return true;
            case EraseStatus::Failed:
                return false;
            case EraseStatus::Busy:
                break;
        }
        ++waits;
        // An abort of the request ends the waiting like the last wait.
        if (pacing.pauseMs > 0 && !context.Sleep(pacing.pauseMs)) return false;
        // With 100 ms pauses and 50 waits, the status is read 50 times over about 5 seconds, and
        // not again after the last pause.
        if (pacing.maxWaits > 0 && waits == pacing.maxWaits) return false;
        if (pacing.timeLimitMs > 0 && std::chrono::steady_clock::now() >= deadline) return false;
    }
}

// ---------------------------------------------------------------- HID road

bool HidFlashAccess::SetFlashMode(bool enter) {
    m_buffer[0] = REPORT_FLASH_MODE;
    m_buffer[1] = enter ? 1 : 0;
    return m_hid.SetFeature(m_buffer, 2);
}

bool HidFlashAccess::ResetDevice() {
    m_buffer[0] = REPORT_DEVICE_RESET;
    m_buffer[1] = 0;
    return m_hid.SetOutputReport(m_buffer, 2);
}

bool HidFlashAccess::StartErase(uint32_t sector) {
    m_buffer[0] = REPORT_SECTOR_ERASE;
    // The report has one byte for the sector, so this road reaches sectors 0 to 255.
    m_buffer[1] = static_cast<uint8_t>(sector);
    return m_hid.SetOutputReport(m_buffer, 2);
}

// The status report has no place for a sector number, so the argument goes unused.
EraseStatus HidFlashAccess::ReadEraseStatus(uint32_t) {
    m_buffer[0] = REPORT_ERASE_STATUS;
    if (GetHidAnswer(m_hid, HidGet::Input, m_buffer, 2, 1) != Answer::Ok)
        return EraseStatus::Failed;
    // The answer has overwritten the report ID in byte 0: 0 means done, any other value still
    // busy.
    return m_buffer[0] == 0 ? EraseStatus::Done : EraseStatus::Busy;
}

bool HidFlashAccess::ProgramPage(uint16_t page, const uint8_t* data, size_t length) {
    // Guards the copy below, which places the data behind the five header bytes.
    if (length > FLASH_PAGE_SIZE) return false;
    PutPageHeader(m_buffer, REPORT_PAGE_WRITE, page, static_cast<uint32_t>(length));
    std::memcpy(m_buffer + 5, data, length);
    // The report goes out at its full length even for a shorter page; the count in the header
    // carries the real length.
    return m_hid.SetOutputReport(m_buffer, PAGE_WRITE_LENGTH);
}

PageRead HidFlashAccess::ReadPage(uint16_t page, uint32_t count, uint8_t* out, size_t& got) {
    got = 0;
    PutPageHeader(m_buffer, REPORT_PAGE_READ, page, count);
    if (!m_hid.SetOutputReport(m_buffer, 5)) return PageRead::RequestFailed;
    // Byte 0 still holds the ID of the read request and must name the data report before the get.
    m_buffer[0] = REPORT_PAGE_DATA;
    // The answer fills the buffer from byte 0.
    const size_t used = count < PAGE_DATA_LENGTH ? count : PAGE_DATA_LENGTH;
    if (GetHidAnswer(m_hid, HidGet::Input, m_buffer, PAGE_DATA_LENGTH, used) != Answer::Ok)
        return PageRead::DataFailed;
    got = used;
    std::memcpy(out, m_buffer, got);
    return PageRead::Ok;
}

// ---------------------------------------------------------------- vendor road

bool VendorFlashAccess::StartErase(uint32_t sector) {
    int32_t length = 0;
    // Value 1 starts the erase; the same request read with value 0 returns its status.
    return Transfer(m_endpoint, REQUEST_ERASE, 1, static_cast<uint16_t>(sector), nullptr, length);
}

EraseStatus VendorFlashAccess::ReadEraseStatus(uint32_t sector) {
    // Starts as a busy value, so only a 0 from the device can mean done.
    uint8_t status = 0xFF;
    int32_t moved = 0;
    switch (Read(m_endpoint, REQUEST_ERASE, 0, static_cast<uint16_t>(sector), &status, 1, moved)) {
        case Answer::Failed:
            return EraseStatus::Failed;
        case Answer::Short:
            // One byte was asked for, so a short answer is an empty one. The road settings decide
            // whether that ends the wait or means asking again.
            return m_road.emptyStatusFails ? EraseStatus::Failed : EraseStatus::Busy;
        case Answer::Ok:
            break;
    }
    return status == 0 ? EraseStatus::Done : EraseStatus::Busy;
}

// Unlike the HID road, one call may cover several pages: the firmware write passes blocks of up to
// 2048 bytes. A transfer that moves only part of them counts as failed.
bool VendorFlashAccess::ProgramPage(uint16_t page, const uint8_t* data, size_t length) {
    if (length == 0 || length > 0xFFFF) return false;
    // The transfer takes a writable buffer; the image stays untouched.
    std::vector<uint8_t> copy(data, data + length);
    int32_t moved = static_cast<int32_t>(length);
    return Transfer(m_endpoint, REQUEST_PROGRAM, m_road.programValue, page, copy.data(), moved) &&
           moved == static_cast<int32_t>(length);
}

PageRead VendorFlashAccess::ReadPage(uint16_t page, uint32_t count, uint8_t* out, size_t& got) {
    got = 0;
    int32_t moved = 0;
    // Reads are addressed by page: a short one cannot be resumed where it stopped.
    const Answer answer =
        Read(m_endpoint, REQUEST_READ, 0, page, out, static_cast<int32_t>(count), moved);
    // Set even when the read fails, so the caller can tell how much arrived.
    got = static_cast<size_t>(moved);
    return answer == Answer::Ok ? PageRead::Ok : PageRead::DataFailed;
}

}  // namespace qzn
