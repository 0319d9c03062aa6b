/*
 * Passes the capture library's hotplug callback on as a DeviceEvent. Start stores the receiver
 * before it registers OnHotplug, and Stop unregisters before it clears the receiver.
 */
#include "LibraryDeviceMonitor.h"

#include "QZN_KVT_Simulation.h"

namespace qzn::viewer {

LibraryDeviceMonitor::~LibraryDeviceMonitor() {
    Stop();
}

bool LibraryDeviceMonitor::Start(Callback callback) {
    {
        std::lock_guard lock(m_mutex);
        m_callback = std::move(callback);
    }
    QZN_SIM_SetHotplugCallback(&LibraryDeviceMonitor::OnHotplug, this);
    return true;
}

void LibraryDeviceMonitor::Stop() {
    QZN_SIM_SetHotplugCallback(nullptr, nullptr);
    std::lock_guard lock(m_mutex);
    m_callback = nullptr;
}

void LibraryDeviceMonitor::OnHotplug(void* context, int added) {
    auto* self = static_cast<LibraryDeviceMonitor*>(context);
    // Held while the receiver runs, so the receiver must not call Start or Stop itself.
    std::lock_guard lock(self->m_mutex);
    if (self->m_callback)
        self->m_callback(DeviceEvent{added != 0, "video4linux", "capture-library"});
}

}  // namespace qzn::viewer
