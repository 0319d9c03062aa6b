// qznctl history: the writes kept on this machine, newest first, as a table,
// JSON or CSV. It reads the local history only and needs no device.
#pragma once

#include <iosfwd>
#include <string>

namespace CLI {
class App;
}

namespace qzn::cli {

struct HistoryOptions {
    std::string serial;  // --serial S: one device's writes; empty: every device
    std::string since;   // --since DATE, as given; empty: from the start
    bool json = false;   // --json: the records as one JSON array
    bool csv = false;    // --csv: the records as CSV
};

// Adds the command "history" with its --since and --csv to qznctl's
// command line; its --serial and --json are qznctl's own (before or after
// the command), which the caller copies into options.
CLI::App* AddHistoryCommand(CLI::App& app, HistoryOptions& options);

// Why options that parsed still cannot run (--json with --csv, a --since that
// is not a date), in the words of a usage error; empty when they can.
std::string HistoryOptionsError(const HistoryOptions& options);

// The usage error for --since given as the last word, without its date;
// empty for any other word.
std::string HistoryMissingValue(const std::string& lastWord);

// Exit statuses of the history command.
constexpr int HISTORY_SHOWN = 0;
constexpr int HISTORY_UNREADABLE = 1;

// Writes the records of the history at databasePath to out (a file that is
// not there is an empty history, and is not made); why it cannot be read
// goes to err. Returns HISTORY_SHOWN or HISTORY_UNREADABLE.
int RunHistoryCommand(const HistoryOptions& options, const std::string& databasePath,
                      std::ostream& out, std::ostream& err);

}  // namespace qzn::cli
