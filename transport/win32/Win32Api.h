// The few Win32 calls the Windows backends make (SetupAPI, hid.dll, WinUSB),
// behind an interface so that tests can stand in for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qzn::win32 {

using Handle = void*;  // a file HANDLE or a WINUSB_INTERFACE_HANDLE; null: none

enum class InterfaceClass {
    Hid,        // HidD_GetHidGuid
    UsbDevice,  // GUID_DEVINTERFACE_USB_DEVICE
};

// A control transfer's setup stage, field by field as it goes on the wire.
struct SetupPacket {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
};

// HidP_GetCaps' report lengths, report ID included; 0 when unknown.
struct HidReportLengths {
    size_t input = 0;
    size_t output = 0;
    size_t feature = 0;
};

class Win32Api {
  public:
    virtual ~Win32Api() = default;
    // Paths of the present device interfaces of a class (SetupDi).
    virtual std::vector<std::string> InterfacePaths(InterfaceClass cls) = 0;
    // CreateFile; readWrite false asks for no access rights (enough for the
    // attributes, and allowed on keyboards and mice). Null on failure.
    virtual Handle OpenPath(const std::string& path, bool readWrite) = 0;
    virtual void ClosePath(Handle file) = 0;

    virtual bool HidAttributes(Handle file, uint16_t& vendorId, uint16_t& productId) = 0;
    // HidD_GetSerialNumberString in UTF-8; empty when the device has none.
    virtual std::string HidSerial(Handle file) = 0;
    virtual bool HidLengths(Handle file, HidReportLengths& lengths) = 0;
    virtual bool HidSetFeature(Handle file, uint8_t* buffer, size_t length) = 0;
    virtual bool HidGetFeature(Handle file, uint8_t* buffer, size_t length) = 0;
    // WriteFile: the interrupt OUT endpoint, or SET_REPORT without one.
    virtual bool HidWrite(Handle file, const uint8_t* buffer, size_t length) = 0;
    virtual bool HidGetInputReport(Handle file, uint8_t* buffer, size_t length) = 0;
    // False under Wine: its HidD_GetInputReport answers from its own copy of
    // the last report read from the interrupt endpoint and never asks the device.
    virtual bool InputReportsReachDevice() = 0;

    // WinUsb_Initialize; null when WinUSB is not the device's driver.
    virtual Handle UsbInitialize(Handle file) = 0;
    virtual void UsbFree(Handle usb) = 0;
    // The default pipe's PIPE_TRANSFER_TIMEOUT.
    virtual bool UsbSetTimeout(Handle usb, unsigned timeoutMs) = 0;
    virtual bool UsbControlTransfer(Handle usb, const SetupPacket& setup, uint8_t* data,
                                    unsigned* transferred) = 0;
};

// The system's own calls.
Win32Api& SystemApi();

}  // namespace qzn::win32
