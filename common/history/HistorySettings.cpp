/*
 * Works out where the history lives, which server it also goes to and what the station is called.
 * CurrentHistorySettings gathers the environment, the effective user and the settings file, and
 * hands them as arguments to the path functions and to ParseHistorySettings. A settings file that
 * cannot be read or understood does not stop it: the other settings are still filled in, and
 * warning says what was wrong.
 */
#include "HistorySettings.h"

#include <unistd.h>

#include <sstream>

#include "DataFolder.h"
#include "files/FileBytes.h"

namespace qzn::history {

namespace {

// Passed both to the read and to the reason for its failure, so the two speak of the same limit,
// 65536 bytes.
constexpr uint64_t MAX_SETTINGS_FILE = 64 * 1024;

// \r is stripped too, so a file with Windows line ends reads the same.
std::string Trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

// An empty folder gives an empty path instead of /history.sqlite at the root of the disk;
// HistoryStore has its own message for that. For root the two environment values are ignored.
std::string HistoryDatabasePath(const char* xdgDataHome, const char* home, bool root) {
    if (root) return std::string("/var/lib/") + DATA_FOLDER_NAME + "/history.sqlite";
    const std::string folder = UserDataFolder(xdgDataHome, home, "/.local/share");
    return folder.empty() ? std::string() : folder + "/history.sqlite";
}

std::string HistoryConfigPath(const char* xdgConfigHome, const char* home, bool root) {
    if (root) return std::string("/etc/") + DATA_FOLDER_NAME + "/history.conf";
    const std::string folder = UserDataFolder(xdgConfigHome, home, "/.config");
    return folder.empty() ? std::string() : folder + "/history.conf";
}

HistorySettings ParseHistorySettings(const std::string& fileText, const char* envUrl,
                                     const char* envStation) {
    HistorySettings settings;
    std::istringstream lines(fileText);
    std::string line;
    int number = 0;
    // Blank and comment lines are counted too, so the number matches an editor's. Only the first
    // bad line is reported, and the lines after it still apply.
    while (std::getline(lines, line)) {
        ++number;
        line = Trimmed(line);
        if (line.empty() || line[0] == '#') continue;
        // Only the first = splits the line, so a key=value connection string survives: "server =
        // host=db port=5" gives the value "host=db port=5".
        const auto equals = line.find('=');
        const std::string key =
            equals == std::string::npos ? line : Trimmed(line.substr(0, equals));
        const std::string value =
            equals == std::string::npos ? "" : Trimmed(line.substr(equals + 1));
        if (equals != std::string::npos && key == "server") {
            settings.serverUrl = value;
        } else if (equals != std::string::npos && key == "station") {
            settings.stationName = value;
        } else if (settings.warning.empty()) {
            // The line itself may hold a password: name only its number.
            settings.warning = "line " + std::to_string(number) + " is not understood";
        }
    }
    // A variable set to the empty text counts as unset, so it cannot clear a value from the file.
    if (envUrl && *envUrl) settings.serverUrl = envUrl;
    if (envStation && *envStation) settings.stationName = envStation;
    return settings;
}

HistorySettings CurrentHistorySettings() {
    const bool root = geteuid() == 0;
    const std::string configPath =
        HistoryConfigPath(getenv("XDG_CONFIG_HOME"), getenv("HOME"), root);
    std::string text;
    std::string readWarning;
    if (!configPath.empty() && FileExists(configPath)) {
        std::vector<uint8_t> bytes;
        int error = 0;
        if (ReadFileBytes(configPath, bytes, MAX_SETTINGS_FILE, &error) == FileRead::Ok) {
            text.assign(bytes.begin(), bytes.end());
        } else {
            readWarning = "the history settings " + PrintablePath(configPath) +
                          " could not be read: " + FileReadReason(error, MAX_SETTINGS_FILE);
        }
    }
    HistorySettings settings =
        ParseHistorySettings(text, getenv("QZN_HISTORY_URL"), getenv("QZN_HISTORY_STATION"));
    if (!settings.warning.empty()) {
        settings.warning =
            "the history settings " + PrintablePath(configPath) + ": " + settings.warning;
    }
    // After a failed read text is empty, so parsing had nothing to warn about and no warning is
    // lost here.
    if (!readWarning.empty()) settings.warning = readWarning;
    // A station may keep its history elsewhere (and the tests, run as root,
    // keep theirs in a folder of their own).
    const char* database = getenv("QZN_HISTORY_DB");
    settings.databasePath =
        database && *database ? std::string(database)
                              : HistoryDatabasePath(getenv("XDG_DATA_HOME"), getenv("HOME"), root);
    return settings;
}

}  // namespace qzn::history
