// The device requests the worker carries out. Each carries its own arguments,
// taken on the UI thread when it starts, and its own answers, read there once
// its completion arrives; it runs on the worker against the open device.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/BootHandOver.h"
#include "core/ImageBytes.h"
#include "core/ImageComparison.h"
#include "core/ImagePolicy.h"
#include "core/RequestKind.h"
#include "core/RequestResult.h"
#include "files/FileBytes.h"
#include "protocol/FirmwareDownload.h"
#include "protocol/HidReports.h"
#include "protocol/OperationContext.h"
#include "service/DeviceSession.h"
#include "service/OperationHost.h"

namespace qzn {

class DeviceRequest {
  public:
    explicit DeviceRequest(RequestKind kind) : m_kind(kind) {}
    virtual ~DeviceRequest() = default;
    DeviceRequest(const DeviceRequest&) = delete;
    DeviceRequest& operator=(const DeviceRequest&) = delete;

    RequestKind Kind() const { return m_kind; }
    // On the worker, against the device opened when the request was started.
    virtual RequestResult Run(DeviceSession& session, const OperationContext& context) = 0;
    // As it is handed to the worker (UI thread).
    virtual void Started(OperationHost& /*host*/) const {}
    // Its completion (UI thread): what it shows and keeps, from its own answers.
    virtual void Finish(OperationHost& /*host*/, const RequestResult& /*result*/) const {}

  private:
    RequestKind m_kind;
};

// The boot programmer a boot loader needs before its flash can be reached:
// where it is, and which images may be sent (checked when it is needed).
struct BootProgrammerSource {
    std::string path;
    std::shared_ptr<const ImagePolicy> policy = ImagePolicyFor(false);
};

// The firmware image at flash address 0: over HID, or through the boot loader
// in two steps (the boot programmer, then, once it is back, the image).
class FirmwareUpdateRequest final : public DeviceRequest {
  public:
    // bootLoader: the device was opened as a boot loader (or its programmer).
    FirmwareUpdateRequest(ImageBytes image, FirmwareMedium medium, bool bootLoader, BootStage stage,
                          BootProgrammerSource programmer);
    RequestResult Run(DeviceSession& session, const OperationContext& context) override;
    void Started(OperationHost& host) const override;
    void Finish(OperationHost& host, const RequestResult& result) const override;
    // Where the hand-over stands after the run.
    BootStage Stage() const { return m_stage; }
    // Reads the image back and compares it once written (off by default).
    void SetVerify(bool verify) { m_verify = verify; }

  private:
    ImageBytes m_image;
    FirmwareMedium m_medium;
    bool m_bootLoader;
    BootStage m_stage;
    BootProgrammerSource m_programmer;
    bool m_verify = false;
};

// The FPGA bitstream into the flash's FPGA region, through the boot
// programmer when the device is in its boot loader.
class FpgaWriteRequest final : public DeviceRequest {
  public:
    FpgaWriteRequest(ImageBytes image, bool bootLoader, BootStage stage,
                     BootProgrammerSource programmer);
    RequestResult Run(DeviceSession& session, const OperationContext& context) override;
    void Started(OperationHost& host) const override;
    void Finish(OperationHost& host, const RequestResult& result) const override;
    BootStage Stage() const { return m_stage; }

  private:
    ImageBytes m_image;
    bool m_bootLoader;
    BootStage m_stage;
    BootProgrammerSource m_programmer;
};

// The FPGA region read back into a file opened before the request started.
class FpgaReadBackRequest final : public DeviceRequest {
  public:
    // verify: the read-back checks a write of those bytes: its reading is
    // shown as verifying, and what was read is compared with them.
    FpgaReadBackRequest(std::unique_ptr<ReadBackFile> file, std::string path,
                        std::optional<ImageBytes> verify = std::nullopt);
    RequestResult Run(DeviceSession& session, const OperationContext& context) override;
    void Started(OperationHost& host) const override;
    void Finish(OperationHost& host, const RequestResult& result) const override;
    const std::string& Path() const { return m_path; }
    bool Verifying() const { return m_verify.has_value(); }
    // Why the file took no more bytes (the system's reason), once run.
    const std::string& FileError() const { return m_fileError; }
    // A verify's comparison, once it has read the region back whole.
    const ImageComparison& Comparison() const { return m_comparison; }

  private:
    std::unique_ptr<ReadBackFile> m_file;
    std::string m_path;
    std::string m_fileError;
    std::optional<ImageBytes> m_verify;
    ImageComparison m_comparison;
};

// The video input (SetInput) or output resolution (SetResolution) by its code.
class SelectRequest final : public DeviceRequest {
  public:
    SelectRequest(RequestKind kind, uint32_t code) : DeviceRequest(kind), m_code(code) {}
    RequestResult Run(DeviceSession& session, const OperationContext& context) override;
    void Finish(OperationHost& host, const RequestResult& result) const override;

  private:
    uint32_t m_code;
};

// A register read or write of the I2C bus, the LMH0394 or the camera.
class RegisterAccessRequest final : public DeviceRequest {
  public:
    // data: the bytes of a write, or as many bytes as a read reads.
    RegisterAccessRequest(RequestKind kind, uint8_t deviceAddress, uint16_t registerAddress,
                          std::vector<uint8_t> data);
    RequestResult Run(DeviceSession& session, const OperationContext& context) override;
    void Finish(OperationHost& host, const RequestResult& result) const override;
    bool IsWrite() const;
    // The bytes read (or written).
    const std::vector<uint8_t>& Bytes() const { return m_data; }

  private:
    uint8_t m_deviceAddress;
    uint16_t m_registerAddress;
    std::vector<uint8_t> m_data;
};

// The device's video status: its input, output resolution and signal format.
class VideoStatusRequest final : public DeviceRequest {
  public:
    // input and resolution: the codes shown now (kept when the device gives
    // none); formatShown tells the format line as the request goes (worker).
    VideoStatusRequest(uint8_t input, uint8_t resolution,
                       std::function<void(const std::string&)> formatShown);
    RequestResult Run(DeviceSession& session, const OperationContext& context) override;
    void Finish(OperationHost& host, const RequestResult& result) const override;
    uint8_t Input() const { return m_input; }
    uint8_t Resolution() const { return m_resolution; }
    const std::string& Format() const { return m_format; }
    // As a device would answer (tests).
    void SetAnswer(uint8_t input, uint8_t resolution, std::string format);

  private:
    void ShowFormat(const std::string& text);

    uint8_t m_input;
    uint8_t m_resolution;
    std::string m_format;
    std::function<void(const std::string&)> m_formatShown;
};

// The HID panel's input report of the buffer's size (byte 0 the report ID),
// of which the first shown bytes are shown.
class PanelReadRequest final : public DeviceRequest {
  public:
    PanelReadRequest(uint8_t reportId, size_t shown);
    RequestResult Run(DeviceSession& session, const OperationContext& context) override;
    const PanelBuffer& Buffer() const { return m_buffer; }

  private:
    PanelBuffer m_buffer{};
    size_t m_shown;
};

// The HID panel's output report: length bytes of buffer.
class PanelWriteRequest final : public DeviceRequest {
  public:
    PanelWriteRequest(const PanelBuffer& buffer, size_t length);
    RequestResult Run(DeviceSession& session, const OperationContext& context) override;

  private:
    PanelBuffer m_buffer;
    size_t m_length;
};

// The firmware's version text (FirmwareVersion) or the FPGA design's version
// number (FpgaVersion). Failed when the device does not answer.
class VersionRequest final : public DeviceRequest {
  public:
    explicit VersionRequest(RequestKind kind) : DeviceRequest(kind) {}
    RequestResult Run(DeviceSession& session, const OperationContext& context) override;
    const std::string& Firmware() const { return m_firmware; }
    uint8_t Fpga() const { return m_fpga; }

  private:
    std::string m_firmware;
    uint8_t m_fpga = 0;
};

// The device's reset, as a write ends with it: it leaves and comes back.
class ResetRequest final : public DeviceRequest {
  public:
    ResetRequest() : DeviceRequest(RequestKind::Reset) {}
    RequestResult Run(DeviceSession& session, const OperationContext& context) override;
};

}  // namespace qzn
