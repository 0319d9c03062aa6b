// The viewer program (the application object): Qt application, the main
// window and its device monitors.
#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QSettings>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "Headless.h"
#include "LibraryDeviceMonitor.h"
#include "ProgramStart.h"
#include "QZN_KVT_Simulation.h"
#include "QtDispatcher.h"
#include "UdevMonitor.h"
#include "ViewerMainWindow.h"
#include "ViewerTexts.h"

namespace {
// Shared by RunHeadlessCommand, which takes the next argument as the value of an option listed
// here, and by the help check in main. A name added here also needs a branch in
// RunHeadlessCommand, else its value is read and dropped without a word.
const char* const VALUE_OPTIONS[] = {"-d",       "--device",  "--snapshot",
                                     "--record", "--seconds", "--codec",
                                     "--crf",    "--split",   "--resume-within"};

// Compares whole arguments, so "--record FILE" counts and "--record=FILE" does not.
bool Headless(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--snapshot") || !std::strcmp(argv[i], "--record")) return true;
    return false;
}

// viewer --snapshot / --record: no display, no Qt application.
int RunHeadlessCommand(int argc, char** argv, std::string device) {
    qzn::record::HeadlessOptions o;
    // Returns the exit status as well as printing, so a bad argument ends the command with a
    // single return.
    auto usage = [](const std::string& what) {
        std::fprintf(stderr, "viewer: %s (see viewer --help)\n", what.c_str());
        return 64;
    };
    // Walks the arguments in pairs, option then value. The value is taken whatever it looks like:
    // "--crf -5" reaches the range check and is refused there, not as an unknown argument.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        bool known = false;
        for (const char* option : VALUE_OPTIONS) known |= arg == option;
        if (!known) return usage("unknown argument \"" + arg + "\" with --snapshot or --record");
        if (i + 1 >= argc) return usage(arg + " needs a value");
        const std::string value = argv[++i];
        // Set by strtod and strtol to the first character they did not read; only the number
        // branches look at it.
        char* end = nullptr;
        if (arg == "-d" || arg == "--device") {
            device = value;
        } else if (arg == "--snapshot") {
            o.snapshotPath = value;
        } else if (arg == "--record") {
            o.recordPath = value;
        } else if (arg == "--seconds") {
            // The whole value must be a number: "12s" stops at the "s" and is refused. An empty
            // value leaves end at the terminating zero, hence the separate test for it.
            o.seconds = std::strtod(value.c_str(), &end);
            if (value.empty() || *end) return usage("--seconds: not a number: \"" + value + "\"");
        } else if (arg == "--codec") {
            if (!qzn::record::ParseVideoCodec(value, o.codec))
                return usage("--codec: h264 or ffv1, not \"" + value + "\"");
        } else if (arg == "--crf") {
            // strtol returns the nearest long when the number is too large, so the range test
            // catches that too; the cast to int comes only after it.
            const long crf = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end || crf < 0 || crf > 51)
                return usage("--crf: 0 to 51, not \"" + value + "\"");
            o.crf = int(crf);
        } else if (arg == "--split") {
            std::string why;
            if (!qzn::record::ParseSplit(value, o.split, why)) return usage("--split: " + why);
        } else if (arg == "--resume-within") {
            // The range test is written as a negation so that "nan", which strtod accepts, is
            // refused: each comparison with it is false.
            o.resumeSeconds = std::strtod(value.c_str(), &end);
            if (value.empty() || *end || !(o.resumeSeconds >= 0 && o.resumeSeconds <= 3600))
                return usage("--resume-within: seconds from 0 to 3600, not \"" + value + "\"");
        }
    }
    // Tested after the loop because the name may come from the settings or from -d "", which
    // replaces it.
    if (device.empty()) {
        std::fprintf(stderr, "viewer: the device name is empty\n");
        return 2;
    }
    o.device = device;
    return qzn::record::RunHeadless(o, std::cout, std::cerr);
}

// Unset, empty and "0" count as off; anything else is on, even "false".
bool EnvSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v && std::string(v) != "0";
}

// The defaults named in this text are typed by hand, so a default changed in the code has to be
// changed here too.
const char HELP[] =
    "Usage: viewer [OPTIONS]\n"
    "Shows the video of a QZN KVT-742Q capture device, or of any V4L2 capture device.\n"
    "\n"
    "Options:\n"
    "  -d, --device NAME  open the capture device named NAME, as the device list\n"
    "                     shows it; default: device= in the settings file\n"
    "                     ~/.config/QZN/QZN-KVT-742Q-R10.conf, else KVT-742Q-R10\n"
    "  --snapshot FILE    save one frame as PNG to FILE and exit (no window)\n"
    "  --record FILE      record to FILE (Matroska, or MP4 when it ends in .mp4)\n"
    "                     for --seconds N and exit (no window)\n"
    "  --seconds N        how long --record records\n"
    "  --codec CODEC      h264 (the default) or ffv1 (lossless, Matroska only)\n"
    "  --crf N            H.264 quality, 0 (best) to 51; default 23\n"
    "  --split SIZE|TIME  go on in the next file (FILE-2.mkv, FILE-3.mkv...) at a\n"
    "                     size such as 2G or 500M, or a length such as 30m or 90s\n"
    "  --resume-within S  after a signal change or an unplug, go on in the next\n"
    "                     file if the video is back within S seconds (default 10;\n"
    "                     0: the recording ends)\n"
    "  -h, --help         show this text and exit\n"
    "  --version          show the version of the tools and exit\n"
    "\n"
    "Qt's own options (such as -platform offscreen) are understood too.\n"
    "QZN_SIMULATE=1 adds the built-in pattern device KVT-742Q-R10 (see the manual page).\n";
}  // namespace

// Exit status: 64 for wrong arguments, 2 for an empty device name, 1 for a refused simulation
// setting, EXIT_NO_DISPLAY without a display; otherwise that of the help answer, the headless run
// or the event loop.
int main(int argc, char** argv) {
    // Answered before anything needs a display or a device.
    if (const auto status = qzn::AnswerHelpOrVersion(
            argc, argv,
            {"viewer", HELP,
             std::vector<std::string>(std::begin(VALUE_OPTIONS), std::end(VALUE_OPTIONS))}))
        return *status;
    char simulation[512] = "";
    // The buffer receives the reason for a refusal; it starts as an empty string so that it can be
    // printed in any case.
    if (QZN_SIM_CheckEnvironment(simulation, sizeof simulation) != QZN_OK) {
        std::fprintf(stderr, "viewer: %s\n", simulation);
        return 1;
    }
    // The window takes only -d: the recording's options without --record are
    // a usage error of their own, not an unknown option.
    if (!Headless(argc, argv)) {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // Steps over the device's name, so a device called "--crf" is not taken for the
            // option. arg is a copy and still holds "-d" for the test below.
            if (arg == "-d" || arg == "--device") ++i;
            if (arg == "--seconds" || arg == "--codec" || arg == "--crf" || arg == "--split" ||
                arg == "--resume-within") {
                std::fprintf(stderr, "viewer: %s goes with --record FILE (see viewer --help)\n",
                             arg.c_str());
                return 64;
            }
        }
    }
    if (Headless(argc, argv)) {
        // The settings file's device, as the window would open it.
        QCoreApplication::setOrganizationName(QStringLiteral("QZN"));
        // QSettings finds its file from these two names, so both are set before it is constructed.
        // They are static and need no application object.
        QCoreApplication::setApplicationName(QString::fromLatin1(qzn::viewer::REGISTRY_KEY));
        const QSettings settings;
        // Only the fallback: a -d or --device among the arguments replaces it in
        // RunHeadlessCommand.
        const std::string device =
            settings.value(QStringLiteral("device"), QString::fromLatin1(qzn::viewer::DEVICE_NAME))
                .toString()
                .toStdString();
        return RunHeadlessCommand(argc, argv, device);
    }
    // Decided before QApplication is constructed, because Qt ends the process itself when it
    // cannot start its display platform.
    if (const std::string why = qzn::MissingDisplay(argc, argv); !why.empty()) {
        // A typo is told as such before the missing display; with a display
        // Qt's parser below tells it in the same words.
        const qzn::ArgumentFault bad =
            qzn::RefusedArgument(argc, argv, {"viewer", HELP, {"-d", "--device"}}, 0);
        if (!bad.arg.empty()) {
            // Cuts the argument down to the bare name that Qt's message quotes: "--colour=red"
            // becomes "colour=red", then "colour".
            std::string name = bad.arg.substr(bad.arg.find_first_not_of('-'));
            name = name.substr(0, name.find('='));
            std::fprintf(stderr, "viewer: %s (see viewer --help)\n",
                         bad.option ? ("Unknown option '" + name + "'").c_str()
                                    : ("unknown argument \"" + bad.arg + "\"").c_str());
            return 64;
        }
        std::fprintf(stderr, "viewer: %s\n", why.c_str());
        return qzn::EXIT_NO_DISPLAY;
    }
    // Window geometry is in physical pixels: a 1920-pixel signal is drawn
    // 1920 pixels wide whatever the display's scale (unless the user says so).
    if (qEnvironmentVariableIsEmpty("QT_ENABLE_HIGHDPI_SCALING") &&
        qEnvironmentVariableIsEmpty("QT_SCALE_FACTOR"))
        qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    // Kept in an optional so that it covers the QApplication constructor alone and ends right
    // after it, not at the end of main.
    std::optional<qzn::DisplayFailureGuard> guard(std::in_place, "viewer");
    // Takes Qt's own options, such as -platform, out of the arguments, so the parser below does
    // not meet them as unknown.
    QApplication app(argc, argv);
    guard.reset();
    // The per-application key; the viewer stores nothing under it.
    QCoreApplication::setOrganizationName(QStringLiteral("QZN"));
    QCoreApplication::setApplicationName(QString::fromLatin1(qzn::viewer::REGISTRY_KEY));
    QIcon icon;
    // arg() fills both places marked %1, so 16 gives the folder 16x16.
    for (int size : {16, 32, 48, 256})
        icon.addFile(QStringLiteral(":/icons/%1x%1/com.qzn.kvt742q.viewer.png").arg(size));
    QApplication::setWindowIcon(icon);

    // The device to open: --device, else "device" in the settings file, else
    // the default name. The viewer only reads that file.
    QCommandLineParser parser;
    // The value name at the end is what makes the option take a value; without it the device's
    // name would be left over as a positional argument.
    const QCommandLineOption deviceOption(
        QStringList{QStringLiteral("d"), QStringLiteral("device")},
        QStringLiteral("Open the capture device named NAME (as the device list shows it; "
                       "default: %1).")
            .arg(QString::fromLatin1(qzn::viewer::DEVICE_NAME)),
        QStringLiteral("NAME"));
    parser.addOption(deviceOption);
    // --help and --version were answered above.
    if (!parser.parse(QCoreApplication::arguments()) || !parser.positionalArguments().isEmpty()) {
        // The parser's error text is empty when parsing went well and a stray positional argument
        // is the trouble; the first of them is then named.
        QString what = parser.errorText().isEmpty()
                           ? QStringLiteral("unknown argument \"%1\"")
                                 .arg(parser.positionalArguments().value(0))
                           : parser.errorText();
        // Qt's sentence ends in a full stop, which would stand before the hint in brackets.
        if (what.endsWith(QLatin1Char('.'))) what.chop(1);
        std::fprintf(stderr, "viewer: %s (see viewer --help)\n", qPrintable(what));
        return 64;
    }
    QString device = QString::fromLatin1(qzn::viewer::DEVICE_NAME);
    // Where the name came from, for the message below; stays empty while the default name is used.
    QString from;
    if (parser.isSet(deviceOption)) {
        device = parser.value(deviceOption);
        from = QStringLiteral("--device");
    } else {
        QSettings settings;
        // A key that is present but empty still counts: it leads to the error below, not to the
        // default name.
        if (settings.contains(QStringLiteral("device"))) {
            device = settings.value(QStringLiteral("device")).toString();
            from = settings.fileName();
        }
    }
    // Trimmed for this test only; the window gets the name with its spaces.
    if (device.trimmed().isEmpty()) {
        std::fprintf(stderr, "viewer: the device name from %s is empty\n", qPrintable(from));
        return 2;
    }

    qzn::QtDispatcher dispatcher;
    qzn::UdevMonitor udev({"video4linux"});
    qzn::viewer::LibraryDeviceMonitor library;
    // Holds plain pointers to the two monitors above, which therefore have to outlive its use.
    std::vector<qzn::DeviceMonitor*> monitors{&udev, &library};
    int code = 0;
    {
        // The block destroys the window while the application, the dispatcher and the monitors it
        // was handed still exist.
        qzn::viewer::ViewerMainWindow window(dispatcher, monitors, EnvSet("QZN_SERVICE_MODE"));
        window.Controller().Devices().SetDeviceName(device.toStdString());
        window.Initialise();
        window.show();
        // Blocks until the event loop ends; code is declared outside the block to outlast the
        // window.
        code = app.exec();
    }
    return code;
}
