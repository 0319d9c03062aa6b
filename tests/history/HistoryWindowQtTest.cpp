// The History window on a history of the test's own (offscreen): its rows,
// its sorting and filters, and the bytes of its CSV export.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "HistoryExport.h"
#include "HistoryStore.h"
#include "HistoryTestSupport.h"
#include "HistoryWindow.h"

namespace qzn {
namespace {

using history::HistoryRecord;
using history::test::MakeRecord;
using history::test::TempFolder;

// Makes the one QApplication a process may have, on the first call, and gives the same one to
// later callers. Each test calls it before it builds a widget. The argument count and strings are
// static because QApplication keeps referring to them for as long as it lives.
QApplication& App() {
    static int argc = 1;
    static char name[] = "history_window_tests";
    static char* argv[] = {name, nullptr};
    // The platform plugin is picked while the QApplication is built, so this must come before it.
    // A platform already set in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(argc, argv);
    return app;
}

// Five writes a day apart; sizes and durations whose text order is not their
// number order.
std::vector<HistoryRecord> FillHistory(const std::string& path) {
    history::HistoryStore store(path);
    const struct {
        const char* serial;
        const char* station;
        const char* file;
        uint64_t size;
        int64_t durationMs;
        int32_t code;
    } rows[] = {
        {"A100", "line 1", "Update.img", 9, 900, 0},
        {"B200", "line 2", "fpga-top.bit", 100, 12000, 0},
        {"A100", "line 2", "Update-1.3.img", 10, 80000, 3},
        {"C300", "bench", "readback.bit", 1000, 5, 0},
        {"b201", "LINE 1", "Update.img", 2, 1500, 0},
    };
    std::vector<HistoryRecord> records;
    int i = 0;
    for (const auto& row : rows) {
        // The counter goes up before it is used, so the rows are numbered 1 to 5 and start on 11
        // to 15 December: records[2] is the third row, written on the 13th.
        HistoryRecord record = MakeRecord(2, ++i);
        record.startedUtc = "2026-12-1" + std::to_string(i) + "T08:00:00.000Z";
        record.endedUtc = record.startedUtc;
        record.deviceSerial = row.serial;
        record.stationName = row.station;
        record.fileName = row.file;
        record.fileSize = row.size;
        record.durationMs = row.durationMs;
        record.resultCode = row.code;
        record.verify = history::HistoryVerify::Passed;
        records.push_back(record);
        // An EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        EXPECT_EQ(store.Add(record), "");
    }
    return records;
}

// Reads a column's texts through the view's own model, so they come in the order and with the
// filter that the table shows at that moment.
std::vector<std::string> Column(const HistoryWindow& window, int column) {
    std::vector<std::string> texts;
    const auto* model = window.Table()->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        texts.push_back(model->index(row, column).data().toString().toStdString());
    }
    return texts;
}

TEST(HistoryWindow, ShowsSortsAndFiltersTheRecords) {
    App();
    TempFolder folder;
    const std::string path = folder / "history.sqlite";
    const auto records = FillHistory(path);
    // Declared after the folder, so the parent widget is destroyed before the folder is.
    QWidget parent;
    HistoryWindow* window = ShowHistoryWindow(&parent, path);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->Table()->model()->rowCount(), 5);
    EXPECT_EQ(window->Status()->text(), "5 writes");
    // Newest first.
    EXPECT_EQ(Column(*window, HistoryTableModel::Started),
              (std::vector<std::string>{"2026-12-15 08:00:00", "2026-12-14 08:00:00",
                                        "2026-12-13 08:00:00", "2026-12-12 08:00:00",
                                        "2026-12-11 08:00:00"}));
    // Row 2 of the newest-first list is the write of the 13th, the only one with a result code
    // other than 0.
    EXPECT_EQ(Column(*window, HistoryTableModel::Result)[2], "failed (3) at Write, 0x00000300");

    // Numbers sort as numbers, not as their text.
    window->Table()->sortByColumn(HistoryTableModel::Size, Qt::AscendingOrder);
    // As text the order would be 10, 100, 1000, 2, 9.
    EXPECT_EQ(Column(*window, HistoryTableModel::Size),
              (std::vector<std::string>{"2", "9", "10", "100", "1000"}));
    window->Table()->sortByColumn(HistoryTableModel::Duration, Qt::DescendingOrder);
    // The cells show seconds with one decimal: 80000 ms is "80.0 s", and 5 ms comes out as "0.0
    // s".
    EXPECT_EQ(Column(*window, HistoryTableModel::Duration),
              (std::vector<std::string>{"80.0 s", "12.0 s", "1.5 s", "0.9 s", "0.0 s"}));
    window->Table()->sortByColumn(HistoryTableModel::Serial, Qt::AscendingOrder);
    // Only the first serial is checked. A100 leads whether or not case counts, while the places of
    // C300 and b201 depend on it.
    EXPECT_EQ(Column(*window, HistoryTableModel::Serial).front(), "A100");

    const struct {
        const char* text;
        int rows;
    } filters[] = {
        {"a100", 2},    // serial, any case
        {"update", 3},  // file
        {"line 1", 2},  // station
        {"failed", 1},  // result
        {"  B20 ", 2},  // trimmed
        {"nothing", 0}, {"", 5},
    };
    for (const auto& f : filters) {
        // Setting the text is enough to filter again; no Refresh is needed, unlike for the serial
        // and since fields below.
        window->FilterField()->setText(f.text);
        EXPECT_EQ(window->Table()->model()->rowCount(), f.rows) << f.text;
    }
    window->FilterField()->setText("update");
    EXPECT_EQ(window->Status()->text(), "3 of 5 writes");

    // The serial and since fields ask the store again.
    window->FilterField()->clear();
    window->SerialField()->setText("A100");
    window->SinceField()->setText("2026-12-12");
    // A100 has writes on the 11th and the 13th, and the since date drops the first, which leaves
    // records[2].
    window->Refresh();
    ASSERT_EQ(window->Table()->model()->rowCount(), 1);
    EXPECT_EQ(window->ShownRecords()[0].id, records[2].id);
    // A date in another form must give an empty list and a message, not the list as if no date
    // were set.
    window->SinceField()->setText("12/12/2026");
    window->Refresh();
    EXPECT_EQ(window->Table()->model()->rowCount(), 0);
    EXPECT_TRUE(window->Status()->text().contains("is not a date"))
        << window->Status()->text().toStdString();

    // A second call shows the same window.
    EXPECT_EQ(ShowHistoryWindow(&parent, path), window);
}

// The expected bytes come from HistoryCsv itself, so this test pins which records are exported and
// in what order, not the CSV format.
TEST(HistoryWindow, ExportsTheRowsShownInTheirOrder) {
    App();
    TempFolder folder;
    const std::string path = folder / "history.sqlite";
    const auto records = FillHistory(path);
    HistoryWindow window(nullptr, path);
    window.FilterField()->setText("update");
    window.Table()->sortByColumn(HistoryTableModel::Size, Qt::AscendingOrder);
    const std::string csvPath = folder / "out.csv";
    ASSERT_EQ(window.ExportTo(QString::fromStdString(csvPath)), "");
    // Binary mode, so that line endings are compared as they were written.
    std::ifstream in(csvPath, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Sizes 2, 9, 10: the records 5, 1 and 3.
    EXPECT_EQ(bytes, history::HistoryCsv({records[4], records[0], records[2]}));

    // A folder that is not there: a message, and no file.
    const std::string nowhere = folder / "none/out.csv";
    const QString why = window.ExportTo(QString::fromStdString(nowhere));
    EXPECT_FALSE(why.isEmpty());
    EXPECT_EQ(window.Status()->text(), why);
    EXPECT_FALSE(std::filesystem::exists(folder / "none"));
}

// The history's folder does not exist either. Neither opening the window nor a Refresh with a bad
// date may create the folder or the file.
TEST(HistoryWindow, AMissingHistoryIsEmptyAndNotMade) {
    App();
    TempFolder folder;
    const std::string path = folder / "data/history.sqlite";
    HistoryWindow window(nullptr, path);
    EXPECT_EQ(window.Table()->model()->rowCount(), 0);
    EXPECT_EQ(window.Status()->text(), "No writes recorded yet.");
    window.SinceField()->setText("tomorrow");
    window.Refresh();
    EXPECT_EQ(
        window.Status()->text().toStdString(),
        "\"tomorrow\" is not a date (2026-12-17) or a date and time (2026-12-17T09:05) in UTC");
    EXPECT_FALSE(std::filesystem::exists(folder / "data"));
}

}  // namespace
}  // namespace qzn
