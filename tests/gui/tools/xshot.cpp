// Saves the whole X screen of $DISPLAY as a PNG: gui_xshot OUT.png
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    QGuiApplication app(argc, argv);
    QScreen *screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return 1;
    return screen->grabWindow(0).save(argv[1], "PNG") ? 0 : 1;
}
