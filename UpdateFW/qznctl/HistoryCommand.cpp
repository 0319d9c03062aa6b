/*
 * Registers the "history" subcommand with the command-line parser, checks its options and prints
 * the recorded writes as a table, JSON or CSV. Parsing fills a HistoryOptions owned by the caller,
 * and the run step hands its serial and since values to ReadHistory as the filter. The records
 * that come back go to one of three writers, and a read warning turns the run into
 * HISTORY_UNREADABLE. Nothing is kept between calls.
 */
#include "HistoryCommand.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include "HistoryExport.h"
#include "HistoryStore.h"
#include "files/FileBytes.h"

namespace qzn::cli {

namespace {

using history::HistoryRecord;

constexpr const char* DATE_FORMS =
    "a date (2026-12-17) or a date and time (2026-12-17T09:05) in UTC";

// Characters a terminal shows for UTF-8 text (bytes that do not continue one).
size_t Width(const std::string& text) {
    // A UTF-8 continuation byte has the top bits 10, so "é" (0xC3 0xA9) counts once: 0xC3 & 0xC0
    // is 0xC0, 0xA9 & 0xC0 is 0x80.
    return size_t(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string Table(const std::vector<HistoryRecord>& records) {
    std::vector<std::vector<std::string>> rows = {
        {"Started (UTC)", "Station", "Serial", "Operation", "Road", "File", "Result"}};
    for (const auto& r : records) {
        // Cells are made printable before they are measured, so the widths fit the text that is
        // really shown.
        rows.push_back({history::TimeForPeople(r.startedUtc), PrintableText(r.stationName, false),
                        PrintableText(r.deviceSerial, false), history::OperationName(r.operation),
                        history::RoadName(r.road), PrintablePath(r.fileName),
                        PrintableText(history::ResultForPeople(r), false)});
    }
    std::vector<size_t> widths(rows[0].size(), 0);
    // The heading row is measured too, so a column is at least as wide as its title.
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
    }
    std::string text;
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // Cannot wrap below zero, since widths[i] is the column's maximum. In a column 7 wide,
            // a cell of 2 gets 7 - 2 + 2 = 7 spaces; the last column gets none.
            if (i + 1 < row.size()) line += std::string(widths[i] - Width(row[i]) + 2, ' ');
        }
        text += line + "\n";
    }
    return text;
}

}  // namespace

// The parser keeps references to the fields of options, so options must outlive the parsing.
CLI::App* AddHistoryCommand(CLI::App& app, HistoryOptions& options) {
    CLI::App* history = app.add_subcommand("history",
                                           "the writes kept on this machine, newest first:\n"
                                           "time, station, serial, operation, road, file,\n"
                                           "result; --serial S one device's, --since DATE\n"
                                           "from then on (UTC), --json or --csv as a\n"
                                           "document");
    history->group("Commands");
    history->add_option("--since", options.since, "only writes started at or after DATE (UTC)")
        ->option_text("DATE")
        ->check(CLI::Validator(
            [](std::string& value) {
                // An empty string tells CLI11 that the value is accepted; any other text is the
                // error it reports.
                return history::SinceUtc(value)
                           ? std::string()
                           : "expected " + std::string(DATE_FORMS) + ", not \"" +
                                 PrintableText(value, false) + "\"";
            },
            "DATE"));
    // Descriptions set apart: with C++20, add_flag(name, "text") is ambiguous.
    history->add_flag("--csv", options.csv)->description("the records as CSV (one header line)");
    return history;
}

std::string HistoryOptionsError(const HistoryOptions& options) {
    if (options.json && options.csv) return "--json and --csv: give one of them";
    // An empty since means no lower limit, so it is not checked as a date.
    if (!options.since.empty() && !history::SinceUtc(options.since)) {
        return "--since: expected " + std::string(DATE_FORMS) + ", not \"" +
               PrintableText(options.since, false) + "\"";
    }
    return {};
}

std::string HistoryMissingValue(const std::string& lastWord) {
    return lastWord == "--since" ? "--since needs " + std::string(DATE_FORMS) : std::string();
}

int RunHistoryCommand(const HistoryOptions& options, const std::string& databasePath,
                      std::ostream& out, std::ostream& err) {
    const history::HistoryAnswer answer =
        history::ReadHistory(databasePath, {options.serial, options.since});
    if (!answer.warning.empty()) {
        err << "error: " << answer.warning << '\n';
        // A document is never cut short: a program would take it for the whole history.
        if (options.json) {
            // The replace handler substitutes invalid UTF-8 in the warning, where dump would
            // otherwise throw.
            out << nlohmann::json{{"error", answer.warning}, {"code", HISTORY_UNREADABLE}}.dump(
                       2, ' ', false, nlohmann::json::error_handler_t::replace)
                << '\n';
        }
        // People still see what could be read.
        if (!options.json && !options.csv && !answer.records.empty()) out << Table(answer.records);
        return HISTORY_UNREADABLE;
    }
    if (options.json) {
        // JSON and CSV are written even with no records, so a program still gets its document; the
        // plain sentences below are for people.
        out << history::HistoryJson(answer.records);
    } else if (options.csv) {
        out << history::HistoryCsv(answer.records);
    } else if (!answer.records.empty()) {
        out << Table(answer.records);
    } else {
        out << (options.serial.empty() && options.since.empty() ? "No writes recorded yet.\n"
                                                                : "No recorded writes match.\n");
    }
    return HISTORY_SHOWN;
}

}  // namespace qzn::cli
