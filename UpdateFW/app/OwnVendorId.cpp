/*
 * Finds the user's own USB vendor ID in an environment variable or a settings file. A valid
 * variable wins and the file's text is then not parsed; otherwise the last valid vendor_id line
 * counts. Unusable entries do not stop the search but become problem texts. ReadOwnVendorId
 * fetches both sources and prints the problems, while ResolveOwnVendorId works only on what it is
 * given.
 */
#include "app/OwnVendorId.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace qzn {

namespace {

constexpr size_t MAX_SHOWN = 40;

// Returns a view into the same text, so that text must outlive the result. The carriage return
// counts as blank, so lines ending in CR LF parse like others.
std::string_view Trim(std::string_view s) {
    const char* blanks = " \t\r";
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Outside text quoted for a message: control characters and long values
// must not garble the terminal.
std::string Shown(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size() && i < MAX_SHOWN; ++i) {
        // Without this cast, bytes above 0x7F would be negative where char is signed and would
        // turn into '?'; as it is, UTF-8 text passes unchanged.
        const auto c = static_cast<unsigned char>(s[i]);
        out.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
    }
    if (s.size() > MAX_SHOWN) out += "...";
    return out + "\"";
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// "0x1A" gives 1 * 16 + 10 = 26, and so does "1a". A bare "0x", a fifth digit or the value 0 gives
// no ID. Four hexadecimal digits are at most 0xFFFF, so the final cast loses nothing.
std::optional<uint16_t> ParseVendorId(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    if (text.empty() || text.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        const int digit = HexDigit(c);
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    if (value == 0) return std::nullopt;
    return static_cast<uint16_t>(value);
}

OwnVendorIdSetting ResolveOwnVendorId(const char* envValue,
                                      const std::optional<std::string>& fileText,
                                      std::string_view fileName) {
    OwnVendorIdSetting setting;
    const std::string hint = " (a USB vendor ID: up to four hexadecimal digits, e.g. 0x1234)";
    // A variable set to nothing counts as not set and raises no problem. An invalid one is noted,
    // and the file still gets its turn.
    if (envValue != nullptr && *envValue != '\0') {
        if (auto id = ParseVendorId(Trim(envValue))) {
            setting.vendorId = id;
            return setting;
        }
        setting.problems.push_back(std::string(OWN_VENDOR_ID_ENV) + "=" + Shown(envValue) +
                                   " is not a USB vendor ID" + hint + "; ignored");
    }
    if (!fileText) return setting;

    std::istringstream in(*fileText);
    int number = 0;
    for (std::string raw; std::getline(in, raw);) {
        // Counted before blank and comment lines are skipped, so the number in a message is the
        // line's real place in the file.
        ++number;
        const std::string_view line = Trim(raw);
        if (line.empty() || line[0] == '#') continue;
        const std::string where = std::string(fileName) + ":" + std::to_string(number) + ": ";
        // Split at the first '=' and trimmed on both sides, so "vendor_id = 0x1234" reads like
        // "vendor_id=0x1234".
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            setting.problems.push_back(where + Shown(line) + " is not key=value; ignored");
            continue;
        }
        const std::string_view key = Trim(line.substr(0, equals));
        const std::string_view value = Trim(line.substr(equals + 1));
        if (key != "vendor_id") {
            setting.problems.push_back(where + "unknown key " + Shown(key) + "; ignored");
            continue;
        }
        if (auto id = ParseVendorId(value))
            setting.vendorId = id;  // the last valid line counts
        else
            setting.problems.push_back(where + "vendor_id=" + Shown(value) +
                                       " is not a USB vendor ID" + hint + "; ignored");
    }
    return setting;
}

std::optional<uint16_t> ReadOwnVendorId() {
    std::optional<std::string> fileText;
    std::ifstream file(OWN_VENDOR_ID_FILE);
    if (file) {
        std::ostringstream text;
        text << file.rdbuf();
        // An empty file still yields a text, one without entries; no value at all means that the
        // file could not be opened.
        fileText = text.str();
    } else if (errno != ENOENT) {
        std::cerr << "qzn: cannot read " << OWN_VENDOR_ID_FILE << ": " << std::strerror(errno)
                  << '\n';
    }
    const OwnVendorIdSetting setting = ResolveOwnVendorId(std::getenv(OWN_VENDOR_ID_ENV), fileText);
    for (const std::string& problem : setting.problems) std::cerr << "qzn: " << problem << '\n';
    return setting.vendorId;
}

}  // namespace qzn
