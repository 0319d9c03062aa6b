// Pictures of the configurator's window on the simulated device, drawn
// offscreen: configurator_shots FILE.png SCENE, run in a folder with Update.img.
//   after-update          the normal view once "Update" has ended (set QZN_SIM_FAULT for a failure)
//   during-update         the service view while the firmware is written
//   during-update-normal  the normal view while the firmware is written
//   question              the question before the update (then answered Cancel)
//   file-chooser          the file chooser "Update" opens without Update.img (cancelled)
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <functional>

#include "MainWindow.h"
#include "QtDispatcher.h"
#include "WindowResources.h"
#include "app/Startup.h"
#include "service/Configurator.h"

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
            "usage: configurator_shots FILE.png after-update|during-update|during-update-normal|"
            "question|file-chooser\n");
        return 64;
    }
    // during-update-normal: the normal view while the firmware is written.
    const bool normalDuring = std::strcmp(argv[2], "during-update-normal") == 0;
    const bool during = normalDuring || std::strcmp(argv[2], "during-update") == 0;
    // The modal dialogs "Update" opens: pictured once drawn, then cancelled.
    const bool modal =
        std::strcmp(argv[2], "question") == 0 || std::strcmp(argv[2], "file-chooser") == 0;
    QApplication app(argc, argv);
    qzn::ProgramStartup startup =
        qzn::StartProgram(QCoreApplication::applicationFilePath().toStdString());
    qzn::QtDispatcher dispatcher;
    qzn::MainWindow window(during && !normalDuring);
    qzn::Configurator controller(window.Events(), dispatcher, startup.transports.hid.get(),
                                 startup.transports.usb.get());
    window.show();
    window.Attach(&controller, dispatcher, startup.settings);
    qzn::WatchDevices(startup, dispatcher, controller);
    Pump([&] { return !controller.RequestInProgress(); }, 5000);

    if (modal) {
        bool saved = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr || !dialog->isVisible() || saved) return;
            saved = dialog->grab().save(QString::fromLocal8Bit(argv[1]), "PNG");
            dialog->reject();
        });
        poll.start(300);
        window.Panel().OnBnClickedUsbUpdate();
        qzn::StopWatchingDevices(startup);
        window.Detach();
        if (!saved) std::fprintf(stderr, "configurator_shots: no dialog to save\n");
        return saved ? 0 : 1;
    }
    // The update's question is answered OK, as a user would.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box != nullptr && box->isVisible() && box->button(QMessageBox::Ok) != nullptr)
            box->button(QMessageBox::Ok)->click();
    });
    answer.start(200);
    window.Panel().OnBnClickedUsbUpdate();
    auto* bar = static_cast<QProgressBar*>(window.Control(qzn::res::IDC_PROGRESS));
    if (during) {
        Pump([&] { return bar->isVisible() && bar->value() >= 30; }, 10000);
    } else {
        Pump([&] { return !controller.RequestInProgress(); }, 30000);
        Pump([] { return false; }, 1500);  // the device's reset and return
    }
    const bool saved = window.grab().save(QString::fromLocal8Bit(argv[1]), "PNG");
    Pump([&] { return !controller.RequestInProgress(); }, 30000);
    qzn::StopWatchingDevices(startup);
    window.Detach();
    if (!saved) std::fprintf(stderr, "configurator_shots: cannot save %s\n", argv[1]);
    return saved ? 0 : 1;
}
