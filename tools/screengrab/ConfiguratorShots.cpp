// Pictures of the configurator's window on the simulated device, drawn
// offscreen: configurator_shots FILE.png SCENE, run in a folder with Update.img.
//   after-update          the normal view once "Update" has ended (set QZN_SIM_FAULT for a failure)
//   during-update         the service view while the firmware is written
//   during-update-normal  the normal view while the firmware is written
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <functional>

#include "MainWindow.h"
#include "QtDispatcher.h"
#include "Resource.h"
#include "SimTransports.h"
#include "USB3Dlg.h"
#include "app/OwnVendorId.h"
#include "transport/Transports.h"

namespace {

void Pump(const std::function<bool()>& done, int limitMs) {
    QTimer wake;
    wake.start(10);
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < limitMs) {
        QCoreApplication::sendPostedEvents();
        QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents |
                                                            QEventLoop::WaitForMoreEvents);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(
            stderr,
            "usage: configurator_shots FILE.png after-update|during-update|during-update-normal\n");
        return 64;
    }
    // during-update-normal: the normal view while the firmware is written.
    const bool normalDuring = std::strcmp(argv[2], "during-update-normal") == 0;
    const bool during = normalDuring || std::strcmp(argv[2], "during-update") == 0;
    QApplication app(argc, argv);
    // The simulated bus when QZN_SIMULATE asks for it, else the real backends.
    const std::optional<uint16_t> ownVendorId = qzn::ReadOwnVendorId();
    std::optional<qzn::Transports> simulated = qzn::sim::TransportsFromEnvironment(ownVendorId);
    qzn::Transports transports =
        simulated ? std::move(*simulated) : qzn::OpenRealTransports(ownVendorId);
    qzn::QtDispatcher dispatcher;
    qzn::MainWindow window(during && !normalDuring);
    qzn::CUSB3Dlg controller(window, dispatcher, transports.hid.get(), transports.usb.get());
    window.show();
    window.Attach(&controller, QCoreApplication::applicationFilePath().toStdString());
    if (transports.monitor) {
        transports.monitor->Start([&dispatcher, &controller](const qzn::DeviceEvent&) {
            dispatcher.Post([&controller] { controller.OnDeviceChange(0, 0); });
        });
    }
    Pump([&] { return !controller.RequestInProgress(); }, 5000);

    controller.OnBnClickedUsbUpdate();
    auto* bar = static_cast<QProgressBar*>(window.Control(qzn::res::IDC_PROGRESS));
    if (during) {
        Pump([&] { return bar->isVisible() && bar->value() >= 30; }, 10000);
    } else {
        Pump([&] { return !controller.RequestInProgress(); }, 30000);
        Pump([] { return false; }, 1500);  // the device's reset and return
    }
    const bool saved = window.grab().save(QString::fromLocal8Bit(argv[1]), "PNG");
    Pump([&] { return !controller.RequestInProgress(); }, 30000);
    if (transports.monitor) transports.monitor->Stop();
    window.Detach();
    if (!saved) std::fprintf(stderr, "configurator_shots: cannot save %s\n", argv[1]);
    return saved ? 0 : 1;
}
