// Runs a program as a child process with a given environment and working
// folder, standard input from /dev/null, and collects its output and status;
// and the temporary folder such a run works in.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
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
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadWhole(outPath);
    result.err = ReadWhole(errPath);
    std::filesystem::remove(outPath);
    std::filesystem::remove(errPath);
    return result;
}

}  // namespace qzn::test
