// Download routines of the USB controller firmware over vendor requests: the
// boot image into the controller's RAM (boot loader, 0xA0) and a raw image into
// the SPI flash (boot programmer, 0xC2/0xC4).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ImageBytes.h"
#include "core/RequestResult.h"
#include "core/ResultCode.h"
#include "protocol/OperationContext.h"

namespace qzn {

class VendorUsbDevice;

// Where a download goes: the controller's RAM (boot loader) or the SPI flash (boot programmer).
enum class FirmwareMedium : int32_t { Ram = 1, SpiFlash = 3 };

// How long a sector erase may stay busy on the vendor road. The road polls
// without pauses, so the bound is time; the HID road allows 50 x 100 ms too.
constexpr int ERASE_POLL_LIMIT_MS = 5000;

// An image that was not read, or is empty, is an invalid file.
// context: only its erase and stop questions and its notes are used.
RequestResult DownloadFirmware(VendorUsbDevice& device, const ImageBytes& image,
                               FirmwareMedium medium, int erasePollLimitMs = ERASE_POLL_LIMIT_MS,
                               const OperationContext& context = {});
ResultCode DownloadImageToRam(VendorUsbDevice& device, const uint8_t* bytes, size_t length);
RequestResult WriteImageToSpiFlash(VendorUsbDevice& device, const uint8_t* bytes, size_t length,
                                   int erasePollLimitMs = ERASE_POLL_LIMIT_MS,
                                   const OperationContext& context = {});
// 0 when the sector reads erased, 1 on a failed transfer or when the erase
// stays busy longer than erasePollLimitMs.
int32_t EraseFlashSector(VendorUsbDevice& device, uint16_t sector,
                         int erasePollLimitMs = ERASE_POLL_LIMIT_MS);

// The 0xA0 presence request: true when the transfer succeeds.
bool CheckBootLoader(VendorUsbDevice& device);

}  // namespace qzn
