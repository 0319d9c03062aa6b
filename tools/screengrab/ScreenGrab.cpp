// Saves the whole screen of the display it runs on into a PNG file: the
// screenshots of the programs that run.sh takes on a machine without a display.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qzn-screengrab FILE.png\n");
        return 64;
    }
    QGuiApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr || !screen->grabWindow(0).save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "qzn-screengrab: cannot save %s\n", argv[1]);
        return 1;
    }
    return 0;
}
