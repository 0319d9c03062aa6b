// The viewer's window (offscreen) on the capture library and the real udev
// monitor, for the guest pass: the device named on the command line, as the
// viewer's --device would pick it. Prints every change of the title
// ("title: ..."), of the window size ("size: WxH", the outer
// window), of the device list
// ("list: N NAME|NAME") and of the Run/Stop buttons ("buttons: run=R stop=S");
// takes commands on standard input:
//   grab FILE   saves the preview's picture and compares it with the 75 % bars
//   quit        closes the window
#include <QApplication>
#include <QImage>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "LibraryDeviceMonitor.h"
#include "QtDispatcher.h"
#include "UdevMonitor.h"
#include "ViewerMainWindow.h"
#include "ViewerResource.h"
#include "ViewerWindows.h"

namespace {

constexpr int BARS[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                            {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};

// Largest channel difference in the middle half of each bar.
int BarError(const QImage& image) {
    const int w = image.width(), h = image.height();
    int worst = 0;
    for (int bar = 0; bar < 8; ++bar)
        for (int y = h / 4; y < 3 * h / 4; ++y)
            for (int x = bar * w / 8 + w / 32; x < (bar + 1) * w / 8 - w / 32; ++x) {
                const QRgb p = image.pixel(x, y);
                worst = std::max({worst, std::abs(qRed(p) - BARS[bar][0]),
                                  std::abs(qGreen(p) - BARS[bar][1]),
                                  std::abs(qBlue(p) - BARS[bar][2])});
            }
    return worst;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::cerr << "usage: qzn_viewer_probe DEVICE-NAME" << std::endl;
        return 2;
    }
    qzn::QtDispatcher dispatcher;
    qzn::UdevMonitor udev({"video4linux"});
    qzn::viewer::LibraryDeviceMonitor library;
    qzn::viewer::ViewerMainWindow window(dispatcher, {&udev, &library}, false);
    window.Controller().Devices().SetDeviceName(argv[1]);
    window.Initialise();
    window.show();

    std::string title, size, list, buttons;
    auto report = [](std::string& last, const std::string& now, const char* what) {
        if (now != last) std::cout << what << ": " << now << std::endl;
        last = now;
    };
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        using namespace qzn::viewer;
        report(title, window.Surface().GetTitle(), "title");
        const auto r = window.Surface().GetWindowRect(IDD_MAIN);  // the frame's, as placed
        report(size, std::to_string(r.Width()) + "x" + std::to_string(r.Height()), "size");
        std::string names = std::to_string(window.ListCount(IDC_DEVICE_LIST));
        for (int i = 0; i < window.ListCount(IDC_DEVICE_LIST); ++i)
            names += (i == 0 ? " " : "|") + window.Surface().ListItemText(IDC_DEVICE_LIST, i);
        report(list, names, "list");
        report(buttons,
               "run=" + std::to_string(window.IsControlEnabled(IDC_RUN)) +
                   " stop=" + std::to_string(window.IsControlEnabled(IDC_STOP)),
               "buttons");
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
        if (line.rfind("grab ", 0) == 0) {
            const QImage image = window.Preview()->grab().toImage();
            image.save(QString::fromStdString(line.substr(5)));
            std::cout << "picture: " << image.width() << "x" << image.height() << " max error "
                      << BarError(image) << std::endl;
        }
    });
    const int rc = app.exec();
    std::cout << "exit" << std::endl;
    return rc;
}
