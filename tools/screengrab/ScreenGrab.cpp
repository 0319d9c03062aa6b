// Saves the whole screen of the display it runs on into a PNG file: the
// screenshots of the programs that run.sh takes on a machine without a display.
#include <QBuffer>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <string>

#include "files/FileBytes.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qzn-screengrab FILE.png\n");
        return 64;
    }
    const std::string path = argv[1];
    QGuiApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (screen == nullptr || !screen->grabWindow(0).save(&buffer, "PNG")) {
        std::fprintf(stderr, "qzn-screengrab: cannot grab the screen\n");
        return 1;
    }
    // Written as cp writes a file, like every other output of the suite.
    qzn::ReadBackFile file(path);
    if (!file.IsOpen() ||
        !file.Write(reinterpret_cast<const uint8_t*>(png.constData()), size_t(png.size())) ||
        !file.Commit()) {
        std::fprintf(stderr, "qzn-screengrab: cannot save %s: %s\n",
                     qzn::PrintablePath(path).c_str(), qzn::WriteErrorText(file.Error()).c_str());
        return 1;
    }
    return 0;
}
