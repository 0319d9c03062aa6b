// Start-up times against the simulated device (QZN_SIMULATE=app), each the
// median of RUNS process starts, beside /bin/true's (the floor of any process
// start on this machine):
//   - qznctl status: from the start of the process to its exit;
//   - the configurator (QT_QPA_PLATFORM=offscreen): from the start of the
//     process to its first paint ("window on screen") and to the completion of
//     its start-up video status query ("device queried"), both told by the
//     program itself on standard error under QZN_STARTUP_TRACE=1.
//
//   bench_startup [RUNS]     (default 10)
#include <fcntl.h>
#include <signal.h>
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

constexpr double QZNCTL_GOAL_MS = 50;
constexpr double WINDOW_GOAL_MS = 150;
constexpr int WINDOW_WAIT_MS = 20000;

// The environment of every run: ours with the given variables set.
std::vector<std::string> Environment(const std::vector<std::string>& set) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& s : set) replaced |= s.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), set.begin(), set.end());
    // The programs keep their history of writes in the bench's own file, sent nowhere.
    std::erase_if(env, [](const std::string& entry) {
        return entry.rfind("QZN_HISTORY_DB=", 0) == 0 || entry.rfind("QZN_HISTORY_URL=", 0) == 0;
    });
    env.push_back(HistoryVariable());
    return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

struct Started {
    pid_t pid = -1;
    long long startNs = 0;
    int stderrFd = -1;  // read end when asked for
};

// Standard output to /dev/null; standard error to a pipe (pipeStderr) or /dev/null.
std::optional<Started> Spawn(std::vector<std::string> args, std::vector<std::string> env,
                             bool pipeStderr) {
    int fds[2] = {-1, -1};
    if (pipeStderr && pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (pipeStderr)
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv = Pointers(args);
    std::vector<char*> envp = Pointers(env);
    Started s;
    s.startNs = NowNs();
    const int rc = posix_spawn(&s.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (pipeStderr) close(fds[1]);
    if (rc != 0) {
        if (pipeStderr) close(fds[0]);
        std::fprintf(stderr, "bench_startup: cannot start %s: %s\n", argv[0], std::strerror(rc));
        return std::nullopt;
    }
    s.stderrFd = fds[0];
    return s;
}

// Milliseconds from start to exit; nothing when it failed.
std::optional<double> TimeToExit(const std::vector<std::string>& args,
                                 const std::vector<std::string>& env) {
    const auto s = Spawn(args, env, false);
    if (!s) return std::nullopt;
    int status = 0;
    while (waitpid(s->pid, &status, 0) < 0) {
    }
    const long long end = NowNs();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_startup: %s ended with status %d\n", args[0].c_str(),
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return std::nullopt;
    }
    return static_cast<double>(end - s->startNs) / 1e6;
}

struct WindowTimes {
    double paintedMs = 0, queriedMs = 0;
};

// Starts the configurator, reads its two moments, then ends it.
std::optional<WindowTimes> TimeWindow(const std::string& program,
                                      const std::vector<std::string>& env) {
    const auto s = Spawn({program}, env, true);
    if (!s) return std::nullopt;
    std::optional<long long> painted, queried;
    std::string text;
    const long long deadline = s->startNs + WINDOW_WAIT_MS * 1000000LL;
    fcntl(s->stderrFd, F_SETFL, O_NONBLOCK);
    while ((!painted || !queried) && NowNs() < deadline) {
        char chunk[4096];
        const ssize_t got = read(s->stderrFd, chunk, sizeof chunk);
        if (got == 0) break;  // it ended
        if (got < 0) {
            usleep(200);
            continue;
        }
        text.append(chunk, static_cast<size_t>(got));
        for (size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
            char moment[32] = {};
            long long ns = 0;
            if (std::sscanf(text.c_str(), "qzn-startup %31s %lld", moment, &ns) != 2) continue;
            if (std::strcmp(moment, "painted") == 0) painted = ns;
            if (std::strcmp(moment, "queried") == 0) queried = ns;
        }
    }
    kill(s->pid, SIGTERM);
    int status = 0;
    while (waitpid(s->pid, &status, 0) < 0) {
    }
    close(s->stderrFd);
    if (!painted || !queried) {
        std::fprintf(stderr, "bench_startup: the configurator did not report %s\n",
                     !painted ? "its first paint" : "its start-up query");
        return std::nullopt;
    }
    return WindowTimes{static_cast<double>(*painted - s->startNs) / 1e6,
                       static_cast<double>(*queried - s->startNs) / 1e6};
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    if (runs <= 0) {
        std::fprintf(stderr, "usage: bench_startup [RUNS]\n");
        return 2;
    }
    // The programs of the same build tree: build/default/bench/startup/bench_startup.
    const std::string tree = BuildTree();
    if (tree.empty()) return 2;
    const std::string configurator = tree + "/UpdateFW/window/configurator";
    const std::string qznctl = tree + "/UpdateFW/qznctl/qznctl";

    const std::vector<std::string> plain = Environment({});
    const std::vector<std::string> simulated =
        Environment({"QZN_SIMULATE=app", "QZN_SIM_FLASH=", "QZN_SIM_TRACE=", "QZN_SIM_FAULT="});
    const std::vector<std::string> window =
        Environment({"QZN_SIMULATE=app", "QZN_SIM_FLASH=", "QZN_SIM_TRACE=", "QZN_SIM_FAULT=",
                     "QT_QPA_PLATFORM=offscreen", "QZN_STARTUP_TRACE=1"});

    const std::string loadBefore = Load();
    std::vector<double> trueMs, statusMs, paintedMs, queriedMs;
    bool failed = false;
    // Interleaved, so that a change in the machine's load touches all alike.
    for (int i = 0; i < runs; ++i) {
        if (const auto t = TimeToExit({"/bin/true"}, plain))
            trueMs.push_back(*t);
        else
            failed = true;
        if (const auto t = TimeToExit({qznctl, "status"}, simulated))
            statusMs.push_back(*t);
        else
            failed = true;
        if (const auto t = TimeWindow(configurator, window)) {
            paintedMs.push_back(t->paintedMs);
            queriedMs.push_back(t->queriedMs);
        } else {
            failed = true;
        }
    }
    const std::string loadAfter = Load();
    if (failed || trueMs.empty() || statusMs.empty() || paintedMs.empty()) return 1;

    std::printf(
        "start-up against QZN_SIMULATE=app, median of %d runs; load average %s before, "
        "%s after\n",
        runs, loadBefore.c_str(), loadAfter.c_str());
    std::printf("%-34s %9s %9s %9s %8s %s\n", "what", "median ms", "min ms", "max ms", "goal ms",
                "");
    auto row = [](const char* what, const std::vector<double>& v, double goal) {
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        const double median = Median(v);
        if (goal > 0)
            std::printf("%-34s %9.1f %9.1f %9.1f %8.0f %s\n", what, median, *lo, *hi, goal,
                        median <= goal ? "met" : "missed");
        else
            std::printf("%-34s %9.1f %9.1f %9.1f %8s %s\n", what, median, *lo, *hi, "-",
                        "(floor of any process start)");
    };
    row("/bin/true", trueMs, 0);
    row("qznctl status (to exit)", statusMs, QZNCTL_GOAL_MS);
    row("configurator window painted", paintedMs, WINDOW_GOAL_MS);
    row("configurator device queried", queriedMs, WINDOW_GOAL_MS);
    return 0;
}
