/*
 * Reports hotplug callbacks of the simulation interface as events of the pattern device. The
 * receiver is stored before OnHotplug is registered and cleared after it is unregistered.
 */
#include "SimDeviceMonitor.h"

#include "QZN_KVT_Simulation.h"

namespace qzn::viewer {

SimDeviceMonitor::~SimDeviceMonitor() {
    Stop();
}

bool SimDeviceMonitor::Start(Callback callback) {
    {
        std::lock_guard lock(m_mutex);
        m_callback = std::move(callback);
    }
    QZN_SIM_SetHotplugCallback(&SimDeviceMonitor::OnHotplug, this);
    return true;
}

void SimDeviceMonitor::Stop() {
    QZN_SIM_SetHotplugCallback(nullptr, nullptr);
    std::lock_guard lock(m_mutex);
    m_callback = nullptr;
}

void SimDeviceMonitor::OnHotplug(void* context, int added) {
    auto* self = static_cast<SimDeviceMonitor*>(context);
    // The receiver runs under this lock and must not call Start or Stop.
    std::lock_guard lock(self->m_mutex);
    if (self->m_callback)
        self->m_callback(DeviceEvent{added != 0, "video4linux", "pattern:KVT-742Q-R10"});
}

}  // namespace qzn::viewer
