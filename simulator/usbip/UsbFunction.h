// The simulated device as the USB host sees it: descriptors for its current
// identity, and every control request turned into the simulated bus's HID and
// vendor exchanges (so the bus writes the same trace lines as in process).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SimulatedBus.h"

namespace qzn::usbip {

enum class ReportType : uint8_t { Input = 1, Output = 2, Feature = 3 };

struct ReportEntry {
    uint8_t id;
    ReportType type;
    uint16_t length;  // the whole buffer, report ID included
};

// Every report of the catalogue with the length the configurator uses.
const std::vector<ReportEntry>& ReportCatalogue();
// The HID report descriptor that declares them (vendor-defined page).
std::vector<uint8_t> HidReportDescriptor();

// Identity taken when the device arrives on the bus; it does not change
// while the device stays.
struct Identity {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    bool hid = false;
    bool vendorInterface = false;
    std::string serial;  // UTF-8; empty: no iSerialNumber string
};

// A USB string descriptor holding text (UTF-8 in, UTF-16LE out; a byte that
// is not UTF-8 becomes U+FFFD), cut to the 126 units a descriptor holds.
std::vector<uint8_t> StringDescriptor(const std::string& text);

std::vector<uint8_t> DeviceDescriptor(const Identity& identity);
std::vector<uint8_t> ConfigurationDescriptor(const Identity& identity);

inline constexpr uint8_t INTERRUPT_IN_ENDPOINT = 1;  // 0x81 on the HID interface

struct ControlResult {
    bool stall = false;
    std::vector<uint8_t> in;  // data of an "in" request (at most wLength bytes)
};

class UsbFunction {
  public:
    using Log = std::function<void(const std::string&)>;

    // Opens the device's HID and vendor handles on the bus; they fail every
    // exchange once the device has left.
    UsbFunction(sim::SimulatedBus& bus, const sim::SimDevice& device, Log log);

    const Identity& Id() const { return m_identity; }
    ControlResult Control(const std::array<uint8_t, 8>& setup, const std::vector<uint8_t>& out);

  private:
    ControlResult Standard(uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                           bool in);
    ControlResult HidClass(uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                           const std::vector<uint8_t>& out);
    ControlResult Vendor(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                         uint16_t length, const std::vector<uint8_t>& out);

    Identity m_identity;
    std::unique_ptr<HidDevice> m_hid;
    std::unique_ptr<UsbDevice> m_usb;
    Log m_log;
};

}  // namespace qzn::usbip
