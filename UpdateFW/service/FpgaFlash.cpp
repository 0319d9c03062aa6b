// FPGA flash programming and read-back: their start, and the two worker
// requests over HID or vendor requests.
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "Resource.h"
#include "files/FileBytes.h"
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

// ---------------------------------------------------------------- buttons

bool Configurator::DeviceChosen() {
    if (m_devices.Selected() != nullptr && m_deviceCount > 0) return true;
    m_events.Question(IDS_SELECT_DEVICE, MsgIcon::Information, MsgButtons::Ok);
    return false;
}

bool Configurator::ProgramFpgaFile(const std::string& path) {
    if (RequestInProgress() || !DeviceChosen()) return false;
    const int selected = m_devices.selected;
    const std::string fileName = FileNameOf(path);

    ImageBytes image;
    // A stop signal ends the wait for a FIFO's writer (the caller reports it).
    bool gaveUp = false;
    switch (image.Read(path, INT32_MAX, ImageWaitStop(&gaveUp))) {
        case FileRead::Ok:
            break;
        case FileRead::Stopped:
            if (gaveUp) m_events.Question(NoWriterText(path), MsgIcon::Error, MsgButtons::Ok);
            return false;
        case FileRead::OpenFailed:
            m_events.Question(LoadFailureText(IDS_LOAD_BIT_FAILED, path, image.ReadError()),
                              MsgIcon::None, MsgButtons::Ok);
            return false;
        case FileRead::TooLarge:
            m_events.Question(IDS_BIT_TOO_LARGE, MsgIcon::Error, MsgButtons::Ok);
            return false;
        case FileRead::ReadFailed:
            m_events.Question(LoadFailureText(IDS_READ_BIT_FAILED, path, image.ReadError()),
                              MsgIcon::None, MsgButtons::Ok);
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

    if (RefuseWithoutBootProgrammer()) return false;
    const std::string running = RunningVersionLine(RequestKind::ProgramFpga);
    if (!ConfirmWrite(IDS_CONFIRM_FPGA_DOWNLOAD, running, path, image)) return false;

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
    PrepareProgressPercent();
    AppendLog("Downloading FPGA firmware " + fileName + "...\n");
    m_bootHandOver.stage = BootStage::None;
    // A boot loader's write ends in a second request once its programmer is back.
    m_handOverImage = image;
    m_lastFpgaImage = image;
    FollowSelectedDevice();
    StartRequest(std::make_shared<FpgaWriteRequest>(
        std::move(image), m_deviceMode == DeviceModeBootLoader, BootStage::None, BootProgrammer()));
    return true;
}

bool Configurator::ReadFpgaFile(const std::string& path, ReadBackUse use) {
    if (RequestInProgress() || !DeviceChosen()) return false;
    const int selected = m_devices.selected;
    const std::string fileName = FileNameOf(path);

    // Where the design goes is settled before the device is touched: a place
    // that cannot take it is refused now, not after the whole region was read.
    auto file = std::make_unique<ReadBackFile>(path);
    if (!file->IsOpen()) {
        m_events.Question(std::string(IDS_CANNOT_WRITE_READ_BACK) + PrintablePath(path) + ": " +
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
    PrepareProgressPercent();
    const bool verify = use == ReadBackUse::Verify;
    AppendLog(verify ? std::string("Reading the FPGA design back to verify it...\n")
                     : "Uploading FPGA design " + fileName + "...\n");
    m_bootHandOver.stage = BootStage::None;
    StartRequest(std::make_shared<FpgaReadBackRequest>(std::move(file), path, verify));
    return true;
}

// ---------------------------------------------------------------- worker sinks

void Configurator::ShowWorkerMessage(const std::string& text) {
    m_dispatcher.Invoke([&] { m_events.Question(text, MsgIcon::Error, MsgButtons::Ok); });
}

OperationContext Configurator::WorkerContext() {
    OperationContext context;
    // Only a changed value is posted: a percentage holds for many pages, and
    // every post wakes the UI thread between two exchanges.
    auto last = std::make_shared<std::optional<int32_t>>();
    context.progress = [this, last](int32_t value) {
        if (*last == value) return;
        *last = value;
        PostProgress(value);
    };
    context.note = [this](ProtocolNote note) { AppendLog(NoteText(note)); };
    // Each request times its phases afresh: a clock left from the last one
    // would count its time as this one's.
    auto clock = std::make_shared<ProgressClock>();
    context.phase = [this, last, clock](ProgressPhase phase) {
        last->reset();
        clock->StartPhase(PhaseText(phase));
        SetProgressPhase(PhaseText(phase));
    };
    // No more texts reach the window than the bar has steps, however fast pages go.
    context.amount = [this, clock](uint64_t done, uint64_t total) {
        if (std::optional<std::string> text = clock->Update(done, total))
            PostProgressText(std::move(*text));
    };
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
