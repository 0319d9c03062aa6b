// What the history's tests share: temporary folders, records whose fields
// can be checked for wholeness, and work done in a child process (as an
// unprivileged user when the tests run as root, so that file modes count).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "HistoryRecord.h"

namespace qzn::history::test {

// A folder under /tmp, removed with everything in it.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
};

// The user that file modes hold back: nobody when the tests run as root.
bool RunningAsRoot();
constexpr uid_t UNPRIVILEGED_ID = 65534;
// Gives a folder (and what is in it) to the unprivileged user when root.
void GiveToUnprivileged(const std::string& path);

// Runs work in a forked child, as the unprivileged user when dropPrivileges
// and root; gives back the text it returned ("child failed: ..." when it died).
std::string InChild(const std::function<std::string()>& work, bool dropPrivileges = false);

// Runs work in a forked child, which exits with the code it returns.
pid_t StartChild(const std::function<int()>& work);
// The child's exit code, or 128 + the signal that ended it.
int WaitChild(pid_t child);

// Record number `index` of writer `writer`: every field is derived from the two,
// so that WholeRecordProblem can tell a record written whole from a torn one.
HistoryRecord MakeRecord(int writer, int index);
// Empty when the record is one that MakeRecord made; else what differs.
std::string WholeRecordProblem(const HistoryRecord& record);

// A strict RFC 4180 reader: rows of fields, CRLF between rows; nothing when
// the text breaks the format (a quote inside an unquoted field, an open quote).
std::optional<std::vector<std::vector<std::string>>> ReadCsv(const std::string& text);

}  // namespace qzn::history::test
