/*
 * Empties the local store into a PostgreSQL server through libpq, one transaction per batch.
 * SendPending drives it: it parses the setting, reads the oldest unsent records, connects, has
 * PrepareSchema make or check the tables, then alternates SendBatch and MarkSent until the store
 * returns no more. Commit comes before mark, so a stop between the two leads to a resend, which
 * the key on id absorbs. The helpers return an empty text for success and otherwise the reason,
 * which SendPending turns into one warning with the password masked.
 */
#include "SharedHistory.h"

#include <libpq-fe.h>

#include <memory>
#include <vector>

#include "files/FileBytes.h"

namespace qzn::history {

namespace {

// Bounds one transaction: a failure rolls back at most this many records, and batches committed
// earlier stay sent. With 450 waiting, the loop sends 200, 200 and 50, then an empty read ends it.
constexpr size_t BATCH = 200;
// Taken by every station that makes the tables, so that two first stations
// do not make them at once.
constexpr const char* SCHEMA_LOCK = "SELECT pg_advisory_xact_lock(7422017)";

// The names carry no schema prefix, so the connection's search path decides where the tables land.
// Columns are NOT NULL except result_address, since a record may have no address; received_at is
// filled in by the server and is absent from INSERT.
constexpr const char* SCHEMA = R"(
CREATE TABLE qzn_history_schema (version integer NOT NULL);
CREATE TABLE qzn_history (
  id uuid PRIMARY KEY,
  started_at timestamptz NOT NULL,
  ended_at timestamptz NOT NULL,
  duration_ms bigint NOT NULL,
  host_name text NOT NULL,
  station_name text NOT NULL,
  device_serial text NOT NULL,
  device_path text NOT NULL,
  road text NOT NULL,
  operation text NOT NULL,
  file_name text NOT NULL,
  file_size bigint NOT NULL,
  file_sha256 text NOT NULL,
  version_before text NOT NULL,
  version_after text NOT NULL,
  verify text NOT NULL,
  result_code integer NOT NULL,
  result_step text NOT NULL,
  result_address bigint,
  advice text NOT NULL,
  program text NOT NULL,
  program_version text NOT NULL,
  received_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX qzn_history_serial ON qzn_history (device_serial, started_at);
CREATE INDEX qzn_history_started ON qzn_history (started_at);
)";

// The placeholders follow the order of the values array in SendBatch, so a new column must be
// added to both at the same position. A row whose id is already there is skipped without an error,
// so a resent batch still commits and can be marked.
constexpr const char* INSERT = R"(
INSERT INTO qzn_history (id, started_at, ended_at, duration_ms, host_name, station_name,
  device_serial, device_path, road, operation, file_name, file_size, file_sha256,
  version_before, version_after, verify, result_code, result_step, result_address, advice,
  program, program_version)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19,
  $20, $21, $22)
ON CONFLICT (id) DO NOTHING
)";

struct ConnectionClose {
    // PQfinish is due for a connection that failed to open as well. Closing with a transaction
    // still open makes the server roll it back, which covers the early returns that send no
    // ROLLBACK.
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct ResultClear {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Connection = std::unique_ptr<PGconn, ConnectionClose>;
using Result = std::unique_ptr<PGresult, ResultClear>;

struct OptionsFree {
    void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

// libpq's reason why a setting cannot be read, with what it quotes from the
// setting left out (it may quote the password).
std::string ParseFailure(const char* error) {
    // Works on quote marks alone: what stands between a pair becomes three dots. For a setting
    // that is just the word line, libpq's missing "=" after "line" comes out as missing "..."
    // after "...". An unclosed quote drops the rest of the text.
    std::string text = error ? error : "out of memory";
    std::string out;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            out += quoted ? "...\"" : "\"";
            quoted = !quoted;
        } else if (!quoted) {
            out += c == '\n' ? ' ' : c;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The password the setting holds, so that no message can carry it.
std::string PasswordOf(const std::string& url) {
    char* error = nullptr;
    std::unique_ptr<PQconninfoOption, OptionsFree> options(PQconninfoParse(url.c_str(), &error));
    PQfreemem(error);
    // An unreadable setting gives an empty password, which WithoutSecret takes as nothing to mask;
    // ParseFailure handles the quoted parts in that case.
    if (!options) return {};
    for (auto* option = options.get(); option->keyword; ++option) {
        if (std::string(option->keyword) == "password" && option->val) return option->val;
    }
    return {};
}

std::string WithoutSecret(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    for (size_t at; (at = text.find(secret)) != std::string::npos;) {
        text.replace(at, secret.size(), "***");
    }
    return text;
}

std::string ServerMessage(PGconn* connection) {
    // The connection is null only when libpq could not allocate it. libpq keeps just the latest
    // error, so callers must fetch this text before they send ROLLBACK, which would replace it.
    // Line breaks become spaces to keep the warning on one line.
    std::string message = connection ? PQerrorMessage(connection) : "out of memory";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
        message.pop_back();
    }
    for (char& c : message) {
        if (c == '\n') c = ' ';
    }
    return message;
}

bool Command(PGconn* connection, const char* sql) {
    Result result(PQexec(connection, sql));
    const auto status = PQresultStatus(result.get());
    // Rows count as success too, because the advisory lock is taken with a SELECT. A null result,
    // as when memory runs out, reads as a fatal error and gives false.
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// Makes the tables when missing; empty when they are there in a version
// this program writes, else why not.
std::string PrepareSchema(PGconn* connection) {
    if (!Command(connection, "BEGIN") || !Command(connection, SCHEMA_LOCK)) {
        return ServerMessage(connection);
    }
    // Asked only after the lock is held: a second station waits until the first commits, then
    // finds the tables and skips making them. The lock belongs to the transaction, so COMMIT or
    // ROLLBACK releases it.
    Result exists(PQexec(connection, "SELECT to_regclass('qzn_history_schema') IS NOT NULL"));
    if (PQresultStatus(exists.get()) != PGRES_TUPLES_OK) {
        std::string why = ServerMessage(connection);
        Command(connection, "ROLLBACK");
        return why;
    }
    if (std::string(PQgetvalue(exists.get(), 0, 0)) != "t") {
        const std::string insert =
            "INSERT INTO qzn_history_schema VALUES (" + std::to_string(SHARED_SCHEMA_VERSION) + ")";
        // Tables and version row are made in the same transaction, so a failure leaves neither
        // behind and the next send starts afresh.
        if (!Command(connection, SCHEMA) || !Command(connection, insert.c_str())) {
            std::string why = ServerMessage(connection);
            Command(connection, "ROLLBACK");
            return "the tables could not be made: " + why;
        }
    }
    // max over an empty table still returns one row, holding NULL, hence the null test before the
    // number is read. Older and newer versions are both refused; nothing is migrated here.
    Result version(PQexec(connection, "SELECT max(version) FROM qzn_history_schema"));
    std::string why;
    if (PQresultStatus(version.get()) != PGRES_TUPLES_OK) {
        why = ServerMessage(connection);
    } else if (PQgetisnull(version.get(), 0, 0) ||
               std::atoi(PQgetvalue(version.get(), 0, 0)) != SHARED_SCHEMA_VERSION) {
        why = std::string("its tables are of schema ") +
              (PQgetisnull(version.get(), 0, 0) ? "(none)" : PQgetvalue(version.get(), 0, 0)) +
              ", this program writes " + std::to_string(SHARED_SCHEMA_VERSION);
    }
    if (why.empty() && Command(connection, "COMMIT")) return {};
    if (why.empty()) why = ServerMessage(connection);
    Command(connection, "ROLLBACK");
    return why;
}

// True when the server's UTF-8 text type takes the bytes: well-formed
// UTF-8 (no overlong forms, surrogates or code points past U+10FFFF), no NUL.
bool ServerTakes(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const unsigned b = p[i];
        if (b == 0) return false;
        if (b < 0x80) {
            ++i;
            continue;
        }
        // The lead byte gives the length, and 0x7F >> n keeps its payload bits. For E2 82 AC, n is
        // 3 and the mask 0x0F: cp goes 2, 130, 8364, which is U+20AC. C0 and C1 could only start
        // overlong forms, so they get 0 and are refused.
        size_t n = b >= 0xC2 && b <= 0xDF   ? 2
                   : b >= 0xE0 && b <= 0xEF ? 3
                   : b >= 0xF0 && b <= 0xF4 ? 4
                                            : 0;
        if (n == 0 || i + n > text.size()) return false;
        unsigned cp = b & (0x7Fu >> n);
        for (size_t k = 1; k < n; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i + k] & 0x3Fu);
        }
        // The smallest code point that needs n bytes: E0 80 80 decodes to 0, below 0x800, and is
        // refused as overlong.
        const unsigned min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
        if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        i += n;
    }
    return true;
}

// A file name that is not UTF-8 is sent escaped rather than block the outbox
// for ever (the server would refuse the whole batch).
std::string ServerText(const std::string& text) {
    return ServerTakes(text) ? text : PrintableText(text, true);
}

// Sends one batch in one transaction; empty when the server committed it.
std::string SendBatch(PGconn* connection, const std::vector<HistoryRecord>& records) {
    if (!Command(connection, "BEGIN")) return ServerMessage(connection);
    for (const auto& r : records) {
        const std::string values[] = {
            r.id,
            r.startedUtc,
            r.endedUtc,
            std::to_string(r.durationMs),
            ServerText(r.hostName),
            ServerText(r.stationName),
            ServerText(r.deviceSerial),
            ServerText(r.devicePath),
            RoadName(r.road),
            OperationName(r.operation),
            ServerText(r.fileName),
            std::to_string(std::min<uint64_t>(r.fileSize, INT64_MAX)),
            ServerText(r.fileSha256),
            ServerText(r.versionBefore),
            ServerText(r.versionAfter),
            VerifyName(r.verify),
            std::to_string(r.resultCode),
            ServerText(r.resultStep),
            r.resultAddress ? std::to_string(*r.resultAddress) : std::string(),
            ServerText(r.advice),
            ServerText(r.program),
            ServerText(r.programVersion),
        };
        const char* pointers[std::size(values)];
        for (size_t i = 0; i < std::size(values); ++i) pointers[i] = values[i].c_str();
        // Index 18 is $19, result_address. An empty text is no valid bigint, so a missing address
        // must go as a null pointer.
        if (!r.resultAddress) pointers[18] = nullptr;  // SQL NULL
        Result result(PQexecParams(connection, INSERT, int(std::size(values)), nullptr, pointers,
                                   nullptr, nullptr, 0));
        // Each insert is checked at once: the server answers COMMIT of a failed transaction with a
        // plain command result, so a late check would take a rollback for success.
        if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
            std::string why = ServerMessage(connection);
            Command(connection, "ROLLBACK");
            return why;
        }
    }
    if (Command(connection, "COMMIT")) return {};
    std::string why = ServerMessage(connection);
    Command(connection, "ROLLBACK");
    return why;
}

}  // namespace

std::string ServerForPeople(const std::string& url) {
    char* error = nullptr;
    std::unique_ptr<PQconninfoOption, OptionsFree> options(PQconninfoParse(url.c_str(), &error));
    PQfreemem(error);
    if (!options) return "(a connection setting that cannot be read)";
    std::string text;
    // This list decides both what may be shown and its order, so the password stays out by not
    // being named. The setting dbname=line host=db1 gives host=db1 dbname=line.
    for (const std::string shown : {"host", "hostaddr", "port", "dbname", "user"}) {
        for (auto* option = options.get(); option->keyword; ++option) {
            if (shown != option->keyword || !option->val || !*option->val) continue;
            if (!text.empty()) text += ' ';
            text += shown + "=" + PrintableText(option->val, true);
        }
    }
    return text.empty() ? "(the default server)" : text;
}

SendOutcome SendPending(HistoryStore& store, const std::string& url) {
    SendOutcome outcome;
    if (url.empty()) return outcome;
    const std::string secret = PasswordOf(url);
    const std::string server = ServerForPeople(url);
    // Keeps outcome.sent from batches already done, and masks the finished text, so a password
    // repeated in a server message is covered too.
    auto fail = [&](const std::string& why) {
        outcome.waiting = store.UnsentCount();
        outcome.warning =
            WithoutSecret("the shared history at " + server + ": " + why + " (" +
                              std::to_string(outcome.waiting) + " records wait to be sent)",
                          secret);
        return outcome;
    };
    // Our timeout comes last so that the setting cannot lengthen it.
    const std::string timeout = std::to_string(CONNECT_TIMEOUT_SECONDS);
    const char* keywords[] = {"dbname", "connect_timeout", "application_name", nullptr};
    const char* values[] = {url.c_str(), timeout.c_str(), "qzn-kvt742q history", nullptr};
    {
        char* error = nullptr;
        std::unique_ptr<PQconninfoOption, OptionsFree> options(
            PQconninfoParse(url.c_str(), &error));
        const std::string why = options ? std::string() : ParseFailure(error);
        PQfreemem(error);
        if (!options) return fail("the setting cannot be read: " + why);
    }
    HistoryAnswer unsent = store.Unsent(BATCH);
    if (!unsent.warning.empty()) return fail(unsent.warning);
    // With nothing waiting, the server is not contacted at all.
    if (unsent.records.empty()) return outcome;
    // The final 1 lets libpq expand the dbname value as a whole connection string.
    Connection connection(PQconnectdbParams(keywords, values, 1));
    if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
        return fail("no connection: " + ServerMessage(connection.get()));
    }
    // The server's notices (a table made) are not for the terminal.
    PQsetNoticeProcessor(
        connection.get(), [](void*, const char*) {}, nullptr);
    // A server that answers but hangs must not hold the caller for long either.
    Command(connection.get(), "SET statement_timeout = 10000");
    if (auto why = PrepareSchema(connection.get()); !why.empty()) return fail(why);
    while (!unsent.records.empty()) {
        if (auto why = SendBatch(connection.get(), unsent.records); !why.empty()) return fail(why);
        std::vector<std::string> ids;
        // Marking is also what moves the loop on: unmarked records would come back from Unsent, so
        // a failed mark has to end the call.
        for (const auto& record : unsent.records) ids.push_back(record.id);
        // The server has them: a mark that fails only sends them again, and the server keeps one.
        if (auto why = store.MarkSent(ids); !why.empty()) return fail(why);
        outcome.sent += ids.size();
        unsent = store.Unsent(BATCH);
        if (!unsent.warning.empty()) return fail(unsent.warning);
    }
    return outcome;
}

}  // namespace qzn::history
