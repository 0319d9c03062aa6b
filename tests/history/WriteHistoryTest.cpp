// The history of writes as qznctl keeps it, run as a process against the
// simulated devices: each write leaves one whole record, locally and on a
// PostgreSQL server of the test's own; sessions and processes at once; a
// server that was away; a kill during a write; a history that cannot be kept.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HistoryStore.h"
#include "HistoryTestSupport.h"
#include "PgServer.h"
#include "ProcessRunner.h"
#include "Sha256.h"
#include "SuiteVersion.h"

namespace fs = std::filesystem;

namespace {

std::string g_qznctl;  // the built program, from --qznctl=PATH

}  // namespace

namespace qzn::history {
namespace {

using test::PgServer;
using test::TempFolder;
using Env = std::map<std::string, std::optional<std::string>>;

const fs::path SAMPLES = QZN_SAMPLES_DIR;

std::string FileSha(const fs::path& path) {
    std::string reason;
    return Sha256OfFile(path.string(), reason);
}

// One qznctl run in its own folder (its output and simulated flash live there).
struct QznctlRun {
    fs::path folder;
    std::vector<std::string> args;
    std::string simulate = "app";
    Env env;
    // As the unprivileged user when the tests run as root, so that file modes count.
    bool unprivileged = false;
};

qzn::test::ProcessResult RunQznctl(const QznctlRun& run,
                                   const std::function<void(pid_t)>& during = {}) {
    std::vector<std::string> argv = {g_qznctl};
    if (run.unprivileged && test::RunningAsRoot()) {
        const std::string id = std::to_string(test::UNPRIVILEGED_ID);
        argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", g_qznctl};
    }
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    Env env = run.env;
    env.emplace("QZN_SIMULATE", run.simulate);
    env.emplace("QZN_SIM_FLASH", (run.folder / "flash.bin").string());
    env.emplace("QZN_SIM_FAULT", std::nullopt);
    env.emplace("QZN_SIM_TRACE", std::nullopt);
    env.emplace("QZN_VENDOR_ID_OWN", std::nullopt);
    return qzn::test::RunProcess(argv, env, run.folder, during);
}

// The history file and SQLite's files beside it: a new file must not meet an old log.
void RemoveHistory(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix);
}

std::vector<HistoryRecord> AllRecords(const std::string& path, std::string* warning = nullptr) {
    HistoryAnswer answer = ReadHistory(path, {});
    if (warning != nullptr) *warning = answer.warning;
    return answer.records;
}

class WriteHistoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (g_qznctl.empty()) GTEST_SKIP() << "run with --qznctl=PATH";
        database = folder / "history.sqlite";
        fs::copy_file(SAMPLES / "Update.img", fs::path(folder.Path()) / "Update.img");
        fs::copy_file(SAMPLES / "sample.bit", fs::path(folder.Path()) / "sample.bit");
    }
    // A run in the test's folder that keeps its history in database.
    QznctlRun InFolder(std::vector<std::string> args, std::string simulate = "app") {
        return QznctlRun{folder.Path(),
                         std::move(args),
                         std::move(simulate),
                         {{"QZN_HISTORY_DB", database}, {"QZN_HISTORY_STATION", "bench 7"}}};
    }

    TempFolder folder;
    std::string database;
};

// Each kind of write, on each of its roads: one record, every field as the
// run did it.
TEST_F(WriteHistoryTest, EachWriteLeavesOneWholeRecord) {
    const fs::path here = folder.Path();
    const struct Case {
        const char* name;
        const char* simulate;
        std::vector<std::string> args;
        const char* fault;
        int status;
        HistoryOperation operation;
        HistoryRoad road;
        fs::path file;  // the file whose name, size and digest are recorded
        const char* before;
        const char* after;
        HistoryVerify verify;
        bool failed;
        const char* serial = "SIM000001";
    } cases[] = {
        {"firmware over HID",
         "app",
         {"update-firmware", "--yes"},
         nullptr,
         0,
         HistoryOperation::FirmwareWrite,
         HistoryRoad::Hid,
         here / "Update.img",
         "V1.02.0003",
         "V1.03.0001",
         HistoryVerify::Passed,
         false},
        {"firmware over HID, not verified",
         "app",
         {"update-firmware", "--yes", "--no-verify"},
         nullptr,
         0,
         HistoryOperation::FirmwareWrite,
         HistoryRoad::Hid,
         here / "Update.img",
         "V1.02.0003",
         "V1.03.0001",
         HistoryVerify::NotRun,
         false},
        {"firmware through the boot loader",
         "boot",
         {"update-firmware", "--yes"},
         nullptr,
         0,
         HistoryOperation::FirmwareWrite,
         HistoryRoad::BootLoader,
         here / "Update.img",
         "",
         "",
         HistoryVerify::Passed,
         false,
         ""},  // a boot loader shows no serial number
        {"FPGA design",
         "app",
         {"fpga-write", "sample.bit", "--yes"},
         nullptr,
         0,
         HistoryOperation::FpgaWrite,
         HistoryRoad::Fpga,
         here / "sample.bit",
         "1.1C",
         "1.1C",
         HistoryVerify::NotRun,
         false},
        {"FPGA design, read back and compared",
         "app",
         {"fpga-write", "sample.bit", "--yes", "--verify"},
         nullptr,
         0,
         HistoryOperation::FpgaWrite,
         HistoryRoad::Fpga,
         here / "sample.bit",
         "1.1C",
         "1.1C",
         HistoryVerify::Passed,
         false},
        {"FPGA design that fails",
         "app",
         {"fpga-write", "sample.bit", "--yes"},
         "fail:hid_set_feature:1",
         1,
         HistoryOperation::FpgaWrite,
         HistoryRoad::Fpga,
         here / "sample.bit",
         "1.1C",
         "",
         HistoryVerify::NotRun,
         true},
        // The boot programmer started, then the write failed: the record has the
        // write's failure, not the start's success.
        {"FPGA design through the boot loader that fails",
         "boot",
         {"fpga-write", "sample.bit", "--yes"},
         "fail:usb_out:0xc2:5",
         1,
         HistoryOperation::FpgaWrite,
         HistoryRoad::Fpga,
         here / "sample.bit",
         "",
         "",
         HistoryVerify::NotRun,
         true,
         ""},
        {"read-back",
         "app",
         {"fpga-read", "back.bit"},
         nullptr,
         0,
         HistoryOperation::ReadBack,
         HistoryRoad::Fpga,
         here / "back.bit",
         "",
         "",
         HistoryVerify::NotRun,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveHistory(database);
        fs::remove(here / "flash.bin");
        QznctlRun run = InFolder(c.args, c.simulate);
        // The read-back needs a design to read.
        if (c.operation == HistoryOperation::ReadBack) {
            ASSERT_EQ(RunQznctl(InFolder({"fpga-write", "sample.bit", "--yes"})).status, 0);
            RemoveHistory(database);
        }
        if (c.fault != nullptr) run.env["QZN_SIM_FAULT"] = c.fault;
        const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
        const auto result = RunQznctl(run);
        const auto after = std::chrono::system_clock::now() + std::chrono::seconds(1);
        ASSERT_EQ(result.status, c.status) << result.out << result.err;
        EXPECT_EQ(result.err.find("warning: "), std::string::npos) << result.err;

        std::string warning;
        const auto records = AllRecords(database, &warning);
        EXPECT_EQ(warning, "");
        ASSERT_EQ(records.size(), 1u);
        const HistoryRecord& r = records[0];
        EXPECT_TRUE(IsRecordId(r.id)) << r.id;
        EXPECT_TRUE(IsUtcText(r.startedUtc)) << r.startedUtc;
        EXPECT_TRUE(IsUtcText(r.endedUtc)) << r.endedUtc;
        EXPECT_GE(r.startedUtc, UtcText(before));
        EXPECT_LE(r.startedUtc, r.endedUtc);
        EXPECT_LE(r.endedUtc, UtcText(after));
        EXPECT_GE(r.durationMs, 0);
        EXPECT_EQ(r.hostName, ThisHostName());
        EXPECT_EQ(r.stationName, "bench 7");
        EXPECT_EQ(r.deviceSerial, c.serial);
        EXPECT_FALSE(r.devicePath.empty());
        EXPECT_EQ(r.operation, c.operation);
        EXPECT_EQ(r.road, c.road);
        EXPECT_EQ(r.fileName, c.file.string());
        EXPECT_EQ(r.fileSize, fs::file_size(c.file));
        EXPECT_EQ(r.fileSha256, FileSha(c.file));
        EXPECT_EQ(r.versionBefore, c.before);
        EXPECT_EQ(r.versionAfter, c.after);
        EXPECT_EQ(r.verify, c.verify);
        EXPECT_EQ(r.program, "qznctl");
        EXPECT_EQ(r.programVersion, QZN_SUITE_VERSION);
        if (c.failed) {
            EXPECT_NE(r.resultCode, 0);
            EXPECT_FALSE(r.resultStep.empty());
            EXPECT_TRUE(r.resultAddress.has_value());
            EXPECT_FALSE(r.advice.empty());
        } else {
            EXPECT_EQ(r.resultCode, 0);
            EXPECT_EQ(r.resultStep, "");
            EXPECT_EQ(r.resultAddress, std::nullopt);
            EXPECT_EQ(r.advice, "");
        }
    }
}

// Commands that write nothing, and a write the user declines, leave no record.
TEST_F(WriteHistoryTest, NothingWrittenNothingRecorded) {
    const std::vector<std::vector<std::string>> commands = {
        {"status"},
        {"firmware-version"},
        {"update-firmware"},  // no terminal to ask: declined
        {"fpga-write", "missing.bit", "--yes"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        const auto result = RunQznctl(InFolder(args));
        EXPECT_EQ(result.err.find("warning: "), std::string::npos) << result.err;
    }
    EXPECT_TRUE(AllRecords(database).empty());
}

// A history that cannot be kept: a warning on standard error, and the
// update itself succeeds with status 0 and its JSON document intact.
TEST_F(WriteHistoryTest, AHistoryThatCannotBeKeptGivesAWarningOnly) {
    const fs::path here = folder.Path();
    const struct {
        const char* name;
        std::function<std::string()> prepare;  // gives the history's path
        bool needsUnprivileged;
    } cases[] = {
        {"a folder in the file's place",
         [&] {
             fs::create_directories(here / "taken");
             return (here / "taken").string();
         },
         false},
        {"a file in its folder's place",
         [&] {
             std::ofstream(here / "plain") << "x";
             return (here / "plain" / "history.sqlite").string();
         },
         false},
        {"a read-only data folder",
         [&] {
             fs::create_directories(here / "locked");
             chmod((here / "locked").c_str(), 0555);
             return (here / "locked" / "history.sqlite").string();
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The run's own files are the unprivileged user's; the history's place is not.
        if (c.needsUnprivileged) test::GiveToUnprivileged(folder.Path());
        const std::string path = c.prepare();
        QznctlRun run = InFolder({"--json", "fpga-write", "sample.bit", "--yes"});
        run.env["QZN_HISTORY_DB"] = path;
        run.unprivileged = c.needsUnprivileged;
        const auto result = RunQznctl(run);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_NE(result.err.find("warning: the history "), std::string::npos) << result.err;
        const auto doc = nlohmann::json::parse(result.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << result.out;
        EXPECT_EQ(doc["code"], 0);
        EXPECT_EQ(doc["result"], "success");
    }
    {
        // A place under /proc, which no one may write, root included.
        QznctlRun run = InFolder({"fpga-write", "sample.bit", "--yes"});
        run.env["QZN_HISTORY_DB"] = "/proc/qzn-history/history.sqlite";
        const auto result = RunQznctl(run);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_NE(result.err.find("warning: the history "), std::string::npos) << result.err;
    }
}

// A kill during a firmware update, at moments from before the write to its
// end: the history stays readable, with whole records only.
TEST_F(WriteHistoryTest, AKillDuringAnUpdateLeavesWholeRecordsOnly) {
    // A record from an earlier run that must survive every kill.
    ASSERT_EQ(RunQznctl(InFolder({"fpga-write", "sample.bit", "--yes"})).status, 0);
    ASSERT_EQ(AllRecords(database).size(), 1u);
    const HistoryRecord first = AllRecords(database)[0];
    size_t ended = 0;
    const int delaysMs[] = {0, 100, 400, 1500, 4000};
    for (const int delayMs : delaysMs) {
        SCOPED_TRACE(delayMs);
        QznctlRun run = InFolder({"update-firmware", "--yes"});
        run.env["QZN_SIM_EXCHANGE_MS"] = "2";
        const auto result = RunQznctl(run, [delayMs](pid_t child) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            kill(child, SIGKILL);
        });
        if (result.status == 0) ++ended;  // it ended before the kill
        std::string warning;
        const auto records = AllRecords(database, &warning);
        EXPECT_EQ(warning, "");
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back(), first);
        for (const HistoryRecord& r : records) {
            EXPECT_TRUE(IsRecordId(r.id));
            EXPECT_TRUE(IsUtcText(r.startedUtc) && IsUtcText(r.endedUtc)) << r.id;
            EXPECT_EQ(r.program, "qznctl");
            EXPECT_EQ(r.fileSha256.size(), 64u);
        }
    }
    // A write that ran to its end is there; one killed before it ended is not.
    EXPECT_GE(AllRecords(database).size(), 1u + ended);
    EXPECT_LE(AllRecords(database).size(), 1u + std::size(delaysMs));
}

// Against a PostgreSQL server of the test's own.
class SharedWriteHistoryTest : public WriteHistoryTest {
  protected:
    static void SetUpTestSuite() {
        if (PgServer::Missing().empty()) server = new PgServer();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        WriteHistoryTest::SetUp();
        if (IsSkipped()) return;
        if (const auto missing = PgServer::Missing(); !missing.empty())
            GTEST_SKIP() << "PostgreSQL's server programs are not installed (" << missing << ")";
        ASSERT_EQ(server->Failure(), "");
        static int databases = 0;
        name = "writes" + std::to_string(++databases);
        ASSERT_TRUE(server->CreateDatabase(name));
    }
    QznctlRun Shared(const fs::path& where, std::vector<std::string> args, std::string simulate) {
        return QznctlRun{where,
                         std::move(args),
                         std::move(simulate),
                         {{"QZN_HISTORY_DB", database}, {"QZN_HISTORY_URL", server->Url(name)}}};
    }
    std::multiset<std::string> ServerIds() {
        std::multiset<std::string> ids;
        for (const auto& row : server->Query(name, "SELECT id FROM qzn_history"))
            ids.insert(row.at(0));
        return ids;
    }
    // Every local record on the server once, and nothing else there.
    void ExpectEveryRecordOnceOnTheServer(size_t count) {
        const auto local = AllRecords(database);
        EXPECT_EQ(local.size(), count);
        std::set<std::string> localIds;
        for (const auto& r : local) localIds.insert(r.id);
        EXPECT_EQ(localIds.size(), local.size());
        const auto onServer = ServerIds();
        EXPECT_EQ(onServer.size(), count);
        EXPECT_EQ(std::set<std::string>(onServer.begin(), onServer.end()), localIds);
        HistoryStore store(database);
        EXPECT_EQ(store.UnsentCount(), 0u);
    }

    static PgServer* server;
    std::string name;
};

PgServer* SharedWriteHistoryTest::server = nullptr;

// Several qznctl processes at once, each writing several devices side by side
// (--all --jobs): every record arrives once, locally and on the server.
TEST_F(SharedWriteHistoryTest, SessionsAndProcessesAtOnceArriveOnce) {
    constexpr int PROCESSES = 3, DEVICES = 3;
    std::vector<TempFolder> folders(PROCESSES);
    std::vector<qzn::test::ProcessResult> results(PROCESSES);
    std::vector<std::thread> threads;
    for (int p = 0; p < PROCESSES; ++p) {
        const fs::path where = folders[p].Path();
        fs::copy_file(SAMPLES / "sample.bit", where / "sample.bit");
        const QznctlRun run = Shared(
            where,
            {"--all", "--jobs", std::to_string(DEVICES), "fpga-write", "sample.bit", "--yes"},
            "app,app,app");
        threads.emplace_back([run, &results, p] { results[p] = RunQznctl(run); });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) {
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.err.find("warning: "), std::string::npos) << result.err;
    }
    // A send that met another's may leave a record waiting: one more write
    // sends whatever still waits.
    const bool waiting = HistoryStore(database).UnsentCount() > 0;
    if (waiting) {
        ASSERT_EQ(
            RunQznctl(Shared(folder.Path(), {"fpga-write", "sample.bit", "--yes"}, "app")).status,
            0);
    }
    ExpectEveryRecordOnceOnTheServer(PROCESSES * DEVICES + (waiting ? 1 : 0));
    std::multiset<std::string> serials;
    for (const auto& r : AllRecords(database)) serials.insert(r.deviceSerial);
    for (const char* serial : {"SIM000001", "SIM000002", "SIM000003"})
        EXPECT_GE(serials.count(serial), size_t(PROCESSES)) << serial;
}

// The server stopped during a run of writes: each write still succeeds, with
// a warning; once it is back, the next write sends what waited, none twice.
TEST_F(SharedWriteHistoryTest, AServerStoppedMidRunGetsTheWaitingRecordsOnce) {
    const QznctlRun write = Shared(folder.Path(), {"fpga-write", "sample.bit", "--yes"}, "app");
    const auto first = RunQznctl(write);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    ASSERT_TRUE(server->Stop("fast")) << server->Failure();
    for (int i = 0; i < 2; ++i) {
        const auto result = RunQznctl(write);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_NE(result.err.find("warning: "), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find(test::PG_PASSWORD), std::string::npos) << result.err;
    }
    EXPECT_EQ(HistoryStore(database).UnsentCount(), 2u);
    ASSERT_TRUE(server->Start()) << server->Failure();
    const auto result = RunQznctl(write);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err.find("warning: "), std::string::npos) << result.err;
    ExpectEveryRecordOnceOnTheServer(4);
}

}  // namespace
}  // namespace qzn::history

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const std::string flag = "--qznctl=";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind(flag, 0) == 0) g_qznctl = arg.substr(flag.size());
    }
    return RUN_ALL_TESTS();
}
