// The history as documents for people and other programs: JSON (an array of
// objects) and CSV (RFC 4180, one header line), the same columns in both.
#pragma once

#include <string>
#include <vector>

#include "HistoryRecord.h"

namespace qzn::history {

// Text that is not UTF-8 (a file name) comes out with U+FFFD in its place.
std::string HistoryJson(const std::vector<HistoryRecord>& records);

// Fields with commas, quotes or line breaks are quoted; a text field that
// starts with = + - @ (or a tab or carriage return) is prefixed with ' so
// that a spreadsheet shows it rather than running it as a formula.
std::string HistoryCsv(const std::vector<HistoryRecord>& records);

// One CSV field as HistoryCsv writes it; formulaSafe for text from outside.
std::string CsvField(const std::string& value, bool formulaSafe);

// The texts the history's readers show people, the same in qznctl and the
// window: "2026-12-17 09:05:01" (UTC) for a UtcText time, and how the write
// ended ("ok", or "failed (3) at erase, 0x00010000").
std::string TimeForPeople(const std::string& utcText);
std::string ResultForPeople(const HistoryRecord& record);

}  // namespace qzn::history
