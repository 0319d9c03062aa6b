// The exports read back by a reader of their format: the CSV as RFC 4180
// reads it (quoted commas, quotes and line breaks), the JSON by a parser.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "HistoryExport.h"
#include "HistoryTestSupport.h"

namespace qzn::history {
namespace {

using test::ReadCsv;

// The names cover the separators and quotes of a CSV, both kinds of line break, each first
// character that gets an apostrophe, an empty name and text beyond ASCII.
std::vector<HistoryRecord> AwkwardRecords() {
    std::vector<HistoryRecord> records;
    const char* names[] = {
        "plain.img",
        "comma, in name.img",
        "quote \"in\" name.img",
        "line\nbreak.img",
        "cr\r\nlf.img",
        "=HYPERLINK(\"http://x\")",
        "+1+2",
        "-2+3",
        "@SUM(A1)",
        "\tTab.img",
        "",
        "Ünïcode ✓.img",
    };
    int i = 0;
    for (const char* name : names) {
        HistoryRecord record = test::MakeRecord(7, i++);
        record.fileName = name;
        // The counter has already moved on, so the first record, made with 0, gets the serial
        // "=1". Every serial starts with = and needs the apostrophe in the CSV.
        record.deviceSerial = std::string("=") + std::to_string(i);
        records.push_back(record);
    }
    // One record without an address checks the missing value: an empty field in the CSV, null in
    // the JSON.
    records.back().resultAddress.reset();
    return records;
}

// The expected rule, written out apart from the exporter: only the first character counts, so
// "-2+3" becomes "'-2+3" while "plain.img" and an empty text stay as they are.
std::string FormulaSafe(const std::string& text) {
    return !text.empty() && std::string("=+-@\t\r").find(text[0]) != std::string::npos ? "'" + text
                                                                                       : text;
}

TEST(HistoryExport, CsvParsesBackWithEveryFieldInPlace) {
    const auto records = AwkwardRecords();
    const auto rows = ReadCsv(HistoryCsv(records));
    ASSERT_TRUE(rows);
    // One row for each record plus the header; a line break inside a name must not start another
    // row.
    ASSERT_EQ(rows->size(), records.size() + 1);
    const auto& header = (*rows)[0];
    // Columns are looked up by name, so the checks don't depend on their order.
    auto column = [&](const char* name) {
        return size_t(std::find(header.begin(), header.end(), name) - header.begin());
    };
    for (size_t r = 0; r < records.size(); ++r) {
        const auto& row = (*rows)[r + 1];
        const auto& record = records[r];
        ASSERT_EQ(row.size(), header.size());
        EXPECT_EQ(row[column("id")], record.id);
        EXPECT_EQ(row[column("file_name")], FormulaSafe(record.fileName));
        EXPECT_EQ(row[column("device_serial")], FormulaSafe(record.deviceSerial));
        EXPECT_EQ(row[column("advice")], record.advice);
        EXPECT_EQ(row[column("file_size")], std::to_string(record.fileSize));
        EXPECT_EQ(row[column("road")], RoadName(record.road));
        EXPECT_EQ(row[column("result_address")],
                  record.resultAddress ? std::to_string(*record.resultAddress) : "");
        EXPECT_EQ(row[column("started_utc")], record.startedUtc);
    }
}

// The second argument of CsvField turns the apostrophe on. It goes in before the quoting, so
// "=1,2" ends up with it inside the quotes. The result code is a number of the program's own and
// stays "-5", without an apostrophe.
TEST(HistoryExport, OnlyTextFromOutsideIsMadeFormulaSafe) {
    EXPECT_EQ(CsvField("-12", false), "-12");
    EXPECT_EQ(CsvField("-12", true), "'-12");
    EXPECT_EQ(CsvField("=1,2", true), "\"'=1,2\"");
    EXPECT_EQ(CsvField("a=b", true), "a=b");
    HistoryRecord negative = test::MakeRecord(1, 1);
    negative.resultCode = -5;
    const auto rows = ReadCsv(HistoryCsv({negative}));
    ASSERT_TRUE(rows);
    const auto& header = (*rows)[0];
    const size_t code =
        size_t(std::find(header.begin(), header.end(), "result_code") - header.begin());
    EXPECT_EQ((*rows)[1][code], "-5");
}

TEST(HistoryExport, JsonParsesBackWithTheSameColumnsAsTheCsv) {
    auto records = AwkwardRecords();
    // Neither byte can occur in UTF-8, and each is replaced by U+FFFD, the bytes ef bf bd. The
    // name therefore doesn't come back as it was, which is why the loop below starts at record 1.
    records[0].fileName = std::string("not utf-8 \xff\xfe.img");
    // The ordered type keeps the keys as they were written; the plain one sorts them, and the
    // comparison with the CSV header at the end would fail.
    const auto json = nlohmann::ordered_json::parse(HistoryJson(records), nullptr, false);
    ASSERT_FALSE(json.is_discarded());
    ASSERT_TRUE(json.is_array());
    ASSERT_EQ(json.size(), records.size());
    EXPECT_EQ(json[0]["file_name"], "not utf-8 \xef\xbf\xbd\xef\xbf\xbd.img");
    for (size_t r = 1; r < records.size(); ++r) {
        // Names and serials come back without an apostrophe, which belongs to the CSV alone.
        EXPECT_EQ(json[r]["file_name"], records[r].fileName);
        EXPECT_EQ(json[r]["device_serial"], records[r].deviceSerial);
        EXPECT_EQ(json[r]["file_size"], records[r].fileSize);
        EXPECT_EQ(json[r]["verify"], VerifyName(records[r].verify));
    }
    EXPECT_TRUE(json.back()["result_address"].is_null());
    const auto rows = ReadCsv(HistoryCsv(records));
    ASSERT_TRUE(rows);
    std::vector<std::string> keys;
    for (const auto& item : json[0].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (*rows)[0]);
}

TEST(HistoryExport, NoRecordsGiveAHeaderAndAnEmptyArray) {
    EXPECT_EQ(nlohmann::json::parse(HistoryJson({})), nlohmann::json::array());
    const auto rows = ReadCsv(HistoryCsv({}));
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);
}

TEST(HistoryExport, PeopleReadTheTimeAndHowTheWriteEnded) {
    // The T becomes a space, and the fraction and the Z are dropped. Text that isn't a time is
    // passed through unchanged.
    EXPECT_EQ(TimeForPeople("2026-12-17T09:05:01.250Z"), "2026-12-17 09:05:01");
    EXPECT_EQ(TimeForPeople("not a time"), "not a time");
    // A nonzero code is shown in brackets, then the step and the address, as far as there are any,
    // with the address padded to eight hex digits: 0x20 gives 0x00000020. A verify that was not
    // run doesn't stop code 0 from being ok, and a failed one with neither step nor address is
    // shown as "failed (verify)".
    const struct {
        int32_t code;
        const char* step;
        std::optional<uint32_t> address;
        HistoryVerify verify;
        const char* says;
    } cases[] = {
        {0, "", std::nullopt, HistoryVerify::Passed, "ok"},
        {0, "", std::nullopt, HistoryVerify::NotRun, "ok"},
        {3, "Erase", 0x10000u, HistoryVerify::NotRun, "failed (3) at Erase, 0x00010000"},
        {5, "Open", std::nullopt, HistoryVerify::NotRun, "failed (5) at Open"},
        {-1, "", 0x20u, HistoryVerify::NotRun, "failed (-1) at 0x00000020"},
        // A verify that failed is never shown as ok, whatever the code says.
        {0, "Verify", 0x400u, HistoryVerify::Failed, "failed at Verify, 0x00000400"},
        {0, "", std::nullopt, HistoryVerify::Failed, "failed (verify)"},
    };
    for (const auto& c : cases) {
        HistoryRecord record = test::MakeRecord(1, 1);
        record.resultCode = c.code;
        record.resultStep = c.step;
        record.resultAddress = c.address;
        record.verify = c.verify;
        EXPECT_EQ(ResultForPeople(record), c.says);
    }
}

}  // namespace
}  // namespace qzn::history
