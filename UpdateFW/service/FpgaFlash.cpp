// The FPGA design's read-back start, and the worker's sinks for the flash requests.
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
