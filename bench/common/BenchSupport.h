// What the process benches share: the clock, the load average, medians and
// the build tree they run from.
#pragma once

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qzn::bench {

inline long long NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The three load averages, as /proc/loadavg gives them.
inline std::string Load() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline std::string Folder(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The build tree of the running bench (build/default/bench/NAME/bench_NAME);
// empty when the program cannot tell its own path.
inline std::string BuildTree() {
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {};
    return Folder(Folder(Folder(self)));
}

// The history of writes of the programs a bench runs, as an environment
// entry: a file in a folder of the bench's own, removed as it ends, never the
// user's history.
inline std::string HistoryVariable() {
    struct Folder {
        std::string path;
        Folder() {
            char name[] = "/tmp/qzn-bench-history-XXXXXX";
            if (mkdtemp(name) != nullptr) path = name;
        }
        ~Folder() {
            std::error_code error;
            if (!path.empty()) std::filesystem::remove_all(path, error);
        }
    };
    static const Folder folder;
    return "QZN_HISTORY_DB=" +
           (folder.path.empty() ? std::string("/dev/null/none") : folder.path + "/history.sqlite");
}

}  // namespace qzn::bench
