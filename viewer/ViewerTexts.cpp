/*
 * Builds the viewer's title pieces, labels and notices as plain strings, with no state kept
 * between calls.
 */
#include "ViewerTexts.h"

#include <cstdio>

namespace qzn::viewer {

std::string SignalTitlePiece(int width, int height, int rate, int interlaced, int audio48k) {
    char text[96];
    std::snprintf(text, sizeof text, " - %dx%d %d%s%s", width, height, rate,
                  interlaced == 1 ? "i" : "p", audio48k ? " 48kHz" : " 44.1kHz");
    return text;
}

std::string FirmwareTitlePiece(const uint8_t buffer[24]) {
    std::string out = " - FW:";
    // Stops at a zero byte or after six characters, so the buffer needs no terminator.
    for (int i = 0; i < 6 && buffer[i]; ++i) out += static_cast<char>(buffer[i]);
    return out;
}

std::string FpgaTitlePiece(const uint8_t buffer[24]) {
    char text[32];
    // Hexadecimal without padding: bytes 1 and 10 give "1.A".
    std::snprintf(text, sizeof text, " - FPGA:%X.%X", unsigned(buffer[0]), unsigned(buffer[1]));
    return text;
}

std::string ZoomLabel(int zoomPercent) {
    return std::to_string(zoomPercent) + "%";
}

std::string AboutProgramVersion() {
    // Skips the first 15 characters of BASE_TITLE, which must be at least that long.
    return std::string("Version : ") + (BASE_TITLE + 15);
}

std::string AboutLibraryVersion(int a, int b, int c, int d) {
    char text[64];
    // Padded with zeros: 1, 2, 3, 4 gives 0001020304.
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

}  // namespace qzn::viewer
