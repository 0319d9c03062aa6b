// What each write of the flash checks, says and hands to the worker.
#include "service/FlashWrites.h"

#include <cstdio>
#include <utility>

#include "files/FileBytes.h"
#include "protocol/BitFile.h"
#include "protocol/BootImage.h"
#include "protocol/FlashLayout.h"
#include "service/ConfiguratorService.h"
#include "service/ProtocolTexts.h"
#include "service/ServiceTexts.h"

namespace qzn {

using namespace texts;

namespace {

// The box texts name Update.img; a chosen file is named by its own name.
std::string Named(const std::string& text, const std::string& fileName) {
    std::string out = text;
    const std::string stock = FIRMWARE_IMAGE_FILE;
    if (fileName == stock) return out;
    // The search resumes after the inserted name, since that name may itself contain the stock
    // one. With "MyUpdate.img" replacing "Update.img" at position p, the next search starts at p +
    // 12; starting at p + 1 would find the same text again at p + 2 and never finish.
    for (size_t at = out.find(stock); at != std::string::npos;
         at = out.find(stock, at + fileName.size()))
        out.replace(at, stock.size(), fileName);
    return out;
}

// Pads the checksum to at least two hex digits, so a value of 10 logs as "0A". Both kinds of write
// share this format and differ only in the leading word.
std::string ChecksumText(const char* what, const ImageBytes& image) {
    char line[64];
    std::snprintf(line, sizeof line, "%s Check sum : %02X\n", what, image.Checksum());
    return line;
}

}  // namespace

std::string FlashWrite::FileName() const {
    return FileNameOf(m_path);
}

// ---------------------------------------------------------------- firmware

StartRefusal FirmwareWrite::EntryRefusal(const DeviceList& devices) const {
    // The refusal applies to a vendor entry that is not in its boot loader. It carries a HID path
    // only when exactly one HID entry has the same product ID; with none or several, the text
    // names no entry.
    const VendorEntryRefusal vendor = RefuseUpdateOnVendorEntry(devices);
    if (!vendor.refused) return {};
    const std::string named =
        vendor.hidEntry.empty() ? std::string() : " (" + vendor.hidEntry + ")";
    std::string text = IDS_USE_HID_ENTRY;
    // The text must contain "%s": without it find returns npos and replace throws
    // std::out_of_range. An empty name simply removes the two placeholder characters.
    text.replace(text.find("%s"), 2, named);
    return {Refusal::WrongEntry, text, MsgIcon::Error};
}

ImageReadWords FirmwareWrite::ReadWords() const {
    return {IDS_LOAD_IMG_FAILED, IDS_READ_IMG_FAILED, nullptr};
}

std::string FirmwareWrite::ChecksumLine(const ImageBytes& image) const {
    return ChecksumText("Firmware", image);
}

// The checks run from policy to boot signature to the full image check, and the first failure
// decides the message. An empty StartRefusal means the image may be written.
StartRefusal FirmwareWrite::ImageRefusal(const ImageBytes& image, const ImagePolicy& policy) const {
    const std::string fileName = FileName();
    if (!policy.Accepts(image))
        return {Refusal::ImageRejected, Named(IDS_SIMULATOR_IMAGE, fileName), MsgIcon::Error};
    if (!image.HasBootSignature())
        return {Refusal::ImageRejected, Named(IDS_NOT_FIRMWARE_IMAGE, fileName), MsgIcon::Error};
    // Written at flash address 0, a cut-short or damaged image would leave the
    // controller unable to boot.
    if (const ImageCheck check = CheckFirmwareImage(image.Data(), image.Size());
        check.fault != ImageFault::None) {
        // The fault description from CheckFirmwareImage is built into the message, so the user
        // sees which check failed and not just that one did.
        return {Refusal::ImageRejected,
                fileName + IDS_DAMAGED_FIRMWARE_IMAGE + DescribeImageFault(check) +
                    ".\nNothing was written.",
                MsgIcon::Error};
    }
    return {};
}

const char* FirmwareWrite::Question() const {
    return IDS_CONFIRM_FIRMWARE_UPDATE;
}

std::string FirmwareWrite::StartLine() const {
    return "Downloading USB firmware " + FileName() + "...\n";
}

std::shared_ptr<DeviceRequest> FirmwareWrite::Request(ImageBytes image, bool bootLoader,
                                                      BootStage stage,
                                                      const BootProgrammerSource& programmer,
                                                      bool verify) const {
    // The medium is fixed to SPI flash for every step. The bootLoader flag and stage tell the
    // steps apart: when the boot programmer is back, OnTimer calls this again with bootLoader true
    // and the next stage.
    auto request = std::make_shared<FirmwareUpdateRequest>(
        std::move(image), FirmwareMedium::SpiFlash, bootLoader, stage, programmer);
    // The read-back choice is set after construction and must be in place before the request is
    // handed out.
    request->SetVerify(verify);
    return request;
}

// ---------------------------------------------------------------- FPGA design

ImageReadWords FpgaWrite::ReadWords() const {
    return {IDS_LOAD_BIT_FAILED, IDS_READ_BIT_FAILED, IDS_BIT_TOO_LARGE};
}

// ChecksumBeforeChecks is true for this kind, so the line can also describe a file that
// ImageRefusal then turns down.
std::string FpgaWrite::ChecksumLine(const ImageBytes& image) const {
    return ChecksumText("FPGA", image);
}

// The image policy is not consulted for a design; only the bitstream header and the size count.
StartRefusal FpgaWrite::ImageRefusal(const ImageBytes& image, const ImagePolicy& /*policy*/) const {
    // The header and the region's size, with the texts the worker would show.
    BitHeaderFacts facts;
    std::string refusal =
        BitHeaderRefusal(CheckBitHeader(image.Data(), image.Size(), &facts), facts, FileName());
    // The size is looked at only when the header passed, so a header fault keeps its own message.
    // An image of exactly FPGA_MAX_LENGTH bytes is accepted; one byte more is refused.
    if (refusal.empty() && image.Size() > FPGA_MAX_LENGTH) refusal = IDS_BIT_TOO_LARGE_FOR_REGION;
    if (refusal.empty()) return {};
    return {Refusal::ImageRejected, refusal, MsgIcon::Error};
}

const char* FpgaWrite::Question() const {
    return IDS_CONFIRM_FPGA_DOWNLOAD;
}

std::string FpgaWrite::StartLine() const {
    return "Downloading FPGA firmware " + FileName() + "...\n";
}

// The verify flag has no effect here, in line with OffersVerify, which keeps its default of false
// for this kind.
std::shared_ptr<DeviceRequest> FpgaWrite::Request(ImageBytes image, bool bootLoader,
                                                  BootStage stage,
                                                  const BootProgrammerSource& programmer,
                                                  bool /*verify*/) const {
    return std::make_shared<FpgaWriteRequest>(std::move(image), bootLoader, stage, programmer);
}

}  // namespace qzn
