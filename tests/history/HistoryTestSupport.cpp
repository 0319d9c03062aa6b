#include "HistoryTestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "Sha256.h"

namespace qzn::history::test {

TempFolder::TempFolder() {
    char name[] = "/tmp/qzn-history-XXXXXX";
    if (mkdtemp(name)) m_path = name;
}

TempFolder::~TempFolder() {
    std::error_code error;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, error);
}

bool RunningAsRoot() {
    return geteuid() == 0;
}

void GiveToUnprivileged(const std::string& path) {
    if (!RunningAsRoot()) return;
    std::error_code error;
    if (chown(path.c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID) != 0) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, error)) {
        if (lchown(entry.path().c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID) != 0) return;
    }
}

pid_t StartChild(const std::function<int()>& work) {
    const pid_t child = fork();
    if (child == 0) _exit(work());
    return child;
}

int WaitChild(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::string InChild(const std::function<std::string()>& work, bool dropPrivileges) {
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0) return "child failed: no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(pipe[0]);
        if (dropPrivileges && RunningAsRoot() &&
            (setgroups(0, nullptr) != 0 || setgid(UNPRIVILEGED_ID) != 0 ||
             setuid(UNPRIVILEGED_ID) != 0)) {
            _exit(2);
        }
        const std::string text = work();
        size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = write(pipe[1], text.data() + written, text.size() - written);
            if (n <= 0) _exit(3);
            written += size_t(n);
        }
        _exit(0);
    }
    close(pipe[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) text.append(buffer, size_t(n));
    }
    close(pipe[0]);
    const int code = WaitChild(child);
    if (code != 0) return "child failed: exit " + std::to_string(code) + " " + text;
    return text;
}

HistoryRecord MakeRecord(int writer, int index) {
    const std::string tag = std::to_string(writer) + "-" + std::to_string(index);
    HistoryRecord record = NewHistoryRecord();
    record.endedUtc = record.startedUtc;
    record.durationMs = writer * 100000 + index;
    record.stationName = "station " + std::to_string(writer);
    record.deviceSerial = "SN-" + tag;
    record.devicePath = "/dev/hidraw" + tag;
    record.road = HistoryRoad(index % 3);
    record.operation = HistoryOperation(index % 3);
    record.fileName = "image, \"" + tag + "\".img";
    record.fileSize = uint64_t(writer) * 1000000u + uint64_t(index);
    record.fileSha256 = Sha256Hex(reinterpret_cast<const uint8_t*>(tag.data()), tag.size());
    record.versionBefore = "1." + tag;
    record.versionAfter = "2." + tag;
    record.verify = HistoryVerify(index % 3);
    record.resultCode = index % 7;
    record.resultStep = index % 7 ? "Write" : "";
    if (index % 2) record.resultAddress = uint32_t(index) * 256;
    record.advice = "advice\nfor " + tag;
    record.program = "qznctl";
    record.programVersion = "1.3.0";
    return record;
}

std::string WholeRecordProblem(const HistoryRecord& record) {
    const auto dash = record.deviceSerial.find('-', 3);
    if (record.deviceSerial.rfind("SN-", 0) != 0 || dash == std::string::npos) {
        return "serial " + record.deviceSerial;
    }
    const int writer = std::atoi(record.deviceSerial.substr(3, dash - 3).c_str());
    const int index = std::atoi(record.deviceSerial.substr(dash + 1).c_str());
    HistoryRecord expected = MakeRecord(writer, index);
    expected.id = record.id;
    expected.hostName = record.hostName;
    expected.startedUtc = record.startedUtc;
    expected.endedUtc = record.endedUtc;
    if (!(expected == record)) return "record " + record.deviceSerial + " differs";
    if (!IsRecordId(record.id) || !IsUtcText(record.startedUtc) ||
        record.hostName != ThisHostName()) {
        return "record " + record.deviceSerial + " has a damaged id, time or host";
    }
    return {};
}

std::optional<std::vector<std::vector<std::string>>> ReadCsv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '"') {
            ++i;
            for (;;) {
                if (i >= text.size()) return std::nullopt;
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i++];
            }
        } else {
            while (i < text.size() && text[i] != ',' && text[i] != '\r') {
                if (text[i] == '"' || text[i] == '\n') return std::nullopt;
                field += text[i++];
            }
        }
        row.push_back(field);
        field.clear();
        if (i < text.size() && text[i] == ',') {
            ++i;
        } else if (text.compare(i, 2, "\r\n") == 0) {
            rows.push_back(row);
            row.clear();
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    if (!row.empty()) return std::nullopt;  // the last row ends with CRLF too
    return rows;
}

}  // namespace qzn::history::test
