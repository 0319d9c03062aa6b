// Device discovery and selection: the device list, its rebuild rule, and
// opening its entries.
//
// On Linux there are no driver interface classes. A device is listed on the
// vendor route when libusb reaches it (route DriverA: the maker's own vendor
// ID, route DriverB: vendor ID 0x04B4), and on the HID route when hidapi
// enumerates it; the identity filter below applies to both.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "Resource.h"
#include "USB3Dlg.h"
#include "device/DeviceIdentity.h"
#include "protocol/VendorUsbDevice.h"

namespace qzn {

using namespace res;

namespace {

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

UsbRoute RouteOfTag(uint32_t tag) {
    return (tag & (DEVICE_SOURCE_DRIVER_A | DEVICE_SOURCE_DRIVER_B)) == DEVICE_SOURCE_DRIVER_A
               ? UsbRoute::DriverA
               : UsbRoute::DriverB;
}

}  // namespace

bool IsListedIdentity(uint16_t vendorId, uint16_t productId, std::optional<uint16_t> ownVendorId) {
    return (vendorId == CONTROLLER_VENDOR_ID || vendorId == ownVendorId) &&
           IsListedProductId(productId);
}

bool IsBootLoaderProduct(uint32_t productId) {
    return IsBootProductId(static_cast<uint16_t>(productId & 0xFFFF));
}

int32_t CUSB3Dlg::EnumerateDevices() {
    std::vector<std::string> texts;
    std::vector<uint32_t> tags;

    const std::pair<UsbRoute, uint32_t> routes[] = {{UsbRoute::DriverA, DEVICE_SOURCE_DRIVER_A},
                                                    {UsbRoute::DriverB, DEVICE_SOURCE_DRIVER_B}};
    for (const auto& [route, source] : routes) {
        // The pass's own device object: it never touches m_device.
        VendorUsbDevice scan(m_usbBus, route);
        const int count = scan.DeviceCount();
        for (int i = 0; i < count; ++i) {
            if (!scan.Open(i)) continue;
            if (IsListedIdentity(scan.VendorId(), scan.ProductId(), m_ownVendorId)) {
                texts.push_back(scan.DevicePath());
                tags.push_back(source | scan.ProductId());
            }
        }
        scan.Close();
    }

    if (m_hidBus != nullptr) {
        for (const HidDeviceInfo& info : m_hidBus->Enumerate()) {
            if (!IsListedIdentity(info.vendorId, info.productId, m_ownVendorId)) continue;
            texts.push_back(info.path);
            tags.push_back(DEVICE_SOURCE_HID | info.productId);
        }
    }

    const int n = static_cast<int>(texts.size());
    DialogSurface& s = Surface();
    bool unchanged = s.ListCount(IDC_DEVICE_LIST) == n;
    for (int i = 0; unchanged && i < n; ++i) {
        unchanged = s.ListItemText(IDC_DEVICE_LIST, i) == texts[static_cast<size_t>(i)];
    }

    if (!unchanged) {
        const int selected = s.ListGetSelection(IDC_DEVICE_LIST);
        const std::string remembered =
            selected >= 0 ? s.ListItemText(IDC_DEVICE_LIST, selected) : std::string();
        s.ListReset(IDC_DEVICE_LIST);
        for (int i = 0; i < n; ++i) {
            s.ListAdd(IDC_DEVICE_LIST, texts[static_cast<size_t>(i)], tags[static_cast<size_t>(i)]);
        }
        int line = -1;
        for (int i = 0; i < n && line < 0; ++i) {
            if (EqualIgnoringCase(texts[static_cast<size_t>(i)], remembered)) line = i;
        }
        if (line < 0 && n >= 1) line = 0;
        if (line >= 0) {
            s.ListSetSelection(IDC_DEVICE_LIST, line);
            UpdateControlStates(IsBootLoaderProduct(tags[static_cast<size_t>(line)])
                                    ? BootDeviceSelected
                                    : AppDeviceSelected);
        } else {
            s.ListSetSelection(IDC_DEVICE_LIST, -1);
        }
    }

    // The pass after this skips its open while a request runs: keep it for
    // when that request's completion has been handled.
    if (n > 0 && RequestInProgress()) DeferUntilIdle(false);
    return n;
}

void CUSB3Dlg::OnCbnSelendokDevice() {
    // A request in progress keeps its device: the choice is applied after it.
    if (RequestInProgress()) {
        DeferUntilIdle(true);
        return;
    }
    DialogSurface& s = Surface();
    const int selected = s.ListGetSelection(IDC_DEVICE_LIST);
    if (selected < 0) {
        UpdateControlStates(NoDevice);
        return;
    }
    if (IsBootLoaderProduct(s.ListItemData(IDC_DEVICE_LIST, selected))) {
        UpdateControlStates(BootDeviceSelected);
        return;
    }
    UpdateControlStates(AppDeviceSelected);
    OpenSelectedDevice();
}

void CUSB3Dlg::OpenSelectedDevice() {
    if (RequestInProgress()) {
        DeferUntilIdle(false);
        return;
    }
    m_deferredOpen = false;
    DialogSurface& s = Surface();
    const int selected = s.ListGetSelection(IDC_DEVICE_LIST);
    if (selected < 0) {
        s.MessageBox(IDS_SELECT_DEVICE, MsgIcon::Information, MsgButtons::Ok);
        return;
    }
    // Only the boot loader answers its presence request: a boot programmer
    // would fail it, and it has nothing to query. The re-enumeration step opens it.
    if ((s.ListItemData(IDC_DEVICE_LIST, selected) & 0xFFFF) == PRODUCT_ID_BOOT_PROGRAMMER) {
        CloseDevice();
        return;
    }
    switch (OpenDeviceEntry(selected, s.ListItemData(IDC_DEVICE_LIST, selected))) {
        case EntryOpenFailed:
            s.MessageBox(IDS_OPEN_FAILED, MsgIcon::Error, MsgButtons::Ok);
            return;
        case EntryNoBootLoader:
            AppendLog(std::string(LOG_NO_BOOTLOADER) + "\n");
            return;
        case EntryOpened:
            break;
    }
    PrepareProgressMarquee();
    StartRequest(QueryVideoStatus);
}

OpenEntryResult CUSB3Dlg::OpenDeviceEntry(int index, uint32_t tag) {
    CloseDevice();
    if (tag & DEVICE_SOURCE_HID) return OpenHidDevice(index) ? EntryOpened : EntryOpenFailed;

    const UsbRoute route = RouteOfTag(tag);
    m_device = std::make_unique<VendorUsbDevice>(m_usbBus, route, AbortFlag());

    // The entry stands for the device whose path it shows: find that path's
    // position on its route now (the list position says nothing about it when
    // several devices are attached), and check the device opened is that one.
    const std::string path = Surface().ListItemText(IDC_DEVICE_LIST, index);
    int number = -1;
    if (m_usbBus != nullptr && index >= 0 && index < Surface().ListCount(IDC_DEVICE_LIST)) {
        const std::vector<UsbDeviceInfo> present = m_usbBus->Enumerate(route);
        for (size_t i = 0; i < present.size() && i <= 255; ++i) {
            if (present[i].path == path && present[i].productId == (tag & 0xFFFF)) {
                number = static_cast<int>(i);
                break;
            }
        }
    }
    if (number < 0 || !m_device->Open(number) || m_device->DevicePath() != path) {
        m_device->Close();
        return EntryOpenFailed;
    }
    if (!CheckBootLoader()) return EntryNoBootLoader;
    m_controlEndpoint = m_device->ControlEndPt();
    return EntryOpened;
}

HidDevice* CUSB3Dlg::OpenHidDevice(int index) {
    m_hidHandle.reset();
    DialogSurface& s = Surface();
    if (m_hidBus == nullptr || index < 0 || index >= s.ListCount(IDC_DEVICE_LIST)) return nullptr;
    m_hidHandle = GuardHidDevice(m_hidBus->Open(s.ListItemText(IDC_DEVICE_LIST, index)));
    return m_hidHandle.get();
}

bool CUSB3Dlg::RefuseWhileBusy(DialogSurface& surface) {
    if (!RequestInProgress()) return false;
    surface.MessageBox(IDS_REQUEST_IN_PROGRESS, MsgIcon::Warning, MsgButtons::Ok);
    return true;
}

void CUSB3Dlg::DeferUntilIdle(bool selection) {
    (selection ? m_deferredSelection : m_deferredOpen) = true;
    Dispatcher& dispatcher = GetDispatcher();
    const std::weak_ptr<bool> alive = m_deferAlive;
    dispatcher.SetTimer(TIMER_DEFERRED_OPEN, TIMER_DEFERRED_OPEN_MS, [this, alive, &dispatcher] {
        if (alive.expired()) {
            dispatcher.KillTimer(TIMER_DEFERRED_OPEN);
            return;
        }
        if (RequestInProgress()) return;
        dispatcher.KillTimer(TIMER_DEFERRED_OPEN);
        // The worker posted its completion before it went idle, so a task posted
        // now runs after that completion has been handled.
        dispatcher.Post([this, alive] {
            if (!alive.expired()) RunDeferred();
        });
    });
}

void CUSB3Dlg::RunDeferred() {
    if (!WorkerRunning()) {
        m_deferredOpen = m_deferredSelection = false;
        return;
    }
    if (RequestInProgress()) {
        // Another request started meanwhile: wait for that one too.
        if (m_deferredSelection) DeferUntilIdle(true);
        if (m_deferredOpen) DeferUntilIdle(false);
        return;
    }
    if (m_deferredSelection) {
        m_deferredSelection = false;
        OnCbnSelendokDevice();  // an application entry is opened and queried here
    }
    if (m_deferredOpen && m_deviceCount > 0 && !RequestInProgress()) OpenSelectedDevice();
    m_deferredOpen = false;
}

}  // namespace qzn
