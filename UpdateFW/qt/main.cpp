// The configurator: one main window over the controller, the worker and the
// device transports (real ones, or the simulated bus with QZN_SIMULATE).
#include <QApplication>
#include <QIcon>
#include <cstdlib>
#include <cstring>

#include "MainWindow.h"
#include "QtDispatcher.h"
#include "SimTransports.h"
#include "USB3Dlg.h"
#include "app/OwnVendorId.h"
#include "transport/Transports.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Local AppWizard-Generated Applications");
    QCoreApplication::setApplicationName("configurator");
    QIcon icon;
    for (int size : {16, 32, 48, 256})
        icon.addFile(QStringLiteral(":/icons/%1x%1/com.qzn.kvt742q.configurator.png").arg(size));
    QApplication::setWindowIcon(icon);

    const char* service = std::getenv("QZN_SERVICE_MODE");
    const bool serviceView = service != nullptr && std::strcmp(service, "1") == 0;

    // The simulated bus when QZN_SIMULATE asks for it, else the real backends.
    const std::optional<uint16_t> ownVendorId = qzn::ReadOwnVendorId();
    std::optional<qzn::Transports> simulated = qzn::sim::TransportsFromEnvironment(ownVendorId);
    qzn::Transports transports =
        simulated ? std::move(*simulated) : qzn::OpenRealTransports(ownVendorId);
    qzn::QtDispatcher dispatcher;
    qzn::MainWindow window(serviceView);
    qzn::CUSB3Dlg controller(window, dispatcher, transports.hid.get(), transports.usb.get());

    controller.SetImagePolicy(
        qzn::ImagePolicyFor(!transports.simulated && !qzn::DevicesAreSimulatedOverUsbip()));
    controller.SetOwnVendorId(ownVendorId);
    window.show();
    window.Attach(&controller, QCoreApplication::applicationFilePath().toStdString());

    // Device changes arrive on the monitor's thread; each runs the pass on ours.
    if (transports.monitor) {
        transports.monitor->Start([&dispatcher, &controller](const qzn::DeviceEvent&) {
            dispatcher.Post([&controller] { controller.OnDeviceChange(0, 0); });
        });
    }

    const int rc = app.exec();
    if (transports.monitor) transports.monitor->Stop();
    window.Detach();
    return rc;
}
