// The viewer program (the application object): Qt application, the main
// window and its device monitors.
#include <QApplication>
#include <QIcon>
#include <cstdlib>
#include <memory>

#include "QtDispatcher.h"
#include "SimDeviceMonitor.h"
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

    qzn::QtDispatcher dispatcher;
    qzn::UdevMonitor udev({"video4linux"});
    std::unique_ptr<qzn::viewer::SimDeviceMonitor> sim;
    std::vector<qzn::DeviceMonitor*> monitors{&udev};
    if (EnvSet("QZN_SIMULATE")) {
        sim = std::make_unique<qzn::viewer::SimDeviceMonitor>();
        monitors.push_back(sim.get());
    }
    int code = 0;
    {
        qzn::viewer::ViewerMainWindow window(dispatcher, monitors, EnvSet("QZN_SERVICE_MODE"));
        window.Initialise();
        window.show();
        code = app.exec();
    }
    return code;
}
