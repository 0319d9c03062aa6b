// USB controller firmware update: the "Update" button, the worker request over
// HID or through the boot programmer, and the re-enumeration step that carries
// a boot-programmer hand-over.
#include <climits>
#include <cstdio>

#include "Resource.h"
#include "USB3Dlg.h"
#include "core/FileBytes.h"
#include "device/DeviceIdentity.h"
#include "protocol/FirmwareDownload.h"
#include "protocol/HidFlash.h"
#include "protocol/VendorUsbDevice.h"

namespace qzn {

using namespace res;

bool CUSB3Dlg::CheckBootLoader() {
    return m_device && qzn::CheckBootLoader(*m_device);
}

// ---------------------------------------------------------------- "Update" button

void CUSB3Dlg::OnBnClickedUsbUpdate() {
    // The choice in the list is taken over first, because UpdateFirmware works on
    // m_devices.selected.
    TakeDeviceChoice();
    UpdateFirmware();
}

// Makes its checks on the calling thread and returns true only once the request has been handed to
// the worker. True therefore means started, not written: the result comes later through
// OnOperationStatus. Each refusal returns before m_firmwareImage and the hand-over stage are
// touched.
bool CUSB3Dlg::UpdateFirmware() {
    // The request record belongs to a running request until its completion.
    if (RequestInProgress()) return false;
    const int selected = m_devices.selected;
    if (m_devices.Selected() == nullptr) {
        Surface().MessageBox(IDS_SELECT_DEVICE, MsgIcon::Information, MsgButtons::Ok);
        return false;
    }
    if (m_deviceCount <= 0) return false;
    const uint32_t tag = m_devices.Selected()->Tag();
    // A HID entry may be updated as it is; a vendor entry only when its product is a boot loader.
    // The tag carries the source flag beside the product ID, which is its low 16 bits.
    if ((tag & DEVICE_SOURCE_HID) == 0 && !IsBootLoaderProduct(tag)) {
        RefuseVendorEntryUpdate(tag);
        return false;
    }

    m_firmwarePath = FIRMWARE_IMAGE_FILE;
    const std::string fileName = FIRMWARE_IMAGE_FILE;

    ImageBytes image;
    switch (image.Read(m_firmwarePath, INT32_MAX)) {
        case FileRead::Ok:
            break;
        case FileRead::OpenFailed:
            Surface().MessageBox(IDS_LOAD_IMG_FAILED, MsgIcon::None, MsgButtons::Ok);
            return false;
        case FileRead::ReadFailed:
        case FileRead::TooLarge:
            Surface().MessageBox(IDS_READ_IMG_FAILED, MsgIcon::None, MsgButtons::Ok);
            return false;
    }
    if (!m_imagePolicy->Accepts(image)) {
        Surface().MessageBox(IDS_SIMULATOR_IMAGE, MsgIcon::Error, MsgButtons::Ok);
        return false;
    }
    if (!image.HasBootSignature()) {
        Surface().MessageBox(IDS_NOT_FIRMWARE_IMAGE, MsgIcon::Error, MsgButtons::Ok);
        return false;
    }
    char line[64];
    std::snprintf(line, sizeof line, "Firmware Check sum : %02X\n", image.Checksum());
    AppendLog(line);

    switch (OpenDeviceEntry(selected, tag)) {
        case EntryOpenFailed:
            Surface().MessageBox(IDS_OPEN_FAILED, MsgIcon::Error, MsgButtons::Ok);
            return false;
        case EntryNoBootLoader:
            Surface().MessageBox(IDS_NO_BOOTLOADER, MsgIcon::Error, MsgButtons::Ok);
            return false;
        case EntryOpened:
            break;
    }
    if ((tag & DEVICE_SOURCE_HID) != 0) {
        PrepareProgressPercent();
    } else {
        PrepareProgressMarquee();
    }
    // The worker's write uses these members and not the locals here, so they must all be set
    // before StartRequest wakes it.
    m_firmwareImage = image;
    m_firmwareMedium = FirmwareMedium::SpiFlash;
    // Kept until the completion, which uses it to choose the outcome text and to arm the restart
    // watch, and then clears it.
    m_firmwareOverHid = (tag & DEVICE_SOURCE_HID) != 0;
    AppendLog("Downloading USB firmware " + fileName + "...\n");
    // A boot loader update has to begin by sending the boot programmer. A stage left from an
    // earlier run would make DoUpdateUsbFirmware skip that step.
    m_bootHandOver.stage = BootStage::None;
    StartRequest(UpdateUsbFirmware);
    return true;
}

void CUSB3Dlg::RefuseVendorEntryUpdate(uint32_t tag) {
    // Name the HID entry when the list shows exactly one for this product.
    DialogSurface& s = Surface();
    std::string hidEntry;
    // Counted to the end of the list, because a name helps only if it is unambiguous. With one
    // match the path is put in brackets after the text; with none, or with two, nothing is named.
    int matches = 0;
    for (const DeviceEntry& other : m_devices.entries) {
        if (other.OverHid() && other.productId == (tag & 0xFFFF)) {
            hidEntry = other.path;
            ++matches;
        }
    }
    const std::string named = matches == 1 ? " (" + hidEntry + ")" : std::string();
    std::string text = IDS_USE_HID_ENTRY;
    // IDS_USE_HID_ENTRY must contain "%s": without it find returns npos and replace throws
    // std::out_of_range.
    text.replace(text.find("%s"), 2, named);
    s.MessageBox(text, MsgIcon::Error, MsgButtons::Ok);
}

// Called after a successful update over HID. It records the boot loader entries present now and
// opens a time window in which CheckFirmwareRestart treats a new one as the updated device failing
// to start. When the window runs out, the watch ends without a message.
void CUSB3Dlg::ArmFirmwareRestartWatch() {
    // Boot loaders listed already are not the updated device.
    m_bootEntriesBeforeRestart.clear();
    for (const DeviceEntry& entry : m_devices.entries) {
        if (entry.Mode() == DeviceEntryMode::BootLoader && !entry.OverHid()) {
            m_bootEntriesBeforeRestart.push_back(entry.path);
        }
    }
    m_watchFirmwareRestart = true;
    m_firmwareFailedToStart = false;
    // The timer callback may run after the dialog is gone. It therefore holds the dispatcher by
    // its own reference and touches members only while this weak pointer is still live.
    const std::weak_ptr<bool> alive = m_deferAlive;
    Dispatcher& dispatcher = GetDispatcher();
    dispatcher.SetTimer(TIMER_FIRMWARE_RESTART_WATCH, FIRMWARE_RESTART_WATCH_MS,
                        [this, alive, &dispatcher] {
                            // Killed on its first tick, so the watch timer fires once.
                            dispatcher.KillTimer(TIMER_FIRMWARE_RESTART_WATCH);
                            if (!alive.expired()) m_watchFirmwareRestart = false;
                        });
}

// Runs in every enumeration pass and does nothing unless the watch is armed. The first vendor boot
// loader entry whose path was not recorded ends the watch and is reported, so one failed restart
// gives one message.
void CUSB3Dlg::CheckFirmwareRestart() {
    if (!m_watchFirmwareRestart) return;
    for (const DeviceEntry& entry : m_devices.entries) {
        if (entry.OverHid() || entry.Mode() != DeviceEntryMode::BootLoader) continue;
        const std::string& text = entry.path;
        bool before = false;
        for (const std::string& old : m_bootEntriesBeforeRestart) before = before || old == text;
        if (before) continue;
        m_watchFirmwareRestart = false;
        m_firmwareFailedToStart = true;
        // The window is closed early, so the timer must go too; a later tick could otherwise cut
        // short a watch armed by the next update.
        GetDispatcher().KillTimer(TIMER_FIRMWARE_RESTART_WATCH);
        AppendLog(LOG_BACK_IN_BOOT_LOADER);
        ShowOutcomeText(
            "Firmware update: the device came back in its boot loader; the firmware written does "
            "not start. Update it again on the boot loader entry with the device maker's image.");
        return;
    }
}

// ---------------------------------------------------------------- worker request

int32_t CUSB3Dlg::DoUpdateUsbFirmware() {
    // The open handle decides the route. With a HID handle the image is written in a single
    // request. Without one the device must be in its boot loader, and the job takes two requests:
    // the first loads the boot programmer into RAM, the second, after the device has come back,
    // writes the firmware through it. m_bootHandOver.stage tells the two apart.
    if (m_hidHandle) {
        AppendLog("Downloading firmware...\n");
        // The image confirmed on the UI thread is what is written; a request
        // started without one still writes nothing that cannot boot.
        if (!m_firmwareImage.HasBootSignature()) {
            AppendLog(LOG_NOT_FIRMWARE_IMAGE);
            m_bootHandOver.stage = BootStage::None;
            return ResultInvalidSignature;
        }
        if (HidFlashWrite(*m_hidHandle, m_firmwareImage, 0, false, WorkerContext())) {
            return ResultSuccess;
        }
        m_bootHandOver.stage = BootStage::None;
        return ResultFailed;
    }
    if (m_deviceMode != DeviceModeBootLoader) {
        // A vendor interface of the application firmware: nothing can be
        // written this way, and that is no success.
        AppendLog(LOG_VENDOR_ENTRY_NO_UPDATE);
        return ResultFailed;
    }
    switch (m_bootHandOver.stage) {
        case BootStage::None: {
            AppendLog("Downloading boot programmer...\n");
            if (!FileExists(m_bootProgrammerPath)) {
                AppendLog("CyBootProgrammer.img file missing.\n");
                return ResultInvalidFile;
            }
            // Read once: the bytes checked for the marker are the bytes sent.
            ImageBytes programmer;
            programmer.Read(m_bootProgrammerPath, INT32_MAX);
            if (!m_imagePolicy->Accepts(programmer)) {
                AppendLog(IDS_SIMULATOR_BOOT_PROGRAMMER);
                return ResultInvalidFile;
            }
            // ShowOutcome reads this stage together with a success code, to say that the
            // programmer was started and not that the firmware was written.
            m_bootHandOver.stage = BootStage::FirmwareProgrammerStarted;
            if (!m_device || !m_device->IsOpen()) return ResultDeviceCreateFailed;
            const int32_t result =
                ToInt(DownloadFirmware(*m_device, programmer, FirmwareMedium::Ram));
            if (result == ResultSuccess) AppendLog("Waiting for device to reenumerate...\n");
            return result;
        }
        case BootStage::FirmwareProgrammerBack: {
            AppendLog("Downloading firmware...\n");
            // Stands as the result if the device is no longer open, so that case is reported as a
            // failure and also resets the stage below.
            int32_t result = ResultDeviceCreateFailed;
            if (m_device && m_device->IsOpen()) {
                result = ToInt(DownloadFirmware(*m_device, m_firmwareImage, m_firmwareMedium,
                                                m_erasePollLimitMs, WorkerContext()));
            }
            // After a failure the stage returns to None, so the next attempt sends the boot
            // programmer again. FirmwareWritten makes the completion ask for a device restart.
            m_bootHandOver.stage =
                result == ResultSuccess ? BootStage::FirmwareWritten : BootStage::None;
            return result;
        }
        default:
            return ResultSuccess;
    }
}

// ---------------------------------------------------------------- re-enumeration step

void CUSB3Dlg::OnTimer(int id) {
    // Periodic step that continues a two-part update. It finds the boot programmer that replaced
    // the boot loader, opens it and starts the second request. The early returns leave the stage
    // as it is, so a later tick can try again.
    if (id != TIMER_REENUMERATE) return;
    // Only while no request holds the device (a handed-over one counts too).
    if (m_busy != 0 || RequestInProgress() || m_deviceCount < 1) return;
    if (m_deviceMode != DeviceModeBootLoader) return;
    const std::optional<BootHandOver::Next> next = m_bootHandOver.WhenProgrammerBack();
    if (!next) return;

    // The handle still open belongs to the device as it was before. It is released before a new
    // object is made for the route on which the programmer is opened.
    CloseDevice();
    m_device = std::make_unique<VendorUsbDevice>(m_usbBus, UsbRoute::DriverB, AbortFlag());

    int entry = -1;
    // Bounded by both counts, since m_deviceCount is kept apart from the list and must not lead
    // past its end.
    for (int i = 0; i < m_deviceCount && i < m_devices.Count(); ++i) {
        if (m_devices.entries[static_cast<size_t>(i)].productId == PRODUCT_ID_BOOT_PROGRAMMER) {
            entry = i;
            break;
        }
    }
    if (entry < 0) return;

    // The entry stands for the device of the default route that shows its path.
    const std::string path = m_devices.entries[static_cast<size_t>(entry)].path;
    // Positions on this route need not match those in the list, so each device is opened and
    // compared by path and product ID. The loop stops at the match and leaves that device open.
    bool opened = false;
    const int count = m_device->DeviceCount();
    for (int i = 0; i < count && !opened; ++i) {
        opened = m_device->Open(i) && m_device->DevicePath() == path &&
                 m_device->ProductId() == PRODUCT_ID_BOOT_PROGRAMMER;
    }
    if (!opened) {
        m_device->Close();
        return;
    }

    // CarryOutNext resets this endpoint before the request, so it must belong to the newly opened
    // device.
    m_controlEndpoint = m_device->ControlEndPt();
    // Set before StartRequest, because the stage decides which half of the update the request
    // carries out.
    m_bootHandOver.stage = next->stage;
    PrepareProgressMarquee();
    StartRequest(next->kind);
}

}  // namespace qzn
