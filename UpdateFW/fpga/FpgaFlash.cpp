// FPGA flash programming and read-back: the "Update" and "Upload" buttons of
// the FPGA group, and the two worker requests over HID or vendor requests.
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "BootImage.h"
#include "FileBytes.h"
#include "FirmwareUpdate.h"
#include "Resource.h"
#include "USB3Dlg.h"
#include "device/VendorCommand.h"
#include "device/VendorUsbDevice.h"
#include "fpga/BitFile.h"
#include "fpga/FlashLayout.h"

namespace qzn {

using namespace res;

namespace {

constexpr int32_t CHUNK_SIZE = 1024;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string FileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One vendor request on the endpoint, with every setting it relies on.
bool Transfer(ControlEndpoint& ep, bool in, uint8_t request, uint16_t value, uint16_t index,
              uint8_t* data, int32_t& length) {
    ep.recipient = 0;
    ep.requestType = 2;
    ep.direction = in ? 1 : 0;
    ep.requestCode = request;
    ep.value = value;
    ep.index = index;
    return ep.XferData(data, length);
}

}  // namespace

// ---------------------------------------------------------------- buttons

bool CUSB3Dlg::DeviceChosen() {
    if (m_devices.Selected() != nullptr && m_deviceCount > 0) return true;
    Surface().MessageBox(IDS_SELECT_DEVICE, MsgIcon::Information, MsgButtons::Ok);
    return false;
}

void CUSB3Dlg::OnBnClickedFpgaUpdate() {
    if (RequestInProgress()) return;
    TakeDeviceChoice();
    if (!DeviceChosen()) return;
    const auto path = Surface().OpenFileDialog("", IDS_BIT_FILTER);
    if (!path || path->empty()) return;
    ProgramFpgaFile(*path);
}

bool CUSB3Dlg::ProgramFpgaFile(const std::string& path) {
    if (RequestInProgress() || !DeviceChosen()) return false;
    const int selected = m_devices.selected;
    m_fpgaPath = path;
    const std::string fileName = FileNameOf(path);

    std::vector<uint8_t> bytes;
    switch (ReadFileBytes(path, bytes, INT32_MAX)) {
        case FileRead::Ok:
            break;
        case FileRead::OpenFailed:
            Surface().MessageBox(IDS_LOAD_BIT_FAILED, MsgIcon::None, MsgButtons::Ok);
            return false;
        case FileRead::TooLarge:
            Surface().MessageBox(IDS_BIT_TOO_LARGE, MsgIcon::Error, MsgButtons::Ok);
            return false;
        case FileRead::ReadFailed:
            Surface().MessageBox(IDS_READ_BIT_FAILED, MsgIcon::None, MsgButtons::Ok);
            return false;
    }
    char line[64];
    std::snprintf(line, sizeof line, "FPGA Check sum : %02X\n",
                  ImageChecksum(bytes.size(), bytes.data()));
    AppendLog(line);
    // Ask only about a file that can be written: the header and the region's
    // size are checked before the question, with the texts the worker would show.
    const char* refusal = nullptr;
    switch (CheckBitHeader(bytes.data(), bytes.size())) {
        case BitHeaderCheck::TooSmall:
            refusal = IDS_BIT_TOO_SMALL;
            break;
        case BitHeaderCheck::BadStartMarker:
            refusal = IDS_BIT_BAD_MARKER;
            break;
        case BitHeaderCheck::BadHeader:
            refusal = IDS_BIT_BAD_HEADER;
            break;
        case BitHeaderCheck::Ok:
            break;
    }
    if (refusal == nullptr && bytes.size() > FPGA_MAX_LENGTH)
        refusal = IDS_BIT_TOO_LARGE_FOR_REGION;
    bytes.clear();
    bytes.shrink_to_fit();
    if (refusal != nullptr) {
        Surface().MessageBox(refusal, MsgIcon::Error, MsgButtons::Ok);
        return false;
    }

    if (Surface().MessageBox(IDS_CONFIRM_FPGA_DOWNLOAD, MsgIcon::None, MsgButtons::OkCancel) !=
        MsgAnswer::Ok) {
        return false;
    }

    switch (OpenDeviceEntry(selected, m_devices.Selected()->Tag())) {
        case EntryOpenFailed:
            Surface().MessageBox(IDS_OPEN_FAILED, MsgIcon::Error, MsgButtons::Ok);
            return false;
        case EntryNoBootLoader:
            AppendLog(std::string(IDS_NO_BOOTLOADER) + "\n");
            return false;
        case EntryOpened:
            break;
    }
    m_firmwareMedium = SpiFlash;
    PrepareProgressPercent();
    AppendLog("Downloading FPGA firmware " + fileName + "...\n");
    m_bootStage = 0;
    StartRequest(ProgramFpga);
    return true;
}

void CUSB3Dlg::OnBnClickedFpgaUpload() {
    if (RequestInProgress()) return;
    TakeDeviceChoice();
    if (!DeviceChosen()) return;
    const auto path = Surface().SaveFileDialog("", IDS_BIT_FILTER, IDS_BIT_EXT);
    if (!path || path->empty()) return;
    ReadFpgaFile(*path);
}

bool CUSB3Dlg::ReadFpgaFile(const std::string& path) {
    if (RequestInProgress() || !DeviceChosen()) return false;
    const int selected = m_devices.selected;
    m_fpgaPath = path;
    const std::string fileName = FileNameOf(path);

    switch (OpenDeviceEntry(selected, m_devices.Selected()->Tag())) {
        case EntryOpenFailed:
            Surface().MessageBox(IDS_OPEN_FAILED, MsgIcon::Error, MsgButtons::Ok);
            return false;
        case EntryNoBootLoader:
            Surface().MessageBox(IDS_NO_BOOTLOADER, MsgIcon::Error, MsgButtons::Ok);
            return false;
        case EntryOpened:
            break;
    }
    m_firmwareMedium = SpiFlash;
    PrepareProgressPercent();
    AppendLog("Uploading FPGA design " + fileName + "...\n");
    m_bootStage = 0;
    StartRequest(UploadFpga);
    return true;
}

// ---------------------------------------------------------------- ProgramFpga

int32_t CUSB3Dlg::DoProgramFpga() {
    if (m_hidHandle) {
        return HidFlashWrite(m_fpgaPath, FPGA_REGION_ADDRESS, true) ? ResultSuccess : ResultFailed;
    }

    int32_t result = ResultSuccess;
    const bool bootLoader = m_deviceMode == DeviceModeBootLoader;
    if (bootLoader && m_bootStage == 0) {
        AppendLog("Downloading boot programmer...\n");
        if (m_refuseSimulatorImages && FileCarriesSimulatorMarker(m_bootProgrammerPath)) {
            AppendLog(IDS_SIMULATOR_BOOT_PROGRAMMER);
            result = ResultInvalidFile;
        } else if (FileExists(m_bootProgrammerPath)) {
            m_bootStage = 4;
            result = (m_device && m_device->IsOpen())
                         ? DownloadFirmware(*m_device, m_bootProgrammerPath, Ram)
                         : ResultDeviceCreateFailed;
            if (result == ResultSuccess) AppendLog("Waiting for device to reenumerate...\n");
        } else {
            AppendLog("CyBootProgrammer.img file missing.\n");
            result = ResultInvalidFile;
        }
    }
    // The flash is reached only through the boot programmer once it is back.
    if (bootLoader && m_bootStage != 5) return result;

    m_bootStage = 0;
    CBitFile bitFile([this](const std::string& text) { ShowWorkerMessage(text); });
    int32_t fileSize = 0;
    if (!bitFile.Load(m_fpgaPath) || !bitFile.ParseHeader(fileSize)) return ResultInvalidFile;
    const uint32_t n = static_cast<uint32_t>(fileSize);
    // 16-bit page numbers: a longer file would wrap over the start of the flash.
    if (n > FPGA_MAX_LENGTH) return ResultInvalidFile;
    ControlEndpoint* ep = m_device ? m_device->ControlEndPt() : nullptr;
    if (ep == nullptr) return ResultFailed;

    std::vector<uint8_t> buffer(CHUNK_SIZE);

    AppendLog("Erasing flash memory...\n");
    SetProgressPhase(PHASE_ERASING);
    int32_t erased = 0;
    for (uint64_t o = 0; o < static_cast<uint64_t>(n) + FLASH_PAGE_SIZE; o += FLASH_SECTOR_SIZE) {
        const uint16_t sector =
            static_cast<uint16_t>((FPGA_REGION_ADDRESS + o) / FLASH_SECTOR_SIZE);
        int32_t length = 0;
        if (!Transfer(*ep, false, REQUEST_ERASE, 1, sector, nullptr, length)) {
            result = ResultFailed;
            break;
        }
        ++erased;
        // The share of the file the erased sectors cover: above 100 once they cover it all.
        PostOperationStatus(static_cast<int32_t>(static_cast<int64_t>(erased) * 6553600 / n), 0);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(m_erasePollLimitMs);
        for (;;) {
            buffer[0] = 0xFF;
            length = 1;
            if (!Transfer(*ep, true, REQUEST_ERASE, 0, sector, buffer.data(), length)) {
                result = ResultFailed;
                break;
            }
            if (length >= 1 && buffer[0] == 0) break;
            // No pauses on this road: a sector that stays busy counts as a failed poll.
            if (std::chrono::steady_clock::now() >= deadline) {
                result = ResultFailed;
                break;
            }
        }
    }

    AppendLog("Programming flash memory...\n");
    SetProgressPhase(PHASE_WRITING);
    PostOperationStatus(0, 0);
    uint8_t record[SIZE_RECORD_LENGTH];
    EncodeSizeRecord(n, record);
    int32_t recordLength = SIZE_RECORD_LENGTH;
    // Without its size record the stored bitstream cannot be used: the write
    // goes on, but the request does not end as a success.
    if (!Transfer(*ep, false, REQUEST_PROGRAM, 1, FPGA_REGION_ADDRESS / FLASH_PAGE_SIZE, record,
                  recordLength) ||
        recordLength != static_cast<int32_t>(SIZE_RECORD_LENGTH)) {
        result = ResultFailed;
    }
    uint32_t address = FPGA_DATA_ADDRESS;
    uint32_t p = 0;
    while (p < n) {
        const int32_t chunk = static_cast<int32_t>(n - p < CHUNK_SIZE ? n - p : CHUNK_SIZE);
        std::memcpy(buffer.data(), bitFile.m_data.data() + p, static_cast<size_t>(chunk));
        int32_t length = chunk;
        // Transfers are addressed by page: one that moved less than its chunk
        // cannot be resumed where it stopped.
        if (!Transfer(*ep, false, REQUEST_PROGRAM, 1, static_cast<uint16_t>(address / 256),
                      buffer.data(), length) ||
            length != chunk) {
            result = ResultFailed;
            break;
        }
        p += static_cast<uint32_t>(length);
        address += static_cast<uint32_t>(length);
        PostOperationStatus(static_cast<int32_t>(static_cast<int64_t>(p) * 100 / n), 0);
    }
    return result;
}

// ---------------------------------------------------------------- UploadFpga

int32_t CUSB3Dlg::DoUploadFpga() {
    if (m_hidHandle) {
        AppendLog("Uploading FPGA design...\n");
        return HidFlashRead(m_fpgaPath) ? ResultSuccess : ResultFailed;
    }

    ReadBackFile file(m_fpgaPath);
    if (!file.IsOpen()) return ResultInvalidFile;
    ControlEndpoint* ep = m_device ? m_device->ControlEndPt() : nullptr;
    if (ep == nullptr) return ResultFailed;

    std::vector<uint8_t> buffer(CHUNK_SIZE);
    int32_t length = CHUNK_SIZE;
    if (!Transfer(*ep, true, REQUEST_READ, 0, FPGA_REGION_ADDRESS / FLASH_PAGE_SIZE, buffer.data(),
                  length) ||
        length < 4) {
        return ResultFailed;
    }
    int32_t stored = 0;
    if (!DecodeStoredLength(buffer.data(), stored)) return ResultFailed;

    int32_t result = ResultSuccess;
    uint32_t address = FPGA_DATA_ADDRESS;
    int32_t r = 0;
    while (r < stored) {
        const int32_t asked = stored - r < CHUNK_SIZE ? stored - r : CHUNK_SIZE;
        int32_t chunk = asked;
        // Reads are addressed by page: a short one cannot be resumed where it stopped.
        if (!Transfer(*ep, true, REQUEST_READ, 0, static_cast<uint16_t>(address / 256),
                      buffer.data(), chunk) ||
            chunk != asked) {
            result = ResultFailed;
            break;
        }
        if (!file.Write(buffer.data(), static_cast<size_t>(chunk))) {
            result = ResultFailed;
            break;
        }
        r += chunk;
        address += static_cast<uint32_t>(chunk);
        PostOperationStatus(static_cast<int32_t>(static_cast<int64_t>(r) * 100 / stored), 0);
    }
    if (result == ResultSuccess && !file.Commit()) result = ResultFailed;
    return result;
}

}  // namespace qzn
