// The local history: one SQLite file that several processes and threads write
// at once (WAL, a busy timeout, one transaction per record), so that a kill at
// any moment leaves whole records only. It never stands in the way of a
// write: every failure comes back as a warning text for the caller to show.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "HistoryRecord.h"

struct sqlite3;

namespace qzn::history {

struct HistoryFilter {
    std::string serial;    // empty: every device
    std::string sinceUtc;  // a date or date and time that SinceUtc reads; empty: from the start
};

struct HistoryAnswer {
    std::vector<HistoryRecord> records;
    std::string warning;  // empty when the answer is whole
};

class HistoryStore {
  public:
    // Opens the file, making it and its folder when missing (a forked child
    // opens a store of its own). A store that
    // cannot be opened gives the reason on every call and tries again at the
    // next one (a folder made writable, a disk with room again).
    explicit HistoryStore(std::string path);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    const std::string& Path() const { return m_path; }

    // Empty when the record is kept (a record already there is kept once),
    // else why not.
    std::string Add(const HistoryRecord& record);
    // Newest first.
    HistoryAnswer Find(const HistoryFilter& filter);
    // Records not yet marked sent, oldest first, at most limit of them.
    HistoryAnswer Unsent(size_t limit);
    std::string MarkSent(const std::vector<std::string>& ids);
    // How many records wait to be sent (0 when the store cannot be read).
    size_t UnsentCount();

  private:
    std::string OpenLocked();
    std::string Failure(const char* what) const;
    HistoryAnswer Select(const std::string& sql, const std::vector<std::string>& values);

    const std::string m_path;
    // Guards m_db: one connection, used by whichever thread calls.
    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
};

// The records of the history at path for people to read: a file that is not
// there is an empty history and is not made by reading it.
HistoryAnswer ReadHistory(const std::string& path, const HistoryFilter& filter);

// The version of the tables this program writes (PRAGMA user_version).
constexpr int HISTORY_SCHEMA_VERSION = 1;

}  // namespace qzn::history
