/*
 * Turns device readings, video modes and names into the short texts the viewer shows or stores; it
 * keeps no state. A video mode has two text forms. ModeSettingText writes the stored one and
 * ParseModeSetting reads it back, so the two must change together, while ModeMenuText is for
 * display and is not read back here.
 */
#include "ViewerTexts.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace qzn::viewer {

std::string SignalTitlePiece(int width, int height, int rate, int interlaced, int audio48k) {
    char text[96];
    std::snprintf(text, sizeof text, " - %dx%d %d%s%s", width, height, rate,
                  interlaced == 1 ? "i" : "p", audio48k ? " 48kHz" : " 44.1kHz");
    return text;
}

std::string FirmwareTitlePiece(const uint8_t buffer[24]) {
    std::string out = " - FW:";
    // Needs no terminator: the loop ends at the first zero byte or after buffer[5].
    for (int i = 0; i < 6 && buffer[i]; ++i) out += static_cast<char>(buffer[i]);
    return out;
}

std::string FpgaTitlePiece(const uint8_t buffer[24]) {
    char text[32];
    // Hexadecimal without padding: 0x02 and 0x05 give "2.5", not "2.05".
    std::snprintf(text, sizeof text, " - FPGA:%X.%X", unsigned(buffer[0]), unsigned(buffer[1]));
    return text;
}

std::string ZoomLabel(int zoomPercent) {
    return std::to_string(zoomPercent) + "%";
}

std::string AboutProgramVersion() {
    // The offset counts characters of BASE_TITLE, so rewording the title before its version shifts
    // what is shown here.
    return std::string("Version : ") + (BASE_TITLE + 15);
}

std::string AboutLibraryVersion(int a, int b, int c, int d) {
    char text[64];
    // The widths are minimums filled with zeros: 1, 2, 3, 4 gives "0001020304".
    std::snprintf(text, sizeof text, "Version : %04d%02d%02d%02d", a, b, c, d);
    return text;
}

std::string MissingDevicePiece(const std::string& name) {
    return " - no device \"" + name + "\"";
}

std::string NoDeviceNotice(const std::string& name) {
    return "No capture device \"" + name +
           "\" is connected. Waiting for it: it opens by itself when it is plugged in.";
}

namespace {
std::string FourccText(uint32_t f) {
    std::string t;
    // Lowest byte first: 0x56595559 gives "YUYV".
    for (int i = 0; i < 4; ++i) t += char((f >> (8 * i)) & 0xFF);
    return t;
}
}  // namespace

std::string ModeSettingText(const QZN_KVT_VideoMode& m) {
    std::string t =
        FourccText(m.fourcc) + " " + std::to_string(m.width) + "x" + std::to_string(m.height);
    // Without a usable interval only the size is written, which ParseModeSetting reads back as
    // 0/0.
    if (m.intervalNumerator > 0 && m.intervalDenominator > 0)
        t +=
            " " + std::to_string(m.intervalNumerator) + "/" + std::to_string(m.intervalDenominator);
    return t;
}

std::optional<QZN_KVT_VideoMode> ParseModeSetting(const std::string& text) {
    // Four printable characters (a FOURCC may end in blanks), then the rest.
    if (text.size() < 6 || text[4] != ' ') return std::nullopt;
    // Zeroed first, because the loop builds fourcc by OR.
    QZN_KVT_VideoMode m{};
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>(text[size_t(i)]);
        if (c < 0x20 || c > 0x7E) return std::nullopt;
        m.fourcc |= uint32_t(c) << (8 * i);
    }
    int w = 0, h = 0, num = 0, den = 0, used = 0;
    const char* rest = text.c_str() + 5;
    // %n stores the characters read and is not counted in the result; the test for '\0' then
    // refuses trailing text. "640x360 1/30" matches here with used = 7, has a blank there, and
    // goes on to the second pattern.
    if (std::sscanf(rest, "%dx%d%n", &w, &h, &used) == 2 && rest[used] == '\0') {
    } else if (std::sscanf(rest, "%dx%d %d/%d%n", &w, &h, &num, &den, &used) == 4 &&
               rest[used] == '\0' && num > 0 && den > 0) {
    } else {
        return std::nullopt;
    }
    if (w <= 0 || h <= 0 || w > 65535 || h > 65535) return std::nullopt;
    m.width = w;
    m.height = h;
    m.intervalNumerator = num;
    m.intervalDenominator = den;
    return m;
}

std::string ModeMenuText(const QZN_KVT_VideoMode& m) {
    // Padding blanks are dropped for display: "Y16 " shows as "Y16".
    std::string t = FourccText(m.fourcc);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    t += " " + std::to_string(m.width) + "x" + std::to_string(m.height);
    if (m.intervalNumerator > 0 && m.intervalDenominator > 0) {
        char fps[32];
        // The interval is seconds per frame, so the rate is its inverse: 1001/30000 gives 29.97.
        std::snprintf(fps, sizeof fps, ", %.2f",
                      double(m.intervalDenominator) / m.intervalNumerator);
        std::string f = fps;
        while (f.back() == '0') f.pop_back();  // 30.00 -> 30, 29.97 stays
        if (f.back() == '.') f.pop_back();
        t += f + " fps";
    }
    return t;
}

std::string ModeSettingKey(const std::string& deviceName) {
    std::string key = "formats/";
    // Unsigned, because std::isalnum is undefined for negative values.
    for (const unsigned char c : deviceName) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            key += char(c);
        } else {
            char hex[4];
            // '%' is escaped as well, so two names cannot share a key: "a/b" gives "a%2Fb" and
            // "a%2Fb" gives "a%252Fb".
            std::snprintf(hex, sizeof hex, "%%%02X", unsigned(c));
            key += hex;
        }
    }
    return key;
}

}  // namespace qzn::viewer
