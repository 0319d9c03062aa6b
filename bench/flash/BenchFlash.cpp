// Writes and reads back a 4 MiB bitstream and a 512 KiB firmware image against
// the simulator, over HID and over vendor requests, with a set latency per
// exchange (one HID report or one control transfer). Prints per road and
// operation: exchanges, the transport's modelled time (exchanges x latency +
// the protocol's own waits), the measured wall time and their ratio (goal:
// at most 1.02 per road), and where the time beyond the model went: exchanges
// that ended late (the scheduler) and the program's own work between them.
//
//   bench_flash [latency_us] [sleep|spin]     (default 125 sleep)
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConfiguratorOnSurface.h"
#include "FakeSurface.h"
#include "ManualDispatcher.h"
#include "SimImages.h"
#include "SimulatedBus.h"
#include "protocol/FlashLayout.h"
#include "protocol/VendorUsbDevice.h"
#include "service/Configurator.h"

namespace qzn {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int HID_ERASE_WAIT_MS = 100;
// Wall time over modelled time per road: the protocol's own work between
// exchanges is to stay within 2 % of the exchanges themselves.
constexpr double RATIO_GOAL = 1.02;

struct Counters {
    std::atomic<long> exchanges{0};
    std::atomic<long> busyAnswers{0};  // HID erase status "busy": a 100 ms wait follows
    // Time exchanges took beyond their latency: the sleep's or spin's late end
    // (the scheduler's, not the protocol's), or a device model slower than the latency.
    std::atomic<long long> overrunNs{0};
};

// How an exchange's latency is spent: sleeping to an absolute deadline (timer
// slack cut to 1 ns), or spinning on the clock. Spinning is exact on an idle
// machine; a sleeping thread keeps its place better on a busy one.
bool g_spin = false;

// One exchange takes the latency in all, the simulated device's own work
// included (it stands in for the device).
template <class F>
bool Exchange(Counters& c, std::chrono::microseconds latency, F f) {
    thread_local const bool slackSet = prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0;
    (void)slackSet;
    const auto end = Clock::now() + latency;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += static_cast<long>(latency.count()) * 1000;
    deadline.tv_sec += deadline.tv_nsec / 1000000000L;
    deadline.tv_nsec %= 1000000000L;
    const bool ok = f();
    if (g_spin) {
        while (Clock::now() < end) {
        }
    } else {
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
        }
    }
    c.overrunNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - end).count();
    return ok;
}

class SlowHid : public HidDevice {
  public:
    SlowHid(std::unique_ptr<HidDevice> inner, Counters& c, std::chrono::microseconds l)
        : m_inner(std::move(inner)), m_c(c), m_latency(l) {}
    bool SetFeature(const uint8_t* b, size_t n) override {
        return Step([&] { return m_inner->SetFeature(b, n); });
    }
    bool GetFeature(uint8_t* b, size_t n, size_t& got) override {
        return Step([&] { return m_inner->GetFeature(b, n, got); });
    }
    bool SetOutputReport(const uint8_t* b, size_t n) override {
        return Step([&] { return m_inner->SetOutputReport(b, n); });
    }
    bool GetInputReport(uint8_t* b, size_t n, size_t& got) override {
        const uint8_t id = b[0];
        const bool ok = Step([&] { return m_inner->GetInputReport(b, n, got); });
        if (ok && id == 6 && b[0] != 0) ++m_c.busyAnswers;
        return ok;
    }

  private:
    template <class F>
    bool Step(F f) {
        ++m_c.exchanges;
        return Exchange(m_c, m_latency, f);
    }
    std::unique_ptr<HidDevice> m_inner;
    Counters& m_c;
    std::chrono::microseconds m_latency;
};

class SlowUsbDevice : public UsbDevice {
  public:
    SlowUsbDevice(std::unique_ptr<UsbDevice> inner, Counters& c, std::chrono::microseconds l)
        : m_inner(std::move(inner)), m_c(c), m_latency(l) {}
    uint16_t VendorId() const override { return m_inner->VendorId(); }
    uint16_t ProductId() const override { return m_inner->ProductId(); }
    std::string Path() const override { return m_inner->Path(); }
    bool ControlTransfer(uint8_t t, uint8_t r, uint16_t v, uint16_t i, uint8_t* d, uint16_t n,
                         unsigned timeoutMs, int* moved) override {
        ++m_c.exchanges;
        return Exchange(m_c, m_latency, [&] {
            return m_inner->ControlTransfer(t, r, v, i, d, n, timeoutMs, moved);
        });
    }
    void ResetControlPipe() override { m_inner->ResetControlPipe(); }

  private:
    std::unique_ptr<UsbDevice> m_inner;
    Counters& m_c;
    std::chrono::microseconds m_latency;
};

class SlowUsbBus : public UsbBus {
  public:
    SlowUsbBus(UsbBus& inner, Counters& c, std::chrono::microseconds l)
        : m_inner(inner), m_c(c), m_latency(l) {}
    std::vector<UsbDeviceInfo> Enumerate(UsbRoute route) override {
        return m_inner.Enumerate(route);
    }
    std::unique_ptr<UsbDevice> Open(UsbRoute route, int index) override {
        auto device = m_inner.Open(route, index);
        if (!device) return nullptr;
        return std::make_unique<SlowUsbDevice>(std::move(device), m_c, m_latency);
    }

  private:
    UsbBus& m_inner;
    Counters& m_c;
    std::chrono::microseconds m_latency;
};

struct Row {
    std::string road, operation;
    long exchanges = 0;
    double modelledMs = 0, wallMs = 0, overrunMs = 0;
    bool ok = false;
};

class Bench {
  public:
    explicit Bench(std::chrono::microseconds latency) : m_latency(latency) {
        char pattern[] = "/tmp/qzn_bench_XXXXXX";
        m_dir = mkdtemp(pattern);
    }
    ~Bench() { std::filesystem::remove_all(m_dir); }

    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    // Runs one request on the worker and times it from hand-over to completion.
    Row Run(test::ConfiguratorOnSurface& dlg, test::FakeSurface& surface,
            ManualDispatcher& dispatcher, Counters& c, std::shared_ptr<DeviceRequest> request,
            const std::string& road, const std::string& operation) {
        const auto statuses = [&] {
            int n = 0;
            const std::string log = surface.Log();
            for (size_t at = log.find("Transfer status: "); at != std::string::npos;
                 at = log.find("Transfer status: ", at + 1))
                ++n;
            return n;
        };
        const int before = statuses();
        c.exchanges = 0;
        c.busyAnswers = 0;
        c.overrunNs = 0;
        const auto start = Clock::now();
        dlg.StartRequest(std::move(request));
        dispatcher.RunUntil([&] { return statuses() > before; }, 600000);
        const auto end = Clock::now();
        Row row;
        row.road = road;
        row.operation = operation;
        row.exchanges = c.exchanges;
        row.modelledMs =
            static_cast<double>(c.exchanges) * static_cast<double>(m_latency.count()) / 1000.0 +
            static_cast<double>(c.busyAnswers) * HID_ERASE_WAIT_MS;
        row.wallMs = std::chrono::duration<double, std::milli>(end - start).count();
        row.overrunMs = static_cast<double>(c.overrunNs) / 1e6;
        const std::string log = surface.Log();
        row.ok = statuses() == before + 1 &&
                 log.substr(log.rfind("Transfer status: ")) == "Transfer status: success.\n";
        while (!dlg.Idle()) dispatcher.RunUntil([] { return false; }, 1);
        return row;
    }

    std::vector<Row> HidRoad(const Bytes& bit, const Bytes& firmware) {
        std::vector<Row> rows;
        sim::SimulatedBus::Options options;
        options.reenumerationDelayMs = 1;
        options.eraseBusyPolls = 1;
        sim::SimulatedBus bus(options);
        sim::SimDevice device = bus.Attach(sim::Mode::Application);
        Counters c;
        test::FakeSurface surface;
        ManualDispatcher dispatcher;
        test::ConfiguratorOnSurface dlg(surface, dispatcher, nullptr, nullptr);
        dlg.OnInitDialog(Path("configurator"));
        auto open = [&] {
            bus.Settle();
            dlg.Session().AdoptHid(
                std::make_unique<SlowHid>(bus.Open(device.HidPath()), c, m_latency));
        };

        open();
        rows.push_back(
            Run(dlg, surface, dispatcher, c, FpgaWrite(false), "HID", "write 4 MiB bitstream"));
        rows.back().ok &= device.ReadFlash(FPGA_DATA_ADDRESS, bit.size()) == bit;

        open();  // the device reset itself after the write
        rows.push_back(Run(dlg, surface, dispatcher, c, ReadBack(Path("back-hid.bit")), "HID",
                           "read back bitstream"));
        {
            const Bytes back = Read(Path("back-hid.bit"));
            rows.back().ok &=
                back.size() >= bit.size() &&
                Bytes(back.begin(), back.begin() + static_cast<long>(bit.size())) == bit;
        }

        rows.push_back(Run(dlg, surface, dispatcher, c, FirmwareWrite(BootStage::None), "HID",
                           "write 512 KiB firmware"));
        rows.back().ok &= device.ReadFlash(0, firmware.size()) == firmware;
        dlg.OnDestroy();
        return rows;
    }

    std::vector<Row> VendorRoad(const Bytes& bit, const Bytes& firmware) {
        std::vector<Row> rows;
        sim::SimulatedBus::Options options;
        options.reenumerationDelayMs = 1;
        options.eraseBusyPolls = 1;
        sim::SimulatedBus bus(options);
        sim::DeviceConfig config;
        config.vendorInterface = true;
        sim::SimDevice device = bus.Attach(sim::Mode::Application, config);
        Counters c;
        SlowUsbBus slow(bus, c, m_latency);
        test::FakeSurface surface;
        ManualDispatcher dispatcher;
        // No bus for the window's own device list: the bench opens the device itself.
        test::ConfiguratorOnSurface dlg(surface, dispatcher, nullptr, nullptr);
        dlg.OnInitDialog(Path("configurator"));
        auto open = [&] {
            bus.Settle();
            dlg.Session().AdoptVendor(
                std::make_unique<VendorUsbDevice>(&slow, UsbRoute::DriverB, dlg.AbortFlag()));
        };

        open();
        rows.push_back(
            Run(dlg, surface, dispatcher, c, FpgaWrite(false), "vendor", "write 4 MiB bitstream"));
        rows.back().ok &= device.ReadFlash(FPGA_DATA_ADDRESS, bit.size()) == bit;

        rows.push_back(Run(dlg, surface, dispatcher, c, ReadBack(Path("back-vendor.bit")), "vendor",
                           "read back bitstream"));
        rows.back().ok &= Read(Path("back-vendor.bit")) == bit;

        // The firmware goes through the boot programmer.
        dlg.Session().Close();
        device.Unplug();
        device.PlugAs(sim::Mode::BootProgrammer);
        open();
        rows.push_back(Run(dlg, surface, dispatcher, c,
                           FirmwareWrite(BootStage::FirmwareProgrammerBack), "vendor",
                           "write 512 KiB firmware"));
        rows.back().ok &= device.ReadFlash(0, firmware.size()) == firmware;
        dlg.OnDestroy();
        return rows;
    }

    // The requests as the buttons would start them, on the bench's files.
    std::shared_ptr<DeviceRequest> FpgaWrite(bool bootLoader) const {
        ImageBytes image;
        image.Read(Path("design.bit"), INT32_MAX);
        return std::make_shared<FpgaWriteRequest>(image, bootLoader, BootStage::None,
                                                  BootProgrammerSource{});
    }
    std::shared_ptr<DeviceRequest> ReadBack(const std::string& path) const {
        return std::make_shared<FpgaReadBackRequest>(std::make_unique<ReadBackFile>(path), path);
    }
    std::shared_ptr<DeviceRequest> FirmwareWrite(BootStage stage) const {
        ImageBytes image;
        image.Read(Path("Update.img"), INT32_MAX);
        // Past the hand-over the boot programmer is open: the request writes at once.
        return std::make_shared<FirmwareUpdateRequest>(image, FirmwareMedium::SpiFlash,
                                                       stage != BootStage::None, stage,
                                                       BootProgrammerSource{});
    }

    static Bytes Read(const std::string& path) {
        Bytes out;
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) return out;
        uint8_t chunk[65536];
        size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0)
            out.insert(out.end(), chunk, chunk + got);
        std::fclose(f);
        return out;
    }
    void Write(const std::string& name, const Bytes& bytes) const {
        std::FILE* f = std::fopen(Path(name).c_str(), "wb");
        if (f == nullptr) return;
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

  private:
    std::chrono::microseconds m_latency;
    std::string m_dir;
};

// An application image of exactly `size` bytes that the update accepts (bytes
// after the closing section are refused): the simulator's image with filler
// sections, all inside the controller's 512 KiB RAM at 0x40000000.
Bytes FirmwareImage(size_t size) {
    const Bytes base = sim::BuildApplicationImage(sim::UPDATE_FIRMWARE_VERSION);
    auto image = sim::ParseBootImage(base.data(), base.size());
    size_t left = size - base.size();  // both whole words
    for (uint32_t seed = 7; left > 0; ++seed) {
        const size_t data = std::min<size_t>(left - 8, 0x40000);
        image->sections.push_back({0x40040000, sim::Filler(data, seed)});
        left -= 8 + data;
    }
    return sim::BuildBootImage(*image);
}

double LoadAverage() {
    double load = -1;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = -1;
        std::fclose(f);
    }
    return load;
}

}  // namespace
}  // namespace qzn

int main(int argc, char** argv) {
    using namespace qzn;
    const long latencyUs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 125;
    const std::string mode = argc > 2 ? argv[2] : "sleep";
    if (latencyUs <= 0 || (mode != "sleep" && mode != "spin")) {
        std::fprintf(stderr, "usage: bench_flash [latency_us] [sleep|spin]\n");
        return 2;
    }
    g_spin = mode == "spin";
    Bench bench{std::chrono::microseconds(latencyUs)};
    const Bytes bit = sim::BuildBitstream(4u << 20, 42);
    const Bytes firmware = FirmwareImage(512u << 10);
    bench.Write("design.bit", bit);
    bench.Write("Update.img", firmware);

    const double loadBefore = LoadAverage();
    std::vector<Row> rows = bench.HidRoad(bit, firmware);
    for (Row& row : bench.VendorRoad(bit, firmware)) rows.push_back(row);

    std::printf(
        "latency per exchange: %ld us (%s); HID erase wait: %d ms per busy answer; "
        "load average %.2f before, %.2f after\n",
        latencyUs, mode.c_str(), HID_ERASE_WAIT_MS, loadBefore, LoadAverage());
    // "late": exchanges that ended after their latency (see Counters); "own": the
    // rest of the wall time beyond the model, the protocol's and the program's work
    // between exchanges. "own ratio" leaves the late ends out.
    std::printf("%-7s %-24s %9s %11s %10s %9s %9s %7s %9s %s\n", "road", "operation", "exchanges",
                "modelled ms", "wall ms", "late ms", "own ms", "ratio", "own ratio", "check");
    bool allOk = true;
    for (const Row& r : rows) {
        const double own = r.wallMs - r.modelledMs - r.overrunMs;
        std::printf("%-7s %-24s %9ld %11.1f %10.1f %9.1f %9.1f %7.3f %9.3f %s\n", r.road.c_str(),
                    r.operation.c_str(), r.exchanges, r.modelledMs, r.wallMs, r.overrunMs, own,
                    r.wallMs / r.modelledMs, (r.modelledMs + own) / r.modelledMs,
                    r.ok ? "ok" : "MISMATCH");
        allOk &= r.ok;
    }
    for (const char* road : {"HID", "vendor"}) {
        long exchanges = 0;
        double modelled = 0, wall = 0, overrun = 0;
        for (const Row& r : rows) {
            if (r.road != road) continue;
            exchanges += r.exchanges;
            modelled += r.modelledMs;
            wall += r.wallMs;
            overrun += r.overrunMs;
        }
        const double own = wall - modelled - overrun;
        const double ratio = wall / modelled;
        std::printf("%-7s %-24s %9ld %11.1f %10.1f %9.1f %9.1f %7.3f %9.3f goal <= %.2f: %s\n",
                    road, "total", exchanges, modelled, wall, overrun, own, ratio,
                    (modelled + own) / modelled, RATIO_GOAL,
                    ratio <= RATIO_GOAL ? "met" : "missed");
    }
    return allOk ? 0 : 1;
}
