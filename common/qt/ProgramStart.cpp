/*
 * Screens a Qt program's arguments and environment before its QApplication exists, and turns a
 * fatal Qt message during construction into one line and an exit status. Both argument scans stop
 * at "--" and step over the values of the program's own options. MissingDisplay looks only at what
 * was asked for or set; a display that is named but cannot be reached shows up later, through
 * DisplayFailureGuard. The guard and its message handler share two file-level variables, so two
 * guards must not overlap.
 */
#include "ProgramStart.h"

#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SuiteVersion.h"

namespace qzn {

namespace {

// Set only while a guard lives, which is how OnQtMessage knows to take over a fatal message. The
// pointer is kept, not the text, so the name must outlive the guard.
const char* g_guardedName = nullptr;
QtMessageHandler g_previousHandler = nullptr;

// A variable set to an empty string counts as not set.
bool IsSet(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg && g_guardedName != nullptr) {
        // Qt's text runs on with advice that does not apply ("Reinstalling
        // the application..."): its first sentence says what failed.
        const QString first =
            message.section(QLatin1Char('\n'), 0, 0).section(QStringLiteral(". "), 0, 0);
        const char* display = std::getenv("DISPLAY");
        // With DISPLAY=:0 the line reads "viewer: cannot open a display (DISPLAY=:0) (Qt: ...)";
        // without DISPLAY the first bracket is left out.
        std::fprintf(stderr, "%s: cannot open a display%s%s%s (Qt: %s)\n", g_guardedName,
                     display ? " (DISPLAY=" : "", display ? display : "", display ? ")" : "",
                     first.toLocal8Bit().constData());
        // _Exit is not bound to flush stdio, and it runs no destructors on a half-built
        // application. Returning instead would let Qt abort.
        std::fflush(stderr);
        std::_Exit(EXIT_NO_DISPLAY);
    }
    // Messages that are not fatal keep going where they went before the guard.
    if (g_previousHandler != nullptr)
        g_previousHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n",
                     qFormatLogMessage(type, context, message).toLocal8Bit().constData());
}

}  // namespace

std::string VersionLine(const char* name) {
    return std::string(name) + " (qzn-kvt742q) " + QZN_SUITE_VERSION;
}

std::optional<int> AnswerHelpOrVersion(int argc, char** argv, const ProgramText& text) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") break;
        bool takesValue = false;
        // Only the exact spelling claims the next argument: with "-d" listed, "-d --help" is
        // skipped as a pair and prints no help.
        for (const std::string& option : text.optionsWithValue) takesValue |= arg == option;
        if (takesValue) {
            ++i;  // its value, whatever it looks like
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(text.help, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("%s\n", VersionLine(text.name).c_str());
            return 0;
        }
    }
    return std::nullopt;
}

// Reports the first fault from left to right. An argument is tried as the program's own option,
// then as one of Qt's, and last as an operand.
ArgumentFault RefusedArgument(int argc, char** argv, const ProgramText& text, int maxOperands) {
    // Qt's own options, as QGuiApplication and QApplication take them (with
    // one dash or two).
    static const char* const QT_WITH_VALUE[] = {"platform",
                                                "platformpluginpath",
                                                "platformtheme",
                                                "plugin",
                                                "qwindowgeometry",
                                                "qwindowicon",
                                                "qwindowtitle",
                                                "style",
                                                "stylesheet",
                                                "session",
                                                "display",
                                                "geometry",
                                                "title",
                                                "name",
                                                "font",
                                                "fn",
                                                "bg",
                                                "background",
                                                "fg",
                                                "foreground",
                                                "btn",
                                                "button",
                                                "visual",
                                                "ncols",
                                                "cmap",
                                                "im",
                                                "inputstyle"};
    static const char* const QT_FLAGS[] = {"reverse", "widgetcount", "nograb",
                                           "dograb",  "sync",        "testability"};
    int operands = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") break;
        bool takesValue = false;
        bool withValue = false;  // --device=NAME
        for (const std::string& option : text.optionsWithValue) {
            takesValue |= arg == option;
            // Only long options may carry their value after "=". With "--device" and "-d" listed,
            // "--device=x" passes, while "-d=x" falls through to Qt's names and is refused.
            withValue |= option.rfind("--", 0) == 0 && arg.rfind(option + "=", 0) == 0;
        }
        if (withValue) continue;
        if (takesValue) {
            // When the value is missing, i runs past argc and the loop simply ends; the absence is
            // not reported here.
            ++i;
            continue;
        }
        // A lone "-" is one character long and so counts as an operand.
        if (arg.size() > 1 && arg[0] == '-') {
            // Strips the dashes and any value, so "--platform=xcb" and "-platform" both become
            // "platform". Without "=", find gives npos and the whole name stays.
            std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
            name = name.substr(0, name.find('='));
            bool qt = false, qtValue = false;
            for (const char* q : QT_FLAGS) qt |= name == q;
            for (const char* q : QT_WITH_VALUE) qtValue |= name == q;
            if (name.rfind("qmljsdebugger", 0) == 0) qt = true;
            if (qt) continue;
            if (qtValue) {
                // "-style fusion" uses up the next argument; "-style=fusion" already holds its
                // value.
                if (arg.find('=') == std::string::npos) ++i;
                continue;
            }
            return {arg, true};
        }
        // With maxOperands 1, the arguments "a b" return "b".
        if (++operands > maxOperands) return {arg, false};
    }
    return {};
}

std::string MissingDisplay(int argc, char** argv) {
    // Qt takes -platform and --platform; any platform chosen is tried as is.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return {};
    }
    // One of the three is enough, even if nothing answers there; Qt finds that out when it
    // connects.
    if (IsSet("QT_QPA_PLATFORM") || IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY")) return {};
    return "no display: DISPLAY and WAYLAND_DISPLAY are not set. Start it in a graphical "
           "session, or with QT_QPA_PLATFORM=offscreen to run it without a window";
}

DisplayFailureGuard::DisplayFailureGuard(const char* name) {
    // Set before the handler is installed, so that the first message it gets already finds the
    // name.
    g_guardedName = name;
    g_previousHandler = qInstallMessageHandler(OnQtMessage);
}

DisplayFailureGuard::~DisplayFailureGuard() {
    // Qt gets its old handler back before the variables are cleared, so OnQtMessage is not left
    // installed without them.
    qInstallMessageHandler(g_previousHandler);
    g_guardedName = nullptr;
    g_previousHandler = nullptr;
}

}  // namespace qzn
