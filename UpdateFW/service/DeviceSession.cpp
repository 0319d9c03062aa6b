/*
 * Opens one device at a time, by HID reports or through a vendor USB interface, and gives its
 * flash through whichever road holds it. OpenEntry drops the previous device first, then takes the
 * HID path or matches a vendor device by path and product ID before it can be used. The two flash
 * targets keep a reference to the session and fetch the handle on each call, so they stay usable
 * while devices come and go. HID handles are wrapped by Guard and vendor interfaces made here
 * receive the same abort flag.
 */
#include "service/DeviceSession.h"

#include <vector>

#include "protocol/FlashLayout.h"
#include "protocol/HidFlash.h"
#include "protocol/VendorFlash.h"
#include "protocol/VendorUsbDevice.h"
#include "service/ConfiguratorService.h"

namespace qzn {

namespace {

// Fails every report once the program is ending and the worker must stop.
class GuardedHidDevice : public HidDevice {
  public:
    // Takes ownership of inner but only borrows abort, which is read on every report and so must
    // be non-null and outlive this wrapper.
    GuardedHidDevice(std::unique_ptr<HidDevice> inner, const std::atomic<bool>* abort)
        : m_inner(std::move(inner)), m_abort(abort) {}
    bool SetFeature(const uint8_t* buffer, size_t length) override {
        return !m_abort->load() && m_inner->SetFeature(buffer, length);
    }
    bool GetFeature(uint8_t* buffer, size_t length, size_t& received) override {
        // Cleared before the flag is tested: after an abort the inner device is not called, and
        // the caller still reads a count of 0.
        received = 0;
        return !m_abort->load() && m_inner->GetFeature(buffer, length, received);
    }
    bool SetOutputReport(const uint8_t* buffer, size_t length) override {
        return !m_abort->load() && m_inner->SetOutputReport(buffer, length);
    }
    bool GetInputReport(uint8_t* buffer, size_t length, size_t& received) override {
        received = 0;
        return !m_abort->load() && m_inner->GetInputReport(buffer, length, received);
    }

  private:
    std::unique_ptr<HidDevice> m_inner;
    const std::atomic<bool>* m_abort;
};

// The HID road: the application firmware's flash reports.
class HidFlashTarget : public FlashTarget {
  public:
    explicit HidFlashTarget(const DeviceSession& session) : m_session(session) {}
    RequestResult WriteFpga(const ImageBytes& image, const OperationContext& context) override {
        return HidFlashWrite(*m_session.Hid(), image, FPGA_REGION_ADDRESS, true, context);
    }
    RequestResult ReadFpga(ReadBackSink& file, const OperationContext& context) override {
        return HidFlashRead(*m_session.Hid(), file, context);
    }
    // The HID road leaves the medium unused and writes from address 0, whereas WriteFpga passes
    // the FPGA region's address.
    RequestResult WriteFirmware(const ImageBytes& image, FirmwareMedium /*medium*/,
                                const OperationContext& context) override {
        return HidFlashWrite(*m_session.Hid(), image, 0, false, context);
    }

  private:
    const DeviceSession& m_session;
};

// The vendor road: the requests a running boot programmer serves.
class VendorFlashTarget : public FlashTarget {
  public:
    explicit VendorFlashTarget(const DeviceSession& session) : m_session(session) {}
    RequestResult WriteFpga(const ImageBytes& image, const OperationContext& context) override {
        return VendorProgramFpga(Endpoint(), image, m_session.ErasePollLimit(), context);
    }
    RequestResult ReadFpga(ReadBackSink& file, const OperationContext& context) override {
        return VendorUploadFpga(Endpoint(), file, context);
    }
    RequestResult WriteFirmware(const ImageBytes& image, FirmwareMedium medium,
                                const OperationContext& context) override {
        VendorUsbDevice* device = m_session.Vendor();
        // Tested here because DownloadFirmware takes the device by reference; the two FPGA calls
        // pass a pointer that may be null instead.
        if (device == nullptr || !device->IsOpen()) return {ResultCode::DeviceCreateFailed, {}};
        return DownloadFirmware(*device, image, medium, m_session.ErasePollLimit(), context);
    }

  private:
    ControlEndpoint* Endpoint() const {
        return m_session.Vendor() != nullptr ? m_session.Vendor()->ControlEndPt() : nullptr;
    }
    const DeviceSession& m_session;
};

// DriverA is chosen only when its bit is set and DriverB's is clear; both bits, or neither, give
// DriverB.
UsbRoute RouteOfTag(uint32_t tag) {
    return (tag & (DEVICE_SOURCE_DRIVER_A | DEVICE_SOURCE_DRIVER_B)) == DEVICE_SOURCE_DRIVER_A
               ? UsbRoute::DriverA
               : UsbRoute::DriverB;
}

}  // namespace

// The flash targets receive *this before construction ends, which works because they only store
// the reference. That reference also relies on the session not being copied or moved.
DeviceSession::DeviceSession(HidBus* hidBus, UsbBus* usbBus, const std::atomic<bool>* abort)
    : m_hidBus(hidBus),
      m_usbBus(usbBus),
      m_abort(abort),
      m_hidFlash(std::make_unique<HidFlashTarget>(*this)),
      m_vendorFlash(std::make_unique<VendorFlashTarget>(*this)) {}

DeviceSession::~DeviceSession() {
    Close();
}

std::unique_ptr<HidDevice> DeviceSession::Guard(std::unique_ptr<HidDevice> device) {
    // Null stays null, since a wrapper around nothing would make OpenHid report success.
    if (!device) return nullptr;
    return std::make_unique<GuardedHidDevice>(std::move(device), m_abort);
}

void DeviceSession::Close() {
    // m_endpoint is a borrowed pointer obtained from m_vendor, so it is cleared together with the
    // interface.
    if (m_vendor) {
        m_vendor->Close();
        m_vendor.reset();
        m_endpoint = nullptr;
    }
    m_hid.reset();
}

OpenEntryResult DeviceSession::OpenEntry(const DeviceList& devices, int index, uint32_t tag,
                                         bool programmerAnswers) {
    Close();
    const bool listed = index >= 0 && index < devices.Count();
    const std::string path = listed ? devices.entries[static_cast<size_t>(index)].path : "";
    // The HID bit is tested first, so it wins over any driver bits in the tag. An index outside
    // the list fails on both roads: here directly, on the vendor road because number stays -1.
    if (tag & DEVICE_SOURCE_HID) {
        if (!listed) return EntryOpenFailed;
        return OpenHid(path) != nullptr ? EntryOpened : EntryOpenFailed;
    }

    const UsbRoute route = RouteOfTag(tag);
    m_vendor = std::make_unique<VendorUsbDevice>(m_usbBus, route, m_abort);

    // The entry stands for the device whose path it shows: find that path's
    // position on its route now (the list position says nothing about it when
    // several devices are attached), and check the device opened is that one.
    int number = -1;
    if (m_usbBus != nullptr && listed) {
        const std::vector<UsbDeviceInfo> present = m_usbBus->Enumerate(route);
        for (size_t i = 0; i < present.size() && i <= 255; ++i) {
            // The low 16 bits of the tag carry the product ID. For example, an entry at list index
            // 3 whose device comes first on its route gives number 0. Positions above 255 are not
            // tried.
            if (present[i].path == path && present[i].productId == (tag & 0xFFFF)) {
                number = static_cast<int>(i);
                break;
            }
        }
    }
    // A missing match stops before Open is called. The path is compared again after opening
    // because the device order can change between the enumeration and the open.
    if (number < 0 || !m_vendor->Open(number) || m_vendor->DevicePath() != path) {
        m_vendor->Close();
        return EntryOpenFailed;
    }
    // Only the boot loader answers the presence request; a boot programmer that
    // is running is used as it is where it can serve the request.
    const bool programmer = (tag & 0xFFFF) == PRODUCT_ID_BOOT_PROGRAMMER;
    // A boot programmer still has to pass the presence request when programmerAnswers is false. On
    // EntryNoBootLoader the interface stays open in m_vendor while m_endpoint remains null.
    if (!(programmer && programmerAnswers) && !CheckBootLoader()) return EntryNoBootLoader;
    m_endpoint = m_vendor->ControlEndPt();
    return EntryOpened;
}

HidDevice* DeviceSession::OpenHid(const std::string& path) {
    // The old handle is released before the new one is requested, so a failed open leaves no HID
    // device behind.
    m_hid.reset();
    if (m_hidBus == nullptr) return nullptr;
    m_hid = Guard(m_hidBus->Open(path));
    return m_hid.get();
}

bool DeviceSession::OpenBootProgrammer(const std::string& path) {
    Close();
    m_vendor = std::make_unique<VendorUsbDevice>(m_usbBus, UsbRoute::DriverB, m_abort);
    // The entry stands for the device of the default route that shows its path.
    bool opened = false;
    const int count = m_vendor->DeviceCount();
    for (int i = 0; i < count && !opened; ++i) {
        // Open has to come first, as the path and product ID are then those of the device just
        // opened. A mismatch in either one moves on to the next position.
        opened = m_vendor->Open(i) && m_vendor->DevicePath() == path &&
                 m_vendor->ProductId() == PRODUCT_ID_BOOT_PROGRAMMER;
    }
    if (!opened) {
        m_vendor->Close();
        return false;
    }
    m_endpoint = m_vendor->ControlEndPt();
    return true;
}

RequestResult DeviceSession::LoadBootProgrammer(const ImageBytes& programmer) {
    if (!m_vendor || !m_vendor->IsOpen()) return {ResultCode::DeviceCreateFailed, {}};
    // Only the RAM medium is used here, and the poll limit and context are left at their defaults.
    return DownloadFirmware(*m_vendor, programmer, FirmwareMedium::Ram);
}

bool DeviceSession::CheckBootLoader() {
    // The qzn:: prefix is needed: inside the class the plain name finds this member, which takes
    // no argument, and hides the free function.
    return m_vendor && qzn::CheckBootLoader(*m_vendor);
}

FlashTarget* DeviceSession::Flash() {
    // The HID handle alone decides the road; without one the vendor target is returned.
    return m_hid ? m_hidFlash.get() : m_vendorFlash.get();
}

void DeviceSession::AdoptHid(std::unique_ptr<HidDevice> device) {
    Close();
    // An adopted HID device gets the same abort wrapper as one opened by path, while AdoptVendor
    // stores its device as given.
    m_hid = Guard(std::move(device));
}

void DeviceSession::AdoptVendor(std::unique_ptr<VendorUsbDevice> device) {
    Close();
    m_vendor = std::move(device);
    m_endpoint = m_vendor ? m_vendor->ControlEndPt() : nullptr;
}

}  // namespace qzn
