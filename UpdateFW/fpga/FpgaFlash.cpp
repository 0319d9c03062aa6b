// FPGA flash programming and read-back: the "Update" and "Upload" buttons of
// the FPGA group, and the two worker requests over HID or vendor requests.
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "Resource.h"
#include "USB3Dlg.h"
#include "core/FileBytes.h"
#include "protocol/BitFile.h"
#include "protocol/FirmwareDownload.h"
#include "protocol/FlashLayout.h"
#include "protocol/HidFlash.h"
#include "protocol/VendorFlash.h"
#include "protocol/VendorUsbDevice.h"
#include "service/ProtocolTexts.h"

namespace qzn {

using namespace res;

namespace {

// Cuts after the last separator of either kind: "a/b\c.bit" gives "c.bit". A path without a
// separator comes back whole, and one that ends in a separator gives an empty name.
std::string FileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---------------------------------------------------------------- buttons

bool CUSB3Dlg::DeviceChosen() {
    // Needs both a selected entry and a positive device count; otherwise the user is told to
    // select a device and the caller has to stop.
    if (m_devices.Selected() != nullptr && m_deviceCount > 0) return true;
    Surface().MessageBox(IDS_SELECT_DEVICE, MsgIcon::Information, MsgButtons::Ok);
    return false;
}

// The busy check comes first, so a click during a request returns before TakeDeviceChoice runs. A
// cancelled dialog ends here without a message.
void CUSB3Dlg::OnBnClickedFpgaUpdate() {
    if (RequestInProgress()) return;
    TakeDeviceChoice();
    if (!DeviceChosen()) return;
    const auto path = Surface().OpenFileDialog("", IDS_BIT_FILTER);
    if (!path || path->empty()) return;
    ProgramFpgaFile(*path);
}

// Makes its own busy and device checks, so it does not depend on the button handler having run.
// True means that the request was handed to StartRequest, not that the flash has been written;
// DoProgramFpga does that work.
bool CUSB3Dlg::ProgramFpgaFile(const std::string& path) {
    if (RequestInProgress() || !DeviceChosen()) return false;
    const int selected = m_devices.selected;
    m_fpgaPath = path;
    const std::string fileName = FileNameOf(path);

    ImageBytes image;
    // The whole file is held in memory from here on. The header check, the size check and the
    // later programming all use these bytes, so a change of the file on disk after this point has
    // no effect.
    switch (image.Read(path, INT32_MAX)) {
        case FileRead::Ok:
            break;
        case FileRead::OpenFailed:
            Surface().MessageBox(IDS_LOAD_BIT_FAILED, MsgIcon::None, MsgButtons::Ok);
            return false;
        case FileRead::TooLarge:
            Surface().MessageBox(IDS_BIT_TOO_LARGE, MsgIcon::Error, MsgButtons::Ok);
            return false;
        case FileRead::ReadFailed:
            Surface().MessageBox(IDS_READ_BIT_FAILED, MsgIcon::None, MsgButtons::Ok);
            return false;
    }
    char line[64];
    // %02X sets a minimum width, not a limit: 5 prints as 05, and 1A2B prints in full.
    std::snprintf(line, sizeof line, "FPGA Check sum : %02X\n", image.Checksum());
    AppendLog(line);
    // Ask only about a file that can be written: the header and the region's
    // size are checked before the question, with the texts the worker would show.
    BitHeaderFacts facts;
    std::string refusal =
        BitHeaderRefusal(CheckBitHeader(image.Data(), image.Size(), &facts), facts, fileName);
    // The region's size is looked at only when the header passed, so a file that fails both checks
    // is refused with the header's text.
    if (refusal.empty() && image.Size() > FPGA_MAX_LENGTH) refusal = IDS_BIT_TOO_LARGE_FOR_REGION;
    if (!refusal.empty()) {
        Surface().MessageBox(refusal, MsgIcon::Error, MsgButtons::Ok);
        return false;
    }

    // Asked before the device is opened and before m_fpgaImage is replaced, so any answer but OK
    // leaves both alone.
    if (Surface().MessageBox(IDS_CONFIRM_FPGA_DOWNLOAD, MsgIcon::None, MsgButtons::OkCancel) !=
        MsgAnswer::Ok) {
        return false;
    }

    switch (OpenDeviceEntry(selected, m_devices.Selected()->Tag())) {
        case EntryOpenFailed:
            Surface().MessageBox(IDS_OPEN_FAILED, MsgIcon::Error, MsgButtons::Ok);
            return false;
        case EntryNoBootLoader:
            AppendLog(std::string(IDS_NO_BOOTLOADER) + "\n");
            return false;
        case EntryOpened:
            break;
    }
    // The worker's inputs are set only after the device has been opened, and all of them before
    // StartRequest, since DoProgramFpga reads them.
    m_fpgaImage = image;
    m_firmwareMedium = FirmwareMedium::SpiFlash;
    PrepareProgressPercent();
    AppendLog("Downloading FPGA firmware " + fileName + "...\n");
    // With the stage at None, a device in boot loader mode starts by receiving the boot
    // programmer. A stage left over from an earlier request would skip that step.
    m_bootHandOver.stage = BootStage::None;
    StartRequest(ProgramFpga);
    return true;
}

void CUSB3Dlg::OnBnClickedFpgaUpload() {
    if (RequestInProgress()) return;
    TakeDeviceChoice();
    if (!DeviceChosen()) return;
    const auto path = Surface().SaveFileDialog("", IDS_BIT_FILTER, IDS_BIT_EXT);
    if (!path || path->empty()) return;
    ReadFpgaFile(*path);
}

// Mirrors ProgramFpgaFile: the checks run first, then the device is opened, then the worker gets
// its inputs. The difference is that the output file is opened before the device, and it stays in
// a local pointer until the request is certain to start.
bool CUSB3Dlg::ReadFpgaFile(const std::string& path) {
    if (RequestInProgress() || !DeviceChosen()) return false;
    const int selected = m_devices.selected;
    m_fpgaPath = path;
    const std::string fileName = FileNameOf(path);

    // Where the design goes is settled before the device is touched: a place
    // that cannot take it is refused now, not after the whole region was read.
    auto file = std::make_unique<ReadBackFile>(path);
    if (!file->IsOpen()) {
        Surface().MessageBox(std::string(IDS_CANNOT_WRITE_READ_BACK) + path + ": " +
                                 ReadBackErrorText(file->Error()) +
                                 ".\nNothing was read from the device.",
                             MsgIcon::Error, MsgButtons::Ok);
        return false;
    }

    switch (OpenDeviceEntry(selected, m_devices.Selected()->Tag(), true)) {
        case EntryOpenFailed:
            Surface().MessageBox(IDS_OPEN_FAILED, MsgIcon::Error, MsgButtons::Ok);
            return false;
        case EntryNoBootLoader:
            Surface().MessageBox(IDS_NO_BOOTLOADER, MsgIcon::Error, MsgButtons::Ok);
            return false;
        case EntryOpened:
            break;
    }
    // Ownership moves to the member before StartRequest, because DoUploadFpga takes the file from
    // there. On the early returns above, the local pointer releases it instead.
    m_readBackFile = std::move(file);
    m_firmwareMedium = FirmwareMedium::SpiFlash;
    PrepareProgressPercent();
    AppendLog("Uploading FPGA design " + fileName + "...\n");
    m_bootHandOver.stage = BootStage::None;
    StartRequest(UploadFpga);
    return true;
}

// ---------------------------------------------------------------- ProgramFpga

int32_t CUSB3Dlg::DoProgramFpga() {
    // A HID device is programmed directly through its handle. The boot programmer stages below
    // concern only devices without one.
    if (m_hidHandle) {
        return KeepFirstFailure(
            HidFlashWrite(*m_hidHandle, m_fpgaImage, FPGA_REGION_ADDRESS, true, WorkerContext()),
            m_lastFailure);
    }

    int32_t result = ResultSuccess;
    const bool bootLoader = m_deviceMode == DeviceModeBootLoader;
    // A boot loader device needs two passes through this method. The first finds stage None, sends
    // the boot programmer into RAM and returns; a later pass, with the stage at
    // FpgaProgrammerBack, skips this block and writes the flash.
    if (bootLoader && m_bootHandOver.stage == BootStage::None) {
        AppendLog("Downloading boot programmer...\n");
        // Read once: the bytes checked for the marker are the bytes sent.
        ImageBytes programmer;
        programmer.Read(m_bootProgrammerPath, INT32_MAX);
        if (!m_imagePolicy->Accepts(programmer)) {
            AppendLog(IDS_SIMULATOR_BOOT_PROGRAMMER);
            result = ResultInvalidFile;
        } else if (FileExists(m_bootProgrammerPath)) {
            // Set before the download begins, so code that looks at the stage while the transfer
            // runs already sees that the programmer is under way.
            m_bootHandOver.stage = BootStage::FpgaProgrammerStarted;
            result =
                (m_device && m_device->IsOpen())
                    ? KeepFirstFailure(DownloadFirmware(*m_device, programmer, FirmwareMedium::Ram),
                                       m_lastFailure)
                    : ResultDeviceCreateFailed;
            if (result == ResultSuccess) AppendLog("Waiting for device to reenumerate...\n");
        } else {
            AppendLog("CyBootProgrammer.img file missing.\n");
            result = ResultInvalidFile;
        }
    }
    // The flash is reached only through the boot programmer once it is back.
    if (bootLoader && m_bootHandOver.stage != BootStage::FpgaProgrammerBack) return result;

    // Reached by a device that is not in boot loader mode, or by one whose programmer is back.
    // Clearing the stage here ends the hand-over, so the next request starts from the beginning.
    m_bootHandOver.stage = BootStage::None;
    return KeepFirstFailure(VendorProgramFpga(m_device ? m_device->ControlEndPt() : nullptr,
                                              m_fpgaImage, m_erasePollLimitMs, WorkerContext()),
                            m_lastFailure);
}

// ---------------------------------------------------------------- UploadFpga

int32_t CUSB3Dlg::DoUploadFpga() {
    // Handed over by ReadFpgaFile; closed (and a temporary file removed) here.
    std::unique_ptr<ReadBackFile> owned = std::move(m_readBackFile);
    // Without a file handed over, one is opened from m_fpgaPath. The move above has emptied the
    // member, so a later request cannot pick up this file again.
    if (!owned) owned = std::make_unique<ReadBackFile>(m_fpgaPath);
    ReadBackFile& file = *owned;
    if (m_hidHandle) {
        AppendLog("Uploading FPGA design...\n");
        return KeepFirstFailure(HidFlashRead(*m_hidHandle, file, WorkerContext()), m_lastFailure);
    }
    return KeepFirstFailure(
        VendorUploadFpga(m_device ? m_device->ControlEndPt() : nullptr, file, WorkerContext()),
        m_lastFailure);
}

// ---------------------------------------------------------------- worker sinks

void CUSB3Dlg::ShowWorkerMessage(const std::string& text) {
    // The lambda holds the text by reference, so this relies on Invoke having run it before
    // returning.
    GetDispatcher().Invoke([&] { Surface().MessageBox(text, MsgIcon::Error, MsgButtons::Ok); });
}

// Binds the protocol functions' callbacks to this dialog, so they need no knowledge of the window.
// The callbacks keep a plain this pointer: the dialog must outlive each context made here.
OperationContext CUSB3Dlg::WorkerContext() {
    OperationContext context;
    context.progress = [this](int32_t value) { PostOperationStatus(value, 0); };
    context.note = [this](ProtocolNote note) { AppendLog(NoteText(note)); };
    context.phase = [this](ProgressPhase phase) { SetProgressPhase(PhaseText(phase)); };
    context.refused = [this](const BitRefusal& refusal) {
        ShowWorkerMessage(BitRefusalText(refusal));
    };
    context.sleep = [this](int ms) { return WorkerSleep(ms); };
    // The pointer is copied, so the callbacks keep using the object found now even if
    // m_interruption changes later; that object must outlive the context. With a null pointer both
    // callbacks stay unset.
    if (WriteInterruption* interruption = m_interruption) {
        context.beginErase = [interruption] { return interruption->BeginErase(); };
        context.stopRequested = [interruption] { return interruption->StopRequested(); };
    }
    return context;
}

}  // namespace qzn
