/*
 * Renders history records as JSON, as CSV and as short texts for people. ToJson fixes the names,
 * order and values of the fields, and HistoryCsv builds each row from that same object by looking
 * up the names in COLUMNS, so both formats take their values from one place. A field added to
 * ToJson reaches the CSV only once COLUMNS lists it too. CsvField then protects and quotes each
 * value.
 */
#include "HistoryExport.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace qzn::history {

namespace {

// One column: its name and whether its text comes from outside (and so may
// start like a formula).
struct Column {
    const char* name;
    bool text;
};

constexpr Column COLUMNS[] = {
    {"id", false},
    {"started_utc", false},
    {"ended_utc", false},
    {"duration_ms", false},
    {"host_name", true},
    {"station_name", true},
    {"device_serial", true},
    {"device_path", true},
    {"road", false},
    {"operation", false},
    {"file_name", true},
    {"file_size", false},
    {"file_sha256", false},
    {"version_before", true},
    {"version_after", true},
    {"verify", false},
    {"result_code", false},
    {"result_step", true},
    {"result_address", false},
    {"advice", true},
    {"program", true},
    {"program_version", true},
};

nlohmann::ordered_json ToJson(const HistoryRecord& r) {
    nlohmann::ordered_json object;
    object["id"] = r.id;
    object["started_utc"] = r.startedUtc;
    object["ended_utc"] = r.endedUtc;
    object["duration_ms"] = r.durationMs;
    object["host_name"] = r.hostName;
    object["station_name"] = r.stationName;
    object["device_serial"] = r.deviceSerial;
    object["device_path"] = r.devicePath;
    object["road"] = RoadName(r.road);
    object["operation"] = OperationName(r.operation);
    object["file_name"] = r.fileName;
    object["file_size"] = r.fileSize;
    object["file_sha256"] = r.fileSha256;
    object["version_before"] = r.versionBefore;
    object["version_after"] = r.versionAfter;
    object["verify"] = VerifyName(r.verify);
    object["result_code"] = r.resultCode;
    object["result_step"] = r.resultStep;
    object["result_address"] =
        r.resultAddress ? nlohmann::ordered_json(*r.resultAddress) : nlohmann::ordered_json();
    object["advice"] = r.advice;
    object["program"] = r.program;
    object["program_version"] = r.programVersion;
    return object;
}

}  // namespace

std::string HistoryJson(const std::vector<HistoryRecord>& records) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& record : records) array.push_back(ToJson(record));
    // With the default handler dump throws on bytes that are not UTF-8; replace keeps one odd file
    // name from losing the whole export.
    return array.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// The ' goes in before the quoting test, so the result stays one valid field: with formulaSafe,
// -5,"x" becomes '-5,"x" and then "'-5,""x""". An empty value stays empty, without quotes.
std::string CsvField(const std::string& value, bool formulaSafe) {
    std::string field = value;
    if (formulaSafe && !field.empty() &&
        std::string_view("=+-@\t\r").find(field[0]) != std::string_view::npos) {
        field.insert(field.begin(), '\'');
    }
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string quoted = "\"";
    for (char c : field) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string HistoryCsv(const std::vector<HistoryRecord>& records) {
    std::string csv;
    for (size_t i = 0; i < std::size(COLUMNS); ++i) {
        csv += (i ? "," : "") + std::string(COLUMNS[i].name);
    }
    csv += "\r\n";
    for (const auto& record : records) {
        const auto object = ToJson(record);
        size_t i = 0;
        for (const auto& column : COLUMNS) {
            // Every name in COLUMNS must be a key that ToJson sets: object is const, and
            // nlohmann's const lookup of a missing key is undefined.
            const auto& value = object[column.name];
            // Strings are taken as they are because dump would add JSON quotes and escapes. A null
            // result_address becomes an empty field, which keeps it apart from address 0.
            const std::string text = value.is_string() ? value.get<std::string>()
                                     : value.is_null() ? std::string()
                                                       : value.dump();
            csv += (i++ ? "," : "") + CsvField(text, column.text);
        }
        csv += "\r\n";
    }
    return csv;
}

// IsUtcText guarantees the fixed width these offsets need; other text, such as the empty end time
// of an unfinished record, comes back unchanged.
std::string TimeForPeople(const std::string& utcText) {
    if (!IsUtcText(utcText)) return utcText;
    // Milliseconds and the Z dropped: every time shown is UTC.
    return utcText.substr(0, 10) + " " + utcText.substr(11, 8);
}

// A failed verify counts as a failure even with resultCode 0, while NotRun counts as ok. Code 0
// without a step would leave the reason open, so that text ends in "(verify)".
std::string ResultForPeople(const HistoryRecord& record) {
    if (record.resultCode == 0 && record.verify != HistoryVerify::Failed) return "ok";
    std::string text = "failed";
    if (record.resultCode != 0) text += " (" + std::to_string(record.resultCode) + ")";
    if (!record.resultStep.empty()) text += " at " + record.resultStep;
    if (record.resultAddress) {
        char address[16];
        std::snprintf(address, sizeof address, "0x%08X", unsigned(*record.resultAddress));
        text += (record.resultStep.empty() ? " at " : ", ") + std::string(address);
    }
    if (record.resultCode == 0 && record.resultStep.empty()) text += " (verify)";
    return text;
}

}  // namespace qzn::history
