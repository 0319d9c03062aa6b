// Saves the whole X screen as a PNG: screen_grab FILE [DELAY_MS].
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <cstdio>

// Takes the grab in a timer callback, since quit() only works once exec() is running; exits 0 when
// saved, 1 on failure, 2 without a file name.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: screen_grab FILE [DELAY_MS]\n");
        return 2;
    }
    QGuiApplication app(argc, argv);
    const int delay = argc > 2 ? std::atoi(argv[2]) : 0;
    int code = 1;
    QTimer::singleShot(delay, [&] {
        QScreen* screen = QGuiApplication::primaryScreen();
        // Window 0 means the whole screen; save() picks the image format from the file name's
        // suffix.
        if (screen && screen->grabWindow(0).save(QString::fromLocal8Bit(argv[1])))
            code = 0;
        else
            std::fprintf(stderr, "screen_grab: could not grab or save %s\n", argv[1]);
        app.quit();
    });
    app.exec();
    return code;
}
