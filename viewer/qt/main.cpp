// The viewer program (the application object): Qt application, the main
// window and its device monitors.
#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QSettings>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "LibraryDeviceMonitor.h"
#include "QtDispatcher.h"
#include "UdevMonitor.h"
#include "ViewerMainWindow.h"
#include "ViewerTexts.h"

namespace {
bool EnvSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v && std::string(v) != "0";
}
}  // namespace

int main(int argc, char** argv) {
    // Window geometry is in physical pixels: a 1920-pixel signal is drawn
    // 1920 pixels wide whatever the display's scale (unless the user says so).
    if (qEnvironmentVariableIsEmpty("QT_ENABLE_HIGHDPI_SCALING") &&
        qEnvironmentVariableIsEmpty("QT_SCALE_FACTOR"))
        qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    QApplication app(argc, argv);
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
    parser.setApplicationDescription(QStringLiteral("Shows the video of a capture device."));
    parser.addHelpOption();
    const QCommandLineOption deviceOption(
        QStringList{QStringLiteral("d"), QStringLiteral("device")},
        QStringLiteral("Open the capture device named NAME (as the device list shows it; "
                       "default: %1).")
            .arg(QString::fromLatin1(qzn::viewer::DEVICE_NAME)),
        QStringLiteral("NAME"));
    parser.addOption(deviceOption);
    parser.process(app);  // a bad option: message and exit status 1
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
