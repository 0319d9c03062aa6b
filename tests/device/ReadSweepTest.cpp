// Fault sweep over the small reading operations against the simulated device:
// each exchange of each operation is failed, unplugged and answered short in
// turn. A failed or lost exchange fails the operation; a short answer fails it
// where the answer is used and changes nothing where it is not (a report sent).
// A success always gives what the clean run gave.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "SimulatedBus.h"
#include "protocol/RegisterAccess.h"
#include "transport/HidTransport.h"

namespace qzn {
namespace {

// The value is kept as text so that operations with unlike results can be compared with the clean
// run in one way.
struct Outcome {
    bool ok = false;
    std::string value;  // what the operation read, as text
};

struct ReadOperation {
    const char* name;
    std::function<Outcome(HidDevice&)> run;
};

// The comma after each byte keeps different data different: {1, 23} gives "1,23," and {12, 3}
// gives "12,3,".
std::string Bytes(const std::vector<uint8_t>& data) {
    std::string out;
    for (uint8_t b : data) out += std::to_string(b) + ",";
    return out;
}

Outcome RegisterRead(HidDevice& hid, RequestKind kind, uint8_t device, uint16_t reg, size_t n) {
    std::vector<uint8_t> data(n, 0);
    const bool ok = HidRegisterRead(hid, kind, device, reg, data) == ResultCode::Success;
    return {ok, Bytes(data)};
}

const std::vector<ReadOperation>& Operations() {
    // Built once and returned by reference, so a pointer to an entry stays valid for later calls.
    static const std::vector<ReadOperation> table = {
        {"status",
         [](HidDevice& hid) {
             VideoStatusReport status;
             const bool ok = HidQueryVideoStatus(hid, status) == ResultCode::Success;
             return Outcome{ok, std::to_string(status.input) + " " +
                                    std::to_string(status.resolution) + " " + status.format};
         }},
        {"firmware version",
         [](HidDevice& hid) {
             std::string version;
             // Braced initialisers are evaluated from left to right, so the query has filled
             // version before it is copied into the outcome. Call parentheses would not promise
             // that order.
             return Outcome{QueryFirmwareVersion(hid, version), version};
         }},
        {"FPGA version",
         [](HidDevice& hid) {
             uint8_t value = 0;
             const bool ok = QueryFpgaVersion(hid, value);
             return Outcome{ok, std::to_string(value)};
         }},
        {"I2C read",
         [](HidDevice& hid) {
             return RegisterRead(hid, RequestKind::ReadI2c, FPGA_VERSION_DEVICE, 0, 4);
         }},
        {"LMH0394 read",
         [](HidDevice& hid) { return RegisterRead(hid, RequestKind::ReadLmh0394, 0, 2, 3); }},
        {"camera read",
         [](HidDevice& hid) { return RegisterRead(hid, RequestKind::ReadCamera, 0, 0x3000, 2); }},
        {"panel read",
         [](HidDevice& hid) {
             PanelBuffer buffer{};
             // The report ID goes in at byte 0 of the buffer that also receives the answer. Only
             // the 12 bytes asked for are compared.
             buffer[0] = HID_FIRMWARE_VERSION;
             const bool ok = HidPanelRead(hid, buffer, 12);
             return Outcome{ok, Bytes({buffer.begin(), buffer.begin() + 12})};
         }},
    };
    return table;
}

struct SweepRun {
    Outcome outcome;
    std::vector<std::string> exchanges;
    bool fired = false;
};

// Runs the operation once on a fresh bus, so no fault or exchange count carries over from an
// earlier run. A null fault gives the clean run, which counts as fired. If the device cannot be
// opened, the default outcome is returned, with ok and fired both false.
SweepRun RunWith(const ReadOperation& op, const sim::Fault* fault) {
    sim::SimulatedBus bus;
    std::mutex mutex;
    SweepRun run;
    bus.SetTraceSink([&](const std::string& line) {
        std::lock_guard lock(mutex);
        // Only lines that start with "hid " are kept, because the sweep uses a line's index to say
        // which HID exchange to fault. Any other line in the list would shift that index.
        if (line.rfind("hid ", 0) == 0) run.exchanges.push_back(line);
    });
    sim::SimDevice device = bus.Attach(sim::Mode::Application);
    const int id = fault ? device.InjectFault(*fault) : -1;
    auto hid = bus.Open(device.HidPath());
    if (!hid) return run;
    run.outcome = op.run(*hid);
    run.fired = fault == nullptr || device.FaultFired(id);
    return run;
}

TEST(ReadSweep, EveryExchangeOfEveryReadingOperation) {
    for (const ReadOperation& op : Operations()) {
        SCOPED_TRACE(op.name);
        const SweepRun clean = RunWith(op, nullptr);
        ASSERT_TRUE(clean.outcome.ok);
        // Without a recorded exchange the loop below would have nothing to do and the test would
        // pass unproved.
        ASSERT_FALSE(clean.exchanges.empty());
        for (size_t i = 0; i < clean.exchanges.size(); ++i) {
            const std::string& x = clean.exchanges[i];
            // Only the get exchanges bring back data, so only there can a short answer make the
            // operation fail.
            const bool answer = x.rfind("hid get_", 0) == 0;
            for (sim::FaultKind kind :
                 {sim::FaultKind::Fail, sim::FaultKind::Unplug, sim::FaultKind::Short}) {
                SCOPED_TRACE(::testing::Message()
                             << "kind " << static_cast<int>(kind) << " at " << i << ": " << x);
                // The fault position counts from 1, hence i + 1. The -1 stands where the next test
                // names a report ID, and the 0 is the length of a short answer. An operation with
                // two exchanges gets six faulted runs.
                const sim::Fault fault{kind, sim::Exchange::AnyHid, -1, static_cast<int>(i + 1), 0};
                const SweepRun r = RunWith(op, &fault);
                // A fault that never fired would leave a clean run, whose success says nothing
                // about the fault.
                EXPECT_TRUE(r.fired);
                const bool fails = kind != sim::FaultKind::Short || answer;
                EXPECT_EQ(r.outcome.ok, !fails);
                if (r.outcome.ok) {
                    EXPECT_EQ(r.outcome.value, clean.outcome.value);
                }
            }
        }
    }
}

// An answer with every byte that is used, and no more, is a whole answer.
TEST(ReadSweep, ShortAnswerThatHoldsTheUsedBytesIsWhole) {
    // The field used is the number of answer bytes the operation needs. Each row is run on both
    // sides of that limit: the I2C read of 4 bytes must fail with 3 and succeed with 4, giving the
    // clean value.
    struct Row {
        const char* op;
        uint8_t reportId;
        size_t used;
    };
    const Row rows[] = {
        {"firmware version", HID_FIRMWARE_VERSION, 12},
        {"FPGA version", HID_I2C_READ_REPLY, 1},
        {"I2C read", HID_I2C_READ_REPLY, 4},
        {"status", HID_VIDEO_FORMAT, 6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.op);
        const ReadOperation* op = nullptr;
        for (const auto& o : Operations())
            if (std::string(o.name) == row.op) op = &o;
        // The rows find their operation by its name in the table, so a renamed entry stops here
        // instead of being dereferenced as null.
        ASSERT_NE(op, nullptr);
        const SweepRun clean = RunWith(*op, nullptr);
        for (size_t length : {row.used - 1, row.used}) {
            const sim::Fault fault{sim::FaultKind::Short, sim::Exchange::HidGetInput, row.reportId,
                                   1, length};
            const SweepRun r = RunWith(*op, &fault);
            EXPECT_TRUE(r.fired);
            EXPECT_EQ(r.outcome.ok, length == row.used) << length;
            if (r.outcome.ok) {
                EXPECT_EQ(r.outcome.value, clean.outcome.value);
            }
        }
    }
}

}  // namespace
}  // namespace qzn
