// Many devices at once: qznctl --all --jobs N updates the firmware of N
// simulated devices (QZN_SIMULATE=app,app,...) and writes their FPGA design,
// each exchange taking the modelled time (QZN_SIM_EXCHANGE_MS). Each row is the
// median of RUNS runs from the start of the process to its exit, and its ratio
// to the same command on one device; the goal is 4 devices in at most 1.2
// times one device's time.
//
//   bench_devices [RUNS] [EXCHANGE_MS]     (defaults 5 and 1)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "BenchSupport.h"

extern char** environ;

namespace {

using namespace qzn::bench;

constexpr double GOAL_RATIO = 1.2;
constexpr int GOAL_DEVICES = 4;
const int DEVICE_COUNTS[] = {1, 2, 4, 8};

// Seconds from start to exit with status 0; nothing otherwise.
std::optional<double> TimeToExit(std::vector<std::string> args, std::vector<std::string> env) {
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "QZN_", 4) != 0) env.push_back(*e);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const long long start = NowNs();
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "bench_devices: cannot start %s: %s\n", argv[0], std::strerror(rc));
        return std::nullopt;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    const long long end = NowNs();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_devices: %s ended with status %d\n", args[0].c_str(),
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return std::nullopt;
    }
    return static_cast<double>(end - start) / 1e9;
}

std::string Devices(int n) {
    std::string list;
    for (int i = 0; i < n; ++i) list += i == 0 ? "app" : ",app";
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    const int exchangeMs = argc > 2 ? std::atoi(argv[2]) : 1;
    if (runs <= 0 || exchangeMs < 0) {
        std::fprintf(stderr, "usage: bench_devices [RUNS] [EXCHANGE_MS]\n");
        return 2;
    }
    // The programs of the same build tree: build/default/bench/devices/bench_devices.
    const std::string tree = BuildTree();
    if (tree.empty()) return 2;
    const std::string qznctl = tree + "/UpdateFW/qznctl/qznctl";
    const struct {
        const char* name;
        std::string file;
    } commands[] = {{"update-firmware", tree + "/samples/Update.img"},
                    {"fpga-write", tree + "/samples/sample.bit"}};

    const std::string loadBefore = Load();
    std::printf(
        "qznctl --all --jobs N against N simulated devices, %d ms per exchange; "
        "median of %d runs\n",
        exchangeMs, runs);
    std::printf("%-16s %7s %10s %10s %8s %s\n", "command", "devices", "median s", "ratio to 1",
                "goal", "");
    bool failed = false;
    for (const auto& command : commands) {
        std::vector<std::vector<double>> times(std::size(DEVICE_COUNTS));
        // Interleaved, so that a change in the machine's load touches all alike.
        for (int r = 0; r < runs; ++r) {
            for (size_t d = 0; d < std::size(DEVICE_COUNTS); ++d) {
                const int n = DEVICE_COUNTS[d];
                const auto t = TimeToExit({qznctl, "--all", "--jobs", std::to_string(n),
                                           command.name, "--yes", command.file},
                                          {"QZN_SIMULATE=" + Devices(n), HistoryVariable(),
                                           "QZN_SIM_EXCHANGE_MS=" + std::to_string(exchangeMs)});
                if (t)
                    times[d].push_back(*t);
                else
                    failed = true;
            }
        }
        if (failed) return 1;
        const double one = Median(times[0]);
        for (size_t d = 0; d < std::size(DEVICE_COUNTS); ++d) {
            const int n = DEVICE_COUNTS[d];
            const double median = Median(times[d]);
            if (n == GOAL_DEVICES)
                std::printf("%-16s %7d %10.2f %10.2f %8.2f %s\n", command.name, n, median,
                            median / one, GOAL_RATIO,
                            median / one <= GOAL_RATIO ? "met" : "missed");
            else
                std::printf("%-16s %7d %10.2f %10.2f %8s\n", command.name, n, median, median / one,
                            "-");
        }
    }
    std::printf("load average %s before, %s after\n", loadBefore.c_str(), Load().c_str());
    return 0;
}
