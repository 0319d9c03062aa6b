// What a Qt program does before it builds its QApplication: answer --help and
// --version (no display needed), and make sure a display can be reached, so
// that a program without one says so instead of aborting inside Qt.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qzn {

struct ProgramText {
    const char* name;  // "viewer"
    const char* help;  // the whole --help text
    // Options of the program's own that take a value (-d NAME): their value
    // is never read as --help or --version.
    std::vector<std::string> optionsWithValue;
};

// "NAME (qzn-kvt742q) VERSION", the line --version prints.
std::string VersionLine(const char* name);

// The exit status when the arguments ask for --help or --version (printed on
// standard output), else nothing.
std::optional<int> AnswerHelpOrVersion(int argc, char** argv, const ProgramText& text);

// Empty when a display can be tried: a platform was chosen (-platform,
// QT_QPA_PLATFORM) or DISPLAY / WAYLAND_DISPLAY is set; else the reason.
std::string MissingDisplay(int argc, char** argv);

// While it lives, a fatal error of Qt's (no display reached, no platform
// plugin) ends the program with "NAME: ..." on standard error and status 1
// instead of an abort. Hold it around the QApplication's construction.
class DisplayFailureGuard {
  public:
    explicit DisplayFailureGuard(const char* name);
    ~DisplayFailureGuard();
    DisplayFailureGuard(const DisplayFailureGuard&) = delete;
    DisplayFailureGuard& operator=(const DisplayFailureGuard&) = delete;
};

// What Qt would leave of the arguments that the program cannot take: an
// option (option true) other than Qt's own and the program's, or an operand
// past the first maxOperands. Empty arg: they pass. A program without a
// display asks this first, so that a typo is told as one, not as no display.
struct ArgumentFault {
    std::string arg;
    bool option = false;
};
ArgumentFault RefusedArgument(int argc, char** argv, const ProgramText& text, int maxOperands);

// The status a program without a display ends with, after its message.
inline constexpr int EXIT_NO_DISPLAY = 1;

}  // namespace qzn
