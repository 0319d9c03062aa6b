// Numbers and byte lists a user types: the register dialog's fields (ParseNumber,
// SplitTokens, the write report they fill) and the HID panel's fields (HexToInt,
// the report ID, the length and the token walk of "Data"). The input is up to
// three lines: the panel's "Value", "Length" and "Data" (or the dialog's fields).
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "core/NumberEntry.h"
#include "protocol/HidReports.h"

using namespace qzn;

namespace {

bool IsCSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// C's strtoul with base 0, taken to 32 bits: the notation the dialog promises.
uint32_t ReferenceNumber(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && IsCSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // strtoull would take a second run of spaces or a second sign: one is all there is.
    if (i < text.size() && (IsCSpace(text[i]) || text[i] == '+' || text[i] == '-')) return 0;
    const std::string rest = text.substr(i);
    errno = 0;
    const unsigned long long v = std::strtoull(rest.c_str(), nullptr, 0);
    if (errno == ERANGE || v > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    const uint32_t u = static_cast<uint32_t>(v);
    return negative ? 0u - u : u;
}

uint32_t ReferenceHex(const std::string& text) {
    uint32_t v = 0;
    for (char c : text) {
        uint32_t d = 0;
        if (c >= '0' && c <= '9') {
            d = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return 0;
        }
        v = v * 16 + d;
    }
    return v;
}

std::vector<std::string> SplitLines(const std::string& text, size_t most) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (lines.size() + 1 < most) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) break;
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    lines.push_back(text.substr(start));
    lines.resize(most);
    return lines;
}

void CheckTokens(const std::string& text) {
    const std::vector<std::string> tokens = SplitTokens(text);
    std::string joined;
    for (const std::string& t : tokens) {
        FUZZ_CHECK(!t.empty() && t.find_first_of(" \t") == std::string::npos);
        joined += t;
    }
    std::string expected;
    for (char c : text) {
        if (c != ' ' && c != '\t') expected += c;
    }
    FUZZ_CHECK(joined == expected);

    // The register dialog's write: at most 32 numbers, one byte each.
    if (tokens.size() > 32) return;
    std::vector<uint8_t> data;
    for (const std::string& t : tokens) data.push_back(static_cast<uint8_t>(ParseNumber(t)));
    const uint32_t reg = ParseNumber(tokens.empty() ? std::string() : tokens[0]);
    for (RequestKind kind :
         {RequestKind::WriteI2c, RequestKind::WriteLmh0394, RequestKind::WriteCamera}) {
        const HidReport r = BuildRegisterWriteReport(kind, static_cast<uint8_t>(reg),
                                                     static_cast<uint16_t>(reg), data);
        FUZZ_CHECK(r.length >= 34 && r.length <= r.bytes.size());
        const size_t field = kind == RequestKind::WriteLmh0394 ? 2 : 4;
        for (size_t i = 0; i < data.size(); ++i) FUZZ_CHECK(r.bytes[field + i] == data[i]);
    }
    for (RequestKind kind :
         {RequestKind::ReadI2c, RequestKind::ReadLmh0394, RequestKind::ReadCamera}) {
        const RegisterReadLayout l = BuildRegisterReadRequest(
            kind, static_cast<uint8_t>(reg), static_cast<uint16_t>(reg), static_cast<uint8_t>(reg));
        FUZZ_CHECK(l.requestLength <= l.request.size() && l.replyLength <= HID_REGISTER_REPLY_MAX);
    }
}

void CheckPanel(const std::string& value, const std::string& length, const std::string& data) {
    FUZZ_CHECK(PanelReportId(value) == (ReferenceHex(value.substr(0, 2)) & 0xFF));
    const size_t n = PanelLength(length);
    FUZZ_CHECK(n <= PANEL_BUFFER_SIZE && (n == PANEL_BUFFER_SIZE || n == ReferenceHex(length)));

    PanelBuffer buffer{};
    buffer[0] = PanelReportId(value);
    const PanelBuffer before = buffer;
    PutPanelBytes(data, buffer);
    // Single spaces end tokens; a trailing empty token writes nothing.
    std::vector<std::string> tokens;
    size_t start = 0;
    for (size_t i = 0; i <= data.size(); ++i) {
        if (i == data.size() || data[i] == ' ') {
            if (i < data.size() || i > start) tokens.push_back(data.substr(start, i - start));
            start = i + 1;
        }
    }
    for (size_t i = 0; i < buffer.size(); ++i) {
        const uint8_t want =
            i < tokens.size() ? static_cast<uint8_t>(ReferenceHex(tokens[i]) & 0xFF) : before[i];
        FUZZ_CHECK(buffer[i] == want);
    }
    FUZZ_CHECK(PanelDataText(buffer, n).size() == 3 * n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    FUZZ_CHECK(ParseNumber(text) == ReferenceNumber(text));
    FUZZ_CHECK(HexToInt(text) == ReferenceHex(text));
    CheckTokens(text);
    const std::vector<std::string> fields = SplitLines(text, 3);
    for (const std::string& f : fields) FUZZ_CHECK(ParseNumber(f) == ReferenceNumber(f));
    CheckPanel(fields[0], fields[1], fields[2]);
    return 0;
}
