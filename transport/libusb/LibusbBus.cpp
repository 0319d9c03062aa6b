/*
 * Lists the USB devices of a route through libusb, opens one of them and runs control transfers on
 * it. Enumerate and Open each fetch a device list and pass it through List, which filters and
 * sorts it, so an index from Enumerate fits Open only while the same devices are present. The
 * candidates borrow their device pointers from that list and must not be used after it is freed.
 * The libusb context is shared: the bus holds it, and so does each device it opened, so a device
 * keeps working after the bus is gone or has taken a new context.
 */
#include "transport/libusb/LibusbBus.h"

#include <algorithm>
#include <cstdio>

#include "UdevMonitor.h"
#include "transport/SerialText.h"
#include "transport/UsbRoutes.h"

namespace qzn {

namespace {

constexpr uint8_t VENDOR_SPECIFIC_CLASS = 0xFF;
constexpr int MAX_PORT_DEPTH = 8;  // USB 3 allows at most 7 tiers below the root

// The 1 also drops the list's reference on each device. A handle from libusb_open holds its own
// reference, so an opened device survives the freeing.
struct DeviceListFreer {
    void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
struct ConfigFreer {
    void operator()(libusb_config_descriptor* config) const {
        libusb_free_config_descriptor(config);
    }
};

// True when at least one alternate setting of an interface has the vendor-specific class. The
// descriptors are read without opening the device, so this needs no access to its node.
bool HasVendorInterface(libusb_device* device) {
    libusb_config_descriptor* raw = nullptr;
    // An unconfigured device has no active configuration; its first one counts.
    if (libusb_get_active_config_descriptor(device, &raw) != 0 &&
        libusb_get_config_descriptor(device, 0, &raw) != 0)
        return false;
    const std::unique_ptr<libusb_config_descriptor, ConfigFreer> config(raw);
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a)
            if (interface.altsetting[a].bInterfaceClass == VENDOR_SPECIFIC_CLASS) return true;
    }
    return false;
}

// The serial number string on an open device: the descriptor in the first
// language the device lists, as Windows asks for it. Empty on any failure.
std::string ReadSerial(libusb_device_handle* handle, uint8_t index) {
    // Index 0 in a device descriptor means there is no such string; asking for it would fetch the
    // language table instead.
    if (handle == nullptr || index == 0) return {};
    unsigned char languages[4] = {};
    // String 0 is the language table: length, type, then 16-bit language IDs. Four bytes hold the
    // header and the first ID. The test for less than 4 also catches libusb's negative error
    // codes.
    if (libusb_get_string_descriptor(handle, 0, 0, languages, sizeof languages) < 4 ||
        languages[1] != LIBUSB_DT_STRING)
        return {};
    // Low byte first: the answer 04 03 09 04 gives language 0x0409.
    const auto language = static_cast<uint16_t>(languages[2] | languages[3] << 8);
    unsigned char raw[255] = {};
    // The length is one byte, so 255 bytes hold any descriptor. A negative n goes on unchecked
    // because SerialFromStringDescriptor turns a length below 2 into an empty text.
    const int n = libusb_get_string_descriptor(handle, index, language, raw, sizeof raw);
    return SerialFromStringDescriptor(raw, n);
}

}  // namespace

std::string SerialFromStringDescriptor(const uint8_t* bytes, int length) {
    // The length test comes first: it guards the reads of bytes 0 and 1 and keeps a negative
    // length from the cast to size_t below.
    if (bytes == nullptr || length < 2 || bytes[1] != LIBUSB_DT_STRING) return {};
    // bLength bounds the text; a device may send less than it claims, or more.
    const size_t size = std::min<size_t>(static_cast<size_t>(length), bytes[0]);
    // Text starts after the two header bytes, as UTF-16 with the low byte first. 06 03 41 00 42 00
    // gives "AB"; if only five of those bytes arrived, the half unit at the end is dropped and "A"
    // remains.
    std::vector<uint16_t> units;
    for (size_t i = 2; i + 1 < size; i += 2)
        units.push_back(static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8));
    return Utf8FromUtf16(units.data(), units.size());
}

// Zero is a success too, as for a request without data stage. The caller may pass null when the
// count does not matter.
bool ReadTransferResult(int result, int* transferred) {
    if (transferred != nullptr) *transferred = result >= 0 ? result : 0;
    return result >= 0;
}

// Both numbers are padded to three digits, as the nodes are named: bus 1, address 12 gives
// /dev/bus/usb/001/012.
std::string UsbNodePath(uint8_t busNumber, uint8_t address) {
    char text[32];
    std::snprintf(text, sizeof text, "/dev/bus/usb/%03u/%03u", busNumber, address);
    return text;
}

// ---- LibusbDevice ----

LibusbDevice::LibusbDevice(LibusbContextPtr context, LibusbHandlePtr handle, UsbDeviceInfo info,
                           TransferFunction transfer)
    : m_context(std::move(context)),
      m_handle(std::move(handle)),
      m_info(std::move(info)),
      m_transfer(transfer) {}

bool LibusbDevice::ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value,
                                   uint16_t index, uint8_t* data, uint16_t length,
                                   unsigned timeoutMs, int* transferred) {
    // Cleared first, so that the early return below also reports nothing moved.
    if (transferred != nullptr) *transferred = 0;
    if (length > 0 && data == nullptr) return false;
    // libusb reads a timeout of 0 as "wait for ever"; ours always has a bound.
    const unsigned timeout = timeoutMs == 0 ? 1 : timeoutMs;
    const int result =
        m_transfer(m_handle.get(), requestType, request, value, index, data, length, timeout);
    return ReadTransferResult(result, transferred);
}

void LibusbDevice::ResetControlPipe() {
    if (m_handle) libusb_clear_halt(m_handle.get(), 0);
}

// ---- LibusbBus ----

struct LibusbBus::Candidate {
    // Borrowed from the device list without a reference of its own, so a Candidate must not
    // outlive that list.
    libusb_device* device;
    uint8_t serialIndex;  // iSerialNumber; 0: none
    uint8_t bus;
    std::vector<uint8_t> ports;
    UsbDeviceInfo info;
};

LibusbBus::LibusbBus(std::optional<uint16_t> ownVendorId) : m_ownVendorId(ownVendorId) {
    libusb_context* context = nullptr;
    // When this fails the context stays null, which Enumerate and Open test before any libusb
    // call. Otherwise libusb_exit runs when the last owner, bus or device, lets go.
    if (libusb_init(&context) == 0)
        m_context.reset(context, [](libusb_context* c) { libusb_exit(c); });
}

LibusbBus::~LibusbBus() = default;

// Gives the route's devices in the order that Enumerate shows and Open counts in. A device whose
// descriptor cannot be read is passed over without failing the list.
std::vector<LibusbBus::Candidate> LibusbBus::List(libusb_device* const* devices, ssize_t count,
                                                  UsbRoute route) const {
    std::vector<Candidate> out;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device* device = devices[i];
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(device, &descriptor) != 0) continue;
        // The product ID check first: no configuration is read for strangers.
        if (!IsListedProductId(descriptor.idProduct)) continue;
        const bool vendorInterface =
            !IsBootProductId(descriptor.idProduct) && HasVendorInterface(device);
        const auto deviceRoute = VendorRouteOf(descriptor.idVendor, descriptor.idProduct,
                                               vendorInterface, m_ownVendorId);
        if (deviceRoute != route) continue;
        uint8_t ports[MAX_PORT_DEPTH];
        // The depth is 0 for a root hub and negative on error. Both are taken as an empty port
        // path, which sorts ahead of the other devices on that bus.
        const int depth = libusb_get_port_numbers(device, ports, MAX_PORT_DEPTH);
        Candidate c{device,
                    descriptor.iSerialNumber,
                    libusb_get_bus_number(device),
                    std::vector<uint8_t>(ports, ports + std::max(depth, 0)),
                    {UsbNodePath(libusb_get_bus_number(device), libusb_get_device_address(device)),
                     descriptor.idVendor,
                     descriptor.idProduct,
                     {}}};
        out.push_back(std::move(c));
    }
    std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
        // Port paths compare number by number, a hub's port before what hangs on it: 2, then 2.1,
        // then 3, and 10 after 9.
        return a.bus != b.bus ? a.bus < b.bus : a.ports < b.ports;
    });
    return out;
}

// The renewal takes the context out of a temporary bus. Devices opened earlier keep the old
// context alive through their own pointer. If the new one cannot be made, the null test returns an
// empty list.
std::vector<UsbDeviceInfo> LibusbBus::Enumerate(UsbRoute route) {
    // Without a udev daemon libusb's list never follows a change: list afresh.
    if (m_context && !UdevDaemonRuns()) m_context = LibusbBus(m_ownVendorId).m_context;
    std::vector<UsbDeviceInfo> out;
    if (!m_context) return out;
    libusb_device** raw = nullptr;
    const ssize_t count = libusb_get_device_list(m_context.get(), &raw);
    if (count < 0) return out;
    // Must live until the loop ends, since the candidates point into it.
    const std::unique_ptr<libusb_device*, DeviceListFreer> list(raw);
    for (auto& c : List(list.get(), count, route)) {
        // The serial number needs the device opened; without access to its
        // node the device is listed all the same, without one.
        libusb_device_handle* handle = nullptr;
        if (c.serialIndex != 0 && libusb_open(c.device, &handle) == 0) {
            c.info.serial = ReadSerial(handle, c.serialIndex);
            libusb_close(handle);
        }
        out.push_back(std::move(c.info));
    }
    return out;
}

// Lists the devices again instead of remembering the last Enumerate, and does so with the present
// context, without renewing it.
std::unique_ptr<UsbDevice> LibusbBus::Open(UsbRoute route, int index) {
    if (!m_context || index < 0) return nullptr;
    libusb_device** raw = nullptr;
    const ssize_t count = libusb_get_device_list(m_context.get(), &raw);
    if (count < 0) return nullptr;
    const std::unique_ptr<libusb_device*, DeviceListFreer> list(raw);
    auto candidates = List(list.get(), count, route);
    if (index >= static_cast<int>(candidates.size())) return nullptr;
    libusb_device_handle* handle = nullptr;
    // No interface is claimed: vendor requests to the device need none, and
    // the kernel's drivers stay bound.
    if (libusb_open(candidates[index].device, &handle) != 0) return nullptr;
    candidates[index].info.serial = ReadSerial(handle, candidates[index].serialIndex);
    // The device takes over the handle and a share of the context; the list can be freed on
    // return.
    return std::make_unique<LibusbDevice>(m_context, LibusbHandlePtr(handle),
                                          std::move(candidates[index].info));
}

}  // namespace qzn
