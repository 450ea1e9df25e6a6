// Saves the whole X screen of $DISPLAY as a PNG: gui_xshot OUT.png [X,Y,W,H ...]
// Each rectangle given (a window's place on the screen) is checked after the grab: one whose
// inside (two pixels in from its edge) is all black is named on standard output, and the exit
// code is 3. A window that never drew its content shows that way on an X server without a
// compositing manager.
#include <cstdio>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QStringList>

namespace {

bool uniformlyBlack(const QImage &img, const QRect &window)
{
    const QRect inside = window.adjusted(2, 2, -2, -2).intersected(img.rect());
    if (inside.isEmpty())
        return false;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            if ((img.pixel(x, y) & 0xffffff) != 0)
                return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    QGuiApplication app(argc, argv);
    QScreen *screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return 1;
    const QImage img = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    if (!img.save(argv[1], "PNG"))
        return 1;
    int rc = 0;
    for (int i = 2; i < argc; ++i) {
        const QStringList v = QString::fromLatin1(argv[i]).split(',');
        if (v.size() != 4)
            return 2;
        const QRect window(v[0].toInt(), v[1].toInt(), v[2].toInt(), v[3].toInt());
        if (uniformlyBlack(img, window)) {
            std::printf("uniformly black: %s\n", argv[i]);
            rc = 3;
        }
    }
    return rc;
}
