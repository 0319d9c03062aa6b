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

#include "core/DeviceIdentity.h"
#include "protocol/VendorUsbDevice.h"
#include "service/Configurator.h"
#include "service/ServiceTexts.h"
#include "service/ServiceTimers.h"

namespace qzn {

using namespace texts;

namespace {

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

int32_t Configurator::EnumerateDevices() {
    std::vector<DeviceEntry> found;

    const std::pair<UsbRoute, DeviceRoute> routes[] = {{UsbRoute::DriverA, DeviceRoute::DriverA},
                                                       {UsbRoute::DriverB, DeviceRoute::DriverB}};
    for (const auto& [route, listed] : routes) {
        // The pass's own device object: it never touches m_device.
        VendorUsbDevice scan(m_usbBus, route);
        // The listing carries the serial numbers; the open below confirms each device.
        const std::vector<UsbDeviceInfo> infos =
            m_usbBus != nullptr ? m_usbBus->Enumerate(route) : std::vector<UsbDeviceInfo>();
        const int count = static_cast<int>(std::min<size_t>(infos.size(), 255));
        for (int i = 0; i < count; ++i) {
            if (!scan.Open(i)) continue;
            if (IsListedIdentity(scan.VendorId(), scan.ProductId(), m_ownVendorId)) {
                const UsbDeviceInfo& info = infos[static_cast<size_t>(i)];
                // A device that came or went since the listing: its serial is unknown.
                const std::string serial =
                    info.path == scan.DevicePath() ? info.serial : std::string();
                found.push_back(
                    {listed, scan.DevicePath(), scan.VendorId(), scan.ProductId(), serial});
            }
        }
        scan.Close();
    }

    if (m_hidBus != nullptr) {
        for (const HidDeviceInfo& info : m_hidBus->Enumerate()) {
            if (!IsListedIdentity(info.vendorId, info.productId, m_ownVendorId)) continue;
            found.push_back(
                {DeviceRoute::Hid, info.path, info.vendorId, info.productId, info.serial});
        }
    }

    const int n = static_cast<int>(found.size());
    bool unchanged = m_devices.Count() == n;
    for (int i = 0; unchanged && i < n; ++i) {
        const DeviceEntry& was = m_devices.entries[static_cast<size_t>(i)];
        const DeviceEntry& now = found[static_cast<size_t>(i)];
        // Another device on a reused path shows another serial number.
        unchanged = was.path == now.path && was.serial == now.serial;
    }

    if (!unchanged) {
        const DeviceEntry* selected = m_devices.Selected();
        const std::string remembered = selected != nullptr ? selected->path : std::string();
        m_devices.entries = std::move(found);
        int line = -1;
        for (int i = 0; i < n && line < 0; ++i) {
            if (EqualIgnoringCase(m_devices.entries[static_cast<size_t>(i)].path, remembered))
                line = i;
        }
        // The device being written keeps the selection under its new path, or
        // none while it is away: another device must not take its place.
        const bool following = !m_following.Empty();
        if (following && line < 0) m_followedLeft = true;
        if (line < 0)
            line = following ? FindMarkedDevice(m_devices.entries, m_following)
                             : DefaultDeviceLine(m_devices.entries);
        m_devices.selected = line;
        m_events.DeviceListChanged(m_devices);
        if (line >= 0) {
            const DeviceEntry& entry = *m_devices.Selected();
            UpdateControlStates(entry.InBootLoader() ? BootDeviceSelected : AppDeviceSelected);
            // Back in its application firmware: its re-enumeration is over.
            if (following && m_followedLeft && !entry.InBootLoader()) m_following = DeviceMark{};
        }
    }

    // The pass after this skips its open while a request runs: keep it for
    // when that request's completion has been handled.
    if (n > 0 && RequestInProgress()) DeferUntilIdle(false);
    return n;
}

void Configurator::TakeDeviceChoice(int index) {
    m_devices.selected = index >= 0 && index < m_devices.Count() ? index : -1;
}

void Configurator::SelectDevice(int index) {
    const int line = index >= 0 && index < m_devices.Count() ? index : -1;
    // A choice of the user's ends the following; a request's own device stays.
    if (!RequestInProgress()) m_following = DeviceMark{};
    if (line != m_devices.selected) {
        m_devices.selected = line;
        m_events.DeviceListChanged(m_devices);
    }
    // A request in progress keeps its device: the choice is applied after it.
    if (RequestInProgress()) {
        DeferUntilIdle(true);
        return;
    }
    const DeviceEntry* selected = m_devices.Selected();
    if (selected == nullptr) {
        UpdateControlStates(NoDevice);
        return;
    }
    if (selected->InBootLoader()) {
        UpdateControlStates(BootDeviceSelected);
        return;
    }
    UpdateControlStates(AppDeviceSelected);
    OpenSelectedDevice();
}

void Configurator::OpenSelectedDevice() {
    if (RequestInProgress()) {
        DeferUntilIdle(false);
        return;
    }
    m_deferredOpen = false;
    const DeviceEntry* selected = m_devices.Selected();
    if (selected == nullptr) {
        m_events.Notify({NoticeKind::SelectDevice, IDS_SELECT_DEVICE, MsgIcon::Information});
        return;
    }
    // Only the boot loader answers its presence request: a boot programmer
    // would fail it, and it has nothing to query. The re-enumeration step opens it.
    if (selected->productId == PRODUCT_ID_BOOT_PROGRAMMER) {
        CloseDevice();
        return;
    }
    if (!OpenOrRefuse(m_devices.selected, selected->Tag(), NoBootLoaderTold::LogLine)) return;
    PrepareProgressMarquee();
    StartRequest(std::make_shared<VideoStatusRequest>(
        m_currentInput, m_currentResolution,
        [this](const std::string& text) { ShowVideoFormat(text); }));
}

void Configurator::FollowSelectedDevice() {
    m_following = MarkDevice(m_devices.entries, m_devices.selected);
    m_followedLeft = false;
}

void Configurator::StopFollowing() {
    if (m_following.Empty()) return;
    m_following = DeviceMark{};
    if (m_devices.selected >= 0 || m_devices.Count() == 0) return;
    m_devices.selected = DefaultDeviceLine(m_devices.entries);
    m_events.DeviceListChanged(m_devices);
    UpdateControlStates(m_devices.Selected()->InBootLoader() ? BootDeviceSelected
                                                             : AppDeviceSelected);
}

OpenEntryResult Configurator::OpenDeviceEntry(int index, uint32_t tag, bool programmerAnswers) {
    return m_session.OpenEntry(m_devices, index, tag, programmerAnswers);
}

HidDevice* Configurator::OpenHidDevice(int index) {
    if (index < 0 || index >= m_devices.Count()) {
        m_session.Close();
        return nullptr;
    }
    return m_session.OpenHid(m_devices.entries[static_cast<size_t>(index)].path);
}

bool Configurator::RefuseWhileBusy() {
    if (!RequestInProgress()) return false;
    Refuse(Refusal::Busy, IDS_REQUEST_IN_PROGRESS, MsgIcon::Warning);
    return true;
}

void Configurator::DeferUntilIdle(bool selection) {
    (selection ? m_deferredSelection : m_deferredOpen) = true;
    Dispatcher& dispatcher = m_dispatcher;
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

void Configurator::RunDeferred() {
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
        SelectDevice(m_devices.selected);  // an application entry is opened and queried here
    }
    if (m_deferredOpen && m_deviceCount > 0 && !RequestInProgress()) OpenSelectedDevice();
    m_deferredOpen = false;
}

}  // namespace qzn
