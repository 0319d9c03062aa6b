// The device flash as both roads reach it: sector erase, erase status, page
// program and page read. The HID road uses the flash-mode reports of the
// application firmware, the vendor road the boot programmer's (or vendor
// interface's) requests 0xC2, 0xC3 and 0xC4.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/RequestResult.h"
#include "protocol/OperationContext.h"

namespace qzn {

class HidDevice;
class ControlEndpoint;

enum class EraseStatus { Done, Busy, Failed };
// A page read has two exchanges on the HID road; each failure is told apart.
enum class PageRead { Ok, RequestFailed, DataFailed };

class FlashAccess {
  public:
    virtual ~FlashAccess() = default;
    virtual bool StartErase(uint32_t sector) = 0;
    virtual EraseStatus ReadEraseStatus(uint32_t sector) = 0;
    // False when the data did not all arrive (a short write cannot be resumed:
    // transfers are addressed by page).
    virtual bool ProgramPage(uint16_t page, const uint8_t* data, size_t length) = 0;
    // Reads count bytes at page into out; got is the bytes that came. An
    // answer with fewer bytes than count is a failed read (DataFailed).
    virtual PageRead ReadPage(uint16_t page, uint32_t count, uint8_t* out, size_t& got) = 0;
};

// How the erase status is polled. The HID road pauses between reads and counts
// them; the vendor road polls without pauses for a time.
struct ErasePacing {
    int pauseMs = 0;      // wait before each repeated read (an aborted wait fails)
    int maxWaits = 0;     // fails at this many repeats; 0: no count limit
    int timeLimitMs = 0;  // fails once this has passed; 0: no time limit
};

// Reads the status until the sector is erased. False on a failed read or when
// the pacing's limit is reached.
bool WaitSectorErased(FlashAccess& flash, uint32_t sector, const ErasePacing& pacing,
                      const OperationContext& context);

// Reads length bytes from address (page-aligned) back once all of them were
// written (a failure says FlashState::Written), chunk bytes per read,
// and compares them with bytes. Failed at FlashStep::Read where a read failed
// or came short, at FlashStep::Verify on the first byte that differs
// (FlashFailure::done then counts the bytes that matched before it).
RequestResult VerifyFlashRegion(FlashAccess& flash, uint32_t address, const uint8_t* bytes,
                                size_t length, uint32_t chunk, const OperationContext& context);

// The HID road: one 261-byte report buffer serves every exchange, and what a
// report does not overwrite travels as it was left (the device sees it so).
class HidFlashAccess final : public FlashAccess {
  public:
    static constexpr size_t BUFFER_SIZE = 261;
    explicit HidFlashAccess(HidDevice& hid) : m_hid(hid) {}

    bool SetFlashMode(bool enter);
    bool ResetDevice();
    bool StartErase(uint32_t sector) override;
    EraseStatus ReadEraseStatus(uint32_t sector) override;
    bool ProgramPage(uint16_t page, const uint8_t* data, size_t length) override;
    PageRead ReadPage(uint16_t page, uint32_t count, uint8_t* out, size_t& got) override;

  private:
    HidDevice& m_hid;
    uint8_t m_buffer[BUFFER_SIZE] = {};
};

// The vendor road over a device's default control endpoint (null: every
// exchange fails). The two users differ on the wire, so it is told how:
struct VendorFlashRoad {
    // wValue of the program request: the FPGA write sends 1, the firmware write 0.
    uint16_t programValue = 0;
    // An erase status answer without data: the FPGA write reads it as busy,
    // the firmware write as a failed read.
    bool emptyStatusFails = true;
};

class VendorFlashAccess final : public FlashAccess {
  public:
    VendorFlashAccess(ControlEndpoint* endpoint, VendorFlashRoad road)
        : m_endpoint(endpoint), m_road(road) {}

    bool StartErase(uint32_t sector) override;
    EraseStatus ReadEraseStatus(uint32_t sector) override;
    bool ProgramPage(uint16_t page, const uint8_t* data, size_t length) override;
    PageRead ReadPage(uint16_t page, uint32_t count, uint8_t* out, size_t& got) override;

  private:
    ControlEndpoint* m_endpoint;
    VendorFlashRoad m_road;
};

}  // namespace qzn
