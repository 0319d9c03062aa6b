// Screenshots of the viewer on the pattern device under Xvfb: normal view at
// 100 %, 150 % and 90 % (with the service controls), full screen (capturing
// and stopped), a snapshot's notice, recording, renderer output 1 and the
// about box; or, given a signal, the
// main window on it, the whole screen (the window fitted to it) and full
// screen. viewer_shots DIR [SIGNAL]  (under xvfb-run, a large screen)
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "QZN_KVT_Simulation.h"
#include "QtDispatcher.h"
#include "ViewerMainWindow.h"
#include "ViewerResource.h"

using namespace qzn::viewer;

namespace {

void Pump(const std::function<bool()>& pred, int limitMs) {
    QTimer wake;
    wake.start(20);
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < limitMs) {
        QCoreApplication::sendPostedEvents();
        QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents |
                                                            QEventLoop::WaitForMoreEvents);
    }
}

void Wait(int ms) {
    Pump([] { return false; }, ms);
}

// The screen as the X server holds it (what a user sees, stale pixels
// included), cut to the area given when it is not empty.
bool Shot(const QString& dir, const QString& name, const QRect& area = QRect()) {
    const QString path = dir + "/" + name;
    QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    if (!area.isEmpty()) screen = screen.copy(area);
    const bool ok = screen.save(path);
    std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: viewer_shots DIR [SIGNAL]\n");
        return 2;
    }
    setenv("QZN_SIMULATE", "1", 1);
    // With a signal (e.g. 1920x1080i50): only the main window on that signal.
    const QString signal = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    if (!signal.isEmpty()) setenv("QZN_SIM_SIGNAL", argv[2], 1);
    QApplication app(argc, argv);
    const QString dir = QString::fromLocal8Bit(argv[1]);
    qzn::QtDispatcher dispatcher;
    ViewerMainWindow window(dispatcher, {}, true);
    window.Initialise();
    window.move(0, 0);
    window.show();
    auto& dlg = window.Controller();
    auto click = [&](int id) { static_cast<QPushButton*>(window.Control(id))->click(); };

    Pump([&] { return dlg.Session().FramesStored() > 60 && dlg.Overlays().FramesPerSecond() > 0; },
         15000);
    std::printf("title: %s\n", qPrintable(window.windowTitle()));
    if (!signal.isEmpty()) {
        Wait(700);
        const QString name = "viewer-" + signal.section('x', 1);
        Shot(dir, name + ".png", window.frameGeometry());
        const QSize screen = QGuiApplication::primaryScreen()->size();
        const QString on = QString("-on-%1x%2").arg(screen.width()).arg(screen.height());
        std::printf("zoom shown: %s\n",
                    qPrintable(static_cast<QLabel*>(window.Control(IDC_ZOOM_LABEL))->text()));
        Shot(dir, name + on + ".png");
        click(IDC_FULL_SCREEN);
        Wait(700);
        Shot(dir, name + "-fullscreen" + on + ".png");
        click(IDC_FULL_SCREEN);
        window.close();
        return 0;
    }
    Shot(dir, "viewer_100.png");
    for (int i = 0; i < 5; ++i) click(IDC_ZOOM_OUT);
    Wait(700);
    Shot(dir, "viewer_150.png");
    for (int i = 0; i < 5; ++i) click(IDC_ZOOM_IN);
    // 90 %: the whole window fits the screen; its top is the service view.
    click(IDC_ZOOM_IN);
    Wait(700);
    Shot(dir, "viewer-after-zoom.png", window.frameGeometry());
    Shot(dir, "viewer-service-view.png",
         QRect(window.geometry().topLeft(), QSize(window.width(), window.Preview()->y() + 40)));
    // A snapshot's notice, and the window while it records (files under DIR/saved).
    window.SetOutputFolders(dir + "/saved", dir + "/saved");
    window.TakeSnapshot();
    Wait(500);
    Shot(dir, "viewer-snapshot-saved.png", window.frameGeometry());
    window.ToggleRecording();
    Wait(3500);
    Shot(dir, "viewer-recording.png", window.frameGeometry());
    std::printf("title while recording: %s\n", qPrintable(window.windowTitle()));
    window.ToggleRecording();
    Wait(300);
    click(IDC_ZOOM_OUT);
    click(IDC_FULL_SCREEN);
    Wait(700);
    Shot(dir, "viewer_fullscreen.png");
    click(IDC_FULL_SCREEN);
    click(IDC_STOP);
    click(IDC_FULL_SCREEN);
    Wait(500);
    Shot(dir, "viewer_fullscreen_stopped.png");
    click(IDC_FULL_SCREEN);
    Wait(300);
    Shot(dir, "viewer_stopped_last_frame.png");

    window.SetSettingsPageAnswer([](const SettingsChoice&) { return SettingsChoice{1, 0}; });
    click(IDC_OTHER_SETTING);
    Pump([&] { return window.RenderWindow()->Presents() > 30; }, 8000);
    Shot(dir, "viewer_output1.png");
    click(IDC_FULL_SCREEN);
    Wait(700);
    Shot(dir, "viewer_output1_fullscreen.png");
    dlg.FullScreen().OnRenderWindowKey();
    Wait(300);

    QTimer::singleShot(700, [&] {
        Shot(dir, "viewer_about.png");
        if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    });
    dlg.OnSysCommand(ID_SYSMENU_ABOUT);
    window.close();
    return 0;
}
