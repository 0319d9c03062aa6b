// SendVendorCommand over a scripted control pipe: chunking, the kept
// settings, short and empty transfers.
#include <gtest/gtest.h>

#include <deque>
#include <numeric>

#include "protocol/VendorCommand.h"
#include "protocol/VendorUsbDevice.h"

namespace qzn {
namespace {

// The setup fields of one control transfer as the device received them. The data of out transfers
// is kept apart, in ScriptedBus::sent.
struct Transfer {
    uint8_t type, request;
    uint16_t value, index, length;
};

// One device on route B whose transfers move what the script says.
class ScriptedBus : public UsbBus {
  public:
    // Holds a plain pointer back to the bus, set by Open, so the bus must outlive its devices. The
    // tests declare the bus first for that reason.
    struct Dev : UsbDevice {
        ScriptedBus* bus;
        uint16_t VendorId() const override { return 0x04B4; }
        uint16_t ProductId() const override { return 0x00F3; }
        std::string Path() const override { return "usb:1"; }
        bool ControlTransfer(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                             uint8_t* data, uint16_t length, unsigned, int* moved) override {
            // Recorded before the outcome is decided, so a failed transfer is listed too: "failure
            // ends it" expects both 65535 and 4465.
            bus->transfers.push_back({type, request, value, index, length});
            int n = length;
            bool ok = true;
            // Each transfer uses up one script entry. Once the script is empty, transfers succeed
            // and move all their bytes.
            if (!bus->script.empty()) {
                n = bus->script.front().first;
                ok = bus->script.front().second;
                bus->script.pop_front();
            }
            // Bit 7 of the request type gives the direction: 0xC0 reads from the device, 0x40
            // writes to it.
            if (type & 0x80) {
                // The counter runs on across transfers, so a chunk stored at the wrong offset
                // breaks the sequence wherever the shift is not a multiple of 256.
                for (int i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(bus->next++);
            } else {
                // Only the bytes counted as moved are kept, so a short transfer adds just its
                // first n.
                bus->sent.insert(bus->sent.end(), data, data + n);
            }
            *moved = n;
            return ok;
        }
        void ResetControlPipe() override {}
    };
    std::vector<UsbDeviceInfo> Enumerate(UsbRoute) override {
        return {{"usb:1", 0x04B4, 0x00F3, {}}};
    }
    // Index 0 is the only device, and any other index gives null, which FailsWithoutAnOpenDevice
    // relies on.
    std::unique_ptr<UsbDevice> Open(UsbRoute, int index) override {
        if (index != 0) return nullptr;
        auto d = std::make_unique<Dev>();
        d->bus = this;
        return d;
    }
    std::vector<Transfer> transfers;
    std::deque<std::pair<int, bool>> script;  // bytes moved, success; empty: all moved
    std::vector<uint8_t> sent;
    unsigned next = 0;
};

// wLength has 16 bits, so 65535 is the most one transfer can ask for: 70000 becomes 65535 + 4465.
// A transfer that fails or moves fewer bytes than asked ends the command with false.
TEST(SendVendorCommand, SplitsIntoTransfersOfAtMost65535BytesWithTheSameValueAndIndex) {
    const struct {
        const char* name;
        bool in;
        int32_t length;
        std::deque<std::pair<int, bool>> script;
        bool result;
        std::vector<uint16_t> lengths;  // wLength of each transfer
    } cases[] = {
        {"no data stage", false, 0, {}, true, {0}},
        {"out 70000", false, 70000, {}, true, {65535, 4465}},
        {"in 65535", true, 65535, {}, true, {65535}},
        // The rest would be read at the same value and index again: into the wrong place.
        {"in short answer ends it", true, 10, {{4, true}}, false, {10}},
        {"out short ends it", false, 10, {{4, true}}, false, {10}},
        {"failure ends it", false, 70000, {{65535, true}, {0, false}}, false, {65535, 4465}},
        {"no bytes moved ends it", true, 8, {{0, true}}, false, {8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBus bus;
        bus.script = c.script;
        // The constructor already opens the device; no call to Open is needed before the check.
        VendorUsbDevice device(&bus, UsbRoute::DriverB);
        ASSERT_TRUE(device.IsOpen());
        std::vector<uint8_t> buffer(static_cast<size_t>(c.length));
        // The values wrap after 255, so byte i holds i mod 256, also across the boundary between
        // two chunks.
        std::iota(buffer.begin(), buffer.end(), uint8_t{0});
        VendorCommand cmd;
        cmd.buffer = buffer.empty() ? nullptr : buffer.data();
        cmd.request = 0xC2;
        cmd.value = 1;
        cmd.index = 0x0400;
        cmd.length = c.length;
        cmd.in = c.in;
        EXPECT_EQ(SendVendorCommand(device, cmd), c.result);
        std::vector<uint16_t> lengths;
        for (const Transfer& t : bus.transfers) {
            lengths.push_back(t.length);
            EXPECT_EQ(t.type, c.in ? 0xC0 : 0x40);
            EXPECT_EQ(t.request, 0xC2);
            EXPECT_EQ(t.value, 1);
            EXPECT_EQ(t.index, 0x0400);
        }
        // Shows both the split and the stop: a transfer sent after a short one would add a length
        // here.
        EXPECT_EQ(lengths, c.lengths);
        if (c.result && !c.in) {
            EXPECT_EQ(bus.sent, buffer);
        }
        if (c.result && c.in) {
            for (size_t i = 0; i < buffer.size(); ++i)
                ASSERT_EQ(buffer[i], static_cast<uint8_t>(i));
        }
    }
}

// The command names no timeout, yet the endpoint afterwards holds 10000 ms next to the command's
// request code, index and direction, where 1 stands for in.
TEST(SendVendorCommand, SettingsStayOnTheEndpointAfterwards) {
    ScriptedBus bus;
    VendorUsbDevice device(&bus, UsbRoute::DriverB);
    uint8_t byte = 0;
    VendorCommand cmd{&byte, 0xC4, 0, 7, 1, true};
    ASSERT_TRUE(SendVendorCommand(device, cmd));
    const ControlEndpoint* ep = device.ControlEndPt();
    EXPECT_EQ(ep->requestCode, 0xC4);
    EXPECT_EQ(ep->index, 7);
    EXPECT_EQ(ep->direction, 1);
    EXPECT_EQ(ep->timeoutMs, 10000u);
}

TEST(SendVendorCommand, FailsWithoutAnOpenDevice) {
    ScriptedBus bus;
    VendorUsbDevice device(&bus, UsbRoute::DriverB);
    // The constructor had opened device 0. The failed Open must not leave that one in use, or the
    // command below would still succeed.
    EXPECT_FALSE(device.Open(1));  // only one device on the route
    VendorCommand cmd{nullptr, 0xC4, 1, 0, 0, false};
    EXPECT_FALSE(SendVendorCommand(device, cmd));
}

}  // namespace
}  // namespace qzn
