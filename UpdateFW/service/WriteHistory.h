// The history of writes as the service keeps it: one record per firmware
// write, FPGA design write and read-back, begun when its request starts and
// kept once its outcome, and the version the device reports after it, are
// known. Both clients get it through the service. The Windows build keeps
// no history: there nothing is recorded.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/ImageBytes.h"
#include "core/OperationOutcome.h"
#include "core/RequestKind.h"

namespace qzn {

// What is known when a write starts.
struct WriteBegun {
    RequestKind kind = RequestKind::UpdateUsbFirmware;  // or ProgramFpga, UploadFpga
    std::string serial;
    std::string devicePath;
    bool overHid = false;  // the write's road: HID (else the boot loader or vendor requests)
    std::string file;      // the image's path, or the read-back's
    ImageBytes image;      // the bytes written (none for a read-back)
    std::string versionBefore;
    bool verify = false;  // the write reads the flash back and compares it
};

class WriteHistory {
  public:
    WriteHistory();
    ~WriteHistory();
    WriteHistory(const WriteHistory&) = delete;
    WriteHistory& operator=(const WriteHistory&) = delete;

    // Records are kept from now on, by the program at programPath, where this
    // process's history settings say.
    void Enable(const std::string& programPath);
    bool Enabled() const { return m_keeper != nullptr; }

    // A record is open from Begin until Finish; it has ended once its request has.
    bool Open() const { return m_open; }
    bool Ended() const { return m_ended; }
    RequestKind Kind() const { return m_begun.kind; }
    // A write over HID: the device restarts once it is written.
    bool Restarts() const { return m_begun.overHid && m_begun.kind != RequestKind::UploadFpga; }
    const OperationOutcome& Outcome() const { return m_outcome; }

    void Begin(WriteBegun begun);
    // The request's end (a boot loader's first end too: its last one counts).
    void RequestEnded(const OperationOutcome& outcome);
    // A boot loader's second step has started: the record is kept with its end,
    // not with the first step's.
    void GoOn() {
        if (m_open) m_ended = false;
    }
    // An FPGA write's verify: the record waits for the read-back that checks
    // it, which brings its comparison.
    bool AwaitingVerify() const {
        return m_open && m_ended && m_begun.verify && m_begun.kind == RequestKind::ProgramFpga &&
               m_outcome.ok() && !m_verified;
    }
    bool VerifyCame() const { return m_verified; }
    void Verified(const ImageComparison& comparison) {
        m_comparison = comparison;
        m_verified = true;
    }
    // Keeps the record with this outcome and version after. endedNow: it ended
    // now (a come-back, a version read); else at its request's end. Returns
    // the warnings for the client: the write itself never fails on them.
    std::vector<std::string> Finish(const OperationOutcome& outcome,
                                    const std::string& versionAfter, bool endedNow);

  private:
    struct Keeper;
    std::unique_ptr<Keeper> m_keeper;
    bool m_open = false;
    bool m_ended = false;
    WriteBegun m_begun;
    std::string m_sha256;
    std::chrono::system_clock::time_point m_started;
    std::chrono::system_clock::time_point m_requestEnded;
    OperationOutcome m_outcome;
    bool m_verified = false;
    ImageComparison m_comparison;
};

}  // namespace qzn
