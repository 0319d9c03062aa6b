// The viewer's texts: title pieces, labels and the about box lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "QZN_KVT_Modes.h"

namespace qzn::viewer {

inline constexpr const char* BASE_TITLE = "QZN KVT-742Q AP v1.0.0.23";
inline constexpr const char* DEVICE_NAME = "KVT-742Q-R10";
inline constexpr const char* ABOUT_MENU_TEXT = "&About QZN KVT-742Q-R10";  // string 101
inline constexpr const char* REGISTRY_KEY = "QZN-KVT-742Q-R10";

// " - 1920x1080 60p 48kHz"
std::string SignalTitlePiece(int width, int height, int rate, int interlaced, int audio48k);
// " - FW:" and at most 6 characters, up to the first zero byte.
std::string FirmwareTitlePiece(const uint8_t buffer[24]);
// " - FPGA:2.1F"
std::string FpgaTitlePiece(const uint8_t buffer[24]);
std::string ZoomLabel(int zoomPercent);
// " - no device \"NAME\"": the title while a device the user named is absent.
std::string MissingDevicePiece(const std::string& name);
// The line the window shows while no device is open and none is picked.
std::string NoDeviceNotice(const std::string& name);
// "Version : " and the base title from its sixteenth character on.
std::string AboutProgramVersion();
std::string AboutLibraryVersion(int a, int b, int c, int d);

// A video mode in the settings file: "YUYV 640x360 1/30" (FOURCC, size, frame
// interval; without the interval: the driver's).
std::string ModeSettingText(const QZN_KVT_VideoMode& mode);
std::optional<QZN_KVT_VideoMode> ParseModeSetting(const std::string& text);
// A video mode in the menu: "YUYV 640x360, 30 fps", "MJPG 1280x720, 29.97 fps".
std::string ModeMenuText(const QZN_KVT_VideoMode& mode);
// The settings key of a device's chosen mode: "formats/" and the name with
// every byte but letters, digits, '-', '_' and '.' written %XX.
std::string ModeSettingKey(const std::string& deviceName);

}  // namespace qzn::viewer
