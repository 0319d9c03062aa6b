// The configurator's window (offscreen) on the real backends and the real udev
// monitor, for the guest pass. It prints every change of the device list
// ("list: N TEXT|TEXT") and every log line ("log: ..."), answers message boxes
// with OK (printing them as "box: ..."), and takes commands on standard input:
//   fpga-write FILE   clicks the FPGA update button with FILE as the choice
//   quit              closes the window
#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <iostream>
#include <string>

#include "MainWindow.h"
#include "QtDispatcher.h"
#include "WindowResources.h"
#include "app/Startup.h"
#include "service/Configurator.h"

namespace {

class ProbeWindow : public qzn::MainWindow {
  public:
    ProbeWindow() : MainWindow(true) {}
    std::string file;

    void AppendText(int id, const std::string& text) override {
        MainWindow::AppendText(id, text);
        std::cout << "log: " << text << (text.empty() || text.back() != '\n' ? "\n" : "")
                  << std::flush;
    }
    qzn::MsgAnswer MessageBox(const std::string& text, qzn::MsgIcon,
                              qzn::MsgButtons buttons) override {
        std::cout << "box: " << text << std::endl;
        return buttons == qzn::MsgButtons::YesNo ? qzn::MsgAnswer::Yes : qzn::MsgAnswer::Ok;
    }
    std::optional<std::string> OpenFileDialog(const std::string&, const std::string&) override {
        return file;
    }
    std::optional<std::string> SaveFileDialog(const std::string&, const std::string&,
                                              const std::string&) override {
        return file;
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    qzn::ProgramStartup startup =
        qzn::StartProgram(QCoreApplication::applicationFilePath().toStdString());
    qzn::QtDispatcher dispatcher;
    ProbeWindow window;
    qzn::Configurator controller(window.Events(), dispatcher, startup.transports.hid.get(),
                                 startup.transports.usb.get());
    window.show();
    window.Attach(&controller, dispatcher, startup.settings);
    if (startup.transports.monitor) {
        const bool started = qzn::WatchDevices(startup, dispatcher, controller);
        std::cout << "monitor: " << (started ? "started" : "none") << std::endl;
    }

    std::string shown = "-";
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        std::string list = std::to_string(window.ListCount(qzn::res::IDC_DEVICE_LIST));
        for (int i = 0; i < window.ListCount(qzn::res::IDC_DEVICE_LIST); ++i)
            list += (i == 0 ? " " : "|") + window.ListItemText(qzn::res::IDC_DEVICE_LIST, i);
        if (list != shown) std::cout << "list: " << list << std::endl;
        shown = list;
    });
    poll.start(100);

    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        std::string line;
        if (!std::getline(std::cin, line) || line == "quit") {
            input.setEnabled(false);
            window.close();
            app.quit();
            return;
        }
        if (line.rfind("fpga-write ", 0) == 0) {
            window.file = line.substr(11);
            window.Panel().OnBnClickedFpgaUpdate();
        }
    });
    const int rc = app.exec();
    qzn::StopWatchingDevices(startup);
    window.Detach();
    std::cout << "exit" << std::endl;
    return rc;
}
