// The writes of the device's flash as they are started: the USB controller's
// firmware image and the FPGA design. Each object holds its file, says how a
// file that cannot be read or written is refused, words its plan's question
// and gives the request of each step of its road (a boot loader's write has a
// second one once its boot programmer is back). The service does the part
// they share once (ConfiguratorService::StartWrite): the device choice and the
// busy rule, the read of the file, the boot programmer's presence, the running
// version and the client's decision, the opening, the restart watch and the
// hand-over.
#pragma once

#include <memory>
#include <string>

#include "core/ImageBytes.h"
#include "core/ImagePolicy.h"
#include "core/RequestKind.h"
#include "protocol/FirmwareDownload.h"
#include "service/OperationHost.h"
#include "service/Requests.h"
#include "service/WorkerOperation.h"

namespace qzn {

struct DeviceList;

// The words of a file that cannot be read, by image kind; tooLarge null: the
// read failure's words with the reason.
struct ImageReadWords {
    const char* openFailed;
    const char* readFailed;
    const char* tooLarge;
};

class FlashWrite {
  public:
    explicit FlashWrite(std::string path) : m_path(std::move(path)) {}
    virtual ~FlashWrite() = default;
    FlashWrite(const FlashWrite&) = delete;
    FlashWrite& operator=(const FlashWrite&) = delete;

    // The file as the user named it.
    const std::string& Path() const { return m_path; }
    virtual RequestKind Kind() const = 0;
    // Why the selected entry cannot take it, asked before the file is read.
    virtual StartRefusal EntryRefusal(const DeviceList& /*devices*/) const { return {}; }
    virtual ImageReadWords ReadWords() const = 0;
    // The log line with the checksum of the file read, said once nothing
    // refused it, or as soon as it is read (ahead of the image's checks).
    virtual std::string ChecksumLine(const ImageBytes& image) const = 0;
    virtual bool ChecksumBeforeChecks() const { return false; }
    // Why the bytes read cannot be written: checked whole before the device
    // is opened, since a cut-short image in the flash may leave it unable to start.
    virtual StartRefusal ImageRefusal(const ImageBytes& image, const ImagePolicy& policy) const = 0;
    // The plan's stock question; whether a read-back after the write is offered.
    virtual const char* Question() const = 0;
    virtual bool OffersVerify() const { return false; }
    // A boot loader that does not answer is told in a box (else in the log,
    // with the advice).
    virtual bool NoBootLoaderInBox() const { return true; }
    // The road on which the device restarts once written over HID.
    virtual RestartRoad Road() const = 0;
    // The progress bar counts percent on this road (else it only shows busy).
    virtual bool CountsPercent(bool overHid) const = 0;
    virtual std::string StartLine() const = 0;
    // The request of one step of the road: stage None first, then the one
    // that goes on once the boot programmer is back.
    virtual std::shared_ptr<DeviceRequest> Request(ImageBytes image, bool bootLoader,
                                                   BootStage stage,
                                                   const BootProgrammerSource& programmer,
                                                   bool verify) const = 0;

  protected:
    std::string FileName() const;

  private:
    std::string m_path;
};

// The firmware image at path (Update.img in the current folder by default).
class FirmwareWrite final : public FlashWrite {
  public:
    using FlashWrite::FlashWrite;
    RequestKind Kind() const override { return RequestKind::UpdateUsbFirmware; }
    StartRefusal EntryRefusal(const DeviceList& devices) const override;
    ImageReadWords ReadWords() const override;
    std::string ChecksumLine(const ImageBytes& image) const override;
    StartRefusal ImageRefusal(const ImageBytes& image, const ImagePolicy& policy) const override;
    const char* Question() const override;
    bool OffersVerify() const override { return true; }
    RestartRoad Road() const override { return RestartRoad::Firmware; }
    bool CountsPercent(bool overHid) const override { return overHid; }
    std::string StartLine() const override;
    std::shared_ptr<DeviceRequest> Request(ImageBytes image, bool bootLoader, BootStage stage,
                                           const BootProgrammerSource& programmer,
                                           bool verify) const override;
};

// The FPGA design in the bitstream file at path.
class FpgaWrite final : public FlashWrite {
  public:
    using FlashWrite::FlashWrite;
    RequestKind Kind() const override { return RequestKind::ProgramFpga; }
    ImageReadWords ReadWords() const override;
    std::string ChecksumLine(const ImageBytes& image) const override;
    bool ChecksumBeforeChecks() const override { return true; }
    StartRefusal ImageRefusal(const ImageBytes& image, const ImagePolicy& policy) const override;
    const char* Question() const override;
    bool NoBootLoaderInBox() const override { return false; }
    RestartRoad Road() const override { return RestartRoad::FpgaWrite; }
    bool CountsPercent(bool /*overHid*/) const override { return true; }
    std::string StartLine() const override;
    std::shared_ptr<DeviceRequest> Request(ImageBytes image, bool bootLoader, BootStage stage,
                                           const BootProgrammerSource& programmer,
                                           bool verify) const override;
};

}  // namespace qzn
