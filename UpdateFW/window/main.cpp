// The configurator: one main window over the controller, the worker and the
// device transports (real ones, or the simulated bus with QZN_SIMULATE).
#include <QApplication>
#include <QIcon>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "MainWindow.h"
#include "ProgramStart.h"
#include "QtDispatcher.h"
#include "SimTransports.h"
#include "app/Startup.h"
#include "service/Configurator.h"

namespace {

const char HELP[] =
    "Usage: configurator [OPTIONS] [FILE]\n"
    "Updates the USB controller firmware and the FPGA design of QZN KVT-742Q capture\n"
    "devices, selects their input and resolution and reads and writes their\n"
    "registers, in a window. qznctl does the same from the command line.\n"
    "\n"
    "FILE is the firmware image that \"Update\" writes; without it, Update.img in\n"
    "the current folder, else the image chosen in a file chooser.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this text and exit\n"
    "  --version      show the version of the tools and exit\n"
    "\n"
    "Qt's own options (such as -platform offscreen) are understood too.\n"
    "QZN_SERVICE_MODE=1 shows the whole panel; QZN_SIMULATE=app uses the simulated\n"
    "device (see the manual page).\n";

}  // namespace

// Exit status: 1 for a bad simulation setting, 64 for an unknown argument, EXIT_NO_DISPLAY without
// a display, otherwise what the help handling or the event loop returns. The checks run before
// QApplication exists, so their messages go to stderr.
int main(int argc, char** argv) {
    // Answered before anything needs a display or a device.
    if (const auto status = qzn::AnswerHelpOrVersion(argc, argv, {"configurator", HELP, {}}))
        return *status;
    if (const std::string bad = qzn::sim::EnvironmentError(); !bad.empty()) {
        std::fprintf(stderr, "configurator: %s\n", bad.c_str());
        return 1;
    }
    // Asked beforehand because QApplication ends the process itself when it cannot reach a
    // display, leaving no chance to choose the message or status.
    if (const std::string why = qzn::MissingDisplay(argc, argv); !why.empty()) {
        // A typo is told as such before the missing display.
        const qzn::ArgumentFault bad =
            qzn::RefusedArgument(argc, argv, {"configurator", HELP, {}}, 1);
        if (!bad.arg.empty()) {
            std::fprintf(stderr,
                         "configurator: unknown argument \"%s\" (see configurator --help)\n",
                         bad.arg.c_str());
            return 64;
        }
        std::fprintf(stderr, "configurator: %s\n", why.c_str());
        return qzn::EXIT_NO_DISPLAY;
    }
    // Held in an optional so that the guard can be ended right after the QApplication constructor,
    // the one step it covers, rather than at the end of main.
    std::optional<qzn::DisplayFailureGuard> guard(std::in_place, "configurator");
    QApplication app(argc, argv);
    guard.reset();
    // Qt has taken its own options; besides them only the firmware image.
    const QStringList rest = QCoreApplication::arguments().mid(1);
    // One argument without a leading dash passes as the image. With "a.img b.img" the second is
    // reported, with "a.img -x" it is "-x", and a leading option is reported itself.
    if (rest.size() > 1 || (!rest.isEmpty() && rest.front().startsWith('-'))) {
        const QString& bad = rest.front().startsWith('-') ? rest.front() : rest.at(1);
        std::fprintf(stderr, "configurator: unknown argument \"%s\" (see configurator --help)\n",
                     qPrintable(bad));
        return 64;
    }
    // A QSettings created without names is located by these two, so changing either would make it
    // look in another place.
    QCoreApplication::setOrganizationName("Local AppWizard-Generated Applications");
    QCoreApplication::setApplicationName("configurator");
    QIcon icon;
    for (int size : {16, 32, 48, 256})
        icon.addFile(QStringLiteral(":/icons/%1x%1/com.qzn.kvt742q.configurator.png").arg(size));
    QApplication::setWindowIcon(icon);

    const char* service = std::getenv("QZN_SERVICE_MODE");
    // Only the exact value "1" turns the view on; unset, "0" or "true" leave it off.
    const bool serviceView = service != nullptr && std::strcmp(service, "1") == 0;

    // The order of these four objects matters. The configurator takes the window's event sink, the
    // dispatcher and raw pointers to transports that startup owns; as locals are destroyed in
    // reverse, it goes first and the things it points to go after it.
    qzn::ProgramStartup startup =
        qzn::StartProgram(QCoreApplication::applicationFilePath().toStdString());
    qzn::QtDispatcher dispatcher;
    qzn::MainWindow window(serviceView);
    qzn::Configurator configurator(window.Events(), dispatcher, startup.transports.hid.get(),
                                   startup.transports.usb.get());
    // Handed over before Attach starts the service, so the panel already knows the image by then.
    if (!rest.isEmpty()) window.Panel().SetFirmwareImage(rest.front().toStdString());
    window.show();
    window.Attach(&configurator, dispatcher, startup.settings);
    qzn::WatchDevices(startup, dispatcher, configurator);

    const int rc = app.exec();
    // Undone in reverse of the start: the watch, which was given the dispatcher and the
    // configurator, stops first, then Detach ends the controller while the window and the
    // transports still exist.
    qzn::StopWatchingDevices(startup);
    window.Detach();
    return rc;
}
