// qznctl history called directly: its options on a command line shaped as
// qznctl's (--serial and --json its own, before or after the command), and
// its table, JSON and CSV read back from a history of the test's own.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "HistoryCommand.h"
#include "HistoryStore.h"
#include "HistoryTestSupport.h"

namespace qzn::cli {
namespace {

using history::HistoryRecord;
using history::HistoryStore;
using history::test::MakeRecord;
using history::test::ReadCsv;
using history::test::TempFolder;

// A failed parse returns before the JSON flag is copied, so a case that expects an error compares
// only the error text and not the options.
struct Parsed {
    HistoryOptions options;
    std::string error;  // empty when it parsed and can run
};

// qznctl's shape: --serial and --json before or after the command.
Parsed Parse(const std::vector<std::string>& args) {
    // The app keeps references to fields of these options and writes to them during the parse, so
    // this object has to exist before the app and stay in place until the parse is over.
    Parsed parsed;
    CLI::App app{"test", "qznctl"};
    // An option that the subcommand doesn't know is passed up to the app, which is what lets
    // "history --serial SN1" work. It is set before the command is added because CLI11 subcommands
    // take over this setting when they are created.
    app.fallthrough();
    app.require_subcommand(1, 1);
    app.add_option("--serial", parsed.options.serial);
    // No variable is bound to the flag; its count is read after the parse instead.
    auto* json = app.add_flag("--json");
    AddHistoryCommand(app, parsed.options);
    try {
        // CLI11's vector overload takes the words from the back, so they go in reversed:
        // {"history", "--csv"} is passed as {"--csv", "history"}.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // The last word decides the message. A command line that ends in "--since" gets the text
        // about the missing date, while for one that ends in "extra" the lookup has to come back
        // empty, so that CLI11's own message is used.
        parsed.error = HistoryMissingValue(args.empty() ? "" : args.back());
        if (parsed.error.empty()) parsed.error = e.what();
        return parsed;
    }
    // This has to come before the options check, which refuses --json together with --csv and
    // would otherwise not see the first of them.
    parsed.options.json = json->count() > 0;
    parsed.error = HistoryOptionsError(parsed.options);
    return parsed;
}

TEST(HistoryCommand, OptionsParseOrGiveAUsageError) {
    // A row names only what differs from the defaults, in member order. In rows that expect an
    // error the later members play no part.
    const struct {
        std::vector<std::string> args;
        const char* error;  // "": parses; else what the error starts with
        std::string serial = "";
        std::string since = "";
        bool json = false;
        bool csv = false;
    } cases[] = {
        {{"history"}, ""},
        {{"history", "--since", "2026-12-17"}, "", "", "2026-12-17"},
        {{"history", "--since=2026-12-17T09:05"}, "", "", "2026-12-17T09:05"},
        {{"history", "--since", "2026-12-17 09:05:30Z"}, "", "", "2026-12-17 09:05:30Z"},
        {{"--serial", "SN1", "history", "--csv"}, "", "SN1", "", false, true},
        {{"history", "--serial", "SN1", "--json"}, "", "SN1", "", true},
        {{"--json", "history", "--since", "2024-02-29"}, "", "", "2024-02-29", true},
        {{"history", "--since", "yesterday"},
         "--since: expected a date (2026-12-17) or a date and time (2026-12-17T09:05) in UTC, "
         "not \"yesterday\""},
        {{"history", "--since", "2026-02-29"}, "--since: expected a date"},
        {{"history", "--since", "17.12.2026"}, "--since: expected a date"},
        {{"history", "--since", "2026-12-17T25:00"}, "--since: expected a date"},
        {{"history", "--since", "2026-12-17\n"}, "--since: expected a date"},
        {{"history", "--since"},
         "--since needs a date (2026-12-17) or a date and time (2026-12-17T09:05) in UTC"},
        {{"history", "--json", "--csv"}, "--json and --csv: give one of them"},
        {{"history", "--csv", "--json"}, "--json and --csv: give one of them"},
        {{"history", "extra"}, "The following argument"},
    };
    for (const auto& c : cases) {
        const Parsed parsed = Parse(c.args);
        std::string words;
        for (const auto& w : c.args) words += " " + w;
        if (*c.error == '\0') {
            EXPECT_EQ(parsed.error, "") << words;
            EXPECT_EQ(parsed.options.serial, c.serial) << words;
            EXPECT_EQ(parsed.options.since, c.since) << words;
            EXPECT_EQ(parsed.options.json, c.json) << words;
            EXPECT_EQ(parsed.options.csv, c.csv) << words;
        } else {
            // Only the start is compared, so a row can give just the stable beginning of a long
            // message. The date that ends in a line break matters for the next check, since the
            // message quotes the value it refuses.
            EXPECT_EQ(parsed.error.rfind(c.error, 0), 0u) << words << ": " << parsed.error;
            // One line: a usage error is printed as one.
            EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << words;
        }
    }
}

struct RunResult {
    int status;
    std::string out;
    std::string err;
};

// Output and errors go to separate streams, so a test can tell that a message went to the right
// one.
RunResult RunOn(const std::string& path, const HistoryOptions& options) {
    std::ostringstream out, err;
    const int status = RunHistoryCommand(options, path, out, err);
    return {status, out.str(), err.str()};
}

// Three devices' writes a day apart, oldest first, with a file name a CSV
// and a terminal must keep in its field and on its line.
std::vector<HistoryRecord> FillHistory(const std::string& path) {
    // The store is local and goes out of scope on return, before a caller runs the command on the
    // same path.
    HistoryStore store(path);
    std::vector<HistoryRecord> records;
    for (int i = 0; i < 3; ++i) {
        HistoryRecord record = MakeRecord(1, i + 1);
        // The days come out as 15, 16 and 17, so index 2 is the newest record and has to be listed
        // first.
        record.startedUtc = "2026-12-1" + std::to_string(5 + i) + "T10:00:00.000Z";
        record.endedUtc = record.startedUtc;
        records.push_back(record);
    }
    // The leading = calls for the apostrophe in the CSV; the comma, the quotes and the line break
    // call for quoting.
    records[1].fileName = "=cmd|' /C calc'!A0, \"x\"\nline.img";
    // The first and last records share a serial, so a filter on it has to skip the one between
    // them.
    records[2].deviceSerial = records[0].deviceSerial;
    for (const auto& record : records) EXPECT_EQ(store.Add(record), "");
    return records;
}

TEST(HistoryCommand, JsonAndCsvParseBackNewestFirst) {
    TempFolder folder;
    const std::string path = folder / "history.sqlite";
    const auto records = FillHistory(path);

    HistoryOptions options;
    options.json = true;
    RunResult run = RunOn(path, options);
    EXPECT_EQ(run.status, HISTORY_SHOWN);
    EXPECT_EQ(run.err, "");
    // With exceptions off, bad JSON gives a discarded value, which fails the array check below and
    // prints the output.
    const auto json = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(json.is_array()) << run.out;
    ASSERT_EQ(json.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // Newest first turns the order round: element 0 is compared with record 2, element 2 with
        // record 0.
        const auto& record = records[2 - i];
        EXPECT_EQ(json[i]["id"], record.id);
        EXPECT_EQ(json[i]["file_name"], record.fileName);
        EXPECT_EQ(json[i]["device_serial"], record.deviceSerial);
        EXPECT_EQ(json[i]["result_code"], record.resultCode);
    }

    // The reset clears json, which would otherwise still be set alongside csv.
    options = {};
    options.csv = true;
    options.serial = records[0].deviceSerial;
    run = RunOn(path, options);
    EXPECT_EQ(run.status, HISTORY_SHOWN);
    const auto rows = ReadCsv(run.out);
    ASSERT_TRUE(rows) << run.out;
    // A header and the two writes that share the serial.
    ASSERT_EQ(rows->size(), 3u);
    const auto& header = (*rows)[0];
    // A name that isn't found gives the header's size, which the next check stops before it is
    // used as an index.
    const size_t id = size_t(std::find(header.begin(), header.end(), "id") - header.begin());
    ASSERT_LT(id, header.size());
    EXPECT_EQ((*rows)[1][id], records[2].id);
    EXPECT_EQ((*rows)[2][id], records[0].id);

    options = {};
    options.csv = true;
    // A bare date counts from the start of its day: the write at 10:00 on the 16th stays, the one
    // on the 15th goes, leaving a header and two rows.
    options.since = "2026-12-16";
    run = RunOn(path, options);
    const auto since = ReadCsv(run.out);
    ASSERT_TRUE(since);
    ASSERT_EQ(since->size(), 3u);
    const size_t file =
        size_t(std::find(header.begin(), header.end(), "file_name") - header.begin());
    EXPECT_EQ((*since)[1][id], records[2].id);
    EXPECT_EQ((*since)[2][file], "'" + records[1].fileName);
}

TEST(HistoryCommand, TheTableHasOneLinePerWriteNewestFirst) {
    TempFolder folder;
    const std::string path = folder / "history.sqlite";
    const auto records = FillHistory(path);
    const RunResult run = RunOn(path, {});
    EXPECT_EQ(run.status, HISTORY_SHOWN);
    std::vector<std::string> lines;
    std::istringstream text(run.out);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    // One heading and three writes. A line break let through from the file name would make it
    // five.
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_EQ(lines[0].rfind("Started (UTC)", 0), 0u);
    EXPECT_EQ(lines[1].rfind("2026-12-17 10:00:00", 0), 0u);
    EXPECT_EQ(lines[3].rfind("2026-12-15 10:00:00", 0), 0u);
    // The file name's line break is shown, not obeyed.
    EXPECT_NE(lines[2].find("\\x0aline.img"), std::string::npos) << lines[2];
    // The columns line up: the serial starts at the same place on every line.
    const size_t serial = lines[0].find("Serial");
    EXPECT_EQ(lines[3].find(records[0].deviceSerial), serial);
    EXPECT_EQ(lines[2].find(records[1].deviceSerial), serial);
}

TEST(HistoryCommand, AnEmptyOrMissingHistoryIsNotAnError) {
    TempFolder folder;
    const std::string missing = folder / "none/history.sqlite";
    const std::string empty = folder / "history.sqlite";
    { HistoryStore store(empty); }
    // The options are filled by position as serial, since, json, csv, so these rows depend on the
    // order of the members. An empty history and a filter that matches nothing have different
    // messages, and JSON gives an empty array.
    const struct {
        std::string path;
        HistoryOptions options;
        const char* out;
    } cases[] = {
        {missing, {}, "No writes recorded yet.\n"},
        {empty, {}, "No writes recorded yet.\n"},
        {empty, {"SN-x", "", false, false}, "No recorded writes match.\n"},
        {missing, {"", "", true, false}, "[]\n"},
    };
    for (const auto& c : cases) {
        const RunResult run = RunOn(c.path, c.options);
        EXPECT_EQ(run.status, HISTORY_SHOWN) << c.path;
        EXPECT_EQ(run.out, c.out) << c.path;
        EXPECT_EQ(run.err, "");
    }
    // Reading made nothing.
    EXPECT_FALSE(std::filesystem::exists(folder / "none"));
    const RunResult csv = RunOn(missing, {"", "", false, true});
    const auto rows = ReadCsv(csv.out);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);
}

TEST(HistoryCommand, AnUnreadableHistoryIsAnErrorWithTheReason) {
    TempFolder folder;
    const std::string path = folder / "history.sqlite";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the command opens the file.
    std::ofstream(path) << "this is not a database, but it is long enough to look like one\n";
    const struct {
        HistoryOptions options;
    } cases[] = {{{}}, {{"", "", false, true}}, {{"", "", true, false}}};
    for (const auto& c : cases) {
        const RunResult run = RunOn(path, c.options);
        EXPECT_EQ(run.status, HISTORY_UNREADABLE);
        EXPECT_EQ(run.err.rfind("error: the history ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(path), std::string::npos) << run.err;
        if (c.options.json) {
            const auto json = nlohmann::json::parse(run.out, nullptr, false);
            ASSERT_TRUE(json.is_object()) << run.out;
            EXPECT_EQ(json["code"], HISTORY_UNREADABLE);
            // The JSON error is the printed line without the 7 characters of "error: " and the
            // final line break. For "error: abc\n", 11 characters long, that is substr(7, 3), or
            // "abc".
            EXPECT_EQ(json["error"], run.err.substr(7, run.err.size() - 8));
        } else {
            EXPECT_EQ(run.out, "");
        }
    }
    // An empty path stands for a history with no place to be, and the message has to name both
    // variables that could have given one.
    const RunResult nowhere = RunOn("", {});
    EXPECT_EQ(nowhere.status, HISTORY_UNREADABLE);
    EXPECT_NE(nowhere.err.find("neither XDG_DATA_HOME nor HOME"), std::string::npos);
}

}  // namespace
}  // namespace qzn::cli
