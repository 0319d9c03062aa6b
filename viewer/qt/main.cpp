// The viewer program (the application object): Qt application, the main
// window and its device monitors.
#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QSettings>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "LibraryDeviceMonitor.h"
#include "ProgramStart.h"
#include "QZN_KVT_Simulation.h"
#include "QtDispatcher.h"
#include "UdevMonitor.h"
#include "ViewerMainWindow.h"
#include "ViewerTexts.h"

namespace {
bool EnvSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v && std::string(v) != "0";
}

const char HELP[] =
    "Usage: viewer [OPTIONS]\n"
    "Shows the video of a QZN KVT-742Q capture device, or of any V4L2 capture device.\n"
    "\n"
    "Options:\n"
    "  -d, --device NAME  open the capture device named NAME, as the device list\n"
    "                     shows it; default: device= in the settings file\n"
    "                     ~/.config/QZN/QZN-KVT-742Q-R10.conf, else KVT-742Q-R10\n"
    "  -h, --help         show this text and exit\n"
    "  --version          show the version of the tools and exit\n"
    "\n"
    "Qt's own options (such as -platform offscreen) are understood too.\n"
    "QZN_SIMULATE=1 adds the built-in pattern device KVT-742Q-R10 (see the manual page).\n";
}  // namespace

int main(int argc, char** argv) {
    // Answered before anything needs a display or a device.
    if (const auto status =
            qzn::AnswerHelpOrVersion(argc, argv, {"viewer", HELP, {"-d", "--device"}}))
        return *status;
    char simulation[512] = "";
    if (QZN_SIM_CheckEnvironment(simulation, sizeof simulation) != QZN_OK) {
        std::fprintf(stderr, "viewer: %s\n", simulation);
        return 1;
    }
    if (const std::string why = qzn::MissingDisplay(argc, argv); !why.empty()) {
        std::fprintf(stderr, "viewer: %s\n", why.c_str());
        return qzn::EXIT_NO_DISPLAY;
    }
    // Window geometry is in physical pixels: a 1920-pixel signal is drawn
    // 1920 pixels wide whatever the display's scale (unless the user says so).
    if (qEnvironmentVariableIsEmpty("QT_ENABLE_HIGHDPI_SCALING") &&
        qEnvironmentVariableIsEmpty("QT_SCALE_FACTOR"))
        qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    std::optional<qzn::DisplayFailureGuard> guard(std::in_place, "viewer");
    QApplication app(argc, argv);
    guard.reset();
    // The per-application key; the viewer stores nothing under it.
    QCoreApplication::setOrganizationName(QStringLiteral("QZN"));
    QCoreApplication::setApplicationName(QString::fromLatin1(qzn::viewer::REGISTRY_KEY));
    QIcon icon;
    for (int size : {16, 32, 48, 256})
        icon.addFile(QStringLiteral(":/icons/%1x%1/com.qzn.kvt742q.viewer.png").arg(size));
    QApplication::setWindowIcon(icon);

    // The device to open: --device, else "device" in the settings file, else
    // the default name. The viewer only reads that file.
    QCommandLineParser parser;
    const QCommandLineOption deviceOption(
        QStringList{QStringLiteral("d"), QStringLiteral("device")},
        QStringLiteral("Open the capture device named NAME (as the device list shows it; "
                       "default: %1).")
            .arg(QString::fromLatin1(qzn::viewer::DEVICE_NAME)),
        QStringLiteral("NAME"));
    parser.addOption(deviceOption);
    // --help and --version were answered above.
    if (!parser.parse(QCoreApplication::arguments()) || !parser.positionalArguments().isEmpty()) {
        QString what = parser.errorText().isEmpty()
                           ? QStringLiteral("unknown argument \"%1\"")
                                 .arg(parser.positionalArguments().value(0))
                           : parser.errorText();
        if (what.endsWith(QLatin1Char('.'))) what.chop(1);
        std::fprintf(stderr, "viewer: %s (see viewer --help)\n", qPrintable(what));
        return 64;
    }
    QString device = QString::fromLatin1(qzn::viewer::DEVICE_NAME);
    QString from;
    if (parser.isSet(deviceOption)) {
        device = parser.value(deviceOption);
        from = QStringLiteral("--device");
    } else {
        QSettings settings;
        if (settings.contains(QStringLiteral("device"))) {
            device = settings.value(QStringLiteral("device")).toString();
            from = settings.fileName();
        }
    }
    if (device.trimmed().isEmpty()) {
        std::fprintf(stderr, "viewer: the device name from %s is empty\n", qPrintable(from));
        return 2;
    }

    qzn::QtDispatcher dispatcher;
    qzn::UdevMonitor udev({"video4linux"});
    qzn::viewer::LibraryDeviceMonitor library;
    std::vector<qzn::DeviceMonitor*> monitors{&udev, &library};
    int code = 0;
    {
        qzn::viewer::ViewerMainWindow window(dispatcher, monitors, EnvSet("QZN_SERVICE_MODE"));
        window.Controller().SetDeviceName(device.toStdString());
        window.Initialise();
        window.show();
        code = app.exec();
    }
    return code;
}
