// The local history under the conditions a production line gives it: many
// writers at once, a kill in the middle of a write, a folder or file it may
// not write, a full disk, a damaged file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "HistoryStore.h"
#include "HistoryTestSupport.h"

namespace qzn::history {
namespace {

using test::InChild;
using test::MakeRecord;
using test::TempFolder;
using test::WholeRecordProblem;

// Every record whole and each once; records of writer w numbered 0..n-1 without a gap.
void ExpectWholeOnce(const std::vector<HistoryRecord>& records, size_t expected) {
    EXPECT_EQ(records.size(), expected);
    std::set<std::string> ids, serials;
    for (const auto& record : records) {
        EXPECT_EQ(WholeRecordProblem(record), "");
        ids.insert(record.id);
        serials.insert(record.deviceSerial);
    }
    EXPECT_EQ(ids.size(), records.size());
    EXPECT_EQ(serials.size(), records.size());
}

std::string IntegrityCheck(const std::string& path) {
    sqlite3* db = nullptr;
    std::string answer = "cannot open";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        } else {
            answer = sqlite3_errmsg(db);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return answer;
}

TEST(HistoryStore, KeepsRecordsAndFindsThemNewestFirst) {
    TempFolder folder;
    HistoryStore store(folder / "sub/folder/history.sqlite");
    const char* starts[] = {"2026-12-15T10:00:00.000Z", "2026-12-17T08:00:00.000Z",
                            "2026-12-16T23:59:59.999Z", "2026-12-17T00:00:00.000Z"};
    std::vector<HistoryRecord> kept;
    for (int i = 0; i < 4; ++i) {
        HistoryRecord record = MakeRecord(1, i);
        if (i == 3) record.deviceSerial = "SN-1-1";  // the same device again
        record.startedUtc = record.endedUtc = starts[i];
        ASSERT_EQ(store.Add(record), "");
        kept.push_back(record);
    }
    const struct {
        const char* serial;
        const char* since;
        std::vector<int> order;
    } cases[] = {
        {"", "", {1, 3, 2, 0}},
        {"SN-1-1", "", {1, 3}},
        {"", "2026-12-17T00:00:00.000Z", {1, 3}},
        {"", "2026-12-16T23:59:59.999Z", {1, 3, 2}},
        {"", "2026-12-17", {1, 3}},
        {"", "2026-12-16 23:59:59.999", {1, 3, 2}},
        {"SN-1-1", "2026-12-17T00:00:00.001Z", {1}},
        {"SN-9-9", "", {}},
        {"'; DROP TABLE history; --", "", {}},
    };
    for (const auto& c : cases) {
        const auto answer = store.Find({c.serial, c.since});
        EXPECT_EQ(answer.warning, "");
        std::vector<HistoryRecord> expected;
        for (int i : c.order) expected.push_back(kept[size_t(i)]);
        EXPECT_EQ(answer.records, expected) << c.serial << " " << c.since;
    }
}

TEST(HistoryStore, ASinceThatIsNoDateIsRefused) {
    TempFolder folder;
    HistoryStore store(folder / "history.sqlite");
    ASSERT_EQ(store.Add(MakeRecord(1, 1)), "");
    const auto answer = store.Find({"", "17.12.2026"});
    EXPECT_NE(answer.warning.find("\"17.12.2026\" is not a date"), std::string::npos)
        << answer.warning;
    EXPECT_TRUE(answer.records.empty());
}

TEST(HistoryStore, ARecordAddedTwiceIsKeptOnce) {
    TempFolder folder;
    HistoryStore store(folder / "history.sqlite");
    const HistoryRecord record = MakeRecord(1, 1);
    EXPECT_EQ(store.Add(record), "");
    EXPECT_EQ(store.Add(record), "");
    EXPECT_EQ(store.Find({}).records.size(), 1u);
    EXPECT_EQ(store.UnsentCount(), 1u);
}

TEST(HistoryStore, RecordsWithoutIdOrTimesAreRefused) {
    TempFolder folder;
    HistoryStore store(folder / "history.sqlite");
    HistoryRecord noId = MakeRecord(1, 1);
    noId.id.clear();
    HistoryRecord noEnd = MakeRecord(1, 2);
    noEnd.endedUtc.clear();
    HistoryRecord localTime = MakeRecord(1, 3);
    localTime.startedUtc = "2026-12-17 10:00:00";
    for (const auto& record : {noId, noEnd, localTime}) {
        EXPECT_NE(store.Add(record), "") << record.deviceSerial;
    }
    EXPECT_EQ(store.Find({}).records.size(), 0u);
}

TEST(HistoryStore, OutboxGivesUnsentOldestFirstUntilMarked) {
    TempFolder folder;
    HistoryStore store(folder / "history.sqlite");
    std::vector<HistoryRecord> records;
    for (int i = 0; i < 5; ++i) {
        records.push_back(MakeRecord(2, i));
        ASSERT_EQ(store.Add(records.back()), "");
    }
    auto unsent = store.Unsent(3);
    ASSERT_EQ(unsent.records.size(), 3u);
    EXPECT_EQ(unsent.records[0], records[0]);
    EXPECT_EQ(unsent.records[2], records[2]);
    EXPECT_EQ(store.MarkSent({records[0].id, records[2].id}), "");
    unsent = store.Unsent(10);
    ASSERT_EQ(unsent.records.size(), 3u);
    EXPECT_EQ(unsent.records[0], records[1]);
    EXPECT_EQ(unsent.records[1], records[3]);
    EXPECT_EQ(store.UnsentCount(), 3u);
    // A marked record is still history.
    EXPECT_EQ(store.Find({}).records.size(), 5u);
}

// Several processes (--jobs sessions) and threads, each through its own
// store or one shared store, on one file.
TEST(HistoryStore, ManyProcessesAndThreadsAllLand) {
    TempFolder folder;
    const std::string path = folder / "history.sqlite";
    constexpr int PROCESSES = 4, THREADS = 3, RECORDS = 30;
    std::vector<pid_t> children;
    for (int p = 0; p < PROCESSES; ++p) {
        children.push_back(test::StartChild([&, p] {
            HistoryStore shared(path);
            std::vector<std::thread> threads;
            std::atomic<int> failures{0};
            for (int t = 0; t < THREADS; ++t) {
                threads.emplace_back([&, t] {
                    // Odd threads keep a connection of their own.
                    std::optional<HistoryStore> own;
                    if (t % 2) own.emplace(path);
                    HistoryStore& store = own ? *own : shared;
                    for (int i = 0; i < RECORDS; ++i) {
                        if (!store.Add(MakeRecord(p * 10 + t, i)).empty()) ++failures;
                    }
                });
            }
            for (auto& thread : threads) thread.join();
            return failures.load() ? 1 : 0;
        }));
    }
    for (pid_t child : children) EXPECT_EQ(test::WaitChild(child), 0);
    HistoryStore store(path);
    const auto answer = store.Find({});
    EXPECT_EQ(answer.warning, "");
    ExpectWholeOnce(answer.records, PROCESSES * THREADS * RECORDS);
    EXPECT_EQ(IntegrityCheck(path), "ok");
}

// A writer killed at any moment: the file stays readable, every record in it
// is whole, and no record the writer was told was kept is missing.
TEST(HistoryStore, AKillInTheMiddleOfWritingLeavesWholeRecords) {
    TempFolder folder;
    const std::string path = folder / "history.sqlite";
    int kept = 0;
    for (int round = 0; round < 6; ++round) {
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        const pid_t child = test::StartChild([&] {
            close(pipe[0]);
            HistoryStore store(path);
            for (int i = 0;; ++i) {
                if (!store.Add(MakeRecord(round, i)).empty()) return 1;
                // Told kept: one byte to the parent.
                if (write(pipe[1], "k", 1) != 1) return 2;
            }
        });
        close(pipe[1]);
        // Kill after a number of records that differs each round.
        char byte;
        int acknowledged = 0;
        while (acknowledged < 5 + round * 7 && read(pipe[0], &byte, 1) == 1) ++acknowledged;
        kill(child, SIGKILL);
        while (read(pipe[0], &byte, 1) == 1) ++acknowledged;
        close(pipe[0]);
        EXPECT_EQ(test::WaitChild(child), 128 + SIGKILL);
        EXPECT_EQ(IntegrityCheck(path), "ok");
        HistoryStore store(path);
        const auto answer = store.Find({});
        ASSERT_EQ(answer.warning, "");
        size_t ofThisRound = 0;
        for (const auto& record : answer.records) {
            EXPECT_EQ(WholeRecordProblem(record), "");
            if (record.stationName == "station " + std::to_string(round)) ++ofThisRound;
        }
        // At most one record more than acknowledged: committed, not yet told.
        EXPECT_GE(ofThisRound, size_t(acknowledged));
        EXPECT_LE(ofThisRound, size_t(acknowledged) + 1);
        ExpectWholeOnce(answer.records, size_t(kept) + ofThisRound);
        kept += int(ofThisRound);
    }
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A place the history cannot be kept: a warning naming the file, never a
// failure of the caller; the records it could not keep are not passed off as kept.
TEST(HistoryStore, PlacesItCannotWriteGiveWarnings) {
    const struct {
        const char* name;
        std::function<void(const std::string& folder)> prepare;
        const char* file;  // under the folder
        const char* says;
    } cases[] = {
        {"read-only folder", [](const std::string& f) { chmod(f.c_str(), 0555); }, "history.sqlite",
         "cannot be opened"},
        {"read-only folder above a missing one",
         [](const std::string& f) { chmod(f.c_str(), 0555); }, "new/history.sqlite",
         "cannot be opened"},
        {"read-only file",
         [](const std::string& f) {
             { HistoryStore first(f + "/history.sqlite"); }
             test::GiveToUnprivileged(f);
             chmod((f + "/history.sqlite").c_str(), 0444);
         },
         "history.sqlite", "readonly"},
        {"damaged file",
         [](const std::string& f) { WriteFile(f + "/history.sqlite", std::string(8192, 'x')); },
         "history.sqlite", "not a database"},
        {"a folder in its place",
         [](const std::string& f) { mkdir((f + "/history.sqlite").c_str(), 0755); },
         "history.sqlite", "cannot be opened"},
        {"a file where its folder goes", [](const std::string& f) { WriteFile(f + "/new", "x"); },
         "new/history.sqlite", "cannot be opened"},
        {"a FIFO in its place",
         [](const std::string& f) { mkfifo((f + "/history.sqlite").c_str(), 0644); },
         "history.sqlite", "not a regular file"},
        {"a link to /dev/null in its place",
         [](const std::string& f) { symlink("/dev/null", (f + "/history.sqlite").c_str()); },
         "history.sqlite", "character device"},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        test::GiveToUnprivileged(folder.Path());
        c.prepare(folder.Path());
        const std::string path = folder / c.file;
        const std::string said = InChild(
            [&] {
                HistoryStore store(path);
                const std::string added = store.Add(MakeRecord(1, 1));
                const auto found = store.Find({});
                if (added.empty()) return std::string("no warning");
                // A file it may read still answers; nothing it could not keep is in it.
                if (!found.records.empty()) return std::string("a record not kept was found");
                return added;
            },
            /*dropPrivileges*/ true);
        EXPECT_NE(said.find(c.says), std::string::npos) << c.name << ": " << said;
        EXPECT_NE(said.find(path), std::string::npos) << c.name << ": " << said;
    }
}

// The disk filling up under the writer (a file size limit stands in for it):
// warnings from then on, and what was kept stays readable and whole.
TEST(HistoryStore, AFullDiskGivesWarningsAndKeepsWhatWasWritten) {
    TempFolder folder;
    const std::string path = folder / "history.sqlite";
    const std::string said = InChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        HistoryStore store(path);
        if (!store.Add(MakeRecord(1, 0)).empty()) return std::string("first record not kept");
        rlimit limit{64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string warning;
        for (int i = 1; i < 5000 && warning.empty(); ++i) warning = store.Add(MakeRecord(1, i));
        return warning;
    });
    EXPECT_NE(said, "");
    EXPECT_EQ(said.find("child failed"), std::string::npos) << said;
    EXPECT_EQ(IntegrityCheck(path), "ok");
    HistoryStore store(path);
    const auto answer = store.Find({});
    EXPECT_EQ(answer.warning, "");
    EXPECT_GE(answer.records.size(), 1u);
    for (const auto& record : answer.records) EXPECT_EQ(WholeRecordProblem(record), "");
}

TEST(HistoryStore, AFileOfANewerProgramIsLeftAlone) {
    TempFolder folder;
    const std::string path = folder / "history.sqlite";
    { HistoryStore first(path); }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    HistoryStore store(path);
    const std::string warning = store.Add(MakeRecord(1, 1));
    EXPECT_NE(warning.find("newer"), std::string::npos) << warning;
}

// Reading: nothing there is an empty history, something that is not a file
// is said to be one that cannot be read.
TEST(HistoryStore, ReadingSomethingThatIsNotAFileSaysSo) {
    TempFolder folder;
    EXPECT_EQ(ReadHistory(folder / "none.sqlite", {}).warning, "");
    EXPECT_NE(ReadHistory(folder.Path(), {}).warning.find("Is a directory"), std::string::npos);
    EXPECT_NE(ReadHistory("/dev/null", {}).warning.find("character device"), std::string::npos);
}

TEST(HistoryStore, NoPlaceGivesAWarning) {
    HistoryStore store("");
    EXPECT_NE(store.Add(MakeRecord(1, 1)), "");
    EXPECT_NE(store.Find({}).warning, "");
}

}  // namespace
}  // namespace qzn::history
