// Runs a program as a child process with a given environment and working
// folder, standard input from /dev/null, and collects its output and status;
// and the temporary folder such a run works in.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace qzn::test {

struct ProcessResult {
    int status = -1;  // exit status; -1 when the child did not exit normally
    std::string out;
    std::string err;
};

// A folder of its own under the temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qznctl-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

inline std::string ReadWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Where the programs a test runs keep their history of writes, unless the
// test names its own: a file of the test process's own, never the user's (or,
// as root, the system's) history. Nor is anything sent to a shared server.
inline const std::map<std::string, std::optional<std::string>>& TestHistoryEnvironment() {
    static const TempDir folder;
    static const std::map<std::string, std::optional<std::string>> env = {
        {"QZN_HISTORY_DB", (folder.Path() / "history.sqlite").string()},
        {"QZN_HISTORY_URL", std::nullopt},
        {"QZN_HISTORY_STATION", std::nullopt}};
    return env;
}

// The longest a child may run; the suite's own limit per test is 600 s.
constexpr std::chrono::seconds PROCESS_LIMIT{240};

// env: variables to set (a value) or remove (nothing); others are inherited.
// The history's variables are those of TestHistoryEnvironment unless env names them.
// during, when given, runs while the child does (it may signal it) and
// returns before the child is waited for.
inline ProcessResult RunProcess(const std::vector<std::string>& argv,
                                std::map<std::string, std::optional<std::string>> env,
                                const std::filesystem::path& cwd,
                                const std::function<void(pid_t)>& during = {}) {
    env.insert(TestHistoryEnvironment().begin(), TestHistoryEnvironment().end());
    // Everything the child needs is prepared here: after fork it only calls
    // async-signal-safe functions.
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (env.count(name) == 0) envText.push_back(entry);
    }
    for (const auto& [name, value] : env) {
        if (value) envText.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    const std::string outPath = (cwd / "child.stdout").string();
    const std::string errPath = (cwd / "child.stderr").string();
    const std::string dir = cwd.string();

    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execve(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    ProcessResult result;
    int status = 0;
    if (pid > 0 && during) during(pid);
    if (pid < 0) return result;
    // A child that hangs is ended, and the test fails with what it printed
    // instead of running into the suite's time limit without a word.
    const auto until = std::chrono::steady_clock::now() + PROCESS_LIMIT;
    bool killed = false;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return result;
        if (!killed && std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(killed ? 1 : 10));
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadWhole(outPath);
    result.err = ReadWhole(errPath);
    if (killed)
        result.err += "\n[killed by the test: still running after " +
                      std::to_string(PROCESS_LIMIT.count()) + " s]\n";
    std::filesystem::remove(outPath);
    std::filesystem::remove(errPath);
    return result;
}

// The waits a test makes on a child and its FIFOs end by a limit: a child
// that never opens the FIFO fails the test instead of hanging it.
constexpr std::chrono::seconds FIFO_WAIT_LIMIT{60};

// Whether the process has ended (gone, or a zombie not yet waited for).
inline bool ProcessEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // "pid (name) state ...": the name may hold spaces and parentheses.
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' ||
           text[close + 2] == 'X';
}

// Waits until the process holds path open, as its descriptors in /proc show.
// False when it ended first or the limit passed. A descriptor that closes
// while the list is read is skipped, not taken for the end of the process.
inline bool WaitUntilOpen(pid_t pid, const std::filesystem::path& path,
                          std::chrono::milliseconds limit = FIFO_WAIT_LIMIT) {
    std::error_code ec;
    const std::filesystem::path wanted = std::filesystem::canonical(path, ec);
    if (ec) return false;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && !ProcessEnded(pid)) {
        for (std::filesystem::directory_iterator fd(fds, ec), end; !ec && fd != end;
             fd.increment(ec)) {
            std::error_code gone;
            if (std::filesystem::read_symlink(fd->path(), gone) == wanted) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Writes bytes into a FIFO once a reader has opened it. False when no reader
// came within the limit or it stopped reading part-way.
inline bool WriteFifoWhenRead(const std::filesystem::path& fifo, const std::string& bytes,
                              std::chrono::milliseconds limit = FIFO_WAIT_LIMIT) {
    // A reader that leaves early is an error here, not the end of the test.
    std::signal(SIGPIPE, SIG_IGN);
    const auto until = std::chrono::steady_clock::now() + limit;
    int fd = -1;
    // Without O_NONBLOCK the open would wait for a reader with no end.
    while ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        if (errno != ENXIO || std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == bytes.size();
}

// A FIFO held open for reading from now on, so that a writer started next
// finds its reader; Read takes what was written, until the writer closes it
// or the limit passes.
class FifoReader {
  public:
    explicit FifoReader(const std::filesystem::path& fifo)
        : m_fd(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
    ~FifoReader() {
        if (m_fd >= 0) close(m_fd);
    }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    bool Open() const { return m_fd >= 0; }
    // True when a writer came and closed it; bytes holds what it wrote.
    bool Read(std::vector<uint8_t>& bytes, std::chrono::milliseconds limit = FIFO_WAIT_LIMIT) {
        bytes.clear();
        const auto until = std::chrono::steady_clock::now() + limit;
        while (m_fd >= 0 && std::chrono::steady_clock::now() < until) {
            // Until a writer has come, the FIFO is neither readable nor hung up.
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            uint8_t chunk[64 * 1024];
            const ssize_t n = read(m_fd, chunk, sizeof chunk);
            if (n > 0) bytes.insert(bytes.end(), chunk, chunk + n);
            if (n == 0) return true;
            if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
        }
        return false;
    }

  private:
    int m_fd;
};

}  // namespace qzn::test
