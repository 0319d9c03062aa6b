/*
 * Keeps history records in an SQLite file and gives them back by filter or by whether they were
 * sent. Add, MarkSent, UnsentCount and Select each take m_mutex and then call OpenLocked, which
 * opens the file if m_db is null, so a store that failed to open tries again on the next call.
 * Find and Unsent only build SQL and leave locking and reading to Select. Problems come back as
 * text, in a returned string or in the answer's warning. A record starts unsent and stays so until
 * MarkSent names its id.
 */
#include "HistoryStore.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>

#include "files/FileBytes.h"

namespace qzn::history {

namespace {

// Long enough for a burst of --jobs writers, short enough that a stuck lock
// cannot hold up an update for long.
constexpr int BUSY_TIMEOUT_MS = 5000;

// seq gives the order of arrival and, with AUTOINCREMENT, is not reused. id is UNIQUE because
// Add's ON CONFLICT needs that constraint. result_address is the one column that may be NULL, for
// an address not known. The history_unsent index covers only rows with sent = 0, so it stays small
// as sent rows pile up.
constexpr const char* SCHEMA = R"(
CREATE TABLE IF NOT EXISTS history (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  started_utc TEXT NOT NULL,
  ended_utc TEXT NOT NULL,
  duration_ms INTEGER NOT NULL,
  host_name TEXT NOT NULL,
  station_name TEXT NOT NULL,
  device_serial TEXT NOT NULL,
  device_path TEXT NOT NULL,
  road TEXT NOT NULL,
  operation TEXT NOT NULL,
  file_name TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  file_sha256 TEXT NOT NULL,
  version_before TEXT NOT NULL,
  version_after TEXT NOT NULL,
  verify TEXT NOT NULL,
  result_code INTEGER NOT NULL,
  result_step TEXT NOT NULL,
  result_address INTEGER,
  advice TEXT NOT NULL,
  program TEXT NOT NULL,
  program_version TEXT NOT NULL,
  sent INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS history_serial ON history (device_serial, started_utc);
CREATE INDEX IF NOT EXISTS history_started ON history (started_utc);
CREATE INDEX IF NOT EXISTS history_unsent ON history (seq) WHERE sent = 0;
)";

// The order is a contract: Add binds these as ?1 to ?22 and Select reads them as 0 to 21, so
// result_address is parameter 19 but column 18. Change all three together. seq and sent are left
// out because SQLite fills them on insert.
constexpr const char* COLUMNS =
    "id, started_utc, ended_utc, duration_ms, host_name, station_name, device_serial, "
    "device_path, road, operation, file_name, file_size, file_sha256, version_before, "
    "version_after, verify, result_code, result_step, result_address, advice, program, "
    "program_version";

// Finalizes on every path out.
class Statement {
  public:
    Statement(sqlite3* db, const std::string& sql) {
        m_status = sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &m_statement, nullptr);
    }
    ~Statement() { sqlite3_finalize(m_statement); }
    // Two copies would finalize one statement twice.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool Ok() const { return m_status == SQLITE_OK; }
    sqlite3_stmt* Get() const { return m_statement; }
    void Text(int index, const std::string& value) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once. Add passes temporaries such as
        // RoadName's text, which are gone by the time sqlite3_step runs.
        sqlite3_bind_text(m_statement, index, value.data(), int(value.size()), SQLITE_TRANSIENT);
    }
    void Integer(int index, int64_t value) { sqlite3_bind_int64(m_statement, index, value); }
    std::string ColumnText(int index) const {
        // The text is fetched before its byte count, so the count is for the UTF-8 form; using it
        // keeps a zero byte inside the value. NULL becomes an empty string.
        const auto* text = sqlite3_column_text(m_statement, index);
        return text ? std::string(reinterpret_cast<const char*>(text),
                                  size_t(sqlite3_column_bytes(m_statement, index)))
                    : std::string();
    }

  private:
    sqlite3_stmt* m_statement = nullptr;
    int m_status = SQLITE_ERROR;
};

// Why a since is refused, the same whether the history is there or not.
// Why what stands at path cannot hold a history (a folder, a device, a FIFO,
// a socket); empty for a regular file or nothing at all. SQLite would take
// /dev/null as an empty database and lose every record "kept" in it.
std::string NotAHistoryFile(const std::string& path) {
    struct stat info {};
    // A failed stat is treated as nothing there, and opening then reports what is wrong. stat
    // follows symbolic links, so a link to a regular file passes.
    if (stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return {};
    const int kind = S_ISDIR(info.st_mode)    ? EISDIR
                     : S_ISCHR(info.st_mode)  ? CHARACTER_DEVICE
                     : S_ISSOCK(info.st_mode) ? SOCKET_FILE
                                              : NOT_REGULAR_FILE;
    return "the history " + PrintablePath(path) + " cannot be opened: " + FileReadReason(kind, 0);
}

std::string SinceRefusal(const std::string& since) {
    return "\"" + PrintableText(since, false) +
           "\" is not a date (2026-12-17) or a date and time (2026-12-17T09:05) in UTC";
}

bool Exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

// The result is dropped here: a failed open leaves m_db null, and the next call opens again and
// returns the reason.
HistoryStore::HistoryStore(std::string path) : m_path(std::move(path)) {
    std::lock_guard lock(m_mutex);
    OpenLocked();
}

HistoryStore::~HistoryStore() {
    sqlite3_close_v2(m_db);
}

// sqlite3_errmsg tells of the latest call on the connection, so take this text before a ROLLBACK
// or a close.
std::string HistoryStore::Failure(const char* what) const {
    std::string text = "the history " + PrintablePath(m_path) + " " + what;
    if (m_db) text += std::string(": ") + sqlite3_errmsg(m_db);
    return text;
}

// The caller holds m_mutex. On return m_db is either fully set up, with an empty result, or null,
// with the reason.
std::string HistoryStore::OpenLocked() {
    if (m_db) return {};
    if (m_path.empty()) return "the history has no place: neither XDG_DATA_HOME nor HOME is set";
    if (std::string refusal = NotAHistoryFile(m_path); !refusal.empty()) return refusal;
    std::error_code error;
    const auto folder = std::filesystem::path(m_path).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, error);
    sqlite3* db = nullptr;
    const int opened =
        sqlite3_open_v2(m_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Kept even on failure, since SQLite usually hands back a handle that carries the error, and
    // Failure reads it from m_db. The end of this method closes it.
    m_db = db;
    std::string warning;
    if (opened != SQLITE_OK) {
        warning = Failure("cannot be opened");
    } else {
        sqlite3_busy_timeout(m_db, BUSY_TIMEOUT_MS);
        Statement wal(m_db, "PRAGMA journal_mode=WAL");
        if (!wal.Ok() || sqlite3_step(wal.Get()) != SQLITE_ROW || wal.ColumnText(0) != "wal") {
            warning = Failure("cannot be opened");
        }
    }
    // FULL: a record reported kept survives a power cut too.
    if (warning.empty() &&
        (!Exec(m_db, "PRAGMA synchronous=FULL") || !Exec(m_db, "BEGIN IMMEDIATE"))) {
        warning = Failure("cannot be opened");
    }
    if (warning.empty()) {
        // BEGIN IMMEDIATE already holds the write lock here, so two programs opening a new file
        // take turns: the second reads the version the first wrote and skips the schema.
        Statement version(m_db, "PRAGMA user_version");
        // Minus one stands for a version not read. A new file reports 0 and gets its tables and
        // version number in this one transaction, so neither appears without the other.
        int current = -1;
        if (version.Ok() && sqlite3_step(version.Get()) == SQLITE_ROW) {
            current = sqlite3_column_int(version.Get(), 0);
        }
        if (current < 0) {
            warning = Failure("cannot be read");
        } else if (current > HISTORY_SCHEMA_VERSION) {
            warning = "the history " + PrintablePath(m_path) + " was made by a newer program (" +
                      "schema " + std::to_string(current) + ", this program knows " +
                      std::to_string(HISTORY_SCHEMA_VERSION) + ")";
        } else if (current == 0 &&
                   (!Exec(m_db, SCHEMA) ||
                    !Exec(m_db, ("PRAGMA user_version=" + std::to_string(HISTORY_SCHEMA_VERSION))
                                    .c_str()))) {
            warning = Failure("cannot be written");
        }
        if (warning.empty() && !Exec(m_db, "COMMIT")) warning = Failure("cannot be written");
        if (!warning.empty()) Exec(m_db, "ROLLBACK");
    }
    // A non-null m_db must mean ready, so a partly opened one is closed and the next call starts
    // afresh.
    if (!warning.empty()) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
    return warning;
}

// Adding an id that is already there changes nothing and still returns empty, the sign of success,
// so a caller may repeat it. The times must be in UtcText's form because Find compares them as
// text.
std::string HistoryStore::Add(const HistoryRecord& record) {
    if (!IsRecordId(record.id)) return "a history record without a valid id was not kept";
    if (!IsUtcText(record.startedUtc) || !IsUtcText(record.endedUtc)) {
        return "a history record without valid start and end times was not kept";
    }
    std::lock_guard lock(m_mutex);
    if (auto warning = OpenLocked(); !warning.empty()) return warning;
    Statement insert(
        m_db, std::string("INSERT INTO history (") + COLUMNS +
                  ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
                  "?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22) ON CONFLICT (id) DO NOTHING");
    if (!insert.Ok()) return Failure("cannot be written");
    insert.Text(1, record.id);
    insert.Text(2, record.startedUtc);
    insert.Text(3, record.endedUtc);
    insert.Integer(4, record.durationMs);
    insert.Text(5, record.hostName);
    insert.Text(6, record.stationName);
    insert.Text(7, record.deviceSerial);
    insert.Text(8, record.devicePath);
    insert.Text(9, RoadName(record.road));
    insert.Text(10, OperationName(record.operation));
    insert.Text(11, record.fileName);
    // SQLite integers are signed 64-bit; Select casts back, so the value returns unchanged.
    insert.Integer(12, int64_t(record.fileSize));
    insert.Text(13, record.fileSha256);
    insert.Text(14, record.versionBefore);
    insert.Text(15, record.versionAfter);
    insert.Text(16, VerifyName(record.verify));
    insert.Integer(17, record.resultCode);
    insert.Text(18, record.resultStep);
    // Left unbound, ?19 is NULL, which keeps an unknown address apart from address 0.
    if (record.resultAddress) insert.Integer(19, *record.resultAddress);
    insert.Text(20, record.advice);
    insert.Text(21, record.program);
    insert.Text(22, record.programVersion);
    // One statement outside a transaction is its own transaction: whole or not at all.
    if (sqlite3_step(insert.Get()) != SQLITE_DONE) return Failure("cannot be written");
    return {};
}

// sql must select COLUMNS in their order; values go to ?1, ?2 and so on. This takes m_mutex
// itself, so callers must not hold it.
HistoryAnswer HistoryStore::Select(const std::string& sql, const std::vector<std::string>& values) {
    HistoryAnswer answer;
    std::lock_guard lock(m_mutex);
    if (auto warning = OpenLocked(); !warning.empty()) {
        answer.warning = warning;
        return answer;
    }
    Statement select(m_db, sql);
    if (!select.Ok()) {
        answer.warning = Failure("cannot be read");
        return answer;
    }
    for (size_t i = 0; i < values.size(); ++i) select.Text(int(i + 1), values[i]);
    size_t unreadable = 0;
    int step;
    while ((step = sqlite3_step(select.Get())) == SQLITE_ROW) {
        HistoryRecord record;
        record.id = select.ColumnText(0);
        record.startedUtc = select.ColumnText(1);
        record.endedUtc = select.ColumnText(2);
        record.durationMs = sqlite3_column_int64(select.Get(), 3);
        record.hostName = select.ColumnText(4);
        record.stationName = select.ColumnText(5);
        record.deviceSerial = select.ColumnText(6);
        record.devicePath = select.ColumnText(7);
        // A word this program does not know gives nothing here; the row is then counted and
        // skipped below instead of being shown with a wrong default.
        const auto road = ParseRoad(select.ColumnText(8));
        const auto operation = ParseOperation(select.ColumnText(9));
        record.fileName = select.ColumnText(10);
        record.fileSize = uint64_t(sqlite3_column_int64(select.Get(), 11));
        record.fileSha256 = select.ColumnText(12);
        record.versionBefore = select.ColumnText(13);
        record.versionAfter = select.ColumnText(14);
        const auto verify = ParseVerify(select.ColumnText(15));
        record.resultCode = sqlite3_column_int(select.Get(), 16);
        record.resultStep = select.ColumnText(17);
        if (sqlite3_column_type(select.Get(), 18) != SQLITE_NULL) {
            record.resultAddress = uint32_t(sqlite3_column_int64(select.Get(), 18));
        }
        record.advice = select.ColumnText(19);
        record.program = select.ColumnText(20);
        record.programVersion = select.ColumnText(21);
        if (!road || !operation || !verify) {
            ++unreadable;
            continue;
        }
        record.road = *road;
        record.operation = *operation;
        record.verify = *verify;
        answer.records.push_back(std::move(record));
    }
    // The loop ends on any result but a row. After an error the records read so far are still
    // returned, with the warning.
    if (step != SQLITE_DONE) {
        answer.warning = Failure("could not be read to its end");
    } else if (unreadable > 0) {
        answer.warning = "the history " + PrintablePath(m_path) + " holds " +
                         std::to_string(unreadable) + " records this program cannot read";
    }
    return answer;
}

HistoryAnswer HistoryStore::Find(const HistoryFilter& filter) {
    // WHERE 1 is true for every row, so each filter can simply add an AND. The count of values so
    // far numbers the new parameter: since is ?2 after a serial, ?1 without one.
    std::string sql = std::string("SELECT ") + COLUMNS + " FROM history WHERE 1";
    std::vector<std::string> values;
    if (!filter.serial.empty()) {
        values.push_back(filter.serial);
        sql += " AND device_serial = ?" + std::to_string(values.size());
    }
    if (!filter.sinceUtc.empty()) {
        // "2026-12-17" becomes "2026-12-17T00:00:00.000Z", so the text comparison takes in that
        // whole day and the later ones.
        const auto since = SinceUtc(filter.sinceUtc);
        if (!since) return {{}, SinceRefusal(filter.sinceUtc)};
        values.push_back(*since);
        sql += " AND started_utc >= ?" + std::to_string(values.size());
    }
    // seq settles the order of records started in the same millisecond: the one added later comes
    // first.
    sql += " ORDER BY started_utc DESC, seq DESC";
    return Select(sql, values);
}

// Takes the earliest added first, so the limit holds back newer records. Reading marks nothing:
// the same rows come again until MarkSent gets their ids.
HistoryAnswer HistoryStore::Unsent(size_t limit) {
    return Select(std::string("SELECT ") + COLUMNS +
                      " FROM history WHERE sent = 0 ORDER BY seq LIMIT " + std::to_string(limit),
                  {});
}

// The ids are marked in one transaction, so after a failure none of them is, and Unsent gives them
// again. An id not in the table changes no row and is no error.
std::string HistoryStore::MarkSent(const std::vector<std::string>& ids) {
    std::lock_guard lock(m_mutex);
    if (auto warning = OpenLocked(); !warning.empty()) return warning;
    if (!Exec(m_db, "BEGIN IMMEDIATE")) return Failure("cannot be written");
    Statement mark(m_db, "UPDATE history SET sent = 1 WHERE id = ?1");
    bool ok = mark.Ok();
    for (size_t i = 0; ok && i < ids.size(); ++i) {
        mark.Text(1, ids[i]);
        ok = sqlite3_step(mark.Get()) == SQLITE_DONE;
        // SQLite refuses to bind to a statement that has been stepped but not reset, so without
        // this the second id would not take the place of the first.
        sqlite3_reset(mark.Get());
    }
    if (ok && Exec(m_db, "COMMIT")) return {};
    // Taken before ROLLBACK, which could replace SQLite's message.
    std::string warning = Failure("cannot be written");
    Exec(m_db, "ROLLBACK");
    return warning;
}

// 0 means that nothing waits or that the count could not be taken; the reason is dropped.
size_t HistoryStore::UnsentCount() {
    std::lock_guard lock(m_mutex);
    if (!OpenLocked().empty()) return 0;
    Statement count(m_db, "SELECT count(*) FROM history WHERE sent = 0");
    if (!count.Ok() || sqlite3_step(count.Get()) != SQLITE_ROW) return 0;
    return size_t(sqlite3_column_int64(count.Get(), 0));
}

// A missing file is answered here with no records and no warning, because a HistoryStore would
// create the folder and the database just to read them. An empty path goes on to the store, whose
// Find returns the message that the history has no place.
HistoryAnswer ReadHistory(const std::string& path, const HistoryFilter& filter) {
    if (std::string refusal = NotAHistoryFile(path); !path.empty() && !refusal.empty()) {
        return {{}, refusal};
    }
    if (!path.empty() && !FileExists(path)) {
        // The date is checked even without a file, so a mistyped one is refused whether or not a
        // history exists yet.
        if (!filter.sinceUtc.empty() && !SinceUtc(filter.sinceUtc)) {
            return {{}, SinceRefusal(filter.sinceUtc)};
        }
        return {};
    }
    HistoryStore store(path);
    return store.Find(filter);
}

}  // namespace qzn::history
