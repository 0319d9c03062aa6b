// One write to a device, as the history keeps it: what was written, to which
// device, by which station, and how it ended. Plain values, no I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qzn::history {

enum class HistoryRoad { Hid, BootLoader, Fpga };
enum class HistoryOperation { FirmwareWrite, FpgaWrite, ReadBack };
enum class HistoryVerify { NotRun, Passed, Failed };

struct HistoryRecord {
    // A random UUID made with the record: a record sent twice is stored once.
    std::string id;
    // UTC with milliseconds, "2026-12-17T09:05:01.250Z" (UtcText).
    std::string startedUtc;
    std::string endedUtc;
    int64_t durationMs = 0;
    std::string hostName;
    std::string stationName;
    std::string deviceSerial;
    std::string devicePath;
    HistoryRoad road = HistoryRoad::Hid;
    HistoryOperation operation = HistoryOperation::FirmwareWrite;
    std::string fileName;
    uint64_t fileSize = 0;
    std::string fileSha256;  // 64 lower-case hexadecimal digits, empty when unknown
    std::string versionBefore;
    std::string versionAfter;
    HistoryVerify verify = HistoryVerify::NotRun;
    int32_t resultCode = 0;
    std::string resultStep;                 // where it failed, empty after success
    std::optional<uint32_t> resultAddress;  // the flash address of that step, when known
    std::string advice;
    std::string program;
    std::string programVersion;

    bool operator==(const HistoryRecord&) const = default;
};

// A record with a new id, this machine's name and the start time set now.
HistoryRecord NewHistoryRecord();

// A random (version 4) UUID in its usual text form.
std::string NewRecordId();
bool IsRecordId(const std::string& text);

std::string ThisHostName();

std::string UtcText(std::chrono::system_clock::time_point time);
// True for the form UtcText makes.
bool IsUtcText(const std::string& text);

// A date ("2026-12-17") or a date and time ("2026-12-17T09:05", with seconds,
// milliseconds, a space for the T and a final Z allowed), read as UTC, in the
// form UtcText makes; nothing when it is not one.
std::optional<std::string> SinceUtc(const std::string& text);

// The words the stores and the exports use; Parse* give nothing for others.
const char* RoadName(HistoryRoad road);
const char* OperationName(HistoryOperation operation);
const char* VerifyName(HistoryVerify verify);
std::optional<HistoryRoad> ParseRoad(const std::string& text);
std::optional<HistoryOperation> ParseOperation(const std::string& text);
std::optional<HistoryVerify> ParseVerify(const std::string& text);

}  // namespace qzn::history
