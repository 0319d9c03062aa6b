// USB controller firmware update: its start, the worker request over HID or
// through the boot programmer, and the re-enumeration step that carries a
// boot-programmer hand-over.
#include <climits>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "Resource.h"
#include "core/DeviceIdentity.h"
#include "core/DeviceText.h"
#include "core/ProgressText.h"
#include "files/FileBytes.h"
#include "protocol/BootImage.h"
#include "protocol/FirmwareDownload.h"
#include "protocol/HidFlash.h"
#include "protocol/VendorUsbDevice.h"
#include "service/Configurator.h"
#include "service/ProtocolTexts.h"
#include "service/Requests.h"

namespace qzn {

using namespace res;

// ---------------------------------------------------------------- start

namespace {

// The box texts name Update.img; a chosen file is named by its own name.
std::string Named(const std::string& text, const std::string& fileName) {
    std::string out = text;
    const std::string stock = FIRMWARE_IMAGE_FILE;
    if (fileName == stock) return out;
    for (size_t at = out.find(stock); at != std::string::npos;
         at = out.find(stock, at + fileName.size()))
        out.replace(at, stock.size(), fileName);
    return out;
}

}  // namespace

bool Configurator::UpdateFirmware(const std::string& path) {
    // The request record belongs to a running request until its completion.
    if (RequestInProgress()) return false;
    const int selected = m_devices.selected;
    if (m_devices.Selected() == nullptr) {
        m_events.Question(IDS_SELECT_DEVICE, MsgIcon::Information, MsgButtons::Ok);
        return false;
    }
    if (m_deviceCount <= 0) return false;
    const uint32_t tag = m_devices.Selected()->Tag();
    if ((tag & DEVICE_SOURCE_HID) == 0 && !IsBootLoaderProduct(tag)) {
        RefuseVendorEntryUpdate(tag);
        return false;
    }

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
            m_events.Question(LoadFailureText(IDS_LOAD_IMG_FAILED, path, image.ReadError()),
                              MsgIcon::None, MsgButtons::Ok);
            return false;
        case FileRead::ReadFailed:
        case FileRead::TooLarge:
            m_events.Question(LoadFailureText(IDS_READ_IMG_FAILED, path, image.ReadError()),
                              MsgIcon::None, MsgButtons::Ok);
            return false;
    }
    if (!m_imagePolicy->Accepts(image)) {
        m_events.Question(Named(IDS_SIMULATOR_IMAGE, fileName), MsgIcon::Error, MsgButtons::Ok);
        return false;
    }
    if (!image.HasBootSignature()) {
        m_events.Question(Named(IDS_NOT_FIRMWARE_IMAGE, fileName), MsgIcon::Error, MsgButtons::Ok);
        return false;
    }
    // Checked whole before the device is opened: a cut-short or damaged image
    // written at flash address 0 would leave the controller unable to boot.
    if (const ImageCheck check = CheckFirmwareImage(image.Data(), image.Size());
        check.fault != ImageFault::None) {
        m_events.Question(fileName + IDS_DAMAGED_FIRMWARE_IMAGE + DescribeImageFault(check) +
                              ".\nNothing was written.",
                          MsgIcon::Error, MsgButtons::Ok);
        return false;
    }
    // The boot loader's road needs the boot programmer: missing, nothing starts.
    if (RefuseWithoutBootProgrammer()) return false;
    char line[64];
    std::snprintf(line, sizeof line, "Firmware Check sum : %02X\n", image.Checksum());
    AppendLog(line);
    const std::string running = RunningVersionLine(RequestKind::UpdateUsbFirmware);
    if (!ConfirmWrite(IDS_CONFIRM_FIRMWARE_UPDATE, running, path, image, &m_verifyFirmware))
        return false;

    switch (OpenDeviceEntry(selected, tag)) {
        case EntryOpenFailed:
            m_events.Question(IDS_OPEN_FAILED, MsgIcon::Error, MsgButtons::Ok);
            return false;
        case EntryNoBootLoader:
            m_events.Question(IDS_NO_BOOTLOADER, MsgIcon::Error, MsgButtons::Ok);
            return false;
        case EntryOpened:
            break;
    }
    if ((tag & DEVICE_SOURCE_HID) != 0) {
        PrepareProgressPercent();
    } else {
        PrepareProgressMarquee();
    }
    m_firmwareOverHid = (tag & DEVICE_SOURCE_HID) != 0;
    if (m_firmwareOverHid) NoteFirmwareRestartStart();
    AppendLog("Downloading USB firmware " + fileName + "...\n");
    m_bootHandOver.stage = BootStage::None;
    // A boot loader's update ends in a second request once its programmer is back.
    m_handOverImage = image;
    FollowSelectedDevice();
    auto request = std::make_shared<FirmwareUpdateRequest>(
        std::move(image), FirmwareMedium::SpiFlash, m_deviceMode == DeviceModeBootLoader,
        BootStage::None, BootProgrammer());
    request->SetVerify(m_verifyFirmware);
    StartRequest(std::move(request));
    return true;
}

// ---------------------------------------------------------------- versions

std::string Configurator::ReadRunningVersion(RequestKind kind) {
    const DeviceEntry* entry = m_devices.Selected();
    if (entry == nullptr || !entry->OverHid() || entry->InBootLoader() || RequestInProgress())
        return {};
    CloseDevice();
    if (OpenHidDevice(m_devices.selected) == nullptr) return {};
    VersionRequest request(kind);
    if (!request.Run(m_session, {}).ok()) return {};
    if (kind == RequestKind::FpgaVersion) {
        char text[16];
        std::snprintf(text, sizeof text, "%X.%X", 1u, static_cast<unsigned>(request.Fpga()));
        return text;
    }
    // The text ends at its first zero; what the device sent is shown escaped.
    const std::string& raw = request.Firmware();
    return EscapeDeviceText(raw.substr(0, raw.find('\0')));
}

std::string Configurator::RunningVersionLine(RequestKind kind) {
    const bool firmware = kind == RequestKind::UpdateUsbFirmware;
    std::string line = firmware ? "Running firmware: " : "Running FPGA design: ";
    const DeviceEntry* entry = m_devices.Selected();
    std::string version;
    if (entry != nullptr && entry->InBootLoader()) {
        line += firmware ? "none, the device is in its boot loader"
                         : "not known while the device is in its boot loader";
    } else if (entry != nullptr && !entry->OverHid()) {
        line += "not known on the vendor interface";
    } else {
        version =
            ReadRunningVersion(firmware ? RequestKind::FirmwareVersion : RequestKind::FpgaVersion);
        line += version.empty() ? "not known, the device did not answer" : version;
    }
    NoteVersionBefore(kind, version);
    return line;
}

void Configurator::NoteVersionBefore(RequestKind kind, const std::string& before) {
    const DeviceEntry* entry = m_devices.Selected();
    m_versionChange =
        VersionChange{kind, entry != nullptr ? entry->path : std::string(), before, std::string()};
    m_versionSerial = entry != nullptr ? entry->serial : std::string();
    m_versionAfterPending = false;
}

bool Configurator::ConfirmWrite(const std::string& question, const std::string& runningLine,
                                const std::string& path, const ImageBytes& image, bool* verify) {
    AppendLog(runningLine + "\n");
    char facts[96];
    std::snprintf(facts, sizeof facts, " (%s bytes, checksum %02X)",
                  GroupedNumber(image.Size()).c_str(), image.Checksum());
    // Named in full: "Update.img" alone does not say which folder it came from.
    std::error_code error;
    const std::filesystem::path full = std::filesystem::absolute(path, error);
    const std::string shown = error ? path : full.lexically_normal().string();
    const std::string text = question + "\n\n" + runningLine + "\nFile: " + shown + facts + "\n\n" +
                             CONFIRM_KEEP_CONNECTED;
    if (verify == nullptr)
        return m_events.Question(text, MsgIcon::None, MsgButtons::OkCancel) == MsgAnswer::Ok;
    return m_events.QuestionWithOption(text, VERIFY_OPTION_TEXT, *verify) == MsgAnswer::Ok;
}

VersionChange Configurator::ReadVersionAfterWrite() {
    if (ReadVersionAfter()) m_events.Outcome(VersionOutcome(m_outcomeText));
    return m_versionChange;
}

bool Configurator::ReadVersionAfter() {
    if (!m_versionAfterPending) return false;
    const DeviceEntry* entry = m_devices.Selected();
    if (entry == nullptr || !entry->OverHid() || entry->InBootLoader()) return false;
    // The device written: its path, its serial number when it has one (a path
    // may change as it comes back), or the one application device listed.
    int applications = 0;
    for (const DeviceEntry& other : m_devices.entries)
        applications += other.OverHid() && !other.InBootLoader() ? 1 : 0;
    const bool sameSerial = !m_versionSerial.empty() && entry->serial == m_versionSerial;
    if (entry->path != m_versionChange.path && !sameSerial && applications != 1) return false;
    const bool firmware = m_versionChange.kind == RequestKind::UpdateUsbFirmware;
    const std::string after =
        ReadRunningVersion(firmware ? RequestKind::FirmwareVersion : RequestKind::FpgaVersion);
    if (after.empty()) return false;
    m_versionAfterPending = false;
    m_versionChange.after = after;
    const std::string before =
        m_versionChange.before.empty() ? std::string("not known") : m_versionChange.before;
    AppendLog(std::string(firmware ? "Firmware" : "FPGA design") + " now: " + after + " (was " +
              before + ")\n");
    return true;
}

void Configurator::RefuseVendorEntryUpdate(uint32_t tag) {
    // Name the HID entry when the list shows exactly one for this product.
    std::string hidEntry;
    int matches = 0;
    for (const DeviceEntry& other : m_devices.entries) {
        if (other.OverHid() && other.productId == (tag & 0xFFFF)) {
            hidEntry = other.path;
            ++matches;
        }
    }
    const std::string named = matches == 1 ? " (" + hidEntry + ")" : std::string();
    std::string text = IDS_USE_HID_ENTRY;
    text.replace(text.find("%s"), 2, named);
    m_events.Question(text, MsgIcon::Error, MsgButtons::Ok);
}

void Configurator::NoteFirmwareRestartStart() {
    m_dispatcher.KillTimer(TIMER_FIRMWARE_RESTART_WATCH);
    m_watchFirmwareRestart = false;
    m_firmwareFailedToStart = false;
    m_restartDeviceLeft = false;
    m_devicePassesAtStart = m_devicePasses;
    const DeviceEntry* selected = m_devices.Selected();
    m_restartPath = selected != nullptr ? selected->path : std::string();
    // Entries listed already are not the updated device coming back.
    m_bootEntriesBeforeRestart.clear();
    m_appEntriesBeforeRestart.clear();
    for (const DeviceEntry& entry : m_devices.entries) {
        if (entry.Mode() == DeviceEntryMode::BootLoader && !entry.OverHid())
            m_bootEntriesBeforeRestart.push_back(entry.path);
        if (entry.OverHid() && !entry.InBootLoader())
            m_appEntriesBeforeRestart.push_back(entry.path);
    }
}

void Configurator::ArmFirmwareRestartWatch() {
    m_watchFirmwareRestart = true;
    m_devicePassesAtArm = m_devicePasses;
    const std::weak_ptr<bool> alive = m_deferAlive;
    m_dispatcher.SetTimer(TIMER_FIRMWARE_RESTART_WATCH, FIRMWARE_RESTART_WATCH_MS, [this, alive] {
        if (!alive.expired()) EndFirmwareRestartWatch(true);
    });
    // The device may have come back before the completion was handled.
    CheckFirmwareRestart();
}

void Configurator::EndFirmwareRestartWatch(bool timedOut) {
    m_dispatcher.KillTimer(TIMER_FIRMWARE_RESTART_WATCH);
    if (!m_watchFirmwareRestart) return;
    m_watchFirmwareRestart = false;
    if (!timedOut) return;
    StopFollowing();
    // Passes ran but none saw it gone: it may have left and come back between
    // two of them. Listed again in its application firmware is a success.
    bool listed = false;
    for (const DeviceEntry& entry : m_devices.entries)
        listed =
            listed || (entry.path == m_restartPath && entry.OverHid() && !entry.InBootLoader());
    if (listed && m_devicePasses > m_devicePassesAtStart) {
        FirmwareBack();
        return;
    }
    m_outcomeAdvice = FIRMWARE_NOT_BACK_ADVICE;
    ShowOutcomeText(std::string("Firmware update: the device did not come back after its reset. ") +
                    FIRMWARE_NOT_BACK_ADVICE);
}

void Configurator::CheckFirmwareRestart() {
    if (!m_watchFirmwareRestart && m_restartPath.empty()) return;
    bool listed = false;
    bool newApplication = false;
    for (const DeviceEntry& entry : m_devices.entries) {
        if (entry.OverHid() && !entry.InBootLoader()) {
            listed = listed || entry.path == m_restartPath;
            bool before = false;
            for (const std::string& old : m_appEntriesBeforeRestart)
                before = before || old == entry.path;
            newApplication = newApplication || !before;
        }
    }
    // Seen gone once since the write started: the reset has happened.
    if (!listed && m_devicePasses > m_devicePassesAtStart) m_restartDeviceLeft = true;
    if (!m_watchFirmwareRestart) return;
    for (const DeviceEntry& entry : m_devices.entries) {
        if (entry.OverHid() || entry.Mode() != DeviceEntryMode::BootLoader) continue;
        const std::string& text = entry.path;
        bool before = false;
        for (const std::string& old : m_bootEntriesBeforeRestart) before = before || old == text;
        if (before) continue;
        EndFirmwareRestartWatch(false);
        m_firmwareFailedToStart = true;
        AppendLog(LOG_BACK_IN_BOOT_LOADER);
        m_outcomeAdvice = "Update it again on the boot loader entry with the device maker's image.";
        ShowOutcomeText(
            "Firmware update: failed. The device came back in its boot loader; the firmware "
            "written does not start. " +
            m_outcomeAdvice);
        return;
    }
    // Back: seen gone once, or listed again by a pass for a device change after
    // the write ended (the reset's own change; the two may have come as one).
    if ((m_restartDeviceLeft || m_devicePasses > m_devicePassesAtArm) &&
        (listed || newApplication)) {
        EndFirmwareRestartWatch(false);
        FirmwareBack();
    }
}

void Configurator::FirmwareBack() {
    StopFollowing();
    m_versionAfterPending = m_versionChange.kind == RequestKind::UpdateUsbFirmware;
    // Read now if the device can be asked; else once its query has run.
    if (m_versionAfterOnReturn && !RequestInProgress() && m_busy == 0) ReadVersionAfter();
    ShowOutcomeText(FIRMWARE_BACK_TEXT);
    if (!m_versionChange.after.empty()) m_events.Outcome(VersionOutcome(m_outcomeText));
}

std::string Configurator::VersionOutcome(const std::string& text) const {
    if (m_versionChange.after.empty()) return text;
    const std::string before =
        m_versionChange.before.empty() ? std::string("not known") : m_versionChange.before;
    return text + " Version " + m_versionChange.after + " (was " + before + ").";
}

// ---------------------------------------------------------------- re-enumeration step

void Configurator::OnTimer(int id) {
    if (id != TIMER_REENUMERATE) return;
    // Only while no request holds the device (a handed-over one counts too).
    if (m_busy != 0 || RequestInProgress() || m_deviceCount < 1) return;
    if (m_deviceMode != DeviceModeBootLoader) return;
    const std::optional<BootHandOver::Next> next = m_bootHandOver.WhenProgrammerBack();
    if (!next) return;

    // Only the device that started the hand-over: the list keeps it selected
    // as it comes back, and any other boot programmer is another device's.
    const DeviceEntry* entry = m_devices.Selected();
    if (entry == nullptr || entry->productId != PRODUCT_ID_BOOT_PROGRAMMER) {
        CloseDevice();
        return;
    }
    if (!m_session.OpenBootProgrammer(entry->path)) return;

    m_bootHandOver.stage = next->stage;
    PrepareProgressMarquee();
    if (next->kind == RequestKind::UpdateUsbFirmware) {
        auto request = std::make_shared<FirmwareUpdateRequest>(
            m_handOverImage, FirmwareMedium::SpiFlash, true, next->stage, BootProgrammer());
        request->SetVerify(m_verifyFirmware);
        StartRequest(std::move(request));
    } else {
        StartRequest(std::make_shared<FpgaWriteRequest>(m_handOverImage, true, next->stage,
                                                        BootProgrammer()));
    }
}

BootProgrammerSource Configurator::BootProgrammer() const {
    return {BootProgrammerPath(), m_imagePolicy};
}

std::string Configurator::BootProgrammerPath() const {
    for (const std::string& folder : m_bootProgrammerFolders) {
        const std::string path = folder + "/" + BOOT_PROGRAMMER_FILE;
        if (FileExists(path)) return path;
    }
    // None there: the first place, as the message of its absence names it.
    return m_bootProgrammerFolders.empty()
               ? std::string(BOOT_PROGRAMMER_FILE)
               : m_bootProgrammerFolders.front() + "/" + BOOT_PROGRAMMER_FILE;
}

bool Configurator::RefuseWithoutBootProgrammer() {
    const DeviceEntry* entry = m_devices.Selected();
    // Only a boot loader reached by vendor requests downloads it; a running
    // boot programmer, or a HID device, does not.
    if (entry == nullptr || entry->OverHid() || !entry->InBootLoader() ||
        entry->productId == PRODUCT_ID_BOOT_PROGRAMMER)
        return false;
    if (FileExists(BootProgrammerPath())) return false;
    std::string text = IDS_NO_BOOT_PROGRAMMER;
    for (const std::string& folder : m_bootProgrammerFolders) text += "\n    " + folder;
    text += "\n";
    text += IDS_NO_BOOT_PROGRAMMER_END;
    m_events.Question(text, MsgIcon::Error, MsgButtons::Ok);
    return true;
}

}  // namespace qzn
