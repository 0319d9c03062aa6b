// The commands that write or read the flash: update-firmware, fpga-write
// (with --verify), fpga-read, and their one verdict.
#include <algorithm>
#include <cstdio>

#include "Session.h"
#include "files/FileBytes.h"
#include "portable/Files.h"
#include "protocol/FlashLayout.h"
#include "service/FlashWrites.h"
#include "service/ProtocolTexts.h"
#include "service/ServiceTexts.h"

namespace qzn::cli {

using namespace texts;

// Over HID the device resets itself onto the new firmware: the update has
// worked only when it comes back running it.
int Session::UpdateFirmware(const Command& command) {
    const std::string file =
        command.operands.empty() ? std::string(FIRMWARE_IMAGE_FILE) : command.operands[0];
    // The window's box names its button; here the way is the HID entry's path.
    if (const VendorEntryRefusal vendor = RefuseUpdateOnVendorEntry(m_service.Devices());
        vendor.refused) {
        const std::string& hid = vendor.hidEntry;
        m_console.Message(
            "error: ",
            "device " + std::to_string(m_service.Devices().selected) +
                " is the vendor interface of a device that runs its application "
                "firmware: its firmware is updated through its HID entry" +
                (hid.empty() ? std::string(".") : " (qznctl --path " + hid + " update-firmware).") +
                " Nothing was written.");
        return EXIT_NOT_STARTED;
    }
    const bool overHid = Selected() != nullptr && Selected()->OverHid();
    const DeviceMark mark = MarkDevice(m_service.Devices().entries, m_service.Devices().selected);
    m_surface.SetConfirm(command.yes ? Confirm::Yes : Confirm::Ask);
    m_service.SetFirmwareVerify(!command.noVerify);
    const int rc = FlashVerdict(
        RequestKind::UpdateUsbFirmware, RunRequest(RequestKind::UpdateUsbFirmware, [this, &file] {
            return m_service.StartWrite(std::make_shared<FirmwareWrite>(file), AskWrite());
        }));
    // The update's own read-back has compared the flash with the image.
    m_verified = m_writeWhole && !command.noVerify;
    if (rc != EXIT_SUCCESS_CODE || !overHid) return rc;
    if (const int back = DeviceBackAfterWrite(RequestKind::UpdateUsbFirmware, mark);
        back != EXIT_SUCCESS_CODE)
        return back;
    ReportVersions();
    return rc;
}

// A write over HID ends in the device's reset: it has worked only once the
// device is back running its application firmware.
int Session::DeviceBackAfterWrite(RequestKind kind, const DeviceMark& mark) {
    const Comeback comeback = WaitForComeback(mark);
    if (Interrupted()) return EXIT_INTERRUPTED;
    if (comeback == Comeback::Back) return EXIT_SUCCESS_CODE;
    const bool firmware = kind == RequestKind::UpdateUsbFirmware;
    if (comeback == Comeback::BackInBootLoader) {
        m_console.Message("error: ",
                          "the device came back in its boot loader: the firmware "
                          "written does not start. Update it again on the boot loader entry "
                          "with the device maker's image.");
    } else {
        m_console.Message("error: ",
                          std::string("the device did not come back after its reset. ") +
                              (firmware ? FIRMWARE_NOT_BACK_ADVICE : FPGA_NOT_BACK_ADVICE));
    }
    return ExitCodeOf(ResultCode::Failed);
}

void Session::ReportVersions() {
    // Read here, once the device is back and its passes have settled, so that
    // the exchanges keep one order.
    const VersionChange change = m_service.ReadVersionAfterWrite();
    const bool firmware = change.kind == RequestKind::UpdateUsbFirmware;
    auto known = [](const std::string& text) {
        return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
    };
    m_result[firmware ? "firmware_before" : "fpga_before"] = known(change.before);
    m_result[firmware ? "firmware_after" : "fpga_after"] = known(change.after);
    // The service has logged the change when it read the version after.
    if (change.after.empty())
        m_console.Message("warning: ", std::string("the device did not report its ") +
                                           (firmware ? "firmware" : "FPGA design") +
                                           " version after the write.");
}

int Session::FpgaWrite(const Command& command) {
    // The file dialog gives a full path.
    const std::string file = FullPath(command.operands[0]);
    const bool reset = Selected() != nullptr && Selected()->OverHid();
    const DeviceMark mark = MarkDevice(m_service.Devices().entries, m_service.Devices().selected);

    m_surface.SetConfirm(command.yes ? Confirm::Yes : Confirm::Ask);
    m_service.SetFpgaVerifyFollows(command.verify);
    const int rc = FlashVerdict(
        RequestKind::ProgramFpga, RunRequest(RequestKind::ProgramFpga, [this, &file] {
            return m_service.StartWrite(std::make_shared<qzn::FpgaWrite>(file), AskWrite());
        }));
    if (rc != EXIT_SUCCESS_CODE) return rc;
    if (!command.verify) {
        if (!reset) return rc;
        // Written is not done: a device that stays away after its reset is a failure.
        const int back = DeviceBackAfterWrite(RequestKind::ProgramFpga, mark);
        if (back == EXIT_SUCCESS_CODE) ReportVersions();
        return back;
    }
    const int verified = Verify(file, reset, mark);
    m_verified = verified == EXIT_SUCCESS_CODE;
    if (verified == EXIT_SUCCESS_CODE && reset) ReportVersions();
    return verified;
}

// The plan's question on the terminal, or --yes (the surface holds which).
WriteDecision Session::AskWrite() {
    return [this](const WritePlan& plan, bool& verify) {
        const std::string text = plan.Text();
        const MsgAnswer answer =
            plan.verifyOption.empty()
                ? m_surface.Question(text, MsgIcon::None, MsgButtons::OkCancel)
                : m_surface.QuestionWithOption(text, plan.verifyOption, verify);
        return answer == MsgAnswer::Ok;
    };
}

int Session::FpgaRead(const std::string& file) {
    const std::string full = FullPath(file);
    return FlashVerdict(RequestKind::UploadFpga, RunRequest(RequestKind::UploadFpga, [this, &full] {
                            return m_service.ReadFpgaFile(full);
                        }));
}

int Session::FlashVerdict(RequestKind kind, int rc) {
    if (rc < 1 || rc > 9 || Interrupted()) return rc;
    const char* what = kind == RequestKind::UpdateUsbFirmware ? "the firmware update"
                       : kind == RequestKind::ProgramFpga     ? "the FPGA write"
                                                              : "the FPGA read-back";
    const OperationOutcome& outcome = Outcome(kind);
    const FlashFailure& failure = outcome.where;
    // A failure of the run itself (the device not back) has said its word.
    if (failure.step == FlashStep::None && m_console.ErrorCount() > m_errorsBeforeRequest)
        return rc;
    std::string text = std::string(what) + " failed";
    if (failure.step == FlashStep::Verify) {
        char where[160];
        std::snprintf(where, sizeof where,
                      ": read back, the flash differs from the image at flash address 0x%06x "
                      "(byte %llu of %llu).",
                      static_cast<unsigned>(failure.address),
                      static_cast<unsigned long long>(failure.done),
                      static_cast<unsigned long long>(failure.total));
        text += where;
    } else if (failure.step == FlashStep::NoDesign) {
        text +=
            ": no complete FPGA design is stored on the device (its size record is erased "
            "or damaged).";
    } else if (failure.flash == FlashState::Unchanged) {
        text += std::string(" while ") + FlashStepText(failure.step) +
                ", before any erase: the flash is unchanged.";
    } else if (failure.flash != FlashState::Unknown && failure.step == FlashStep::Read) {
        // The write completed: what failed is the read-back that checks it.
        char where[160];
        std::snprintf(where, sizeof where,
                      " while reading back to verify at flash address 0x%06x: all %llu bytes "
                      "were written, %llu of them verified.",
                      static_cast<unsigned>(failure.address),
                      static_cast<unsigned long long>(failure.total),
                      static_cast<unsigned long long>(failure.done));
        text += where;
    } else if (failure.flash != FlashState::Unknown) {
        // Every byte is in: the step after the write failed, at no address.
        text += std::string(" while ") + FlashStepText(failure.step) + ": all " +
                std::to_string(failure.total) + " bytes were written" +
                (failure.flash == FlashState::Verified ? " and verified." : ".");
    } else if (failure.step != FlashStep::None) {
        char where[96];
        std::snprintf(where, sizeof where, " while %s at flash address 0x%06x",
                      FlashStepText(failure.step), static_cast<unsigned>(failure.address));
        text += where;
        if (failure.total > 0) {
            text += ": " + std::to_string(failure.done) + " of " + std::to_string(failure.total) +
                    (kind == RequestKind::UploadFpga ? " bytes read." : " bytes written.");
        } else {
            text += ".";
        }
    } else {
        text += std::string(": ") + TransferStatusText(rc) + ".";
    }
    const std::string& advice = outcome.advice;
    m_console.Message("error: ", advice.empty() ? text : text + " " + advice);
    m_result["error"] = text;
    if (failure.step != FlashStep::None) {
        m_result["step"] = FlashStepText(failure.step);
        m_result["address"] = failure.address;
    }
    if (!advice.empty()) m_result["advice"] = advice;
    return rc;
}

// Reads the FPGA region back with the window's "Upload" into a temporary file
// and compares it with the file written; the read-back holds exactly the length
// of the size record on both roads.
int Session::Verify(const std::string& file, bool reset, const DeviceMark& mark) {
    if (m_service.LastFpgaImage().Size() == 0) {
        m_console.Message("error: ", "verification has no image for " + PrintablePath(file) + ".");
        return ExitCodeOf(ResultCode::Failed);
    }
    if (reset) {
        if (const int back = DeviceBackAfterWrite(RequestKind::ProgramFpga, mark);
            back != EXIT_SUCCESS_CODE)
            return back;
    }

    const std::string temp = portable::CreateTemporaryFile("qznctl-verify-", ".bit");
    if (temp.empty()) {
        m_console.Message("error: ", "verification cannot create a temporary file.");
        return ExitCodeOf(ResultCode::Failed);
    }
    const int rc = FlashVerdict(
        RequestKind::UploadFpga, RunRequest(RequestKind::UploadFpga, [this, &temp] {
            return m_service.ReadFpgaFile(temp, ConfiguratorService::ReadBackUse::Verify);
        }));
    std::remove(temp.c_str());
    if (Interrupted()) return EXIT_INTERRUPTED;
    // The service compared the region with the image it wrote.
    const ImageComparison& compared = Outcome(RequestKind::UploadFpga).verify;
    if (rc != EXIT_SUCCESS_CODE || !compared.run) {
        // The write itself went through: a read-back that could not start is a failure.
        m_console.Message("error: ", "verification could not read the FPGA region back.");
        return rc == EXIT_NOT_STARTED || rc == EXIT_SUCCESS_CODE ? ExitCodeOf(ResultCode::Failed)
                                                                 : rc;
    }
    char line[160];
    if (compared.Match()) {
        std::snprintf(line, sizeof line, "verify: %zu bytes match from flash address 0x%08x",
                      compared.bytes, static_cast<unsigned>(FPGA_DATA_ADDRESS));
        m_console.PrintLine(line);
        m_result["verify"] = {
            {"match", true}, {"address", FPGA_DATA_ADDRESS}, {"bytes", compared.bytes}};
        return EXIT_SUCCESS_CODE;
    }
    auto byteText = [](const std::optional<uint8_t>& byte) {
        char text[8];
        if (!byte) return std::string("none");
        std::snprintf(text, sizeof text, "0x%02x", *byte);
        return std::string(text);
    };
    std::snprintf(line, sizeof line,
                  "verify: first difference at flash address 0x%08x: expected %s, found %s; "
                  "%zu byte(s) differ",
                  static_cast<unsigned>(FPGA_DATA_ADDRESS + compared.first),
                  byteText(compared.expected).c_str(), byteText(compared.found).c_str(),
                  compared.differing);
    m_console.PrintLine(line);
    auto byteValue = [](const std::optional<uint8_t>& byte) {
        return byte ? nlohmann::json(*byte) : nlohmann::json(nullptr);
    };
    m_result["verify"] = {{"match", false},
                          {"address", FPGA_DATA_ADDRESS},
                          {"bytes", compared.bytes},
                          {"first_difference", FPGA_DATA_ADDRESS + compared.first},
                          {"expected", byteValue(compared.expected)},
                          {"found", byteValue(compared.found)},
                          {"differing", compared.differing}};
    m_console.Message("error: ", "verification found a difference.");
    return EXIT_VERIFY_MISMATCH;
}

}  // namespace qzn::cli
