/*
 * Makes and checks the values a history record is built from: ids, UTC times and the words for its
 * enums. Times have one fixed-width form for four-digit years, so comparing two of them as text
 * puts them in time order. SinceUtc reads looser input and writes that form, and IsUtcText accepts
 * a text only if SinceUtc gives it back unchanged. The Parse functions compare a text with what
 * the Name functions return, so each word is spelled in one place.
 */
#include "HistoryRecord.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <random>

namespace qzn::history {

namespace {

// Answers false when the text ends before count digits, so after a true the caller may index that
// range.
bool Digits(const std::string& text, size_t from, size_t count) {
    if (from + count > text.size()) return false;
    for (size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

// Checks nothing itself: Digits must have accepted the same range first. "09" gives 0 * 10 + 0 =
// 0, then 0 * 10 + 9 = 9.
int Number(const std::string& text, size_t from, size_t count) {
    int value = 0;
    for (size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

bool LeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month must be 1 to 12, or DAYS is read out of bounds; SinceUtc tests the month before it calls
// this.
int DaysInMonth(int year, int month) {
    static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && LeapYear(year) ? 29 : DAYS[month - 1];
}

// Tries each listed value and compares its word, so a new enum value needs both a case in its Name
// function and an entry in the ALL array of its Parse function. Without the entry its own word
// parses to nothing, and HistoryStore::Select skips such rows as unreadable.
template <typename Enum, size_t N>
std::optional<Enum> ParseName(const std::string& text, const Enum (&values)[N],
                              const char* (*name)(Enum)) {
    for (Enum value : values) {
        if (text == name(value)) return value;
    }
    return std::nullopt;
}

}  // namespace

// endedUtc stays empty: the caller must fill it in UtcText's form, or HistoryStore::Add refuses
// the record.
HistoryRecord NewHistoryRecord() {
    HistoryRecord record;
    record.id = NewRecordId();
    record.hostName = ThisHostName();
    record.startedUtc = UtcText(std::chrono::system_clock::now());
    return record;
}

std::string NewRecordId() {
    // random_device reads the kernel's generator: a forked child never repeats its parent.
    std::random_device device;
    uint8_t bytes[16];
    for (size_t i = 0; i < sizeof bytes; i += 4) {
        const uint32_t word = device();
        for (size_t k = 0; k < 4; ++k) bytes[i + k] = uint8_t(word >> (8 * k));
    }
    // The high four bits of byte 6 become version 4 and the top two bits of byte 8 the variant 10:
    // 0xAB turns into 0x4B, and 0xFF into 0xBF. The other 122 bits stay random.
    bytes[6] = uint8_t((bytes[6] & 0x0f) | 0x40);
    bytes[8] = uint8_t((bytes[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// Checks the form only, as NewRecordId prints it; version and variant bits are not tested. Upper
// case is refused, so one id cannot be stored in two spellings.
bool IsRecordId(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string ThisHostName() {
    char name[256] = {};
    // One byte less is offered than the array holds, so the text ends in a zero even where
    // gethostname cuts a long name without one.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string UtcText(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
    time_t seconds = time_t(ms / 1000);
    int64_t millis = ms % 1000;
    // Division rounds toward zero, so a time before 1970 can leave a negative rest: -1 ms gives 0
    // s and -1, corrected to -1 s and 999, or 1969-12-31T23:59:59.999Z.
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  int(millis));
    return text;
}

bool IsUtcText(const std::string& text) {
    auto normal = SinceUtc(text);
    return normal && *normal == text;
}

std::optional<std::string> SinceUtc(const std::string& text) {
    // YYYY-MM-DD[(T| )HH:MM[:SS[.mmm]]][Z]
    if (!Digits(text, 0, 4) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2) ||
        text[7] != '-' || !Digits(text, 8, 2)) {
        return std::nullopt;
    }
    const int year = Number(text, 0, 4), month = Number(text, 5, 2), day = Number(text, 8, 2);
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
    int hour = 0, minute = 0, second = 0, millis = 0;
    // at is the first character not yet read. "2026-12-17T09:05" moves it from 10 to 16, the end
    // of the text, and gives "2026-12-17T09:05:00.000Z"; parts left out count as zero.
    size_t at = 10;
    if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
        if (!Digits(text, at + 1, 2) || text.size() < at + 6 || text[at + 3] != ':' ||
            !Digits(text, at + 4, 2)) {
            return std::nullopt;
        }
        hour = Number(text, at + 1, 2);
        minute = Number(text, at + 4, 2);
        at += 6;
        if (at < text.size() && text[at] == ':') {
            if (!Digits(text, at + 1, 2)) return std::nullopt;
            second = Number(text, at + 1, 2);
            at += 3;
            if (at < text.size() && text[at] == '.') {
                if (!Digits(text, at + 1, 3)) return std::nullopt;
                millis = Number(text, at + 1, 3);
                at += 4;
            }
        }
        if (at < text.size() && text[at] == 'Z') ++at;
    } else if (at < text.size() && text[at] == 'Z') {
        ++at;
    }
    // Anything behind the accepted parts leaves at short of the end and refuses the text. A leap
    // second, 60, is refused too.
    if (at != text.size() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    char normal[96];
    std::snprintf(normal, sizeof normal, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, month, day,
                  hour, minute, second, millis);
    return std::string(normal);
}

const char* RoadName(HistoryRoad road) {
    switch (road) {
        case HistoryRoad::Hid:
            return "hid";
        case HistoryRoad::BootLoader:
            return "boot-loader";
        case HistoryRoad::Fpga:
            return "fpga";
    }
    // A value outside the enum gives an empty word, which ParseRoad does not take back.
    return "";
}

const char* OperationName(HistoryOperation operation) {
    switch (operation) {
        case HistoryOperation::FirmwareWrite:
            return "firmware-write";
        case HistoryOperation::FpgaWrite:
            return "fpga-write";
        case HistoryOperation::ReadBack:
            return "read-back";
    }
    return "";
}

const char* VerifyName(HistoryVerify verify) {
    switch (verify) {
        case HistoryVerify::NotRun:
            return "not-run";
        case HistoryVerify::Passed:
            return "passed";
        case HistoryVerify::Failed:
            return "failed";
    }
    return "";
}

std::optional<HistoryRoad> ParseRoad(const std::string& text) {
    static const HistoryRoad ALL[] = {HistoryRoad::Hid, HistoryRoad::BootLoader, HistoryRoad::Fpga};
    return ParseName(text, ALL, RoadName);
}

std::optional<HistoryOperation> ParseOperation(const std::string& text) {
    static const HistoryOperation ALL[] = {HistoryOperation::FirmwareWrite,
                                           HistoryOperation::FpgaWrite, HistoryOperation::ReadBack};
    return ParseName(text, ALL, OperationName);
}

std::optional<HistoryVerify> ParseVerify(const std::string& text) {
    static const HistoryVerify ALL[] = {HistoryVerify::NotRun, HistoryVerify::Passed,
                                        HistoryVerify::Failed};
    return ParseName(text, ALL, VerifyName);
}

}  // namespace qzn::history
