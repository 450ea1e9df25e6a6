#include "QN-LinuxUI/dlgmain_standin.h"

#include <QApplication>

DlgMain::DlgMain(QWidget *parent) : QDialog(parent)
{
    setWindowTitle("VT-Anchor");
    setObjectName("DlgMain");
    resize(800, 560);
    connect(this, &QDialog::finished, qApp, &QApplication::quit);
}
