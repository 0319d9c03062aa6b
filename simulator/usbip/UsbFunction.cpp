/*
 * Presents one simulated device as USB descriptors and control-transfer answers. The constructor
 * captures the device's identity and opens its handles; the descriptors are then built from that
 * identity on request. Control splits the 8-byte setup packet and hands it to the standard, HID
 * class or vendor handler, of which the last two forward to the opened bus handles. A request that
 * is not understood, or whose exchange fails, comes back as a stall. The descriptor builders and
 * the handlers share interface numbers, string indexes and byte offsets, so they must change
 * together.
 */
#include "UsbFunction.h"

#include <algorithm>
#include <cstdio>

namespace qzn::usbip {

namespace {

constexpr uint8_t DESCRIPTOR_DEVICE = 1;
constexpr uint8_t DESCRIPTOR_CONFIGURATION = 2;
constexpr uint8_t DESCRIPTOR_STRING = 3;
constexpr uint8_t DESCRIPTOR_INTERFACE = 4;
constexpr uint8_t DESCRIPTOR_ENDPOINT = 5;
constexpr uint8_t DESCRIPTOR_HID = 0x21;
constexpr uint8_t DESCRIPTOR_REPORT = 0x22;
constexpr uint8_t HID_CLASS = 3;
constexpr uint8_t VENDOR_CLASS = 0xFF;
// Handed to each vendor transfer, because a setup packet carries no timeout of its own.
constexpr unsigned VENDOR_TIMEOUT_MS = 10000;

// Position here is the string index minus 1, and DeviceDescriptor names indexes 1 and 2. Adding a
// string means moving SERIAL_STRING as well.
const char* const STRINGS[] = {"QZN", "KVT-742Q"};
constexpr uint8_t SERIAL_STRING = 3;  // after the two above

// The code point of the UTF-8 sequence at text[i], advancing i; U+FFFD for a
// byte that does not start a well-formed sequence.
uint32_t NextCodePoint(const std::string& text, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t b = byte(i++);
    if (b < 0x80) return b;
    // n counts the continuation bytes and min is the smallest code point that needs this length.
    // E2 82 AC gives n = 2 and cp = 0x2, then 0x82, then 0x20AC.
    size_t n = 0;
    uint32_t cp = 0, min = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 1, cp = b & 0x1Fu, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 2, cp = b & 0x0Fu, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 3, cp = b & 0x07u, min = 0x10000;
    } else {
        return 0xFFFD;
    }
    // On failure i has moved by one byte, so the bytes after it are examined afresh: a text ending
    // in E2 82 yields U+FFFD twice. This check also keeps the loop below inside the text.
    if (i + n > text.size()) return 0xFFFD;
    for (size_t k = 0; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0xFFFD;
        cp = cp << 6 | (byte(i + k) & 0x3Fu);
    }
    // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values past the Unicode range,
    // and surrogates, which UTF-8 may not encode.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    i += n;
    return cp;
}

ControlResult Stall() {
    return {true, {}};
}
ControlResult Ack() {
    return {false, {}};
}
// A host may ask for less than there is, for instance 8 bytes of the 18-byte device descriptor,
// and must not receive more than it asked for. A shorter answer is left short, not padded.
ControlResult Answer(std::vector<uint8_t> bytes, uint16_t length) {
    if (bytes.size() > length) bytes.resize(length);
    return {false, std::move(bytes)};
}

// USB fields are little-endian: 0x04B4 is stored as B4 04.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

std::string Hex(uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", v);
    return text;
}

}  // namespace

// Built once on the first call, so the returned reference stays valid for later callers.
// HidReportDescriptor declares these lengths and HidClass trims answers to them.
const std::vector<ReportEntry>& ReportCatalogue() {
    using enum ReportType;
    static const std::vector<ReportEntry> CATALOGUE = {
        {1, Feature, 2},  {2, Output, 5},   {3, Input, 257}, {4, Output, 261}, {5, Output, 2},
        {6, Input, 2},    {7, Feature, 2},  {8, Feature, 2}, {9, Output, 4},   {10, Input, 36},
        {11, Output, 36}, {12, Output, 2},  {13, Input, 33}, {14, Output, 34}, {15, Output, 4},
        {16, Input, 33},  {17, Output, 36}, {18, Output, 2}, {19, Input, 6},   {20, Input, 256},
    };
    return CATALOGUE;
}

std::vector<uint8_t> HidReportDescriptor() {
    // These items are global in HID terms: they stay in force for the reports that follow, so they
    // are written once. The maximum needs the two-byte form because the value is signed, and a
    // single FF would mean -1.
    std::vector<uint8_t> d = {
        0x06, 0x00, 0xFF,  // usage page (vendor defined)
        0x09, 0x01,        // usage 1
        0xA1, 0x01,        // collection (application)
        0x15, 0x00,        // logical minimum 0
        0x26, 0xFF, 0x00,  // logical maximum 255
        0x75, 0x08,        // report size 8 bits
    };
    for (const auto& r : ReportCatalogue()) {
        // The host adds the report ID byte itself, so it is left out of the count. Report 3, 257
        // bytes long, declares 256, which is why the count takes 16 bits.
        const uint16_t count = static_cast<uint16_t>(r.length - 1);
        d.insert(d.end(), {0x85, r.id, 0x96});  // report ID, report count (16 bits)
        Put16(d, count);
        d.insert(d.end(), {0x09, r.id});  // usage
        const uint8_t main = r.type == ReportType::Input    ? 0x81
                             : r.type == ReportType::Output ? 0x91
                                                            : 0xB1;
        d.insert(d.end(), {main, 0x02});  // data, variable, absolute
    }
    d.push_back(0xC0);  // end collection
    return d;
}

std::vector<uint8_t> DeviceDescriptor(const Identity& identity) {
    std::vector<uint8_t> d = {18, DESCRIPTOR_DEVICE};
    Put16(d, 0x0200);  // served as a high-speed device
    // Class, subclass and protocol are 0, which leaves the class to each interface; 64 is the
    // packet size of endpoint 0.
    d.insert(d.end(), {0, 0, 0, 64});
    Put16(d, identity.vendorId);
    Put16(d, identity.productId);
    Put16(d, 0x0100);
    // Manufacturer, product, the serial number if there is one, one configuration.
    d.insert(d.end(), {1, 2, identity.serial.empty() ? uint8_t{0} : SERIAL_STRING, 1});
    return d;
}

std::vector<uint8_t> StringDescriptor(const std::string& text) {
    // 2 header bytes and 126 units of 2 bytes make 254; one more unit would make 256 and overflow
    // bLength.
    constexpr size_t MAX_UNITS = 126;  // bLength is one byte
    std::vector<uint8_t> s = {0, DESCRIPTOR_STRING};
    for (size_t i = 0; i < text.size();) {
        const uint32_t cp = NextCodePoint(text, i);
        const size_t units = cp >= 0x10000 ? 2 : 1;
        // Counts both halves of a surrogate pair before writing either, so the cut never splits a
        // character.
        if ((s.size() - 2) / 2 + units > MAX_UNITS) break;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 after the subtraction: the top bits 0x3D give D83D, the low
            // ten bits 0x200 give DE00.
            Put16(s, static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            Put16(s, static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            Put16(s, static_cast<uint16_t>(cp));
        }
    }
    s[0] = static_cast<uint8_t>(s.size());
    return s;
}

std::vector<uint8_t> ConfigurationDescriptor(const Identity& identity) {
    // The total length and the interface count start as 0 and are filled in at the end, once the
    // interfaces are known.
    std::vector<uint8_t> d = {9, DESCRIPTOR_CONFIGURATION, 0, 0, 0, 1, 0, 0x80, 50};
    uint8_t interfaces = 0;
    if (identity.hid) {
        const auto report = HidReportDescriptor();
        // HID comes first so that it is interface 0 whenever present; Control and Standard accept
        // HID requests for that number alone.
        d.insert(d.end(), {9, DESCRIPTOR_INTERFACE, interfaces++, 0, 1, HID_CLASS, 0, 0, 0});
        d.insert(d.end(), {9, DESCRIPTOR_HID, 0x11, 0x01, 0, 1, DESCRIPTOR_REPORT});
        Put16(d, static_cast<uint16_t>(report.size()));
        // usbhid needs an interrupt IN endpoint; the device never sends on it.
        d.insert(d.end(), {7, DESCRIPTOR_ENDPOINT, 0x80 | INTERRUPT_IN_ENDPOINT, 0x03, 64, 0, 8});
    }
    // Numbered 1 beside HID and 0 when alone. It declares no endpoints, since its requests travel
    // over endpoint 0.
    if (identity.vendorInterface)
        d.insert(d.end(), {9, DESCRIPTOR_INTERFACE, interfaces++, 0, 0, VENDOR_CLASS, 0, 0, 0});
    d[2] = static_cast<uint8_t>(d.size());
    d[3] = static_cast<uint8_t>(d.size() >> 8);
    d[4] = interfaces;
    return d;
}

UsbFunction::UsbFunction(sim::SimulatedBus& bus, const sim::SimDevice& device, Log log)
    : m_log(std::move(log)) {
    m_identity.vendorId = device.VendorId();
    m_identity.productId = device.ProductId();
    m_identity.serial = device.Serial();
    const std::string hidPath = device.HidPath();
    const std::string usbPath = device.UsbPath();
    m_identity.hid = !hidPath.empty();
    if (m_identity.hid) m_hid = static_cast<HidBus&>(bus).Open(hidPath);
    // The device may be listed on either route, and Open takes a position in that route's list, so
    // the device is found by its path. The search ends once a handle is open.
    for (const UsbRoute route : {UsbRoute::DriverA, UsbRoute::DriverB}) {
        const auto list = static_cast<UsbBus&>(bus).Enumerate(route);
        for (size_t i = 0; i < list.size() && !m_usb; ++i)
            if (list[i].path == usbPath)
                m_usb = static_cast<UsbBus&>(bus).Open(route, static_cast<int>(i));
    }
    // Set from the handle and not from the path, so the configuration descriptor offers a vendor
    // interface only if it could be opened.
    m_identity.vendorInterface = m_usb != nullptr;
}

ControlResult UsbFunction::Control(const std::array<uint8_t, 8>& setup,
                                   const std::vector<uint8_t>& out) {
    const uint8_t requestType = setup[0];
    const uint8_t request = setup[1];
    const auto value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
    const auto index = static_cast<uint16_t>(setup[4] | setup[5] << 8);
    const auto length = static_cast<uint16_t>(setup[6] | setup[7] << 8);
    const bool in = (requestType & 0x80) != 0;
    // Bits 5 and 6 hold the request type. Setup A1 01 03 01 00 00 01 01 masks to 0x20 and goes to
    // HidClass with value 0x0103 and length 257, a read of input report 3.
    switch (requestType & 0x60) {
        case 0x00:
            return Standard(request, value, index, length, in);
        case 0x20:
            // Takes requests addressed to an interface (recipient 1) with number 0; others leave
            // the switch and stall.
            if ((requestType & 0x1F) != 1 || index != 0 || !m_hid) break;
            return HidClass(request, value, index, length, out);
        case 0x40:
            return Vendor(requestType, request, value, index, length, out);
        default:
            break;
    }
    m_log("stall: request type " + Hex(requestType) + " request " + Hex(request));
    return Stall();
}

ControlResult UsbFunction::Standard(uint8_t request, uint16_t value, uint16_t index,
                                    uint16_t length, bool in) {
    switch (request) {
        case 0x06: {  // GET_DESCRIPTOR
            const uint8_t type = static_cast<uint8_t>(value >> 8);
            const uint8_t number = static_cast<uint8_t>(value);
            m_log("GET_DESCRIPTOR type " + Hex(type) + " index " + Hex(number) + " length " +
                  std::to_string(length));
            if (type == DESCRIPTOR_DEVICE) return Answer(DeviceDescriptor(m_identity), length);
            if (type == DESCRIPTOR_CONFIGURATION && number == 0)
                return Answer(ConfigurationDescriptor(m_identity), length);
            if (type == DESCRIPTOR_STRING) {
                // Index 0 asks for the list of languages, not a text; the one entry is 0x0409, US
                // English.
                if (number == 0) return Answer({4, DESCRIPTOR_STRING, 0x09, 0x04}, length);
                if (number == SERIAL_STRING && !m_identity.serial.empty())
                    return Answer(StringDescriptor(m_identity.serial), length);
                // Keeps number - 1 inside STRINGS, as 0 was answered above. Without a serial
                // number, index 3 also ends here and stalls.
                if (number > std::size(STRINGS)) break;
                return Answer(StringDescriptor(STRINGS[number - 1]), length);
            }
            if (type == DESCRIPTOR_REPORT && m_identity.hid && index == 0)
                return Answer(HidReportDescriptor(), length);
            if (type == DESCRIPTOR_HID && m_identity.hid && index == 0) {
                const auto config = ConfigurationDescriptor(m_identity);
                // The HID descriptor follows the 9-byte configuration header and the 9-byte
                // interface descriptor, so it occupies bytes 18 to 26. Anything inserted before it
                // would shift this range.
                return Answer(std::vector<uint8_t>(config.begin() + 18, config.begin() + 27),
                              length);
            }
            break;
        }
        case 0x00:  // GET_STATUS
            if (in) return Answer({0, 0}, length);
            break;
        case 0x08:  // GET_CONFIGURATION
            if (in) return Answer({1}, length);
            break;
        case 0x0A:  // GET_INTERFACE
            if (in) return Answer({0}, length);
            break;
        case 0x09:  // SET_CONFIGURATION
            m_log("SET_CONFIGURATION " + std::to_string(value));
            // Value 0 (unconfigured) and 1 are accepted, but neither is stored: GET_CONFIGURATION
            // answers 1 regardless.
            if (value <= 1) return Ack();
            break;
        case 0x0B:  // SET_INTERFACE
            m_log("SET_INTERFACE " + std::to_string(index) + " " + std::to_string(value));
            if (value == 0) return Ack();
            break;
        case 0x01:  // CLEAR_FEATURE (e.g. the halt of endpoint 0)
        case 0x03:  // SET_FEATURE
        case 0x05:  // SET_ADDRESS
            m_log("standard request " + Hex(request) + " value " + Hex(value) + " index " +
                  Hex(index));
            return Ack();
        default:
            break;
    }
    m_log("stall: standard request " + Hex(request) + " value " + Hex(value));
    return Stall();
}

ControlResult UsbFunction::HidClass(uint8_t request, uint16_t value, uint16_t index,
                                    uint16_t length, const std::vector<uint8_t>& out) {
    (void)index;
    const auto type = static_cast<uint8_t>(value >> 8);
    const auto id = static_cast<uint8_t>(value);
    switch (request) {
        case 0x01: {  // GET_REPORT: the bus sees the buffer the host handed over
            // The zero-length test protects the write to buffer[0] below. Types 1 and 3 are input
            // and feature; output reports cannot be read.
            if (length == 0 || id == 0 || (type != 1 && type != 3)) break;
            std::vector<uint8_t> buffer(length, 0);
            buffer[0] = id;
            size_t received = 0;
            const bool ok = type == 3
                                ? m_hid->GetFeature(buffer.data(), buffer.size(), received)
                                : m_hid->GetInputReport(buffer.data(), buffer.size(), received);
            if (!ok) break;
            // The device answers with its report's length (a short answer's fewer).
            for (const auto& r : ReportCatalogue())
                if (r.id == id && static_cast<uint8_t>(r.type) == type && r.length < length)
                    buffer.resize(r.length);
            // Applied after the catalogue trim, so the smaller length wins: a 64-byte request for
            // report 10 is cut to 36, then to fewer if the device delivered fewer.
            if (received < buffer.size()) buffer.resize(received);
            return {false, std::move(buffer)};
        }
        case 0x09: {  // SET_REPORT: the data stage starts with the report ID
            // The ID arrives twice, in the low byte of value and as the first data byte, and both
            // must agree before the bus sees the report.
            if (out.empty() || id == 0 || out[0] != id || (type != 2 && type != 3)) break;
            const bool ok = type == 3 ? m_hid->SetFeature(out.data(), out.size())
                                      : m_hid->SetOutputReport(out.data(), out.size());
            if (ok) return Ack();
            break;
        }
        case 0x0A:  // SET_IDLE
            m_log("SET_IDLE " + Hex(value));
            return Ack();
        case 0x0B:  // SET_PROTOCOL
            return Ack();
        case 0x02:  // GET_IDLE
            return Answer({0}, length);
        case 0x03:  // GET_PROTOCOL
            return Answer({1}, length);
        default:
            break;
    }
    m_log("stall: HID request " + Hex(request) + " value " + Hex(value) + " length " +
          std::to_string(length));
    return Stall();
}

ControlResult UsbFunction::Vendor(uint8_t requestType, uint8_t request, uint16_t value,
                                  uint16_t index, uint16_t length,
                                  const std::vector<uint8_t>& out) {
    if (!m_usb) return Stall();
    // An "in" request gets a zeroed buffer of the requested length to fill; an "out" request sends
    // a copy of the host's data.
    std::vector<uint8_t> data = (requestType & 0x80) != 0 ? std::vector<uint8_t>(length) : out;
    int transferred = 0;
    if (!m_usb->ControlTransfer(requestType, request, value, index, data.data(), length,
                                VENDOR_TIMEOUT_MS, &transferred))
        return Stall();
    if ((requestType & 0x80) == 0) return Ack();
    // Only the bytes that arrived are returned: 10 transferred of 64 requested gives 10. The clamp
    // keeps the count between 0 and the requested length.
    data.resize(static_cast<size_t>(std::clamp(transferred, 0, static_cast<int>(length))));
    return {false, std::move(data)};
}

}  // namespace qzn::usbip
