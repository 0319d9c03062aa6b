// The USB/IP packet parser and the device as the USB host sees it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "SimulatedBus.h"
#include "UsbFunction.h"
#include "UsbipPacket.h"

namespace qzn::usbip {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends v most significant byte first, the byte order of USB/IP headers: 0x10002 becomes 00 01
// 00 02. The shift is signed so that it can fall below zero and end the loop.
void Put32(Bytes& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// A CMD_SUBMIT header with the given fields and setup packet, then data.
Bytes Submit(uint32_t seq, uint32_t dir, uint32_t ep, uint32_t length, Bytes setup, Bytes data = {},
             uint32_t packets = 0) {
    // Ten 32-bit words make 40 bytes and the setup packet 8 more, which gives the 48-byte header
    // that the tests count on. Data follows from byte 48.
    Bytes b;
    for (uint32_t v : {CMD_SUBMIT, seq, 0x10002u, dir, ep, 0u, length, 0u, packets, 0u})
        Put32(b, v);
    // Interrupt rows pass an empty setup. It is padded with zeros because the setup field takes
    // its 8 bytes on every endpoint.
    setup.resize(8, 0);
    b.insert(b.end(), setup.begin(), setup.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Builds a CMD_UNLINK for the earlier submit numbered victim. Six words fill 24 bytes, and zeros
// bring the packet up to the same header size as a submit.
Bytes Unlink(uint32_t seq, uint32_t victim) {
    Bytes b;
    for (uint32_t v : {CMD_UNLINK, seq, 0x10002u, 0u, 0u, victim}) Put32(b, v);
    b.resize(URB_HEADER_SIZE, 0);
    return b;
}

// Checks first the verdict and byte counts for each packet, then the decoded fields of a submit
// and an unlink. The setup packets are in USB order, low byte first: getDevice ends in 18, 0 for a
// wLength of 18, and setReport has wValue 0x0307, a feature report with ID 7.
TEST(UsbipPacket, UrbCommands) {
    const Bytes getDevice = {0x80, 6, 0, 1, 0, 0, 18, 0};
    const Bytes setReport = {0x21, 9, 7, 3, 0, 0, 2, 0};
    struct Row {
        const char* name;
        Bytes bytes;
        Parse expected;
        // Read according to expected: the bytes consumed for Complete, the total needed for
        // Incomplete, and not looked at for Malformed.
        size_t consumedOrNeeded;
    };
    // One byte short of the full packet: 49 of 48 + 2 bytes are there. The parser has to report
    // 50, the size of the whole packet, not the one byte still missing.
    Bytes truncated = Submit(3, DIR_OUT, 0, 2, setReport, {7, 1});
    truncated.pop_back();
    Bytes badDirection = Submit(1, 2, 0, 18, getDevice);
    // A short header is Incomplete whatever it holds: the 47 zero bytes carry command 0, which is
    // no valid command, yet the parser must wait for 48. On endpoint 0 the setup packet has to
    // agree with the header, so getDevice with its wLength of 18 is refused for a length of 17 or
    // for direction out.
    const std::vector<Row> rows = {
        {"control in", Submit(1, DIR_IN, 0, 18, getDevice), Parse::Complete, 48},
        {"control out with data", Submit(2, DIR_OUT, 0, 2, setReport, {7, 1}), Parse::Complete, 50},
        {"out data still to come", truncated, Parse::Incomplete, 50},
        {"header still to come", Bytes(47, 0), Parse::Incomplete, 48},
        {"nothing yet", {}, Parse::Incomplete, 48},
        {"unlink", Unlink(4, 1), Parse::Complete, 48},
        {"interrupt in", Submit(5, DIR_IN, 1, 64, {}), Parse::Complete, 48},
        {"direction neither in nor out", badDirection, Parse::Malformed, 0},
        {"endpoint above 15", Submit(1, DIR_IN, 16, 0, {}), Parse::Malformed, 0},
        {"unknown command",
         [] {
             Bytes b(48, 0);
             // The command is a big-endian word, so byte 3 is its low byte and this makes command
             // 9.
             b[3] = 9;
             return b;
         }(),
         Parse::Malformed, 0},
        {"isochronous", Submit(1, DIR_IN, 1, 8, {}, {}, 4), Parse::Malformed, 0},
        {"longer than any transfer", Submit(1, DIR_IN, 1, 0x10000, {}), Parse::Malformed, 0},
        {"setup direction against the header", Submit(1, DIR_OUT, 0, 18, getDevice),
         Parse::Malformed, 0},
        {"wLength against the length", Submit(1, DIR_IN, 0, 17, getDevice), Parse::Malformed, 0},
    };
    for (const Row& row : rows) {
        // Fresh outputs for each row, so that no value left by one row can satisfy the checks of
        // the next.
        UrbCommand command;
        size_t consumed = 0, needed = 0;
        std::string error;
        const Parse parse = ParseUrbCommand(row.bytes.data(), row.bytes.size(), &command, &consumed,
                                            &needed, &error);
        EXPECT_EQ(parse, row.expected) << row.name;
        if (parse == Parse::Complete) {
            EXPECT_EQ(consumed, row.consumedOrNeeded) << row.name;
        } else if (parse == Parse::Incomplete) {
            EXPECT_EQ(needed, row.consumedOrNeeded) << row.name;
        } else {
            // A malformed packet must come with a reason in the error text.
            EXPECT_FALSE(error.empty()) << row.name;
        }
    }
    UrbCommand command;
    size_t consumed = 0, needed = 0;
    const Bytes out = Submit(2, DIR_OUT, 0, 2, setReport, {7, 1});
    // The error pointer is optional: here and below a valid packet is parsed with nullptr for it.
    ASSERT_EQ(ParseUrbCommand(out.data(), out.size(), &command, &consumed, &needed, nullptr),
              Parse::Complete);
    EXPECT_EQ(command.seqnum, 2u);
    EXPECT_EQ(command.data, (Bytes{7, 1}));
    EXPECT_EQ(Bytes(command.setup.begin(), command.setup.end()), setReport);
    const Bytes unlink = Unlink(4, 77);
    // Parses into the command that still holds the submit above, so the unlink has to set its own
    // fields in a used object.
    ASSERT_EQ(ParseUrbCommand(unlink.data(), unlink.size(), &command, &consumed, &needed, nullptr),
              Parse::Complete);
    EXPECT_EQ(command.unlinkSeqnum, 77u);
}

TEST(UsbipPacket, OperationRequests) {
    Bytes importBusId = {0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0};
    // The bus ID is a fixed field padded with zeros, so "1-1" takes as much room as a longer name.
    importBusId.resize(8 + BUSID_SIZE, 0);
    importBusId[8] = '1', importBusId[9] = '-', importBusId[10] = '1';
    Bytes noNul = importBusId;
    // Fills the whole bus ID field and keeps the 8-byte header, so the only thing wrong is the
    // absent terminator.
    std::fill(noNul.begin() + 8, noNul.end(), 'x');
    struct Row {
        const char* name;
        Bytes bytes;
        Parse expected;
    };
    // The header is a 16-bit version 0x0111, a 16-bit operation and a 32-bit status, all
    // big-endian. The 20-byte import already holds "1-1" and a NUL, yet it is Incomplete, since
    // the parser waits for the full field.
    const std::vector<Row> rows = {
        {"device list", {0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0}, Parse::Complete},
        {"import", importBusId, Parse::Complete},
        {"import without its bus ID yet", Bytes(importBusId.begin(), importBusId.begin() + 20),
         Parse::Incomplete},
        {"bus ID without NUL", noNul, Parse::Malformed},
        {"other version", {0x01, 0x06, 0x80, 0x05, 0, 0, 0, 0}, Parse::Malformed},
        {"unknown operation", {0x01, 0x11, 0x80, 0x07, 0, 0, 0, 0}, Parse::Malformed},
        {"status set", {0x01, 0x11, 0x80, 0x05, 0, 0, 0, 1}, Parse::Malformed},
    };
    for (const Row& row : rows) {
        OpRequest request;
        size_t consumed = 0, needed = 0;
        std::string error;
        EXPECT_EQ(ParseOpRequest(row.bytes.data(), row.bytes.size(), &request, &consumed, &needed,
                                 &error),
                  row.expected)
            << row.name;
    }
    OpRequest request;
    size_t consumed = 0, needed = 0;
    ASSERT_EQ(ParseOpRequest(importBusId.data(), importBusId.size(), &request, &consumed, &needed,
                             nullptr),
              Parse::Complete);
    EXPECT_EQ(request.busId, "1-1");
    // 8 bytes of header and the 32-byte bus ID field, although the name itself has only three
    // characters.
    EXPECT_EQ(consumed, 40u);
}

// Checks replies at fixed offsets: command in bytes 0 to 3, sequence number in 4 to 7, status in
// 20 to 23, actual length in 24 to 27.
TEST(UsbipPacket, Replies) {
    const Bytes ret = EncodeRetSubmit(9, STATUS_STALL, {}, 0);
    ASSERT_EQ(ret.size(), URB_HEADER_SIZE);
    EXPECT_EQ(Bytes(ret.begin(), ret.begin() + 8), (Bytes{0, 0, 0, 3, 0, 0, 0, 9}));
    // The status is a negative number in two's complement, high byte first: 0xFFFFFFE0 is -32.
    EXPECT_EQ(Bytes(ret.begin() + 20, ret.begin() + 24), (Bytes{0xFF, 0xFF, 0xFF, 0xE0}));
    const Bytes withData = EncodeRetSubmit(1, 0, {0xAB, 0xCD}, 2);
    EXPECT_EQ(withData.size(), URB_HEADER_SIZE + 2);
    EXPECT_EQ(withData[27], 2);  // actual_length
    const Bytes unlinked = EncodeRetUnlink(5, STATUS_UNLINKED);
    EXPECT_EQ(unlinked[3], 4);
    // 0xFFFFFF98 is -104, the status that tells the host its transfer was unlinked.
    EXPECT_EQ(Bytes(unlinked.begin() + 20, unlinked.begin() + 24), (Bytes{0xFF, 0xFF, 0xFF, 0x98}));
    DeviceDescription d;
    d.busId = "1-1";
    d.idVendor = 0x04B4;
    d.idProduct = 0x00EA;
    d.interfaces = {{3, 0, 0}, {0xFF, 0, 0}};
    // Header, 312 bytes of device, 4 per interface.
    EXPECT_EQ(EncodeDevlistReply({d}).size(), 12u + 312u + 8u);
    // Unlike the device list, the import reply leaves out the interfaces: d has two of them and
    // they add nothing to the size.
    EXPECT_EQ(EncodeImportReply(0, d).size(), 8u + 312u);
    // With a nonzero status the reply ends after its 8-byte header and no device follows.
    EXPECT_EQ(EncodeImportReply(1, d).size(), 8u);
}

// The report descriptor declares each report of the catalogue once per kind,
// with its length less the ID byte.
TEST(UsbFunction, ReportDescriptorDeclaresTheCatalogue) {
    const Bytes d = HidReportDescriptor();
    size_t declared = 0;
    // Looks at every offset for a Report ID item (0x85, id) followed by a Report Count with two
    // data bytes (0x96, low, high). The main item comes after one more two-byte item, at i + 7,
    // with its data at i + 8; the bound keeps all nine bytes inside the descriptor.
    for (size_t i = 0; i + 9 <= d.size(); ++i) {
        if (d[i] != 0x85 || d[i + 2] != 0x96) continue;
        const uint8_t id = d[i + 1];
        const unsigned count = d[i + 3] | d[i + 4] << 8;
        const uint8_t main = d[i + 7];
        bool found = false;
        for (const auto& r : ReportCatalogue()) {
            // The item prefixes of HID main items: 0x81 is Input, 0x91 Output and 0xB1 Feature.
            const uint8_t expectedMain = r.type == ReportType::Input    ? 0x81
                                         : r.type == ReportType::Output ? 0x91
                                                                        : 0xB1;
            // ID, length and kind must all match the same catalogue entry. The catalogue's length
            // counts the ID byte, which the descriptor's count leaves out.
            found = found || (r.id == id && r.length - 1u == count && expectedMain == main);
        }
        EXPECT_TRUE(found) << "report " << int(id);
        ++declared;
    }
    // The loop alone would pass on a descriptor that declares too few reports, or none; the count
    // rules that out.
    EXPECT_EQ(declared, ReportCatalogue().size());
    // 0xC0 is End Collection, which has to close the descriptor.
    EXPECT_EQ(d.back(), 0xC0);
}

// A bus with one attached device and a record of its trace lines. The trace sink keeps a pointer
// to this object, so a Device must stay where it was constructed and not be copied or moved.
struct Device {
    explicit Device(bool vendorInterface, sim::Mode mode = sim::Mode::Application,
                    std::optional<std::string> serial = std::nullopt) {
        sim::DeviceConfig config;
        config.flashSize = 1u << 20;
        config.vendorInterface = vendorInterface;
        // No value and an empty string differ: nullopt leaves the simulator's default serial
        // number, while "" makes a device that has none.
        config.serial = std::move(serial);
        device = bus.Attach(mode, config);
        bus.SetTraceSink([this](const std::string& line) { trace.push_back(line); });
    }
    sim::SimulatedBus bus;
    sim::SimDevice device;
    std::vector<std::string> trace;
};

// Sends one control request. A setup shorter than 8 bytes is padded with zeros; it must not be
// longer, because the copy does not check the size of the array.
ControlResult Control(UsbFunction& f, Bytes setup, Bytes out = {}) {
    std::array<uint8_t, 8> s{};
    std::copy(setup.begin(), setup.end(), s.begin());
    return f.Control(s, out);
}

TEST(UsbFunction, DescriptorsFollowTheIdentity) {
    struct Row {
        bool vendorInterface;
        sim::Mode mode;
        uint16_t product;
        std::vector<uint8_t> classes;  // of the interfaces, in order
    };
    const std::vector<Row> rows = {
        {false, sim::Mode::Application, 0x00EA, {3}},
        {true, sim::Mode::Application, 0x00EA, {3, 0xFF}},
        {false, sim::Mode::BootLoader, 0x00F3, {0xFF}},
        {false, sim::Mode::BootProgrammer, 0x4720, {0xFF}},
    };
    // Each row gets its own bus and device, so no state carries over between modes.
    for (const Row& row : rows) {
        Device dev(row.vendorInterface, row.mode);
        UsbFunction f(dev.bus, dev.device, [](const std::string&) {});
        const auto device = Control(f, {0x80, 6, 0, 1, 0, 0, 64, 0});
        // Stops the test before the fixed offsets below are read from a shorter answer. The host
        // asks for 64 bytes and gets the 18 that a device descriptor has.
        ASSERT_EQ(device.in.size(), 18u);
        // idProduct, low byte first as in all USB descriptors.
        EXPECT_EQ(device.in[10] | device.in[11] << 8, row.product);
        const auto config = Control(f, {0x80, 6, 0, 2, 0, 0, 0xFF, 0});
        ASSERT_GE(config.in.size(), 9u);
        // wTotalLength covers the configuration descriptor and everything behind it, so it must
        // equal the size of the whole answer.
        EXPECT_EQ(config.in[2] | config.in[3] << 8, static_cast<int>(config.in.size()));
        EXPECT_EQ(config.in[4], row.classes.size());
        std::vector<uint8_t> classes;
        // Steps from descriptor to descriptor by bLength, the first byte of each, which therefore
        // must not be zero. Type 4 is an interface descriptor, with its class at offset 5.
        for (size_t i = 0; i + 1 < config.in.size(); i += config.in[i])
            if (config.in[i + 1] == 4) classes.push_back(config.in[i + 5]);
        EXPECT_EQ(classes, row.classes);
        // A short read gets the first bytes only.
        EXPECT_EQ(Control(f, {0x80, 6, 0, 2, 0, 0, 9, 0}).in.size(), 9u);
        EXPECT_TRUE(Control(f, {0x80, 6, 0, 7, 0, 0, 10, 0}).stall);  // no such descriptor
    }
}

// The application firmware names its serial number as string 3, in UTF-16LE;
// a device without one, and the boot loader, name none and stall on string 3.
TEST(UsbFunction, TheSerialNumberIsAStringOfTheApplicationFirmware) {
    struct Row {
        const char* name;
        sim::Mode mode;
        std::optional<std::string> serial;
        uint8_t index;  // iSerialNumber
        // Empty means that the request for string 3 must stall.
        Bytes descriptor;
    };
    // The second text is U+00C4 and U+1D11E. The latter needs the surrogate pair D834 DD1E, so
    // there are three units, and bLength is 2 + 3 * 2 = 8. The boot loader row sets a serial
    // number to show that the mode alone keeps it from being named.
    const Row rows[] = {
        {"default", sim::Mode::Application, std::nullopt, 3, {20,  3,   'S', 0,   'I', 0,   'M',
                                                              0,   '0', 0,   '0', 0,   '0', 0,
                                                              '0', 0,   '0', 0,   '1', 0}},
        {"beyond the BMP",
         sim::Mode::Application,
         "\xc3\x84\xf0\x9d\x84\x9e",
         3,
         {8, 3, 0xC4, 0, 0x34, 0xD8, 0x1E, 0xDD}},
        {"none", sim::Mode::Application, "", 0, {}},
        {"boot loader", sim::Mode::BootLoader, "X1", 0, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Device dev(false, row.mode, row.serial);
        UsbFunction f(dev.bus, dev.device, [](const std::string&) {});
        const auto device = Control(f, {0x80, 6, 0, 1, 0, 0, 18, 0});
        ASSERT_EQ(device.in.size(), 18u);
        EXPECT_EQ(device.in[16], row.index);
        // wValue 0x0303 asks for a string descriptor (type 3) with index 3; wIndex 0x0409 is the
        // language, US English.
        const auto text = Control(f, {0x80, 6, 3, 3, 0x09, 0x04, 0xFF, 0});
        EXPECT_EQ(text.stall, row.descriptor.empty());
        // For the rows that stall this also checks that no data comes with the stall.
        EXPECT_EQ(text.in, row.descriptor);
    }
}

// Whatever text comes in, the descriptor is well formed: bLength is its size,
// at most 126 units, a surrogate pair never split, bad UTF-8 as U+FFFD.
TEST(UsbFunction, StringDescriptorsHoldAnyTextWithinTheirLength) {
    // U+1D11E: four bytes in UTF-8, two units in UTF-16.
    const std::string pair = "\xf0\x9d\x84\x9e";
    struct Row {
        std::string text;
        size_t size;
        Bytes start;  // the first bytes
    };
    // Each byte that cannot be decoded gives its own U+FFFD: the encoded surrogate has three, so 2
    // + 3 * 2 = 8. The limit is 2 + 126 * 2 = 254 bytes. After 125 letters only one unit is free,
    // so the pair is dropped whole and 252 bytes remain; after 124 it just fits.
    const Row rows[] = {
        {"", 2, {2, 3}},
        {"\xff", 4, {4, 3, 0xFD, 0xFF}},
        {"\xe2\x82", 6, {6, 3, 0xFD, 0xFF, 0xFD, 0xFF}},      // cut short
        {"\xed\xa0\x80", 8, {8, 3, 0xFD, 0xFF, 0xFD, 0xFF}},  // an encoded surrogate
        {std::string(130, 'A'), 254, {254, 3, 'A', 0}},
        {std::string(125, 'A') + pair, 252, {252, 3}},
        {std::string(124, 'A') + pair, 254, {254, 3}},
    };
    for (const Row& row : rows) {
        const Bytes d = StringDescriptor(row.text);
        EXPECT_EQ(d.size(), row.size) << row.text;
        // Guards the range below, which would otherwise run past the end of a descriptor that is
        // too short.
        ASSERT_GE(d.size(), row.start.size());
        EXPECT_EQ(Bytes(d.begin(), d.begin() + static_cast<long>(row.start.size())), row.start)
            << row.text;
        EXPECT_EQ(d[0], d.size());
    }
}

// Class and vendor requests reach the device model: the bus traces them as
// the in-process simulator does, answers come from byte 0.
TEST(UsbFunction, RequestsBecomeExchanges) {
    Device dev(true);
    // Sets the value that the read of feature report 7 returns below as its first byte.
    dev.device.SetInput(2);
    UsbFunction f(dev.bus, dev.device, [](const std::string&) {});
    // Drops whatever the setup has traced, so that the comparison at the end sees only the control
    // requests.
    dev.trace.clear();
    // GET_REPORT(Feature 7), 2 bytes: answer from byte 0, the ID not repeated.
    EXPECT_EQ(Control(f, {0xA1, 1, 7, 3, 0, 0, 2, 0}).in, (Bytes{2, 0}));
    // SET_REPORT(Feature 7): the data stage starts with the ID.
    EXPECT_FALSE(Control(f, {0x21, 9, 7, 3, 0, 0, 2, 0}, {7, 1}).stall);
    // A data stage that does not start with the ID never reaches the device.
    EXPECT_TRUE(Control(f, {0x21, 9, 7, 3, 0, 0, 2, 0}, {8, 1}).stall);
    // SET_REPORT(Output 9), then GET_REPORT(Input 10) asked longer than the report.
    EXPECT_FALSE(Control(f, {0x21, 9, 9, 2, 0, 0, 4, 0}, {9, 0x10, 0, 1}).stall);
    // The last two setup bytes are wLength, low byte first: 0, 1 asks for 256 bytes.
    const auto reply = Control(f, {0xA1, 1, 10, 1, 0, 0, 0, 1});
    EXPECT_EQ(reply.in.size(), 36u);  // the report's length
    EXPECT_EQ(reply.in[0], sim::DEFAULT_FPGA_VERSION);
    EXPECT_TRUE(Control(f, {0xA1, 1, 99, 1, 0, 0, 4, 0}).stall);  // unknown report
    // Vendor: the presence check on the vendor interface.
    EXPECT_EQ(Control(f, {0xC0, 0xA0, 0, 0, 0, 0, 1, 0}).in.size(), 1u);
    EXPECT_FALSE(Control(f, {0x21, 0x0A, 0, 0, 0, 0, 0, 0}).stall);  // SET_IDLE: no exchange
    // The refused data stage and SET_IDLE leave no line here. Unknown report 99 (0x63) does reach
    // the device, and its failure there becomes the stall. The read of report 10 goes over the bus
    // with all 256 bytes asked for; only the answer to the host is cut to 36.
    EXPECT_EQ(dev.trace,
              (std::vector<std::string>{
                  "hid get_feature 0700 ok 0200",
                  "hid set_feature 0701 ok",
                  "hid set_output 09100001 ok",
                  "hid get_input 0a" + std::string(510, '0') + " ok 1c" + std::string(510, '0'),
                  "hid get_input 63000000 fail",
                  "usb in a0 0000 0000 1 ok 00",
              }));
}

// Requests are accepted by the interfaces present: the application firmware without its vendor
// interface refuses vendor requests, and the boot loader, which has only a vendor interface,
// refuses HID requests.
TEST(UsbFunction, WithoutAVendorInterfaceVendorRequestsStall) {
    Device dev(false);
    UsbFunction f(dev.bus, dev.device, [](const std::string&) {});
    EXPECT_TRUE(Control(f, {0xC0, 0xA0, 0, 0, 0, 0, 1, 0}).stall);
    Device boot(false, sim::Mode::BootLoader);
    UsbFunction b(boot.bus, boot.device, [](const std::string&) {});
    EXPECT_TRUE(Control(b, {0xA1, 1, 7, 3, 0, 0, 2, 0}).stall);  // no HID interface
    // The boot loader has its vendor interface even though the configuration does not ask for one,
    // so this write of two bytes is accepted.
    EXPECT_FALSE(Control(b, {0x40, 0xA0, 0, 0x10, 0, 0, 2, 0}, {1, 2}).stall);
    EXPECT_EQ(boot.device.ReadRam(0x1000, 2), (Bytes{1, 2}));  // wValue 0x1000, wIndex 0
}

}  // namespace
}  // namespace qzn::usbip
