/*
 * Follows one flash write or read-back at a time from its start to a finished history record.
 * HistoryStarted collects the facts and calls Begin, HistoryEnded hands over the request's
 * outcome, and HistorySettle decides whether anything is still awaited before it calls Finish,
 * which fills the record and writes it. The state between these calls lives in m_history, so a new
 * Begin overwrites whatever the previous one left. Without QZN_HAS_HISTORY the methods are empty
 * and m_keeper stays null, so the hooks return at their first check.
 */
#include "service/WriteHistory.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "SuiteVersion.h"
#include "files/FileBytes.h"
#include "service/Configurator.h"
#include "service/ProtocolTexts.h"
#include "service/ServiceTexts.h"
#ifdef QZN_HAS_HISTORY
#include "HistoryRecord.h"
#include "HistorySettings.h"
#include "HistoryWriter.h"
#include "Sha256.h"
#endif

namespace qzn {

namespace {

// Replaces the advice of a successful outcome when the record is closed while the boot programmer
// is still awaited.
constexpr const char* PROGRAMMER_NOT_BACK_ADVICE =
    "The device did not come back as the boot programmer: reconnect it and update it again.";
// The advice for a record closed before RequestEnded marked it as ended.
constexpr const char* ENDED_DURING_WRITE_ADVICE =
    "The program ended before the operation did: run it again.";

}  // namespace

#ifdef QZN_HAS_HISTORY

namespace {

// Named in full, as the question before the write names it.
std::string FullPath(const std::string& path) {
    // An empty path and "-" name no file, so they stay as they are instead of becoming a path in
    // the current folder.
    if (path.empty() || path == "-") return path;
    std::error_code error;
    const std::filesystem::path full = std::filesystem::absolute(path, error);
    // Only the text is normalised: "../a/./b.img" seen from /home/x/y becomes /home/x/a/b.img,
    // whether or not the file exists. If the current folder can't be read, the path is kept as
    // given.
    return error ? path : full.lexically_normal().string();
}

}  // namespace

// Holds the history library's types out of the header, which only declares this struct and so
// compiles without that library.
struct WriteHistory::Keeper {
    explicit Keeper(history::HistorySettings settings) : writer(std::move(settings)) {}
    history::HistoryWriter writer;
    std::string program;
};

void WriteHistory::Enable(const std::string& programPath) {
    // A second call changes nothing: the first program name and settings stay in use.
    if (m_keeper) return;
    m_keeper = std::make_unique<Keeper>(history::CurrentHistorySettings());
    m_keeper->program = FileNameOf(programPath);
}

// Resets all that belongs to the previous record, so a record still open must go through Finish
// first; HistoryStarted sees to that.
void WriteHistory::Begin(WriteBegun begun) {
    if (!m_keeper) return;
    m_begun = std::move(begun);
    m_begun.file = FullPath(m_begun.file);
    // The bytes taken, not the file again: a pipe is read once.
    m_sha256 = m_begun.image.Loaded()
                   ? history::Sha256Hex(m_begun.image.Data(), m_begun.image.Size())
                   : std::string();
    m_started = std::chrono::system_clock::now();
    m_requestEnded = m_started;
    m_outcome = OperationOutcome{};
    m_outcome.kind = m_begun.kind;
    // The outcome counts as failed until RequestEnded brings the real one.
    m_outcome.code = ResultCode::Failed;
    m_open = true;
    m_ended = false;
    m_verified = false;
    m_comparison = {};
}

void WriteHistory::RequestEnded(const OperationOutcome& outcome) {
    // The kind check keeps an FPGA write's outcome when the read-back that verifies it ends: that
    // one arrives as UploadFpga while the record is a ProgramFpga, so neither the outcome nor the
    // end time is replaced.
    if (!m_open || outcome.kind != m_begun.kind) return;
    m_outcome = outcome;
    m_ended = true;
    m_requestEnded = std::chrono::system_clock::now();
}

// Fills the record from what Begin stored and from the outcome passed in, which HistorySettle may
// have turned from success into failure; m_outcome itself is not read here.
std::vector<std::string> WriteHistory::Finish(const OperationOutcome& outcome,
                                              const std::string& versionAfter, bool endedNow) {
    if (!m_open || !m_keeper) return {};
    // Closed before the record is written, so that a later HistorySettle finds nothing open and
    // one Begin never gives two records.
    m_open = false;
    using namespace history;
    const auto ended = endedNow ? std::chrono::system_clock::now() : m_requestEnded;
    HistoryRecord record = NewHistoryRecord();
    record.startedUtc = UtcText(m_started);
    record.endedUtc = UtcText(ended);
    // Cut down to whole milliseconds: 1.9996 s is recorded as 1999.
    record.durationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(ended - m_started).count();
    record.deviceSerial = m_begun.serial;
    record.devicePath = m_begun.devicePath;
    switch (m_begun.kind) {
        case RequestKind::UpdateUsbFirmware:
            record.operation = HistoryOperation::FirmwareWrite;
            record.road = m_begun.overHid ? HistoryRoad::Hid : HistoryRoad::BootLoader;
            break;
        case RequestKind::ProgramFpga:
            record.operation = HistoryOperation::FpgaWrite;
            record.road = HistoryRoad::Fpga;
            break;
        default:
            record.operation = HistoryOperation::ReadBack;
            record.road = HistoryRoad::Fpga;
            break;
    }
    record.fileName = m_begun.file;
    // A write has its image and uses the hash taken in Begin. A read-back has none, so its size
    // and hash come from the file it produced, and only after a success, as a failed one may have
    // left part of a file.
    if (m_begun.image.Loaded()) {
        record.fileSize = m_begun.image.Size();
        record.fileSha256 = m_sha256;
    } else if (struct stat info{};
               outcome.ok() && stat(m_begun.file.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        // The read-back's file; a pipe or standard output cannot be read again.
        std::string reason;
        record.fileSize = static_cast<uint64_t>(info.st_size);
        record.fileSha256 = Sha256OfFile(m_begun.file, reason);
    }
    record.versionBefore = m_begun.versionBefore;
    record.versionAfter = versionAfter;
    if (m_begun.verify && m_begun.kind == RequestKind::ProgramFpga) {
        // Not run when the read-back never ended well (or never came).
        if (m_verified && m_comparison.run)
            record.verify = m_comparison.Match() ? HistoryVerify::Passed : HistoryVerify::Failed;
    } else if (m_begun.verify) {
        // The firmware write checks itself, so the answer lies in its outcome. The flash state
        // counts besides ok(): a write that verified but whose device did not come back is a
        // failure here, yet its verify still passed. A failure at an earlier step leaves the field
        // at its default.
        const FlashFailure& where = outcome.where;
        if (where.step == FlashStep::Verify) {
            record.verify = HistoryVerify::Failed;
        } else if (outcome.ok() || where.flash == FlashState::Verified) {
            record.verify = HistoryVerify::Passed;
        }
    }
    record.resultCode = ToInt(outcome.code);
    // A step and address are recorded just for a failure that names a step; otherwise both fields
    // keep their defaults.
    if (!outcome.ok() && outcome.where.step != FlashStep::None) {
        record.resultStep = FlashStepText(outcome.where.step);
        record.resultAddress = outcome.where.address;
    }
    record.advice = outcome.advice;
    record.program = m_keeper->program;
    record.programVersion = QZN_SUITE_VERSION;
    return m_keeper->writer.Write(std::move(record));
}

#else

// Empty, but it must be a complete type for the unique_ptr in WriteHistory to be destroyed.
struct WriteHistory::Keeper {};

void WriteHistory::Enable(const std::string&) {}
void WriteHistory::Begin(WriteBegun) {}
void WriteHistory::RequestEnded(const OperationOutcome&) {}
std::vector<std::string> WriteHistory::Finish(const OperationOutcome&, const std::string&, bool) {
    return {};
}

#endif

// Constructor and destructor are defined here because the header knows Keeper by declaration only,
// and the unique_ptr needs the full type to delete it.
WriteHistory::WriteHistory() = default;
WriteHistory::~WriteHistory() = default;

// ---------------------------------------------------------------- the service's hooks

void Configurator::HistoryStarted(RequestKind kind, const std::string& readBackPath) {
    // Checked first, so that without a keeper neither the image nor the device's details are
    // copied.
    if (!m_history.Enabled()) return;
    WriteBegun begun;
    begun.kind = kind;
    if (kind == RequestKind::UploadFpga) {
        begun.file = readBackPath;
    } else {
        begun.image = m_handOverImage;
        begun.verify =
            kind == RequestKind::UpdateUsbFirmware ? m_verifyFirmware : m_fpgaVerifyFollows;
    }
    // One whose version after never came is kept as it stands.
    HistorySettle(true);
    if (begun.image.Loaded()) begun.file = begun.image.Path();
    if (const DeviceEntry* entry = m_devices.Selected()) {
        begun.serial = entry->serial;
        begun.devicePath = entry->path;
        begun.overHid = entry->OverHid();
    }
    // A version change noted for another kind of write says nothing about this one, so the field
    // then stays empty.
    if (m_versionChange.kind == begun.kind) begun.versionBefore = m_versionChange.before;
    m_history.Begin(std::move(begun));
}

// The comparison is stored before HistorySettle runs, as AwaitingVerify would otherwise still hold
// the FPGA write's record open.
void Configurator::HistoryEnded(const OperationOutcome& outcome) {
    if (!m_history.Open()) return;
    if (outcome.kind == RequestKind::UploadFpga && m_history.AwaitingVerify())
        m_history.Verified(outcome.verify);
    m_history.RequestEnded(outcome);
    HistorySettle();
}

// Returns with the record still open while something is awaited, so it can be called again after
// each event. With ending set it closes the record at once, and whatever is still awaited shapes
// the outcome.
void Configurator::HistorySettle(bool ending) {
    if (!m_history.Open()) return;
    const RequestKind kind = m_history.Kind();
    const bool firmware = kind == RequestKind::UpdateUsbFirmware;
    const bool awaitingProgrammer = m_bootHandOver.AwaitingProgrammer();
    // A write over HID ends once the device is back from its restart, or not back.
    const bool restartOfKind =
        m_history.Restarts() &&
        m_restartRoad == (firmware ? RestartRoad::Firmware : RestartRoad::FpgaWrite);
    const bool watching = restartOfKind && m_watchRestart;
    const bool versionPending = m_versionAfterPending && m_versionChange.kind == kind;
    // Waits for the request's end, the boot programmer, the restart, the version after the write
    // and the FPGA read-back.
    if (!ending && (!m_history.Ended() || awaitingProgrammer || watching || versionPending ||
                    m_history.AwaitingVerify()))
        return;
    // A copy, changed below. Apart from the first branch, only a successful outcome is rewritten:
    // a real failure keeps its own code, step and advice.
    OperationOutcome outcome = m_history.Outcome();
    bool endedNow = true;
    if (!m_history.Ended()) {
        // Set even though Begin starts with Failed: after GoOn the stored outcome is that of the
        // first step, which may have been a success.
        outcome.code = ResultCode::Failed;
        outcome.advice = ENDED_DURING_WRITE_ADVICE;
    } else if (outcome.ok() && awaitingProgrammer) {
        // Reached only with ending set, as the check above returns otherwise; the same holds for
        // the restart still being watched.
        outcome.code = ResultCode::Failed;
        outcome.advice = PROGRAMMER_NOT_BACK_ADVICE;
    } else if (outcome.ok() && watching) {
        outcome.code = ResultCode::Failed;
        outcome.where.step = FlashStep::Reset;
        outcome.advice = firmware ? texts::FIRMWARE_NOT_BACK_ADVICE : texts::FPGA_NOT_BACK_ADVICE;
    } else if (outcome.ok() && !firmware && restartOfKind && m_comeback == Comeback::NotBack) {
        // Written, but the device did not come back from its reset.
        outcome.code = ResultCode::Failed;
        outcome.where.step = FlashStep::Reset;
        outcome.advice = texts::FPGA_NOT_BACK_ADVICE;
    } else if (outcome.ok() && firmware && !m_outcomeAdvice.empty()) {
        // Written, but the device came back in its boot loader or not at all.
        outcome.code = ResultCode::Failed;
        // A device back in its boot loader did restart, so the reset is not named as the failed
        // step.
        if (!m_versionChange.backInBootLoader) outcome.where.step = FlashStep::Reset;
        outcome.advice = m_outcomeAdvice;
    } else if (versionPending || (!watching && !firmware)) {
        // Nothing came after the request (a check read back ends it now).
        endedNow = m_history.VerifyCame();
    }
    // The version is taken only from a change of the same kind, so a read of the other version is
    // not recorded as this write's result.
    const std::string after = m_versionChange.kind == kind ? m_versionChange.after : std::string();
    for (const std::string& warning : m_history.Finish(outcome, after, endedNow))
        m_events.Warning(warning);
}

}  // namespace qzn
