// The folder name every program of the suite keeps its data and settings
// under, and the base directory rule that finds a user's copy of it.
#pragma once

#include <string>

namespace qzn {

constexpr const char* DATA_FOLDER_NAME = "qzn-kvt742q";

// The user's DATA_FOLDER_NAME under an XDG base: xdgValue ($XDG_DATA_HOME,
// $XDG_CONFIG_HOME) when absolute, else home + homeBase ("/.local/share");
// empty when neither is absolute. Relative values are ignored, as the base
// directory rules ask.
inline std::string UserDataFolder(const char* xdgValue, const char* home, const char* homeBase) {
    if (xdgValue != nullptr && xdgValue[0] == '/') {
        return std::string(xdgValue) + "/" + DATA_FOLDER_NAME;
    }
    if (home != nullptr && home[0] == '/') {
        return std::string(home) + homeBase + "/" + DATA_FOLDER_NAME;
    }
    return {};
}

}  // namespace qzn
