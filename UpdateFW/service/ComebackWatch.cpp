// The one watch for a device that restarts: after a firmware update or an FPGA
// write over HID, and after a reset, the device leaves the bus and comes back.
// The window shows its end; qznctl waits for it before it goes on.
#include <string>

#include "service/Configurator.h"
#include "service/ServiceTexts.h"
#include "service/ServiceTimers.h"

namespace qzn {

using namespace texts;

void Configurator::NoteRestartStart(RestartRoad road) {
    m_dispatcher.KillTimer(TIMER_COMEBACK_WATCH);
    m_restartRoad = road;
    m_comeback = Comeback::None;
    m_watchRestart = false;
    m_restartDeviceLeft = false;
    m_devicePassesAtStart = m_devicePasses;
    const DeviceEntry* selected = m_devices.Selected();
    m_restartPath = selected != nullptr ? selected->path : std::string();
    // Entries listed already are not the restarted device coming back.
    m_bootEntriesBeforeRestart.clear();
    m_appEntriesBeforeRestart.clear();
    for (const DeviceEntry& entry : m_devices.entries) {
        if (entry.Mode() == DeviceEntryMode::BootLoader && !entry.OverHid())
            m_bootEntriesBeforeRestart.push_back(entry.path);
        if (entry.OverHid() && !entry.InBootLoader())
            m_appEntriesBeforeRestart.push_back(entry.path);
    }
}

void Configurator::DropRestartWatch() {
    m_dispatcher.KillTimer(TIMER_COMEBACK_WATCH);
    m_watchRestart = false;
    m_comeback = Comeback::None;
}

void Configurator::ArmRestartWatch() {
    m_watchRestart = true;
    m_comeback = Comeback::Waiting;
    m_devicePassesAtArm = m_devicePasses;
    const std::weak_ptr<bool> alive = m_deferAlive;
    m_dispatcher.SetTimer(TIMER_COMEBACK_WATCH, m_comebackLimitMs, [this, alive] {
        if (!alive.expired()) EndRestartWatch(true);
    });
    // The device may have come back before the completion was handled.
    CheckRestart();
}

void Configurator::EndRestartWatch(bool timedOut) {
    m_dispatcher.KillTimer(TIMER_COMEBACK_WATCH);
    if (!m_watchRestart) return;
    m_watchRestart = false;
    if (!timedOut) return;
    const bool firmware = m_restartRoad == RestartRoad::Firmware;
    if (firmware) StopFollowing();
    // Passes ran but none saw it gone: it may have left and come back between
    // two of them. Listed again in its application firmware is a success.
    bool listed = false;
    for (const DeviceEntry& entry : m_devices.entries)
        listed =
            listed || (entry.path == m_restartPath && entry.OverHid() && !entry.InBootLoader());
    if (listed && m_devicePasses > m_devicePassesAtStart) {
        DeviceBack();
        return;
    }
    m_comeback = Comeback::NotBack;
    // A reset has no outcome line; a write that restarts ends here as failed.
    if (m_restartRoad == RestartRoad::Reset) return;
    m_outcomeAdvice = firmware ? FIRMWARE_NOT_BACK_ADVICE : FPGA_NOT_BACK_ADVICE;
    ShowOutcomeText(std::string(firmware ? "Firmware update" : "FPGA update") +
                    ": the device did not come back after its reset. " + m_outcomeAdvice);
}

void Configurator::CheckRestart() {
    if (!m_watchRestart && m_restartPath.empty()) return;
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
    if (!m_watchRestart) return;
    // A new boot loader after a firmware update: the firmware written does not start.
    for (const DeviceEntry& entry : m_devices.entries) {
        if (m_restartRoad != RestartRoad::Firmware) break;
        if (entry.OverHid() || entry.Mode() != DeviceEntryMode::BootLoader) continue;
        const std::string& text = entry.path;
        bool before = false;
        for (const std::string& old : m_bootEntriesBeforeRestart) before = before || old == text;
        if (before) continue;
        EndRestartWatch(false);
        m_comeback = Comeback::BackInBootLoader;
        m_versionChange.backInBootLoader = true;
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
        EndRestartWatch(false);
        DeviceBack();
    }
}

void Configurator::DeviceBack() {
    m_comeback = Comeback::Back;
    if (m_restartRoad == RestartRoad::Firmware) FirmwareBack();
    // An FPGA write's record waited for it (and may wait on for its version).
    if (m_restartRoad == RestartRoad::FpgaWrite) HistorySettle();
}

void Configurator::FirmwareBack() {
    StopFollowing();
    m_versionAfterPending = m_versionChange.kind == RequestKind::UpdateUsbFirmware;
    // Read now if the device can be asked; else once its query has run.
    if (m_versionAfterOnReturn && !RequestInProgress() && m_busy == 0) ReadVersionAfter();
    ShowOutcomeText(FIRMWARE_BACK_TEXT);
    if (!m_versionChange.after.empty()) m_events.Outcome(VersionOutcome(m_outcomeText));
}

}  // namespace qzn
