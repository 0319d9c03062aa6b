// FPGA flash programming and read-back: their start, and the two worker
// requests over HID or vendor requests.
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "Resource.h"
#include "core/FileBytes.h"
#include "protocol/BitFile.h"
#include "protocol/FirmwareDownload.h"
#include "protocol/FlashLayout.h"
#include "protocol/HidFlash.h"
#include "protocol/VendorFlash.h"
#include "protocol/VendorUsbDevice.h"
#include "service/Configurator.h"
#include "service/ProtocolTexts.h"

namespace qzn {

using namespace res;

namespace {

std::string FileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---------------------------------------------------------------- buttons

bool Configurator::DeviceChosen() {
    if (m_devices.Selected() != nullptr && m_deviceCount > 0) return true;
    m_events.Question(IDS_SELECT_DEVICE, MsgIcon::Information, MsgButtons::Ok);
    return false;
}

bool Configurator::ProgramFpgaFile(const std::string& path) {
    if (RequestInProgress() || !DeviceChosen()) return false;
    const int selected = m_devices.selected;
    m_fpgaPath = path;
    const std::string fileName = FileNameOf(path);

    ImageBytes image;
    switch (image.Read(path, INT32_MAX)) {
        case FileRead::Ok:
            break;
        case FileRead::OpenFailed:
            m_events.Question(IDS_LOAD_BIT_FAILED, MsgIcon::None, MsgButtons::Ok);
            return false;
        case FileRead::TooLarge:
            m_events.Question(IDS_BIT_TOO_LARGE, MsgIcon::Error, MsgButtons::Ok);
            return false;
        case FileRead::ReadFailed:
            m_events.Question(IDS_READ_BIT_FAILED, MsgIcon::None, MsgButtons::Ok);
            return false;
    }
    char line[64];
    std::snprintf(line, sizeof line, "FPGA Check sum : %02X\n", image.Checksum());
    AppendLog(line);
    // Ask only about a file that can be written: the header and the region's
    // size are checked before the question, with the texts the worker would show.
    BitHeaderFacts facts;
    std::string refusal =
        BitHeaderRefusal(CheckBitHeader(image.Data(), image.Size(), &facts), facts, fileName);
    if (refusal.empty() && image.Size() > FPGA_MAX_LENGTH) refusal = IDS_BIT_TOO_LARGE_FOR_REGION;
    if (!refusal.empty()) {
        m_events.Question(refusal, MsgIcon::Error, MsgButtons::Ok);
        return false;
    }

    if (m_events.Question(IDS_CONFIRM_FPGA_DOWNLOAD, MsgIcon::None, MsgButtons::OkCancel) !=
        MsgAnswer::Ok) {
        return false;
    }

    switch (OpenDeviceEntry(selected, m_devices.Selected()->Tag())) {
        case EntryOpenFailed:
            m_events.Question(IDS_OPEN_FAILED, MsgIcon::Error, MsgButtons::Ok);
            return false;
        case EntryNoBootLoader:
            AppendLog(std::string(IDS_NO_BOOTLOADER) + "\n");
            return false;
        case EntryOpened:
            break;
    }
    m_fpgaImage = image;
    m_firmwareMedium = FirmwareMedium::SpiFlash;
    PrepareProgressPercent();
    AppendLog("Downloading FPGA firmware " + fileName + "...\n");
    m_bootHandOver.stage = BootStage::None;
    StartRequest(ProgramFpga);
    return true;
}

bool Configurator::ReadFpgaFile(const std::string& path) {
    if (RequestInProgress() || !DeviceChosen()) return false;
    const int selected = m_devices.selected;
    m_fpgaPath = path;
    const std::string fileName = FileNameOf(path);

    // Where the design goes is settled before the device is touched: a place
    // that cannot take it is refused now, not after the whole region was read.
    auto file = std::make_unique<ReadBackFile>(path);
    if (!file->IsOpen()) {
        m_events.Question(std::string(IDS_CANNOT_WRITE_READ_BACK) + path + ": " +
                              ReadBackErrorText(file->Error()) +
                              ".\nNothing was read from the device.",
                          MsgIcon::Error, MsgButtons::Ok);
        return false;
    }

    switch (OpenDeviceEntry(selected, m_devices.Selected()->Tag(), true)) {
        case EntryOpenFailed:
            m_events.Question(IDS_OPEN_FAILED, MsgIcon::Error, MsgButtons::Ok);
            return false;
        case EntryNoBootLoader:
            m_events.Question(IDS_NO_BOOTLOADER, MsgIcon::Error, MsgButtons::Ok);
            return false;
        case EntryOpened:
            break;
    }
    m_readBackFile = std::move(file);
    m_firmwareMedium = FirmwareMedium::SpiFlash;
    PrepareProgressPercent();
    AppendLog("Uploading FPGA design " + fileName + "...\n");
    m_bootHandOver.stage = BootStage::None;
    StartRequest(UploadFpga);
    return true;
}

// ---------------------------------------------------------------- ProgramFpga

int32_t Configurator::DoProgramFpga() {
    // A boot loader reaches the flash only through the boot programmer, once it is back.
    const bool bootLoader = !m_session.OverHid() && m_deviceMode == DeviceModeBootLoader;
    int32_t result = ResultSuccess;
    if (bootLoader && m_bootHandOver.stage == BootStage::None) {
        AppendLog("Downloading boot programmer...\n");
        // Read once: the bytes checked for the marker are the bytes sent.
        ImageBytes programmer;
        programmer.Read(m_bootProgrammerPath, INT32_MAX);
        if (!m_imagePolicy->Accepts(programmer)) {
            AppendLog(IDS_SIMULATOR_BOOT_PROGRAMMER);
            result = ResultInvalidFile;
        } else if (FileExists(m_bootProgrammerPath)) {
            m_bootHandOver.stage = BootStage::FpgaProgrammerStarted;
            result = KeepFirstFailure(m_session.LoadBootProgrammer(programmer), m_lastFailure);
            if (result == ResultSuccess) AppendLog("Waiting for device to reenumerate...\n");
        } else {
            AppendLog("CyBootProgrammer.img file missing.\n");
            result = ResultInvalidFile;
        }
    }
    if (bootLoader && m_bootHandOver.stage != BootStage::FpgaProgrammerBack) return result;

    m_bootHandOver.stage = BootStage::None;
    return KeepFirstFailure(m_session.Flash()->WriteFpga(m_fpgaImage, WorkerContext()),
                            m_lastFailure);
}

// ---------------------------------------------------------------- UploadFpga

int32_t Configurator::DoUploadFpga() {
    // Handed over by ReadFpgaFile; closed (and a temporary file removed) here.
    std::unique_ptr<ReadBackFile> owned = std::move(m_readBackFile);
    if (!owned) owned = std::make_unique<ReadBackFile>(m_fpgaPath);
    if (m_session.OverHid()) AppendLog("Uploading FPGA design...\n");
    return KeepFirstFailure(m_session.Flash()->ReadFpga(*owned, WorkerContext()), m_lastFailure);
}

// ---------------------------------------------------------------- worker sinks

void Configurator::ShowWorkerMessage(const std::string& text) {
    GetDispatcher().Invoke([&] { m_events.Question(text, MsgIcon::Error, MsgButtons::Ok); });
}

OperationContext Configurator::WorkerContext() {
    OperationContext context;
    context.progress = [this](int32_t value) { PostProgress(value); };
    context.note = [this](ProtocolNote note) { AppendLog(NoteText(note)); };
    context.phase = [this](ProgressPhase phase) { SetProgressPhase(PhaseText(phase)); };
    context.refused = [this](const BitRefusal& refusal) {
        ShowWorkerMessage(BitRefusalText(refusal));
    };
    context.sleep = [this](int ms) { return WorkerSleep(ms); };
    if (WriteInterruption* interruption = m_interruption) {
        context.beginErase = [interruption] { return interruption->BeginErase(); };
        context.stopRequested = [interruption] { return interruption->StopRequested(); };
    }
    return context;
}

}  // namespace qzn
