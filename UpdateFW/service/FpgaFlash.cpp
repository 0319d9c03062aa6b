// FPGA flash programming and read-back: their start, and the two worker
// requests over HID or vendor requests.
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "files/FileBytes.h"
#include "protocol/BitFile.h"
#include "protocol/FirmwareDownload.h"
#include "protocol/FlashLayout.h"
#include "protocol/HidFlash.h"
#include "protocol/VendorFlash.h"
#include "protocol/VendorUsbDevice.h"
#include "service/Configurator.h"
#include "service/ProtocolTexts.h"
#include "service/ServiceTexts.h"

namespace qzn {

using namespace texts;

// ---------------------------------------------------------------- buttons

bool Configurator::DeviceChosen() {
    if (m_devices.Selected() != nullptr && m_deviceCount > 0) return true;
    return Refuse(Refusal::NoDevice, IDS_SELECT_DEVICE, MsgIcon::Information);
}

bool Configurator::StartFpgaWrite(const std::string& path, const WriteDecision& decide) {
    if (RequestInProgress()) return Refused(Refusal::Busy);
    if (!DeviceChosen()) return false;
    const int selected = m_devices.selected;
    const std::string fileName = FileNameOf(path);

    ImageBytes image;
    if (!ReadImageOrRefuse(path, image,
                           {IDS_LOAD_BIT_FAILED, IDS_READ_BIT_FAILED, IDS_BIT_TOO_LARGE}))
        return false;
    char line[64];
    std::snprintf(line, sizeof line, "FPGA Check sum : %02X\n", image.Checksum());
    AppendLog(line);
    // Ask only about a file that can be written: the header and the region's
    // size are checked before the question, with the texts the worker would show.
    BitHeaderFacts facts;
    std::string refusal =
        BitHeaderRefusal(CheckBitHeader(image.Data(), image.Size(), &facts), facts, fileName);
    if (refusal.empty() && image.Size() > FPGA_MAX_LENGTH) refusal = IDS_BIT_TOO_LARGE_FOR_REGION;
    if (!refusal.empty()) return Refuse(Refusal::ImageRejected, refusal, MsgIcon::Error);

    if (RefuseWithoutBootProgrammer()) return false;
    const std::string running = RunningVersionLine(RequestKind::ProgramFpga);
    if (!DecideWrite(decide, RequestKind::ProgramFpga, IDS_CONFIRM_FPGA_DOWNLOAD, running, path,
                     image))
        return false;

    if (!OpenOrRefuse(selected, m_devices.Selected()->Tag(), NoBootLoaderTold::LogWithAdvice))
        return false;
    PrepareProgressPercent();
    m_fpgaOverHid = m_devices.Selected() != nullptr && m_devices.Selected()->OverHid();
    if (m_fpgaOverHid) NoteRestartStart(RestartRoad::FpgaWrite);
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

bool Configurator::StartFpgaRead(const std::string& path, ReadBackUse use) {
    if (RequestInProgress()) return Refused(Refusal::Busy);
    if (!DeviceChosen()) return false;
    const int selected = m_devices.selected;
    const std::string fileName = FileNameOf(path);

    // Where the design goes is settled before the device is touched: a place
    // that cannot take it is refused now, not after the whole region was read.
    auto file = std::make_unique<ReadBackFile>(path);
    if (!file->IsOpen()) {
        return Refuse(Refusal::OutputUnwritable,
                      std::string(IDS_CANNOT_WRITE_READ_BACK) + PrintablePath(path) + ": " +
                          ReadBackErrorText(file->Error()) + ".\nNothing was read from the device.",
                      MsgIcon::Error);
    }

    if (!OpenOrRefuse(selected, m_devices.Selected()->Tag(), NoBootLoaderTold::Box, true))
        return false;
    PrepareProgressPercent();
    const bool verify = use == ReadBackUse::Verify;
    AppendLog(verify ? std::string("Reading the FPGA design back to verify it...\n")
                     : "Uploading FPGA design " + fileName + "...\n");
    m_bootHandOver.stage = BootStage::None;
    StartRequest(std::make_shared<FpgaReadBackRequest>(
        std::move(file), path, verify ? std::optional<ImageBytes>(m_lastFpgaImage) : std::nullopt));
    return true;
}

// ---------------------------------------------------------------- worker sinks

void Configurator::ShowWorkerMessage(const std::string& text) {
    m_dispatcher.Invoke([&] {
        m_events.Notify({NoticeKind::BitstreamRefused, text, MsgIcon::Error});
    });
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
