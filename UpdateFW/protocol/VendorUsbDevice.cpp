/*
 * Opens one device of a route at a time and lends out its control endpoint, which borrows the open
 * device by pointer. Opening binds that pointer and closing clears it, so a transfer after Close
 * fails instead of reaching a destroyed device.
 */
#include "protocol/VendorUsbDevice.h"

namespace qzn {

bool ControlEndpoint::XferData(uint8_t* buffer, int32_t& length) {
    const int32_t asked = length;
    // Cleared before the checks, so a failed transfer reports 0 bytes moved.
    length = 0;
    if (m_device == nullptr || asked < 0 || asked > 0xFFFF) return false;
    // Looked at only before the transfer starts; the flag does not interrupt one already running
    // here.
    if (m_abort != nullptr && m_abort->load()) return false;
    int moved = 0;
    const bool ok = m_device->ControlTransfer(RequestType(), requestCode, value, index,
                                              asked > 0 ? buffer : nullptr,
                                              static_cast<uint16_t>(asked), timeoutMs, &moved);
    if (ok) length = moved;
    return ok;
}

void ControlEndpoint::Reset() {
    if (m_device != nullptr) m_device->ResetControlPipe();
}

VendorUsbDevice::VendorUsbDevice(UsbBus* bus, UsbRoute route, const std::atomic<bool>* abort)
    : m_bus(bus), m_route(route), m_abort(abort) {
    if (DeviceCount() > 0) Open(0);
}

VendorUsbDevice::~VendorUsbDevice() {
    Close();
}

int VendorUsbDevice::DeviceCount() {
    if (m_bus == nullptr) return 0;
    const size_t n = m_bus->Enumerate(m_route).size();
    return n > 255 ? 255 : static_cast<int>(n);
}

bool VendorUsbDevice::Open(int index) {
    // Closing comes first, so a refused index also leaves nothing open.
    Close();
    if (m_bus == nullptr || index < 0 || index > 255) return false;
    m_open = m_bus->Open(m_route, index);
    if (!m_open) return false;
    // A fresh endpoint puts the settings and the timeout back to their defaults for each opened
    // device.
    m_endpoint = ControlEndpoint{};
    m_endpoint.m_device = m_open.get();
    m_endpoint.m_abort = m_abort;
    return true;
}

void VendorUsbDevice::Close() {
    m_endpoint.m_device = nullptr;
    m_open.reset();
}

uint16_t VendorUsbDevice::VendorId() const {
    return m_open ? m_open->VendorId() : 0;
}
uint16_t VendorUsbDevice::ProductId() const {
    return m_open ? m_open->ProductId() : 0;
}
std::string VendorUsbDevice::DevicePath() const {
    return m_open ? m_open->Path() : std::string();
}

}  // namespace qzn
