// qzn-usbip-device: the simulated device served over USB/IP, so that a real
// Linux USB stack (vhci-hcd, usbhid, hidraw, usbfs) enumerates and drives it.
//
// Two ways in: a TCP listener (device list and import, for `usbip attach`),
// and --attach-vhci, where the server itself hands one end of a socket pair to
// the local vhci-hcd and does so again after every re-enumeration.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SimulatedBus.h"
#include "UsbFunction.h"
#include "UsbipPacket.h"

namespace {

using namespace qzn;
using namespace std::chrono_literals;

constexpr uint32_t SPEED_HIGH = 3;
constexpr uint32_t BUS_NUMBER = 1;
// With BUS_NUMBER this forms the device ID given to vhci-hcd: 1 << 16 | 2 is 65538. Description()
// reports the same pair to TCP clients.
constexpr uint32_t DEVICE_NUMBER = 2;
// The longest a waiting loop sleeps before it looks at its stop condition again.
constexpr int POLL_MS = 50;
constexpr int OP_TIMEOUT_MS = 2000;
constexpr int MAX_CONNECTIONS = 4;  // TCP connections served at once

// The defaults are repeated in the text of USAGE, so a change here needs one there.
struct Options {
    std::string device = "app";
    std::optional<std::string> serial;  // --serial; unset: the simulator's "SIM000001"
    std::string trace;
    std::string flash;
    std::string log;
    std::vector<std::string> faults;
    std::string listen = "127.0.0.1";
    int port = 3240;  // 0: no listener
    bool attachVhci = false;
    std::string vhci = "/sys/devices/platform/vhci_hcd.0";
    std::string busId = "1-1";
    unsigned delayMs = 100;
};

// Set by the signal handlers in main and acted on by the loops of Server, since a handler itself
// can do little more than store a flag. Listen also sets g_quit when it cannot open its port.
std::atomic<bool> g_quit{false};
std::atomic<bool> g_unplug{false};
std::atomic<bool> g_plug{false};

// Guards the stream as a whole: the main, listener and connection threads all log, and a line is
// written in several pieces.
std::mutex g_logMutex;
std::ofstream g_logFile;

void Log(const std::string& line) {
    std::lock_guard lock(g_logMutex);
    // The cast gives both branches of the conditional one common type.
    std::ostream& out = g_logFile.is_open() ? static_cast<std::ostream&>(g_logFile) : std::cerr;
    // Monotonic seconds, as udevadm monitor and the kernel's log print them.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char stamp[32];
    // Nanoseconds / 1000 are microseconds, padded to six digits: 5000000 ns prints as .005000.
    std::snprintf(stamp, sizeof stamp, "[%ld.%06ld] ", static_cast<long>(now.tv_sec),
                  now.tv_nsec / 1000);
    out << stamp << "qzn-usbip-device: " << line << std::endl;
}

const char* USAGE =
    "usage: qzn-usbip-device [options]\n"
    "  --device app|app+usb|boot   the simulated device (default app)\n"
    "  --serial S                  its USB serial number in the application firmware\n"
    "                              (default SIM000001; \"\" for none)\n"
    "  --trace FILE                one line per exchange, as QZN_SIM_TRACE writes\n"
    "  --flash FILE                keep the flash in FILE across runs\n"
    "  --fault KIND:EXCHANGE[:CODE[:NTH]]   arm a fault (repeatable), as QZN_SIM_FAULT\n"
    "  --listen ADDRESS            listen address (default 127.0.0.1)\n"
    "  --port N                    TCP port, 0 for none (default 3240)\n"
    "  --attach-vhci               attach to the local vhci-hcd (root), again after each\n"
    "                              re-enumeration\n"
    "  --vhci DIR                  vhci-hcd sysfs folder (default "
    "/sys/devices/platform/vhci_hcd.0)\n"
    "  --bus-id ID                 bus ID it is exported as (default 1-1)\n"
    "  --delay MS                  re-enumeration delay (default 100)\n"
    "  --log FILE                  log here instead of standard error\n"
    "Signals: SIGUSR1 unplugs the device, SIGUSR2 plugs it in again (boots from flash).\n";

// Each option is tested as "name && value", so a known name with a missing or bad value falls
// through to the same error as an unknown name.
bool ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        auto number = [&](long low, long high, long* out) {
            std::string text;
            if (!value(&text)) return false;
            char* end = nullptr;
            const long v = std::strtol(text.c_str(), &end, 10);
            // *end catches trailing text such as "80x". A number too large for long comes back as
            // the limit of its range, which the bounds then refuse.
            if (text.empty() || *end != '\0' || v < low || v > high) return false;
            *out = v;
            return true;
        };
        long n = 0;
        std::string text;
        if (a == "--device" && value(&o->device)) continue;
        // Goes through text so that an empty serial stays distinct from no --serial at all: the
        // optional is set in the first case and empty in the second.
        if (a == "--serial" && value(&text)) {
            o->serial = text;
            continue;
        }
        if (a == "--trace" && value(&o->trace)) continue;
        if (a == "--flash" && value(&o->flash)) continue;
        if (a == "--log" && value(&o->log)) continue;
        if (a == "--listen" && value(&o->listen)) continue;
        if (a == "--vhci" && value(&o->vhci)) continue;
        if (a == "--bus-id" && value(&o->busId)) continue;
        if (a == "--fault" && value(&text)) {
            o->faults.push_back(text);
            continue;
        }
        if (a == "--port" && number(0, 65535, &n)) {
            o->port = static_cast<int>(n);
            continue;
        }
        if (a == "--delay" && number(0, 60000, &n)) {
            o->delayMs = static_cast<unsigned>(n);
            continue;
        }
        if (a == "--attach-vhci") {
            o->attachVhci = true;
            continue;
        }
        std::cerr << "qzn-usbip-device: bad argument \"" << a << "\"\n" << USAGE;
        return false;
    }
    // 31 because the 32-byte wire field also holds a NUL; PutText would cut a longer ID, and
    // clients could then not ask for it by its full name.
    if (o->busId.empty() || o->busId.size() >= usbip::BUSID_SIZE) {
        std::cerr << "qzn-usbip-device: the bus ID must have 1 to 31 characters\n";
        return false;
    }
    return true;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE.
bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

enum class ReadStatus { Ok, Closed, TimedOut, Error };

// Reads until buffer holds at least `size` bytes. `stop` is asked between
// polls; it ends the wait with TimedOut.
template <typename Stop>
ReadStatus ReadAtLeast(int fd, std::vector<uint8_t>& buffer, size_t size, int timeoutMs,
                       Stop stop) {
    // Adds up empty polls only, so the limit is on silence and not on the whole read: 2000 ms are
    // 40 empty polls of 50 ms.
    int waited = 0;
    while (buffer.size() < size) {
        if (stop()) return ReadStatus::TimedOut;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, POLL_MS);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return ReadStatus::Error;
        if (r == 0) {
            waited += POLL_MS;
            // A negative timeout waits without limit, which leaves stop() as the one source of
            // TimedOut. Serve relies on this.
            if (timeoutMs >= 0 && waited >= timeoutMs) return ReadStatus::TimedOut;
            continue;
        }
        uint8_t chunk[65536];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return ReadStatus::Closed;
        if (n < 0) return ReadStatus::Error;
        // A chunk can hold more than was asked for. The surplus stays in buffer as the start of
        // the next packet, so callers must parse the buffer before they read again.
        buffer.insert(buffer.end(), chunk, chunk + n);
    }
    return ReadStatus::Ok;
}

// Serves one simulated device to one host at a time. Start must succeed before Run, as it sets
// m_device. Run then stays on the main thread, handling the flags and the vhci attachment, while
// Listen has its own thread and each connection or vhci session a detached one. m_inUse keeps the
// sessions from overlapping, and m_connections limits the TCP threads and lets Run wait for them.
class Server {
  public:
    explicit Server(const Options& options) : m_options(options) {
        sim::SimulatedBus::Options busOptions;
        busOptions.reenumerationDelayMs = options.delayMs;
        m_bus = std::make_unique<sim::SimulatedBus>(busOptions);
    }

    bool Start() {
        if (!m_options.trace.empty() && !m_bus->SetTraceFile(m_options.trace)) {
            std::cerr << "qzn-usbip-device: cannot write the trace file " << m_options.trace
                      << '\n';
            return false;
        }
        std::string error;
        // --serial as the device list's own ":SERIAL".
        const std::string device =
            m_options.device + (m_options.serial ? ":" + *m_options.serial : std::string());
        // The text checks come before AttachFromList, which takes a list: a comma would name
        // several devices, and "app:X" with --serial Y would become "app:X:Y". They leave error
        // empty, hence the optional ": " in the message.
        if (m_options.device.find(',') != std::string::npos ||
            (m_options.serial && m_options.device.find(':') != std::string::npos) ||
            !m_bus->AttachFromList(device, m_options.flash, &error) ||
            m_bus->Devices().size() != 1) {
            std::cerr << "qzn-usbip-device: one device is served: app, app+usb or boot, with "
                         "one serial number"
                      << (error.empty() ? "" : ": ") << error << '\n';
            return false;
        }
        m_device = m_bus->Devices().front();
        for (const auto& text : m_options.faults) {
            sim::Fault fault;
            if (!sim::ParseFault(text, &fault)) {
                std::cerr << "qzn-usbip-device: cannot read the fault \"" << text << "\"\n";
                return false;
            }
            m_device.InjectFault(fault);
        }
        return true;
    }

    // Serves URB commands on fd until the peer closes it, a packet is
    // malformed, or the device leaves the bus. True when the device left.
    bool Serve(int fd, std::vector<uint8_t> buffer) {
        usbip::UsbFunction function(*m_bus, m_device, Log);
        // The path at the start of the session is the reference: as soon as UsbPath() differs from
        // it, the device this host enumerated counts as gone.
        const std::string arrival = m_device.UsbPath();
        auto left = [&] { return m_device.UsbPath() != arrival; };
        // Formatted once, so the messages about a departure still name the device as it was when
        // the session began.
        char identity[16];
        std::snprintf(identity, sizeof identity, "%04x:%04x", function.Id().vendorId,
                      function.Id().productId);
        Log(std::string("serving ") + identity);
        std::set<uint32_t> pending;  // interrupt IN requests, answered only by an unlink
        bool deviceLeft = false;
        for (;;) {
            usbip::UrbCommand command;
            size_t consumed = 0, needed = usbip::URB_HEADER_SIZE;
            std::string error;
            usbip::Parse parse = usbip::Parse::Incomplete;
            // Parses before it reads, because the buffer may already hold a whole command. needed
            // grows with what is known: 48 for the header, then 48 plus the data, for instance 112
            // for an out transfer of 64 bytes.
            while ((parse = usbip::ParseUrbCommand(buffer.data(), buffer.size(), &command,
                                                   &consumed, &needed, &error)) ==
                   usbip::Parse::Incomplete) {
                const ReadStatus status = ReadAtLeast(fd, buffer, needed, -1, left);
                if (status == ReadStatus::Ok) continue;
                // Without a time limit, TimedOut can only mean that left() became true.
                if (status == ReadStatus::TimedOut) {
                    deviceLeft = true;
                    Log(std::string(identity) + " left the bus");
                } else {
                    Log(std::string(identity) + ": the host closed the connection");
                }
                return deviceLeft;
            }
            if (parse == usbip::Parse::Malformed) {
                Log("malformed packet (" + error + "): connection dropped");
                return false;
            }
            // Drops this command alone; bytes behind it belong to the next one.
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(consumed));
            std::vector<uint8_t> reply;
            if (command.command == usbip::CMD_UNLINK) {
                // A request still pending is ended by this reply with STATUS_UNLINKED and gets no
                // RET_SUBMIT of its own. Status 0 says there was nothing left to cancel.
                const bool wasPending = pending.erase(command.unlinkSeqnum) > 0;
                reply =
                    usbip::EncodeRetUnlink(command.seqnum, wasPending ? usbip::STATUS_UNLINKED : 0);
            } else if (command.endpoint == usbip::INTERRUPT_IN_ENDPOINT &&
                       command.direction == usbip::DIR_IN && function.Id().hid) {
                // No reply is sent now: the number is kept so that a later unlink can be matched
                // to it.
                pending.insert(command.seqnum);
                continue;
            } else if (command.endpoint != 0) {
                reply = usbip::EncodeRetSubmit(command.seqnum, usbip::STATUS_STALL, {}, 0);
            } else {
                const auto result = function.Control(command.setup, command.data);
                const bool in = command.direction == usbip::DIR_IN;
                // Out transfers report the bytes received, in transfers the bytes returned, which
                // may be fewer than the host asked for.
                const auto actual =
                    static_cast<uint32_t>(in ? result.in.size() : command.data.size());
                reply = result.stall
                            ? usbip::EncodeRetSubmit(command.seqnum, usbip::STATUS_STALL, {}, 0)
                            : usbip::EncodeRetSubmit(command.seqnum, 0, result.in, actual);
            }
            // The reply goes out before left() is tested, so a request that makes the device leave
            // is still answered.
            if (!SendAll(fd, reply)) {
                Log(std::string(identity) + ": the connection broke");
                return false;
            }
            if (left()) {
                Log(std::string(identity) + " left the bus");
                return true;
            }
        }
    }

    usbip::DeviceDescription Description() {
        // A short-lived UsbFunction with a silent log, made just to read the identity the device
        // has at this moment.
        const usbip::Identity id = usbip::UsbFunction(*m_bus, m_device, [](const auto&) {}).Id();
        usbip::DeviceDescription d;
        d.path = "/sys/devices/qzn-simulator/" + m_options.busId;
        d.busId = m_options.busId;
        d.busnum = BUS_NUMBER;
        d.devnum = DEVICE_NUMBER;
        d.speed = SPEED_HIGH;
        d.idVendor = id.vendorId;
        d.idProduct = id.productId;
        d.bcdDevice = 0x0100;
        // 3 is the USB class for HID and 0xFF the vendor-specific one. The order here is the order
        // in which the device list shows them.
        if (id.hid) d.interfaces.push_back({3, 0, 0});
        if (id.vendorInterface) d.interfaces.push_back({0xFF, 0, 0});
        return d;
    }

    // One TCP connection: a device list, or an import followed by the URBs.
    void Connection(int fd) {
        std::vector<uint8_t> buffer;
        usbip::OpRequest request;
        size_t consumed = 0, needed = 8;
        std::string error;
        usbip::Parse parse = usbip::Parse::Incomplete;
        while ((parse = usbip::ParseOpRequest(buffer.data(), buffer.size(), &request, &consumed,
                                              &needed, &error)) == usbip::Parse::Incomplete) {
            // A client that stays silent, closes early or is caught by g_quit is dropped without a
            // reply or a log line.
            if (ReadAtLeast(fd, buffer, needed, OP_TIMEOUT_MS, [] { return g_quit.load(); }) !=
                ReadStatus::Ok) {
                close(fd);
                return;
            }
        }
        if (parse == usbip::Parse::Malformed) {
            Log("malformed request (" + error + "): connection dropped");
            close(fd);
            return;
        }
        // What follows the request is kept and handed to Serve, since a client may send its first
        // URB without a pause.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(consumed));
        if (request.code == usbip::OP_REQ_DEVLIST) {
            std::vector<usbip::DeviceDescription> list;
            // A device that is in use or unplugged gives an empty list, not an error.
            if (m_device.IsAttached() && !m_inUse) list.push_back(Description());
            SendAll(fd, usbip::EncodeDevlistReply(list));
            close(fd);
            return;
        }
        bool expected = false;
        // The exchange must stay last: it claims the device, and a wrong bus ID or an unplugged
        // device must be refused without leaving m_inUse set. Of two imports at the same time, one
        // finds it already true and is refused.
        const bool available = request.busId == m_options.busId && m_device.IsAttached() &&
                               m_inUse.compare_exchange_strong(expected, true);
        if (!available) {
            Log("import of \"" + request.busId + "\" refused");
            SendAll(fd, usbip::EncodeImportReply(1, {}));
            close(fd);
            return;
        }
        if (SendAll(fd, usbip::EncodeImportReply(0, Description()))) Serve(fd, std::move(buffer));
        // The socket is closed before the claim is given up, so the next import starts after this
        // session has ended. Unlike in AttachToVhci, a client that goes away does not unplug the
        // device.
        close(fd);
        m_inUse = false;
    }

    void Listen() {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        // Lets a restarted server bind its port while connections of the previous run are still in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_options.port));
        // inet_pton takes a numeric IPv4 address, so a host name such as "localhost" ends here as
        // well.
        if (inet_pton(AF_INET, m_options.listen.c_str(), &address.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd, 4) != 0) {
            Log("cannot listen on " + m_options.listen + ":" + std::to_string(m_options.port) +
                ": " + std::strerror(errno));
            close(fd);
            // Without its listener the whole server stops, also with --attach-vhci; --port 0 is
            // the way to run without one.
            g_quit = true;
            return;
        }
        Log("listening on " + m_options.listen + ":" + std::to_string(m_options.port));
        while (!g_quit) {
            pollfd p{fd, POLLIN, 0};
            // A timeout and a failed poll both lead back to the test of g_quit.
            if (poll(&p, 1, POLL_MS) <= 0) continue;
            const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            if (m_connections >= MAX_CONNECTIONS) {
                Log("too many connections: one refused");
                close(client);
                continue;
            }
            // Counted before the thread starts, so the next accept already sees it. This thread
            // alone adds to the counter, which keeps the test above exact.
            ++m_connections;
            std::thread([this, client] {
                Connection(client);
                --m_connections;
            }).detach();
        }
        close(fd);
    }

    // A free high-speed port of the vhci-hcd, from its status file.
    int FreeVhciPort() const {
        std::ifstream status(m_options.vhci + "/status");
        std::string line;
        while (std::getline(status, line)) {
            std::istringstream fields(line);
            std::string hub;
            int port = -1, state = -1;
            // The heading line fails to parse as numbers and is passed over. A line that begins
            // "hs 0002 004" gives port 2.
            if (fields >> hub >> port >> state && hub == "hs" && state == 4) return port;
        }
        return -1;
    }

    // Makes a socket pair, gives one end to vhci-hcd through sysfs and serves the other on a
    // thread of its own. False leaves no descriptor open and m_inUse unset, so Run can try again.
    bool AttachToVhci() {
        const int port = FreeVhciPort();
        if (port < 0) {
            Log("no free high-speed port on " + m_options.vhci);
            return false;
        }
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
        // vhci-hcd takes the socket of the writing process by its descriptor.
        std::ofstream attach(m_options.vhci + "/attach");
        // Writes port, descriptor, device ID and speed, for example "0 7 65538 3". The flush
        // forces the write now, while pair[1] is open and before good() is asked for the result.
        attach << port << ' ' << pair[1] << ' ' << (BUS_NUMBER << 16 | DEVICE_NUMBER) << ' '
               << SPEED_HIGH << std::flush;
        const bool ok = attach.good();
        // The driver holds its own reference to the socket after a successful attach, so this copy
        // is closed in either case.
        close(pair[1]);
        if (!ok) {
            Log("attaching to vhci port " + std::to_string(port) + " failed");
            close(pair[0]);
            return false;
        }
        Log("attached to vhci port " + std::to_string(port));
        // Set before the thread starts, or the next pass of Run could attach a second time.
        m_inUse = true;
        std::thread([this, fd = pair[0]] {
            const bool left = Serve(fd, {});
            close(fd);
            // The host let go of a device that is still there: the cable is out.
            if (!left && !g_quit) m_device.Unplug();
            // Cleared last, after the socket is closed. When the device left by itself and has
            // come back, Run now finds it attached and free and attaches it again.
            m_inUse = false;
        }).detach();
        return true;
    }

    void Run() {
        std::thread listener;
        if (m_options.port != 0) listener = std::thread([this] { Listen(); });
        while (!g_quit) {
            // exchange takes the request and clears it in one step. Several signals between two
            // passes count as one.
            if (g_unplug.exchange(false)) {
                Log("unplugged");
                m_device.Unplug();
            }
            // Handled after the unplug, so when both flags are set the device goes out and in
            // again within one pass.
            if (g_plug.exchange(false)) {
                Log("plugged in");
                if (!m_device.IsAttached()) m_device.Plug();
            }
            // The order matters: AttachToVhci runs only when the device is present and free. The
            // longer pause after a failure keeps the log from filling at the rate of the loop.
            if (m_options.attachVhci && !m_inUse && m_device.IsAttached() && !AttachToVhci())
                std::this_thread::sleep_for(500ms);
            std::this_thread::sleep_for(20ms);
        }
        // Joined first, so that no new connection can raise m_connections during the wait below.
        if (listener.joinable()) listener.join();
        m_device.Unplug();  // ends a session: the host sees the device leave
        // The detached threads use this object, so they get up to 150 * 20 ms = 3 s to finish
        // before Run returns and main destroys it.
        for (int i = 0; i < 150 && (m_inUse || m_connections > 0); ++i)
            std::this_thread::sleep_for(20ms);
    }

  private:
    Options m_options;
    std::unique_ptr<sim::SimulatedBus> m_bus;
    sim::SimDevice m_device;
    std::atomic<bool> m_inUse{false};
    std::atomic<int> m_connections{0};
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // Looked for ahead of the real parsing, so --help works even next to a bad argument.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--help") {
            std::cout << USAGE;
            return 0;
        }
    // 64 is EX_USAGE of sysexits.h; failures after the parsing return 1.
    if (!ParseOptions(argc, argv, &options)) return 64;
    if (!options.log.empty()) {
        g_logFile.open(options.log, std::ios::app);
        if (!g_logFile) {
            std::cerr << "qzn-usbip-device: cannot write the log " << options.log << '\n';
            return 1;
        }
    }
    // SendAll already avoids the signal for its sockets; this covers other writes, such as a log
    // on a closed pipe.
    std::signal(SIGPIPE, SIG_IGN);
    // The handlers are in place before Start, so a signal that arrives during the setup is
    // remembered until Run looks at the flags.
    std::signal(SIGTERM, [](int) { g_quit = true; });
    std::signal(SIGINT, [](int) { g_quit = true; });
    std::signal(SIGUSR1, [](int) { g_unplug = true; });
    std::signal(SIGUSR2, [](int) { g_plug = true; });
    Server server(options);
    if (!server.Start()) return 1;
    server.Run();
    return 0;
}
