/*
 * Runs the device requests on the worker and passes what they found to the OperationHost. Flash
 * work goes over HID or the vendor interface, where a boot loader first needs the boot programmer.
 * Such a write takes two requests joined by the BootStage: one starts the programmer, another,
 * built with the stage that says it is back, writes the image. Run leaves its answers in the
 * request's members, so Finish and the accessors must come after it. Without HID, select, register
 * and video requests report Success with nothing exchanged; panel, version and reset requests
 * report Failed.
 */
#include "service/Requests.h"

#include <climits>

#include "protocol/BootImage.h"
#include "protocol/FlashAccess.h"
#include "protocol/FlashLayout.h"
#include "protocol/RegisterAccess.h"

namespace qzn {

namespace {

RequestResult Code(ResultCode code) {
    return RequestResult{code, {}};
}

// Sends the boot programmer into the boot loader's RAM and starts it; stage
// becomes started before the download, as the re-enumeration step expects.
RequestResult StartBootProgrammer(DeviceSession& session, const OperationContext& context,
                                  const BootProgrammerSource& source, BootStage started,
                                  BootStage& stage) {
    context.Note(ProtocolNote::DownloadingBootProgrammer);
    // A missing file and a refused one both end as InvalidFile; only the note tells them apart.
    // Either way stage is left as it was.
    if (!FileExists(source.path)) {
        context.Note(ProtocolNote::BootProgrammerMissing);
        return Code(ResultCode::InvalidFile);
    }
    // Read once: the bytes checked for the marker are the bytes sent.
    ImageBytes programmer;
    programmer.Read(source.path, INT32_MAX);
    if (!source.policy->Accepts(programmer)) {
        context.Note(ProtocolNote::BootProgrammerRefused);
        return Code(ResultCode::InvalidFile);
    }
    // From here stage stays at started even when the download fails, so whether the programmer
    // runs is told by the result, not by the stage.
    stage = started;
    RequestResult result = session.LoadBootProgrammer(programmer);
    if (result.ok()) context.Note(ProtocolNote::WaitingForReenumeration);
    return result;
}

// A write's first step begins its record; a boot loader's second step goes on
// with the record its first began.
void WriteStarted(OperationHost& host, RequestKind kind, BootStage stage) {
    // A write over HID needs no hand-over and comes here with None too, so it also begins a record
    // of its own.
    if (stage == BootStage::None) {
        host.HistoryWriteStarted(kind);
    } else {
        host.HistoryWriteGoesOn();
    }
}

}  // namespace

// ---------------------------------------------------------------- firmware

FirmwareUpdateRequest::FirmwareUpdateRequest(ImageBytes image, FirmwareMedium medium,
                                             bool bootLoader, BootStage stage,
                                             BootProgrammerSource programmer)
    : DeviceRequest(RequestKind::UpdateUsbFirmware),
      m_image(std::move(image)),
      m_medium(medium),
      m_bootLoader(bootLoader),
      m_stage(stage),
      m_programmer(std::move(programmer)) {}

RequestResult FirmwareUpdateRequest::Run(DeviceSession& session, const OperationContext& given) {
    // The given context is const, so the verify choice goes into a copy that lasts for this run.
    OperationContext context = given;
    context.verifyWrite = m_verify;
    FlashTarget* flash = session.Flash();
    if (session.OverHid()) {
        context.Note(ProtocolNote::DownloadingFirmware);
        // The image confirmed on the UI thread is what is written; a request
        // started without one still writes nothing that cannot boot.
        if (CheckFirmwareImage(m_image.Data(), m_image.Size()).fault != ImageFault::None) {
            context.Note(ProtocolNote::FirmwareImageRefused);
            m_stage = BootStage::None;
            return Code(ResultCode::InvalidSignature);
        }
        // Over HID the medium is always the SPI flash; m_medium counts only on the boot loader's
        // road.
        RequestResult result = flash->WriteFirmware(m_image, FirmwareMedium::SpiFlash, context);
        // Success leaves m_stage as it was given. Run sets FirmwareWritten only on the boot
        // loader's road, and with it Finish's call to tell the user to restart the device.
        if (result.ok()) return result;
        // Only the code is replaced below; whatever else the result carries about the failure is
        // kept.
        m_stage = BootStage::None;
        // Every HID failure is reported as one.
        result.code = ResultCode::Failed;
        return result;
    }
    if (!m_bootLoader) {
        // A vendor interface of the application firmware: nothing can be
        // written this way, and that is no success.
        context.Note(ProtocolNote::VendorEntryCannotUpdate);
        return Code(ResultCode::Failed);
    }
    // One run does one step. With None it sends the boot programmer and ends at
    // FirmwareProgrammerStarted; the image is written only by a run that begins at
    // FirmwareProgrammerBack.
    switch (m_stage) {
        case BootStage::None:
            return StartBootProgrammer(session, context, m_programmer,
                                       BootStage::FirmwareProgrammerStarted, m_stage);
        case BootStage::FirmwareProgrammerBack: {
            context.Note(ProtocolNote::DownloadingFirmware);
            RequestResult result = flash != nullptr
                                       ? flash->WriteFirmware(m_image, m_medium, context)
                                       : Code(ResultCode::Failed);
            // After a failed write the stage falls back to None, so a further attempt would begin
            // with the boot programmer again.
            m_stage = result.ok() ? BootStage::FirmwareWritten : BootStage::None;
            return result;
        }
        // At the other stages, FirmwareProgrammerStarted for one, there is nothing to send: the
        // stage stays and the run counts as a success.
        default:
            return Code(ResultCode::Success);
    }
}

// Reads the stage the request was built with, so it has to be called before Run changes m_stage.
void FirmwareUpdateRequest::Started(OperationHost& host) const {
    WriteStarted(host, Kind(), m_stage);
}

void FirmwareUpdateRequest::Finish(OperationHost& host, const RequestResult& result) const {
    const bool ok = result.code == ResultCode::Success;
    // A first step that only started the boot programmer also ends as Success. The stage is what
    // differs from a finished write, so the host gets it before the outcome calls.
    host.SetHandOverStage(m_stage);
    host.ShowTransferStatus(result.code);
    host.StopProgressMarquee();
    host.ShowFirmwareOutcome(result.code);
    host.EndRestartingWrite(RestartRoad::Firmware, ok);
    if (!ok) host.StopFollowing();
    // The host holds FirmwareWritten while the outcome is shown; only then is the hand-over closed
    // with None.
    if (m_stage == BootStage::FirmwareWritten) {
        host.SetHandOverStage(BootStage::None);
        host.TellRestartDevice();
    }
    // Reached on success and failure alike, and only after the host's stage has been set.
    host.ReleaseHandOverImage();
}

// ---------------------------------------------------------------- FPGA

FpgaWriteRequest::FpgaWriteRequest(ImageBytes image, bool bootLoader, BootStage stage,
                                   BootProgrammerSource programmer)
    : DeviceRequest(RequestKind::ProgramFpga),
      m_image(std::move(image)),
      m_bootLoader(bootLoader),
      m_stage(stage),
      m_programmer(std::move(programmer)) {}

RequestResult FpgaWriteRequest::Run(DeviceSession& session, const OperationContext& context) {
    // A boot loader reaches the flash only through the boot programmer, once it is back.
    const bool bootLoader = !session.OverHid() && m_bootLoader;
    RequestResult result = Code(ResultCode::Success);
    // Sends the programmer and moves the stage to FpgaProgrammerStarted, or leaves it at None when
    // the file is missing or refused. Both make the next check return this step's result.
    if (bootLoader && m_stage == BootStage::None) {
        result = StartBootProgrammer(session, context, m_programmer,
                                     BootStage::FpgaProgrammerStarted, m_stage);
    }
    // Only FpgaProgrammerBack lets a boot loader go on to the write. Over HID, or on a vendor
    // interface that is no boot loader, the test is skipped and the write happens in this one run.
    if (bootLoader && m_stage != BootStage::FpgaProgrammerBack) return result;

    // Cleared before the write, so the hand-over is over whether it succeeds or fails; unlike the
    // firmware, there is no stage for a written design.
    m_stage = BootStage::None;
    FlashTarget* flash = session.Flash();
    return flash != nullptr ? flash->WriteFpga(m_image, context) : Code(ResultCode::Failed);
}

void FpgaWriteRequest::Started(OperationHost& host) const {
    WriteStarted(host, Kind(), m_stage);
}

void FpgaWriteRequest::Finish(OperationHost& host, const RequestResult& result) const {
    const bool ok = result.code == ResultCode::Success;
    // Set first for the same reason as in the firmware's Finish: Success may mean only that the
    // programmer was started.
    host.SetHandOverStage(m_stage);
    host.ReleaseHandOverImage();
    if (!ok) host.StopFollowing();
    // Over HID the device resets once the design is written.
    host.EndRestartingWrite(RestartRoad::FpgaWrite, ok);
    host.ShowTransferStatus(result.code);
    host.StopProgressMarquee();
    host.ShowFpgaWriteOutcome(result.code);
    // Over HID the device reloads the design as it comes back from its reset.
    if (ok) host.AwaitFpgaVersionAfter();
}

FpgaReadBackRequest::FpgaReadBackRequest(std::unique_ptr<ReadBackFile> file, std::string path,
                                         std::optional<ImageBytes> verify)
    : DeviceRequest(RequestKind::UploadFpga),
      m_file(std::move(file)),
      m_path(std::move(path)),
      m_verify(std::move(verify)) {}

RequestResult FpgaReadBackRequest::Run(DeviceSession& session, const OperationContext& context) {
    // Closed (and a temporary file removed) when the run ends.
    std::unique_ptr<ReadBackFile> owned = std::move(m_file);
    // Without a file handed in, or on a second run after the first took it, the path is opened
    // here.
    if (!owned) owned = std::make_unique<ReadBackFile>(m_path);
    FlashTarget* flash = session.Flash();
    RequestResult result = Code(ResultCode::Failed);
    if (!m_verify) {
        if (session.OverHid()) context.Note(ProtocolNote::UploadingFpgaDesign);
        if (flash != nullptr) result = flash->ReadFpga(*owned, context);
    } else {
        OperationContext verifying = context;
        // Copies the context but reports Reading as Verifying; other phases pass unchanged. The
        // lambda calls the original context, not the copy, which would call itself without end.
        // Holding it by reference is enough, as ReadFpga is called within this run.
        verifying.phase = [&context](ProgressPhase phase) {
            context.Phase(phase == ProgressPhase::Reading ? ProgressPhase::Verifying : phase);
        };
        if (flash != nullptr) result = flash->ReadFpga(*owned, verifying);
    }
    // Taken now because a verify gives the file up below, and its error with it.
    m_fileError = WriteErrorText(owned->Error());
    if (m_verify && result.ok()) {
        // Closed first: the bytes are compared as the file holds them.
        owned.reset();
        std::vector<uint8_t> found;
        // A file that cannot be read again is compared as empty, so a partly filled buffer never
        // stands for what the flash held.
        if (ReadFileBytes(m_path, found, FLASH_ADDRESS_LIMIT) != FileRead::Ok) found.clear();
        m_comparison = CompareImage(m_verify->Bytes(), found);
    }
    // The result is that of the reading alone: a verify that finds different bytes still returns
    // Success, and the difference is told by m_comparison.
    return result;
}

void FpgaReadBackRequest::Started(OperationHost& host) const {
    // A read-back that checks a write is part of that write.
    if (!Verifying()) host.HistoryReadBackStarted(m_path);
}

void FpgaReadBackRequest::Finish(OperationHost& host, const RequestResult& result) const {
    // A plain read-back, or a verify whose reading failed, hands over the comparison as it was
    // constructed.
    host.KeepComparison(m_comparison);
    host.ShowTransferStatus(result.code);
    host.StopProgressMarquee();
    host.ShowReadBackOutcome(result.code, m_path, m_fileError);
}

// ---------------------------------------------------------------- HID requests
//
// Byte 0 of every buffer is the report ID and every length includes it;
// answers fill the buffer from byte 0. Each exchanges nothing without an open
// HID handle.

RequestResult SelectRequest::Run(DeviceSession& session, const OperationContext& /*context*/) {
    if (!session.OverHid()) return Code(ResultCode::Success);
    // Any kind but SetInput is sent as report 0x08, so the request must be built with SetInput or
    // SetResolution.
    const uint8_t reportId = Kind() == RequestKind::SetInput ? 0x07 : 0x08;
    // Only the low byte of the code is sent: 0x0103 would go out as 0x03.
    return Code(HidSetSelect(*session.Hid(), reportId, static_cast<uint8_t>(m_code & 0xFF)));
}

void SelectRequest::Finish(OperationHost& host, const RequestResult& result) const {
    host.ShowTransferStatus(result.code);
    host.StopProgressMarquee();
}

RegisterAccessRequest::RegisterAccessRequest(RequestKind kind, uint8_t deviceAddress,
                                             uint16_t registerAddress, std::vector<uint8_t> data)
    : DeviceRequest(kind),
      m_deviceAddress(deviceAddress),
      m_registerAddress(registerAddress),
      m_data(std::move(data)) {}

// Decides both the direction in Run and how Finish labels the bytes; a kind not named here is
// treated as a read.
bool RegisterAccessRequest::IsWrite() const {
    return Kind() == RequestKind::WriteI2c || Kind() == RequestKind::WriteLmh0394 ||
           Kind() == RequestKind::WriteCamera;
}

RequestResult RegisterAccessRequest::Run(DeviceSession& session,
                                         const OperationContext& /*context*/) {
    if (!session.OverHid()) return Code(ResultCode::Success);
    if (IsWrite()) {
        return Code(
            HidRegisterWrite(*session.Hid(), Kind(), m_deviceAddress, m_registerAddress, m_data));
    }
    // The size of m_data says how many bytes to read, and the answer replaces its contents: for a
    // count of 4, StartRegisterRequest passes four zero bytes.
    return Code(
        HidRegisterRead(*session.Hid(), Kind(), m_deviceAddress, m_registerAddress, m_data));
}

void RegisterAccessRequest::Finish(OperationHost& host, const RequestResult& result) const {
    // Kept whatever the code, so after a failed read these may still be the zeros the request
    // began with.
    host.KeepRegisterBytes(m_data, IsWrite());
    host.ShowTransferStatus(result.code);
    host.StopProgressMarquee();
}

VideoStatusRequest::VideoStatusRequest(uint8_t input, uint8_t resolution,
                                       std::function<void(const std::string&)> formatShown)
    : DeviceRequest(RequestKind::QueryVideoStatus),
      m_input(input),
      m_resolution(resolution),
      m_formatShown(std::move(formatShown)) {}

void VideoStatusRequest::ShowFormat(const std::string& text) {
    m_format = text;
    // The callback may be left empty, and calling an empty std::function would throw.
    if (m_formatShown) m_formatShown(text);
}

// Sets the members without calling m_formatShown, unlike ShowFormat.
void VideoStatusRequest::SetAnswer(uint8_t input, uint8_t resolution, std::string format) {
    m_input = input;
    m_resolution = resolution;
    m_format = std::move(format);
}

RequestResult VideoStatusRequest::Run(DeviceSession& session, const OperationContext& /*context*/) {
    // Clears the old format before the exchange, so a query that fails leaves the line empty
    // instead of showing an earlier signal.
    ShowFormat("");
    if (!session.OverHid()) return Code(ResultCode::Success);
    // The report starts with the codes shown now and is copied back after the query, even a failed
    // one; a field the query does not fill keeps its code.
    VideoStatusReport status;
    status.input = m_input;
    status.resolution = m_resolution;
    const ResultCode result = HidQueryVideoStatus(*session.Hid(), status);
    m_input = status.input;
    m_resolution = status.resolution;
    if (result == ResultCode::Success) ShowFormat(status.format);
    return Code(result);
}

void VideoStatusRequest::Finish(OperationHost& host, const RequestResult& result) const {
    host.StopProgressMarquee();
    host.ShowVideoStatus(result.code, m_input, m_resolution, m_format);
}

// ---------------------------------------------------------------- panel and versions

PanelReadRequest::PanelReadRequest(uint8_t reportId, size_t shown)
    : DeviceRequest(RequestKind::PanelRead), m_shown(shown) {
    // The rest of the buffer is zero from its initializer; byte 0 must name the report before the
    // read.
    m_buffer[0] = reportId;
}

RequestResult PanelReadRequest::Run(DeviceSession& session, const OperationContext& /*context*/) {
    if (!session.OverHid()) return Code(ResultCode::Failed);
    return Code(HidPanelRead(*session.Hid(), m_buffer, m_shown) ? ResultCode::Success
                                                                : ResultCode::Failed);
}

// Keeps its own copy of the buffer, so the caller may change its bytes while the worker sends.
PanelWriteRequest::PanelWriteRequest(const PanelBuffer& buffer, size_t length)
    : DeviceRequest(RequestKind::PanelWrite), m_buffer(buffer), m_length(length) {}

RequestResult PanelWriteRequest::Run(DeviceSession& session, const OperationContext& /*context*/) {
    if (!session.OverHid()) return Code(ResultCode::Failed);
    return Code(HidPanelWrite(*session.Hid(), m_buffer, m_length) ? ResultCode::Success
                                                                  : ResultCode::Failed);
}

RequestResult VersionRequest::Run(DeviceSession& session, const OperationContext& /*context*/) {
    if (!session.OverHid()) return Code(ResultCode::Failed);
    // Fills only the member its kind asks for; the other keeps its default. An Fpga() of 0 may
    // thus mean no answer, so look at the result first.
    const bool answered = Kind() == RequestKind::FpgaVersion
                              ? QueryFpgaVersion(*session.Hid(), m_fpga)
                              : QueryFirmwareVersion(*session.Hid(), m_firmware);
    return Code(answered ? ResultCode::Success : ResultCode::Failed);
}

RequestResult ResetRequest::Run(DeviceSession& session, const OperationContext& context) {
    if (!session.OverHid()) return Code(ResultCode::Failed);
    // ResetFailed is noted only when the device was asked and the reset failed; without HID the
    // run fails with no note.
    if (HidFlashAccess(*session.Hid()).ResetDevice()) return Code(ResultCode::Success);
    context.Note(ProtocolNote::ResetFailed);
    return Code(ResultCode::Failed);
}

}  // namespace qzn
