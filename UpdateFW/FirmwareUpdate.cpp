// USB controller firmware update: the "Update" button, the worker request over
// HID or through the boot programmer, the download routines of the vendor road
// and the re-enumeration step that carries a boot-programmer hand-over.
#include "FirmwareUpdate.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "BootImage.h"
#include "FileBytes.h"
#include "Resource.h"
#include "USB3Dlg.h"
#include "device/DeviceIdentity.h"
#include "device/VendorCommand.h"
#include "device/VendorUsbDevice.h"
#include "fpga/FlashLayout.h"

namespace qzn {

using namespace res;

namespace {

bool FileHasBootSignature(const std::string& path) {
    std::vector<uint8_t> bytes;
    return ReadFileBytes(path, bytes, INT32_MAX) == FileRead::Ok &&
           HasBootSignature(bytes.data(), bytes.size());
}

bool Send(VendorUsbDevice& device, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
          int32_t length, bool in) {
    VendorCommand command;
    command.buffer = data;
    command.request = request;
    command.value = value;
    command.index = index;
    command.length = length;
    command.in = in;
    return SendVendorCommand(device, command);
}

}  // namespace

// ---------------------------------------------------------------- download routines

int32_t DownloadFirmware(VendorUsbDevice& device, const std::string& path, int32_t medium,
                         int erasePollLimitMs) {
    std::vector<uint8_t> bytes;
    // Lengths are signed 32-bit counts; longer files cannot be an image.
    if (ReadFileBytes(path, bytes, INT32_MAX) != FileRead::Ok || bytes.empty()) {
        return ResultInvalidFile;
    }
    switch (medium) {
        case Ram:
            return DownloadImageToRam(device, bytes.data(), bytes.size());
        case SpiFlash:
            // Written at flash address 0, anything else leaves the controller
            // unable to boot: refuse it before the first erase.
            if (!HasBootSignature(bytes.data(), bytes.size())) return ResultInvalidSignature;
            return WriteImageToSpiFlash(device, bytes.data(), bytes.size(), erasePollLimitMs);
        default:
            return ResultInvalidMediaType;
    }
}

int32_t DownloadImageToRam(VendorUsbDevice& device, const uint8_t* bytes, size_t length) {
    const RamDownloadPlan plan = PlanRamDownload(bytes, length);
    std::vector<uint8_t> out(RAM_BLOCK_SIZE);
    std::vector<uint8_t> back(RAM_BLOCK_SIZE);
    for (const RamBlock& block : plan.blocks) {
        std::memcpy(out.data(), bytes + block.offset, block.length);
        const uint16_t value = static_cast<uint16_t>(block.address & 0xFFFF);
        const uint16_t index = static_cast<uint16_t>(block.address >> 16);
        const int32_t n = static_cast<int32_t>(block.length);
        bool done = false;
        for (int attempt = 0; attempt < 3 && !done; ++attempt) {
            if (!Send(device, REQUEST_RAM, value, index, out.data(), n, false)) continue;
            std::memset(back.data(), 0, block.length);
            if (!Send(device, REQUEST_RAM, value, index, back.data(), n, true)) continue;
            done = std::memcmp(out.data(), back.data(), block.length) == 0;
        }
        if (!done) return ResultFailed;
    }
    if (!plan.start) return plan.result;
    // The device leaves the bus as it starts the program: no answer is expected.
    Send(device, REQUEST_RAM, static_cast<uint16_t>(plan.entry & 0xFFFF),
         static_cast<uint16_t>(plan.entry >> 16), nullptr, 0, false);
    return ResultSuccess;
}

int32_t WriteImageToSpiFlash(VendorUsbDevice& device, const uint8_t* bytes, size_t length,
                             int erasePollLimitMs) {
    // Page numbers are 16 bits: a longer image would wrap over its own start.
    if (length > FLASH_ADDRESS_LIMIT) return ResultIncorrectImageLength;
    const uint32_t sectors = SpiSectorCount(length);
    for (uint32_t s = 0; s < sectors; ++s) {
        if (EraseFlashSector(device, static_cast<uint16_t>(s), erasePollLimitMs) != 0) {
            return ResultEraseFailed;
        }
    }
    std::vector<uint8_t> buffer(SPI_BLOCK_SIZE);
    for (const SpiBlock& block : PlanSpiWrite(length)) {
        for (uint32_t i = 0; i < block.length; ++i) {
            const size_t p = block.offset + i;
            buffer[i] = p < length ? bytes[p] : SPI_PADDING_BYTE;
        }
        if (!Send(device, REQUEST_PROGRAM, 0, block.page, buffer.data(),
                  static_cast<int32_t>(block.length), false)) {
            return ResultFailed;
        }
    }
    return ResultSuccess;
}

int32_t EraseFlashSector(VendorUsbDevice& device, uint16_t sector, int erasePollLimitMs) {
    if (!Send(device, REQUEST_ERASE, 1, sector, nullptr, 0, false)) return 1;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(erasePollLimitMs);
    for (;;) {
        uint8_t status = 0xFF;
        if (!Send(device, REQUEST_ERASE, 0, sector, &status, 1, true)) return 1;
        if (status == 0) return 0;
        // The road has no pauses; a device that stays busy fails the sector.
        if (std::chrono::steady_clock::now() >= deadline) return 1;
    }
}

// ---------------------------------------------------------------- "Update" button

void CUSB3Dlg::OnBnClickedUsbUpdate() {
    TakeDeviceChoice();
    UpdateFirmware();
}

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
    if ((tag & DEVICE_SOURCE_HID) == 0 && !IsBootLoaderProduct(tag)) {
        RefuseVendorEntryUpdate(tag);
        return false;
    }

    m_firmwarePath = FIRMWARE_IMAGE_FILE;
    const std::string fileName = FIRMWARE_IMAGE_FILE;

    std::vector<uint8_t> bytes;
    switch (ReadFileBytes(m_firmwarePath, bytes, INT32_MAX)) {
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
    if (m_refuseSimulatorImages && CarriesSimulatorMarker(bytes)) {
        Surface().MessageBox(IDS_SIMULATOR_IMAGE, MsgIcon::Error, MsgButtons::Ok);
        return false;
    }
    if (!HasBootSignature(bytes.data(), bytes.size())) {
        Surface().MessageBox(IDS_NOT_FIRMWARE_IMAGE, MsgIcon::Error, MsgButtons::Ok);
        return false;
    }
    char line[64];
    std::snprintf(line, sizeof line, "Firmware Check sum : %02X\n",
                  ImageChecksum(bytes.size(), bytes.data()));
    AppendLog(line);
    bytes.clear();
    bytes.shrink_to_fit();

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
    m_firmwareMedium = SpiFlash;
    m_firmwareOverHid = (tag & DEVICE_SOURCE_HID) != 0;
    AppendLog("Downloading USB firmware " + fileName + "...\n");
    m_bootStage = 0;
    StartRequest(UpdateUsbFirmware);
    return true;
}

void CUSB3Dlg::RefuseVendorEntryUpdate(uint32_t tag) {
    // Name the HID entry when the list shows exactly one for this product.
    DialogSurface& s = Surface();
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
    s.MessageBox(text, MsgIcon::Error, MsgButtons::Ok);
}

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
    const std::weak_ptr<bool> alive = m_deferAlive;
    Dispatcher& dispatcher = GetDispatcher();
    dispatcher.SetTimer(TIMER_FIRMWARE_RESTART_WATCH, FIRMWARE_RESTART_WATCH_MS,
                        [this, alive, &dispatcher] {
                            dispatcher.KillTimer(TIMER_FIRMWARE_RESTART_WATCH);
                            if (!alive.expired()) m_watchFirmwareRestart = false;
                        });
}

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
    if (m_hidHandle) {
        AppendLog("Downloading firmware...\n");
        // The file is read again here: check what is about to be written.
        if (!FileHasBootSignature(m_firmwarePath)) {
            AppendLog(LOG_NOT_FIRMWARE_IMAGE);
            m_bootStage = 0;
            return ResultInvalidSignature;
        }
        if (HidFlashWrite(m_firmwarePath, 0, false)) return ResultSuccess;
        m_bootStage = 0;
        return ResultFailed;
    }
    if (m_deviceMode != DeviceModeBootLoader) {
        // A vendor interface of the application firmware: nothing can be
        // written this way, and that is no success.
        AppendLog(LOG_VENDOR_ENTRY_NO_UPDATE);
        return ResultFailed;
    }
    switch (m_bootStage) {
        case 0: {
            AppendLog("Downloading boot programmer...\n");
            if (!FileExists(m_bootProgrammerPath)) {
                AppendLog("CyBootProgrammer.img file missing.\n");
                return ResultInvalidFile;
            }
            if (m_refuseSimulatorImages && FileCarriesSimulatorMarker(m_bootProgrammerPath)) {
                AppendLog(IDS_SIMULATOR_BOOT_PROGRAMMER);
                return ResultInvalidFile;
            }
            m_bootStage = 1;
            if (!m_device || !m_device->IsOpen()) return ResultDeviceCreateFailed;
            const int32_t result = DownloadFirmware(*m_device, m_bootProgrammerPath, Ram);
            if (result == ResultSuccess) AppendLog("Waiting for device to reenumerate...\n");
            return result;
        }
        case 2: {
            AppendLog("Downloading firmware...\n");
            int32_t result = ResultDeviceCreateFailed;
            if (m_device && m_device->IsOpen()) {
                result = DownloadFirmware(*m_device, m_firmwarePath, m_firmwareMedium,
                                          m_erasePollLimitMs);
            }
            m_bootStage = result == ResultSuccess ? 3 : 0;
            return result;
        }
        default:
            return ResultSuccess;
    }
}

// ---------------------------------------------------------------- re-enumeration step

void CUSB3Dlg::OnTimer(int id) {
    if (id != TIMER_REENUMERATE) return;
    // Only while no request holds the device (a handed-over one counts too).
    if (m_busy != 0 || RequestInProgress() || m_deviceCount < 1) return;
    if (m_deviceMode != DeviceModeBootLoader) return;
    int32_t stage = 0;
    WorkerRequest kind = UpdateUsbFirmware;
    if (m_bootStage == 1) {
        stage = 2;
        kind = UpdateUsbFirmware;
    } else if (m_bootStage == 4) {
        stage = 5;
        kind = ProgramFpga;
    } else {
        return;
    }

    CloseDevice();
    m_device = std::make_unique<VendorUsbDevice>(m_usbBus, UsbRoute::DriverB, AbortFlag());

    int entry = -1;
    for (int i = 0; i < m_deviceCount && i < m_devices.Count(); ++i) {
        if (m_devices.entries[static_cast<size_t>(i)].productId == PRODUCT_ID_BOOT_PROGRAMMER) {
            entry = i;
            break;
        }
    }
    if (entry < 0) return;

    // The entry stands for the device of the default route that shows its path.
    const std::string path = m_devices.entries[static_cast<size_t>(entry)].path;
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

    m_controlEndpoint = m_device->ControlEndPt();
    m_bootStage = stage;
    PrepareProgressMarquee();
    StartRequest(kind);
}

}  // namespace qzn
