#include "protocol/FirmwareDownload.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "protocol/BootImage.h"
#include "protocol/FlashAccess.h"
#include "protocol/FlashLayout.h"
#include "protocol/VendorCommand.h"
#include "protocol/VendorUsbDevice.h"

namespace qzn {

namespace {

bool Send(VendorUsbDevice& device, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
          int32_t length, bool in) {
    VendorCommand command;
    command.buffer = data;
    command.request = request;
    command.value = value;
    command.index = index;
    command.length = length;
    command.in = in;
    return SendVendorCommand(device, command);
}

// The firmware write sends wValue 0 and takes an empty erase status as a failed read.
constexpr VendorFlashRoad FIRMWARE_ROAD{0, true};

// Bytes per read-back request, as the FPGA read-back asks for them.
constexpr uint32_t VERIFY_CHUNK = 1024;

}  // namespace

RequestResult DownloadFirmware(VendorUsbDevice& device, const ImageBytes& image,
                               FirmwareMedium medium, int erasePollLimitMs,
                               const OperationContext& context) {
    // Lengths are signed 32-bit counts; longer files cannot be an image.
    if (!image.Loaded() || image.Empty() || image.Size() > INT32_MAX) {
        return {ResultCode::InvalidFile, {}};
    }
    switch (medium) {
        case FirmwareMedium::Ram:
            return {DownloadImageToRam(device, image.Data(), image.Size()), {}};
        case FirmwareMedium::SpiFlash:
            // Written at flash address 0, anything else leaves the controller
            // unable to boot: refuse it before the first erase.
            if (!image.HasBootSignature()) return {ResultCode::InvalidSignature, {}};
            if (CheckFirmwareImage(image.Data(), image.Size()).fault != ImageFault::None)
                return {ResultCode::CorruptImage, {}};
            return WriteImageToSpiFlash(device, image.Data(), image.Size(), erasePollLimitMs,
                                        context);
        default:
            return {ResultCode::InvalidMediaType, {}};
    }
}

ResultCode DownloadImageToRam(VendorUsbDevice& device, const uint8_t* bytes, size_t length) {
    const RamDownloadPlan plan = PlanRamDownload(bytes, length);
    std::vector<uint8_t> out(RAM_BLOCK_SIZE);
    std::vector<uint8_t> back(RAM_BLOCK_SIZE);
    for (const RamBlock& block : plan.blocks) {
        std::memcpy(out.data(), bytes + block.offset, block.length);
        const uint16_t value = static_cast<uint16_t>(block.address & 0xFFFF);
        const uint16_t index = static_cast<uint16_t>(block.address >> 16);
        const int32_t n = static_cast<int32_t>(block.length);
        bool done = false;
        for (int attempt = 0; attempt < 3 && !done; ++attempt) {
            if (!Send(device, REQUEST_RAM, value, index, out.data(), n, false)) continue;
            std::memset(back.data(), 0, block.length);
            if (!Send(device, REQUEST_RAM, value, index, back.data(), n, true)) continue;
            done = std::memcmp(out.data(), back.data(), block.length) == 0;
        }
        if (!done) return ResultCode::Failed;
    }
    if (!plan.start) return static_cast<ResultCode>(plan.result);
    // The device leaves the bus as it starts the program: no answer is expected.
    Send(device, REQUEST_RAM, static_cast<uint16_t>(plan.entry & 0xFFFF),
         static_cast<uint16_t>(plan.entry >> 16), nullptr, 0, false);
    return ResultCode::Success;
}

RequestResult WriteImageToSpiFlash(VendorUsbDevice& device, const uint8_t* bytes, size_t length,
                                   int erasePollLimitMs, const OperationContext& context) {
    // Page numbers are 16 bits: a longer image would wrap over its own start.
    if (length > FLASH_ADDRESS_LIMIT) return {ResultCode::IncorrectImageLength, {}};
    if (!context.BeginErase()) {
        context.Note(ProtocolNote::CancelledBeforeErase);
        return {ResultCode::Failed, {}};
    }
    const uint32_t sectors = SpiSectorCount(length);
    context.Phase(ProgressPhase::Erasing);
    for (uint32_t s = 0; s < sectors; ++s) {
        if (context.StopRequested()) {
            context.Note(ProtocolNote::StoppedPartWay);
            return {ResultCode::Failed, {}};
        }
        if (EraseFlashSector(device, static_cast<uint16_t>(s), erasePollLimitMs) != 0) {
            return {ResultCode::EraseFailed,
                    FlashFailure{FlashStep::Erase, s * FLASH_SECTOR_SIZE, 0, length}};
        }
    }
    VendorFlashAccess flash(device.ControlEndPt(), FIRMWARE_ROAD);
    context.Phase(ProgressPhase::Writing);
    std::vector<uint8_t> buffer(SPI_BLOCK_SIZE);
    for (const SpiBlock& block : PlanSpiWrite(length)) {
        for (uint32_t i = 0; i < block.length; ++i) {
            const size_t p = block.offset + i;
            buffer[i] = p < length ? bytes[p] : SPI_PADDING_BYTE;
        }
        if (context.StopRequested()) {
            context.Note(ProtocolNote::StoppedPartWay);
            return {ResultCode::Failed, {}};
        }
        if (!flash.ProgramPage(block.page, buffer.data(), block.length)) {
            return {ResultCode::Failed,
                    FlashFailure{FlashStep::Write, static_cast<uint32_t>(block.offset),
                                 block.offset, length}};
        }
        context.Amount(std::min<uint64_t>(block.offset + block.length, length), length);
    }
    if (!context.verifyWrite) return {};
    // Read back through the boot programmer that wrote it; the padding of the
    // last block is not part of the image.
    context.Note(ProtocolNote::VerifyingFirmware);
    context.Phase(ProgressPhase::Verifying);
    return VerifyFlashRegion(flash, 0, bytes, length, VERIFY_CHUNK, context);
}

int32_t EraseFlashSector(VendorUsbDevice& device, uint16_t sector, int erasePollLimitMs) {
    VendorFlashAccess flash(device.ControlEndPt(), FIRMWARE_ROAD);
    if (!flash.StartErase(sector)) return 1;
    // The road has no pauses; a device that stays busy fails the sector.
    return WaitSectorErased(flash, sector, ErasePacing{0, 0, erasePollLimitMs}, {}) ? 0 : 1;
}

bool CheckBootLoader(VendorUsbDevice& device) {
    uint8_t answer = 0;
    VendorCommand presence;
    presence.buffer = &answer;
    presence.request = REQUEST_RAM;
    presence.length = 1;
    presence.in = true;
    return SendVendorCommand(device, presence);
}

}  // namespace qzn
