// The start shared by the writes of service/FlashWrites.h: the device choice,
// the busy rule, the file and its checks, the boot programmer, the plan the
// client decides on, the opening, the restart watch and the hand-over.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/ProgressText.h"
#include "service/Configurator.h"
#include "service/FlashWrites.h"
#include "service/ServiceTexts.h"

namespace qzn {

using namespace texts;

bool Configurator::StartFlashWrite(const std::shared_ptr<const FlashWrite>& write,
                                   const WriteDecision& decide) {
    // The request record belongs to a running request until its completion.
    if (RequestInProgress()) return Refused(Refusal::Busy);
    if (!DeviceChosen()) return false;
    const int selected = m_devices.selected;
    const DeviceEntry chosen = *m_devices.Selected();
    if (const StartRefusal refusal = write->EntryRefusal(m_devices)) return RefuseAs(refusal);

    ImageBytes image;
    if (!ReadImageOrRefuse(write->Path(), image, write->ReadWords())) return false;
    if (write->ChecksumBeforeChecks()) AppendLog(write->ChecksumLine(image));
    if (const StartRefusal refusal = write->ImageRefusal(image, *m_imagePolicy))
        return RefuseAs(refusal);
    // The boot loader's road needs the boot programmer: missing, nothing starts.
    if (RefuseWithoutBootProgrammer()) return false;
    if (!write->ChecksumBeforeChecks()) AppendLog(write->ChecksumLine(image));
    const std::string running = RunningVersionLine(write->Kind());
    bool* verify = write->OffersVerify() ? &m_verifyFirmware : nullptr;
    if (!DecideWrite(decide, *write, running, image, verify)) return false;
    // The question named one device: a list that changed meanwhile may show
    // another on that line, and nothing is written to a device not asked about.
    const DeviceEntry* now = m_devices.Selected();
    if (now == nullptr || now->path != chosen.path || now->Tag() != chosen.Tag())
        return Refuse(Refusal::NoDevice, IDS_LIST_CHANGED_DURING_QUESTION, MsgIcon::Warning);

    if (!OpenOrRefuse(
            selected, chosen.Tag(),
            write->NoBootLoaderInBox() ? NoBootLoaderTold::Box : NoBootLoaderTold::LogWithAdvice))
        return false;
    const bool overHid = chosen.OverHid();
    if (write->CountsPercent(overHid)) {
        PrepareProgressPercent();
    } else {
        PrepareProgressMarquee();
    }
    (write->Road() == RestartRoad::Firmware ? m_firmwareOverHid : m_fpgaOverHid) = overHid;
    if (overHid) NoteRestartStart(write->Road());
    AppendLog(write->StartLine());
    m_bootHandOver.stage = BootStage::None;
    // A boot loader's write ends in a second request once its programmer is back.
    m_handOverWrite = write;
    m_handOverImage = image;
    if (write->Kind() == RequestKind::ProgramFpga) m_lastFpgaImage = image;
    FollowSelectedDevice();
    StartRequest(write->Request(std::move(image), m_deviceMode == DeviceModeBootLoader,
                                BootStage::None, BootProgrammer(), m_verifyFirmware));
    return true;
}

std::string WritePlan::Text() const {
    char facts[96];
    std::snprintf(facts, sizeof facts, " (%s bytes, checksum %02X)", GroupedNumber(size).c_str(),
                  checksum);
    return question + "\n\n" + runningLine + "\nFile: " + file + facts + "\n\n" +
           CONFIRM_KEEP_CONNECTED;
}

bool Configurator::DecideWrite(const WriteDecision& decide, const FlashWrite& write,
                               const std::string& runningLine, const ImageBytes& image,
                               bool* verify) {
    AppendLog(runningLine + "\n");
    WritePlan plan;
    plan.kind = write.Kind();
    plan.question = write.Question();
    plan.runningLine = runningLine;
    // Named in full: "Update.img" alone does not say which folder it came from.
    std::error_code error;
    const std::filesystem::path full = std::filesystem::absolute(write.Path(), error);
    plan.file = error ? write.Path() : full.lexically_normal().string();
    plan.size = image.Size();
    plan.checksum = image.Checksum();
    if (verify != nullptr) plan.verifyOption = VERIFY_OPTION_TEXT;
    bool chosen = verify != nullptr && *verify;
    const bool ok = decide && decide(plan, chosen);
    if (ok && verify != nullptr) *verify = chosen;
    // The user has answered: nothing more is told.
    if (!ok) m_refusal = StartResult{false, Refusal::Declined, {}, true};
    return ok;
}

}  // namespace qzn
