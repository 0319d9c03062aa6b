/*
 * Carries out the Win32Api calls on the real system and turns Windows types into strings, flags
 * and opaque handles. A path from InterfacePaths goes to OpenPath; the file it returns serves the
 * HID methods, or goes to UsbInitialize for a second handle that the USB methods take. The caller
 * owns both handles and must release the USB one before the file. Failure comes back as null,
 * false or an empty value, without the Windows error code. Wine is recognised at run time, since
 * some calls must not be made or relied on there.
 */
#include "transport/win32/Win32Api.h"

// clang-format off
#include <windows.h>
#include <setupapi.h>
#include <winusb.h>
// mingw's hidsdi.h declares the functions without C linkage.
extern "C" {
#include <hidsdi.h>
}
// clang-format on

#include <vector>

#include "transport/SerialText.h"

namespace qzn::win32 {

namespace {

// {A5DCBF10-6530-11D2-901F-00C04FB951ED}: every USB device's own interface.
const GUID USB_DEVICE_INTERFACE = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

HANDLE FileOf(Handle file) {
    return static_cast<HANDLE>(file);
}

// Wine's winusb.dll is a stub whose every call ends the process.
bool RunsUnderWine() {
    // ntdll is loaded in every Windows process, so asking for its handle loads nothing and leaves
    // nothing to free. Only Wine's ntdll exports wine_get_version.
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class SystemWin32Api : public Win32Api {
  public:
    std::vector<std::string> InterfacePaths(InterfaceClass cls) override {
        GUID guid = USB_DEVICE_INTERFACE;
        if (cls == InterfaceClass::Hid) HidD_GetHidGuid(&guid);
        std::vector<std::string> out;
        // DIGCF_PRESENT leaves out devices that were installed once but are not attached now.
        // DIGCF_DEVICEINTERFACE makes the GUID count as an interface class, not a setup class.
        const HDEVINFO set =
            SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE) return out;
        SP_DEVICE_INTERFACE_DATA data{};
        // Windows tells the structure's version by this size and refuses the call when it is not
        // set.
        data.cbSize = sizeof data;
        for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &data); ++i) {
            // The detail is fetched in two calls. The first has no buffer and is expected to fail,
            // so its result is ignored and only the needed size counts. If that stays 0, the
            // interface is skipped.
            DWORD size = 0;
            SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr);
            if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
            std::vector<char> buffer(size);
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
            // The size of the fixed structure, not of the buffer: the path runs on past the
            // structure's end into the rest of the buffer.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr))
                out.emplace_back(detail->DevicePath);
        }
        SetupDiDestroyDeviceInfoList(set);
        return out;
    }

    Handle OpenPath(const std::string& path, bool readWrite) override {
        const HANDLE file =
            CreateFileA(path.c_str(), readWrite ? GENERIC_READ | GENERIC_WRITE : 0,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                        // WinUSB needs overlapped handles; the HID calls block either way.
                        readWrite ? FILE_FLAG_OVERLAPPED : 0, nullptr);
        // CreateFile reports failure as INVALID_HANDLE_VALUE, which is not null and would pass the
        // callers' null tests.
        return file == INVALID_HANDLE_VALUE ? nullptr : file;
    }

    void ClosePath(Handle file) override {
        if (file != nullptr) CloseHandle(FileOf(file));
    }

    // Both IDs are left untouched on failure.
    bool HidAttributes(Handle file, uint16_t& vendorId, uint16_t& productId) override {
        HIDD_ATTRIBUTES attributes{};
        attributes.Size = sizeof attributes;
        if (!HidD_GetAttributes(FileOf(file), &attributes)) return false;
        vendorId = attributes.VendorID;
        productId = attributes.ProductID;
        return true;
    }

    std::string HidSerial(Handle file) override {
        // 126 characters is the most a USB string descriptor holds.
        WCHAR text[127] = {};
        // The size is in bytes and leaves out the last character, so the text is zero-terminated
        // even when full: 127 characters of 2 bytes less one make 252 bytes, room for 126.
        if (!HidD_GetSerialNumberString(FileOf(file), text, sizeof text - sizeof text[0]))
            return {};
        return Utf8FromWide(text);
    }

    bool HidLengths(Handle file, HidReportLengths& lengths) override {
        PHIDP_PREPARSED_DATA data = nullptr;
        if (!HidD_GetPreparsedData(FileOf(file), &data)) return false;
        HIDP_CAPS caps{};
        // HIDP_STATUS_SUCCESS is not zero, so the result has to be compared with it. The parsed
        // data is freed before the result is looked at, so that a failure does not leak it.
        const bool ok = HidP_GetCaps(data, &caps) == HIDP_STATUS_SUCCESS;
        HidD_FreePreparsedData(data);
        if (ok) {
            lengths.input = caps.InputReportByteLength;
            lengths.output = caps.OutputReportByteLength;
            lengths.feature = caps.FeatureReportByteLength;
        }
        return ok;
    }

    bool HidSetFeature(Handle file, uint8_t* buffer, size_t length) override {
        // The buffer goes out at the length given; Win32HidDevice has padded it to the device's
        // report length by then.
        return HidD_SetFeature(FileOf(file), buffer, static_cast<ULONG>(length));
    }
    bool HidGetFeature(Handle file, uint8_t* buffer, size_t length) override {
        return HidD_GetFeature(FileOf(file), buffer, static_cast<ULONG>(length));
    }
    bool HidGetInputReport(Handle file, uint8_t* buffer, size_t length) override {
        return HidD_GetInputReport(FileOf(file), buffer, static_cast<ULONG>(length));
    }
    bool InputReportsReachDevice() override {
        // Worked out on the first call and kept for the life of the process.
        static const bool reach = !RunsUnderWine();
        return reach;
    }

    // The handle is overlapped (see OpenPath): wait for the write's end. Any
    // count is success: Wine reports one byte less than the report.
    bool HidWrite(Handle file, const uint8_t* buffer, size_t length) override {
        OVERLAPPED overlapped{};
        // A manual-reset event for this write alone, so that writes running at the same time on
        // the handle do not wake each other's wait.
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (overlapped.hEvent == nullptr) return false;
        DWORD written = 0;
        // An overlapped write may end at once or report ERROR_IO_PENDING; any other error is a
        // failure. The final TRUE waits for the end, so the event and the structure on the stack
        // are no longer in use when they go away. The count is required by the call but not looked
        // at.
        bool ok = WriteFile(FileOf(file), buffer, static_cast<DWORD>(length), nullptr, &overlapped);
        if (!ok && GetLastError() == ERROR_IO_PENDING)
            ok = GetOverlappedResult(FileOf(file), &overlapped, &written, TRUE);
        CloseHandle(overlapped.hEvent);
        return ok;
    }

    Handle UsbInitialize(Handle file) override {
        // Null here reads the same as a device that WinUSB does not drive, so callers stop before
        // any other WinUSB call.
        if (RunsUnderWine()) return nullptr;
        WINUSB_INTERFACE_HANDLE usb = nullptr;
        return WinUsb_Initialize(FileOf(file), &usb) ? usb : nullptr;
    }
    void UsbFree(Handle usb) override {
        if (usb != nullptr) WinUsb_Free(usb);
    }
    bool UsbSetTimeout(Handle usb, unsigned timeoutMs) override {
        ULONG value = timeoutMs;
        // Pipe 0 is the control pipe. The policy stays in force for later transfers until it is
        // set again.
        return WinUsb_SetPipePolicy(usb, 0, PIPE_TRANSFER_TIMEOUT, sizeof value, &value);
    }
    bool UsbControlTransfer(Handle usb, const SetupPacket& setup, uint8_t* data,
                            unsigned* transferred) override {
        WINUSB_SETUP_PACKET packet{};
        packet.RequestType = setup.requestType;
        packet.Request = setup.request;
        packet.Value = setup.value;
        packet.Index = setup.index;
        packet.Length = setup.length;
        ULONG moved = 0;
        // The null OVERLAPPED makes the call wait for the transfer, even though the file was
        // opened for overlapped use. The count is written on failure too, so transferred must not
        // be null.
        const bool ok = WinUsb_ControlTransfer(usb, packet, data, setup.length, &moved, nullptr);
        *transferred = ok ? moved : 0;
        return ok;
    }
};

}  // namespace

Win32Api& SystemApi() {
    // Built on the first call and shared by all callers, who may keep the reference until the
    // program ends.
    static SystemWin32Api api;
    return api;
}

}  // namespace qzn::win32
