// The versions around a write, the re-enumeration step that carries a boot
// loader's write on once its boot programmer is back, and the boot programmer.
#include <climits>
#include <cstdio>
#include <filesystem>
#include <system_error>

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
#include "service/ServiceTexts.h"
#include "service/ServiceTimers.h"

namespace qzn {

using namespace texts;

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
    HistorySettle();
    return true;
}

VendorEntryRefusal RefuseUpdateOnVendorEntry(const DeviceList& devices) {
    const DeviceEntry* entry = devices.Selected();
    if (entry == nullptr || entry->OverHid() || entry->InBootLoader()) return {};
    VendorEntryRefusal refusal{true, {}};
    int matches = 0;
    for (const DeviceEntry& other : devices.entries) {
        if (other.OverHid() && other.productId == entry->productId) {
            refusal.hidEntry = other.path;
            ++matches;
        }
    }
    if (matches != 1) refusal.hidEntry.clear();
    return refusal;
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
    if (m_busy != 0 || RequestInProgress()) return;
    // The programmer's arrival can come before the system lists it, and no
    // change follows to list it later: while the device is away, each tick
    // lists the devices again.
    if (m_bootHandOver.AwaitingProgrammer() && !m_following.Empty() &&
        m_devices.Selected() == nullptr)
        RunEnumerationPass();
    if (m_deviceCount < 1) return;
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
    // The write that started the hand-over goes on with its next step.
    if (!m_handOverWrite || m_handOverWrite->Kind() != next->kind) return;
    StartRequest(m_handOverWrite->Request(m_handOverImage, true, next->stage, BootProgrammer(),
                                          m_verifyFirmware));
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
    Refuse(Refusal::NoBootProgrammer, text, MsgIcon::Error);
    return true;
}

}  // namespace qzn
