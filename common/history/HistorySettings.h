// Where the history is kept and where it is also sent: the local database's
// path, the settings file, and the shared server's connection setting.
#pragma once

#include <string>

namespace qzn::history {

// The history file of a user ($XDG_DATA_HOME, else ~/.local/share, with the
// configurator's data folder), or the system's (/var/lib/...) when root.
std::string HistoryDatabasePath(const char* xdgDataHome, const char* home, bool root);
// The settings file: $XDG_CONFIG_HOME (else ~/.config)/<folder>/history.conf,
// or /etc/<folder>/history.conf when root.
std::string HistoryConfigPath(const char* xdgConfigHome, const char* home, bool root);

struct HistorySettings {
    std::string databasePath;
    std::string serverUrl;  // a PostgreSQL connection URI or key=value string; empty: local only
    std::string stationName;
    std::string warning;  // a settings file that could not be read, or a line not understood
};

// The settings file's lines: "server = URI" and "station = NAME"; blank lines
// and lines starting with # are skipped. The environment (QZN_HISTORY_URL,
// QZN_HISTORY_STATION) wins over the file.
HistorySettings ParseHistorySettings(const std::string& fileText, const char* envUrl,
                                     const char* envStation);

// This process's settings: its environment, user and settings file; the
// database is QZN_HISTORY_DB when set.
HistorySettings CurrentHistorySettings();

}  // namespace qzn::history
