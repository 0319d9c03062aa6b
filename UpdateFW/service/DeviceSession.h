// The open device: its HID handle or its vendor interface, how it was opened
// (an entry of the device list, or the boot programmer that came back), the
// boot loader's presence check, and the flash of that device by the road it
// was opened on. Every request works on the session; none asks which handle
// is open to find the flash.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/DeviceEntry.h"
#include "core/ImageBytes.h"
#include "core/RequestResult.h"
#include "core/ResultCode.h"
#include "files/FileBytes.h"
#include "protocol/FirmwareDownload.h"
#include "protocol/OperationContext.h"
#include "transport/HidTransport.h"
#include "transport/UsbTransport.h"

namespace qzn {

class VendorUsbDevice;
class ControlEndpoint;
struct DeviceList;

enum OpenEntryResult : int32_t { EntryOpened = 0, EntryOpenFailed = 1, EntryNoBootLoader = 2 };

// The flash behind one road: HID reports, or the vendor requests of the boot
// loader's programmer.
class FlashTarget {
  public:
    virtual ~FlashTarget() = default;
    virtual RequestResult WriteFpga(const ImageBytes& image, const OperationContext& context) = 0;
    virtual RequestResult ReadFpga(ReadBackSink& file, const OperationContext& context) = 0;
    // The firmware image at flash address 0 (vendor road: through the running
    // boot programmer, into medium).
    virtual RequestResult WriteFirmware(const ImageBytes& image, FirmwareMedium medium,
                                        const OperationContext& context) = 0;
};

class DeviceSession {
  public:
    // abort: set when the program ends; every exchange fails at once after it.
    DeviceSession(HidBus* hidBus, UsbBus* usbBus, const std::atomic<bool>* abort);
    ~DeviceSession();
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    // Closes what is open, then opens list entry index by its tag.
    // programmerAnswers: the request is one a running boot programmer serves
    // (the read-back), so a boot programmer entry skips the presence request.
    OpenEntryResult OpenEntry(const DeviceList& devices, int index, uint32_t tag,
                              bool programmerAnswers = false);
    // Opens the HID entry at path (null on failure); closes the vendor interface.
    HidDevice* OpenHid(const std::string& path);
    // Opens the boot programmer listed at path on the default route.
    bool OpenBootProgrammer(const std::string& path);
    // The 0xA0 presence request on the vendor interface: true when it succeeds.
    bool CheckBootLoader();
    void Close();

    // Loads the boot programmer into the boot loader's RAM and starts it.
    RequestResult LoadBootProgrammer(const ImageBytes& programmer);

    // True when the open device was reached by HID reports.
    bool OverHid() const { return m_hid != nullptr; }
    HidDevice* Hid() const { return m_hid.get(); }
    VendorUsbDevice* Vendor() const { return m_vendor.get(); }
    ControlEndpoint* Endpoint() const { return m_endpoint; }
    // The open device's flash, by the road it was opened on; null when none is open.
    FlashTarget* Flash();

    // Test and benchmark seams: take an already opened device as the open one.
    void AdoptHid(std::unique_ptr<HidDevice> device);
    void AdoptVendor(std::unique_ptr<VendorUsbDevice> device);
    // How long an erase may stay busy on the vendor road before it fails.
    void SetErasePollLimit(int ms) { m_erasePollLimitMs = ms; }
    int ErasePollLimit() const { return m_erasePollLimitMs; }

  private:
    std::unique_ptr<HidDevice> Guard(std::unique_ptr<HidDevice> device);

    HidBus* m_hidBus;
    UsbBus* m_usbBus;
    const std::atomic<bool>* m_abort;
    std::unique_ptr<VendorUsbDevice> m_vendor;
    std::unique_ptr<HidDevice> m_hid;
    ControlEndpoint* m_endpoint = nullptr;
    int m_erasePollLimitMs = 5000;
    std::unique_ptr<FlashTarget> m_hidFlash;
    std::unique_ptr<FlashTarget> m_vendorFlash;
};

}  // namespace qzn
