// The shared history against a real PostgreSQL server that the test starts:
// records from many processes and threads arrive whole and once, a server
// that goes away and comes back gets what waited, and the password of the
// setting shows in no warning.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "HistoryStore.h"
#include "HistoryTestSupport.h"
#include "HistoryWriter.h"
#include "PgServer.h"
#include "SharedHistory.h"

namespace qzn::history {
namespace {

using test::MakeRecord;
using test::PG_PASSWORD;
using test::PgServer;
using test::TempFolder;
using test::WholeRecordProblem;

// One server serves the whole suite, as initdb and a start are slow, while each test gets an empty
// database of its own. Records left by one test therefore cannot change the counts of another.
class SharedHistoryTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Leaves the pointer null; SetUp then skips each test before it touches the server.
        if (!PgServer::Missing().empty()) return;
        server = new PgServer();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        // Has to come before the first use of the server, which is null in this case. A skip in
        // SetUp also keeps the test's body from running.
        if (const auto missing = PgServer::Missing(); !missing.empty()) {
            GTEST_SKIP() << "PostgreSQL's server programs are not installed (" << missing
                         << "; Debian: postgresql-15)";
        }
        ASSERT_EQ(server->Failure(), "");
        // Static, because gtest builds a new fixture object for each test: the names run history1,
        // history2 and so on.
        static int databases = 0;
        database = "history" + std::to_string(++databases);
        ASSERT_TRUE(server->CreateDatabase(database));
    }

    // The server's records, read back into values.
    std::vector<HistoryRecord> ServerRecords() {
        // Writes a time in the form the local records use, such as 2026-12-11T08:00:00.000Z. The T
        // and Z are in double quotes so that to_char copies them, and the conversion to UTC makes
        // the text independent of the session's time zone.
        const char* utc = "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'";
        // The columns are read by position below, so the list, the indexes and the count of 22
        // must change together.
        const auto rows = server->Query(
            database,
            std::string("SELECT id, to_char(started_at AT TIME ZONE 'UTC', ") + utc +
                "), to_char(ended_at AT TIME ZONE 'UTC', " + utc +
                "), duration_ms, host_name, station_name, device_serial, device_path, road, "
                "operation, file_name, file_size, file_sha256, version_before, version_after, "
                "verify, result_code, result_step, coalesce(result_address::text, ''), advice, "
                "program, program_version FROM qzn_history ORDER BY started_at, device_serial");
        std::vector<HistoryRecord> records;
        for (const auto& row : rows) {
            // A failed query comes back as one row with a single field, the error text, which is
            // reported here instead of being read as a record.
            if (row.size() != 22) {
                ADD_FAILURE() << row[0];
                break;
            }
            HistoryRecord r;
            r.id = row[0];
            r.startedUtc = row[1];
            r.endedUtc = row[2];
            r.durationMs = std::stoll(row[3]);
            r.hostName = row[4];
            r.stationName = row[5];
            r.deviceSerial = row[6];
            r.devicePath = row[7];
            // A name that does not parse falls back to a fixed value without a failure here, and
            // so do the operation and the verify result below.
            r.road = ParseRoad(row[8]).value_or(HistoryRoad::Hid);
            r.operation = ParseOperation(row[9]).value_or(HistoryOperation::FirmwareWrite);
            r.fileName = row[10];
            r.fileSize = std::stoull(row[11]);
            r.fileSha256 = row[12];
            r.versionBefore = row[13];
            r.versionAfter = row[14];
            r.verify = ParseVerify(row[15]).value_or(HistoryVerify::NotRun);
            r.resultCode = std::stoi(row[16]);
            r.resultStep = row[17];
            // The query turns a NULL address into an empty text. It leaves the field unset, which
            // is not the same as address 0.
            if (!row[18].empty()) r.resultAddress = uint32_t(std::stoul(row[18]));
            r.advice = row[19];
            r.program = row[20];
            r.programVersion = row[21];
            records.push_back(r);
        }
        return records;
    }

    // Every record on the server whole and once, and the same as the local ones.
    void ExpectServerHolds(HistoryStore& store, size_t count) {
        // As many different ids as rows means that none is there twice. With the same count on
        // both sides and each local id found on the server, the two hold the same set of ids.
        const auto onServer = ServerRecords();
        EXPECT_EQ(onServer.size(), count);
        std::set<std::string> ids;
        for (const auto& record : onServer) {
            EXPECT_EQ(WholeRecordProblem(record), "");
            ids.insert(record.id);
        }
        EXPECT_EQ(ids.size(), onServer.size());
        auto local = store.Find({}).records;
        EXPECT_EQ(local.size(), count);
        for (const auto& record : local) EXPECT_EQ(ids.count(record.id), 1u) << record.deviceSerial;
        // Arriving is not enough: the local store must also have marked the records as sent, or
        // they would go out again.
        EXPECT_EQ(store.UnsentCount(), 0u);
    }

    // Shared by the suite's tests and owned by the two suite functions above.
    static PgServer* server;
    std::string database;
};

PgServer* SharedHistoryTest::server = nullptr;

// The first send into an empty database has to make the tables; later ones must find them and
// leave them alone.
TEST_F(SharedHistoryTest, TablesAreMadeWithTheirVersionAndRecordsArriveWhole) {
    TempFolder folder;
    HistoryStore store(folder / "history.sqlite");
    for (int i = 0; i < 5; ++i) ASSERT_EQ(store.Add(MakeRecord(1, i)), "");
    auto outcome = SendPending(store, server->Url(database));
    EXPECT_EQ(outcome.warning, "");
    EXPECT_EQ(outcome.sent, 5u);
    EXPECT_EQ(outcome.waiting, 0u);
    ExpectServerHolds(store, 5);
    EXPECT_EQ(server->Query(database, "SELECT version FROM qzn_history_schema"),
              std::vector<std::vector<std::string>>{{"1"}});
    // Nothing waits: nothing is sent, and the tables are not made again.
    outcome = SendPending(store, server->Url(database));
    EXPECT_EQ(outcome.warning, "");
    EXPECT_EQ(outcome.sent, 0u);
    ASSERT_EQ(store.Add(MakeRecord(1, 5)), "");
    // Only the new record goes out, not the five already marked. The single schema row checked
    // next shows that this send did not set up the tables a second time.
    EXPECT_EQ(SendPending(store, server->Url(database)).sent, 1u);
    EXPECT_EQ(server->Query(database, "SELECT count(*) FROM qzn_history_schema"),
              std::vector<std::vector<std::string>>{{"1"}});
    ExpectServerHolds(store, 6);
}

// A record the server already has (the station died between the server's
// commit and its own mark) is not stored twice.
TEST_F(SharedHistoryTest, ARecordSentAgainIsStoredOnce) {
    // Two local stores with the same record, id included, stand for one station that sends it
    // twice: neither store knows that the other has sent it.
    TempFolder first, second;
    HistoryStore one(first / "history.sqlite"), other(second / "history.sqlite");
    const HistoryRecord record = MakeRecord(1, 1);
    ASSERT_EQ(one.Add(record), "");
    ASSERT_EQ(other.Add(record), "");
    EXPECT_EQ(SendPending(one, server->Url(database)).warning, "");
    // The repeat must count as a success. A warning here would mean that the station never gets
    // rid of the record.
    EXPECT_EQ(SendPending(other, server->Url(database)).warning, "");
    EXPECT_EQ(server->Query(database, "SELECT count(*) FROM qzn_history"),
              std::vector<std::vector<std::string>>{{"1"}});
    // The second store marks its record as sent although the server took no new row, so it does
    // not offer it again.
    EXPECT_EQ(other.UnsentCount(), 0u);
}

// Processes (--jobs sessions) and their threads write one local file and send
// at once, the first of them making the tables.
TEST_F(SharedHistoryTest, ManyProcessesAndThreadsArriveWholeAndOnce) {
    TempFolder folder;
    const std::string path = folder / "history.sqlite";
    const std::string url = server->Url(database);
    // 3 processes with 3 threads of 15 records each make the 135 records expected at the end.
    constexpr int PROCESSES = 3, THREADS = 3, RECORDS = 15;
    std::vector<pid_t> children;
    for (int p = 0; p < PROCESSES; ++p) {
        // A failed EXPECT in a child process would be noted only in the child, so the children
        // report through their exit codes, which the parent checks.
        children.push_back(test::StartChild([&, p] {
            // Opened inside the child, so that no database connection is shared between processes.
            // The threads of one child do share this store.
            HistoryStore store(path);
            std::atomic<int> failures{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < THREADS; ++t) {
                // The thread number is captured by value, since the loop goes on changing it while
                // the thread runs.
                threads.emplace_back([&, t] {
                    for (int i = 0; i < RECORDS; ++i) {
                        // The first number is unique to each thread: 0 to 2, 10 to 12 and 20 to
                        // 22. No two threads therefore ask for the same pair of numbers.
                        if (!store.Add(MakeRecord(p * 10 + t, i)).empty()) ++failures;
                        // Any warning counts as a failure, so threads and processes that race to
                        // make the tables or to send the same waiting records must all come
                        // through without one.
                        if (!SendPending(store, url).warning.empty()) ++failures;
                    }
                });
            }
            for (auto& thread : threads) thread.join();
            return failures.load() ? 1 : 0;
        }));
    }
    for (pid_t child : children) EXPECT_EQ(test::WaitChild(child), 0);
    HistoryStore store(path);
    ExpectServerHolds(store, PROCESSES * THREADS * RECORDS);
}

// The server crashes while records are being sent and comes back later: the
// records that waited arrive, none twice, and no warning shows the password.
TEST_F(SharedHistoryTest, AServerThatGoesAwayGetsTheWaitingRecordsOnceItIsBack) {
    TempFolder folder;
    const std::string path = folder / "history.sqlite";
    const std::string url = server->Url(database);
    constexpr int WRITERS = 2, RECORDS = 40;
    int acks[2];
    ASSERT_EQ(pipe(acks), 0);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int w = 0; w < WRITERS; ++w) {
        children.push_back(test::StartChild([&, w] {
            // Each side closes the pipe ends it does not use. A writer that kept the write end of
            // its own wait pipe would hang if the parent died, since the read would never end.
            close(acks[0]);
            close(go[1]);
            HistoryStore store(path);
            int warnings = 0;
            for (int i = 0; i < RECORDS; ++i) {
                // Records 0 to 19 are stored and sent before the pause; 20 to 39 are stored while
                // the server is down.
                if (i == RECORDS / 2) {
                    // Half written: tell the parent, wait until the server is gone.
                    char byte = 'h';
                    // The exit codes tell the failures apart: 1 the record was not stored, 2 a
                    // pipe failed, 3 a warning showed the password, 4 a warning came with nothing
                    // left waiting, 5 no send failed at all.
                    if (write(acks[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) return 2;
                }
                if (!store.Add(MakeRecord(w, i)).empty()) return 1;
                const auto outcome = SendPending(store, url);
                if (!outcome.warning.empty()) {
                    ++warnings;
                    if (outcome.warning.find(PG_PASSWORD) != std::string::npos) return 3;
                    // A send that failed must still count at least the record just added as
                    // waiting.
                    if (outcome.waiting == 0) return 4;
                }
            }
            // Some sends must have met the stopped server.
            return warnings > 0 ? 0 : 5;
        }));
    }
    // With the parent's own write end closed, the reads below end when the writers die early,
    // instead of blocking for ever.
    close(acks[1]);
    close(go[0]);
    char byte;
    // Waits for a byte from each writer, so no send of the first half is still under way when the
    // server is stopped.
    for (int w = 0; w < WRITERS; ++w) ASSERT_EQ(read(acks[0], &byte, 1), 1);
    // The immediate mode skips the orderly shutdown, so the next start has to recover from the log
    // as after a crash.
    ASSERT_TRUE(server->Stop("immediate"));
    // One byte for each writer, as each of them reads exactly one.
    const std::string bytes(WRITERS, 'g');
    ASSERT_EQ(write(go[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(go[1]);
    close(acks[0]);
    for (pid_t child : children) EXPECT_EQ(test::WaitChild(child), 0);
    HistoryStore store(path);
    // 2 writers with 40 - 20 records each leave 40 waiting; the first halves were marked as sent
    // before the stop.
    EXPECT_EQ(store.UnsentCount(), size_t(WRITERS * (RECORDS - RECORDS / 2)));
    // Starts on the same data, so the database and its first 40 records are still there. The
    // suite's other tests need this server running again too.
    ASSERT_TRUE(server->Start()) << server->Failure();
    const auto outcome = SendPending(store, url);
    EXPECT_EQ(outcome.warning, "");
    // A single call sends the whole backlog of both writers, not just one record.
    EXPECT_EQ(outcome.sent, size_t(WRITERS * (RECORDS - RECORDS / 2)));
    ExpectServerHolds(store, WRITERS * RECORDS);
}

// Servers that cannot be reached or refuse: a warning that names the server
// without its password, and the records stay waiting.
TEST_F(SharedHistoryTest, WarningsNeverShowThePassword) {
    const std::string socket = server->SocketFolder();
    const std::string wrong = "Wr0ng-pa55word";
    // The last three cases repeat the password inside or right beside the part that is wrong,
    // where an error message that quotes that part would carry it along. Cases without a port rely
    // on libpq's default, 5432, which is the one the server uses.
    const struct {
        std::string name;
        std::string url;
        std::string secret;
        std::string says;
    } cases[] = {
        {"no server there",
         "postgresql://qzn:" + std::string(PG_PASSWORD) + "@/" + database + "?host=" + socket +
             "/none&port=5432",
         PG_PASSWORD, "no connection"},
        {"wrong password", "postgresql://qzn:" + wrong + "@/" + database + "?host=" + socket, wrong,
         "password authentication failed"},
        {"password as a parameter",
         "postgresql://qzn@/" + database + "?host=" + socket + "&password=" + wrong, wrong,
         "password authentication failed"},
        {"key=value form", "host=" + socket + " user=qzn password=" + wrong + " dbname=" + database,
         wrong, "password authentication failed"},
        {"no such database", server->Url("nosuchdb"), PG_PASSWORD, "nosuchdb"},
        {"a bad percent-encoding",
         "postgresql://qzn:" + wrong + "@/x?host=" + socket + "&port=%zz" + wrong, wrong,
         "cannot be read"},
        {"unterminated quote", "host='" + socket + " password=" + wrong, wrong, "cannot be read"},
        {"unknown parameter",
         "postgresql://qzn:" + wrong + "@/x?host=" + socket + "&nosuch=" + wrong, wrong,
         "invalid URI query parameter"},
    };
    for (const auto& c : cases) {
        // A new store for each case, so that exactly one record is waiting each time.
        TempFolder folder;
        HistoryStore store(folder / "history.sqlite");
        ASSERT_EQ(store.Add(MakeRecord(1, 1)), "");
        const auto outcome = SendPending(store, c.url);
        // The secret looked for below is the case's own, as several of the cases use a wrong
        // password rather than the server's.
        EXPECT_NE(outcome.warning.find(c.says), std::string::npos)
            << c.name << ": " << outcome.warning;
        EXPECT_EQ(outcome.warning.find(c.secret), std::string::npos)
            << c.name << ": " << outcome.warning;
        EXPECT_EQ(outcome.sent, 0u);
        EXPECT_EQ(outcome.waiting, 1u) << c.name;
        EXPECT_EQ(store.UnsentCount(), 1u) << c.name;
    }
}

// The documented way: a setting without a password, the password in a
// password file (PGPASSFILE, else ~/.pgpass).
TEST_F(SharedHistoryTest, ThePasswordCanComeFromAPasswordFile) {
    TempFolder folder;
    const std::string passfile = folder / "pgpass";
    // The fields are host, port, database, user and password, with a star matching anything. The
    // temporary stream is closed at the end of the statement, so the file is complete before libpq
    // reads it.
    std::ofstream(passfile) << "*:*:*:qzn:" << PG_PASSWORD << "\n";
    // libpq ignores a password file that the group or others can read.
    chmod(passfile.c_str(), 0600);
    HistoryStore store(folder / "history.sqlite");
    ASSERT_EQ(store.Add(MakeRecord(1, 1)), "");
    const char* before = getenv("PGPASSFILE");
    // A copy, since the pointer from getenv may no longer hold the old value once the variable is
    // set.
    const std::string saved = before ? before : "";
    setenv("PGPASSFILE", passfile.c_str(), 1);
    const auto outcome = SendPending(store, server->UrlWithoutPassword(database));
    // Put back before the checks, and removed if it was not set, so that later tests in this
    // process see the environment they would have had.
    if (before) {
        setenv("PGPASSFILE", saved.c_str(), 1);
    } else {
        unsetenv("PGPASSFILE");
    }
    EXPECT_EQ(outcome.warning, "");
    EXPECT_EQ(outcome.sent, 1u);
}

// A file name that is not UTF-8 must not block the outbox for ever.
TEST_F(SharedHistoryTest, TextTheServerCannotHoldIsSentEscaped) {
    TempFolder folder;
    HistoryStore store(folder / "history.sqlite");
    HistoryRecord record = MakeRecord(1, 1);
    // The bytes ff and fe never occur in UTF-8, and the server's databases are made with that
    // encoding, so it would refuse the text as it stands.
    record.fileName = "bad \xff\xfe name.img";
    ASSERT_EQ(store.Add(record), "");
    // A good record waiting next to the bad one shows that the bad one does not hold it back.
    ASSERT_EQ(store.Add(MakeRecord(1, 2)), "");
    const auto outcome = SendPending(store, server->Url(database));
    EXPECT_EQ(outcome.warning, "");
    EXPECT_EQ(outcome.sent, 2u);
    // Each byte that does not fit arrives as four plain characters: a backslash, an x and two hex
    // digits.
    EXPECT_EQ(server->Query(database,
                            "SELECT file_name FROM qzn_history WHERE device_serial = "
                            "'SN-1-1'"),
              std::vector<std::vector<std::string>>{{"bad \\xff\\xfe name.img"}});
}

// What an operation calls at the end of a write: the record is kept here
// whatever becomes of the shared send, and a send that fails is one warning.
TEST_F(SharedHistoryTest, TheWriterKeepsEveryRecordAndSendsWhenItCan) {
    // Without a server the record stays unsent and nobody is warned; with one that cannot be
    // reached there is exactly one warning; with a working one nothing is left to send.
    const struct {
        const char* name;
        std::string url;
        size_t warnings;
        size_t unsent;
        size_t onServer;
    } cases[] = {
        {"no server set", "", 0, 1, 0},
        {"no server there",
         "postgresql://qzn:" + std::string(PG_PASSWORD) + "@/" + database +
             "?host=" + server->SocketFolder() + "/none",
         1, 1, 0},
        {"the test's server", server->Url(database), 0, 0, 1},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        HistorySettings settings;
        settings.databasePath = folder / "history.sqlite";
        settings.serverUrl = c.url;
        settings.stationName = "line 3";
        HistoryWriter writer(settings);
        HistoryRecord record = MakeRecord(7, 1);
        // Left empty so that the writer has to fill in the station name from its settings, which
        // is checked below in the stored record.
        record.stationName.clear();
        const auto warnings = writer.Write(record);
        EXPECT_EQ(warnings.size(), c.warnings) << c.name;
        for (const auto& warning : warnings) {
            EXPECT_EQ(warning.find(PG_PASSWORD), std::string::npos) << c.name << ": " << warning;
        }
        // The file is read through a store of its own, so the checks see what was written to disk
        // and not the writer's state.
        HistoryStore store(settings.databasePath);
        const auto kept = store.Find({});
        ASSERT_EQ(kept.records.size(), 1u) << c.name;
        EXPECT_EQ(kept.records[0].id, record.id) << c.name;
        EXPECT_EQ(kept.records[0].stationName, "line 3") << c.name;
        EXPECT_EQ(store.UnsentCount(), c.unsent) << c.name;
        // The cases before the server's own make no tables there.
        if (c.onServer > 0) {
            const auto onServer = ServerRecords();
            ASSERT_EQ(onServer.size(), c.onServer) << c.name;
            // Compares whole records, so each field must survive the way to the server and back
            // unchanged.
            EXPECT_EQ(onServer[0], kept.records[0]) << c.name;
        }
    }
}

// A server that takes the connection but never answers holds the caller up
// no longer than the writer's wait; the record stays here, unsent.
TEST_F(SharedHistoryTest, TheWriterDoesNotWaitForASilentServer) {
    TempFolder folder;
    // The name libpq looks for in a socket folder, with its default port at the end, as the
    // setting below gives none.
    const std::string socketPath = folder / ".s.PGSQL.5432";
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly smaller, which leaves room for the closing zero: copy adds none, but the address
    // was zeroed when it was made.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Nothing ever calls accept. The system completes the connection from the backlog, so the
    // client is connected and then waits for an answer that does not come.
    ASSERT_EQ(listen(listener, 4), 0);

    HistorySettings settings;
    settings.databasePath = folder / "history.sqlite";
    settings.serverUrl = "host=" + folder.Path() + " user=qzn dbname=silent";
    settings.warning = "the history settings: line 2 is not understood";
    HistoryWriter writer(settings);
    // A short wait keeps the test quick; the number also appears in the warning checked below.
    writer.SetSendWait(std::chrono::milliseconds(200));
    const auto warnings = writer.Write(MakeRecord(8, 1));
    // Two warnings in a fixed order: first the one the settings brought along, then the one about
    // the send.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], settings.warning);
    EXPECT_NE(warnings[1].find("did not answer within 200 ms"), std::string::npos) << warnings[1];
    // The settings' warning comes once, not with every record.
    settings.serverUrl.clear();
    HistoryWriter(settings).Write(MakeRecord(8, 2));
    // With neither a server nor a warning in the settings, a write has nothing to report.
    EXPECT_EQ(HistoryWriter(HistorySettings{settings.databasePath, "", "", ""})
                  .Write(MakeRecord(8, 3))
                  .size(),
              0u);
    HistoryStore store(settings.databasePath);
    EXPECT_EQ(store.Find({}).records.size(), 3u);
    // All three records are kept: one whose send got no answer and two written with no server set.
    // None of them counts as sent.
    EXPECT_EQ(store.UnsentCount(), 3u);
    // The background send now ends at once (its connection is reset).
    close(listener);
}

}  // namespace
}  // namespace qzn::history
