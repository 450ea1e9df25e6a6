// The baseline of the GUI's cold-start benchmark: the least Qt program that maps a frameless
// window of the login dialog's title and size.
#include <QApplication>
#include <QDialog>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QDialog dlg;
    dlg.setWindowTitle("VT-Anchor");
    dlg.setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    dlg.setFixedSize(600, 375);
    dlg.show();
    return app.exec();
}
