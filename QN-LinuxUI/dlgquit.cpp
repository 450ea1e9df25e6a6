#include "QN-LinuxUI/dlgquit.h"

#include <QFont>
#include <QLabel>
#include <QPushButton>

void Ui_DlgQuit::setupUi(QDialog *dlg)
{
    dlg->setObjectName("DlgQuit");
    dlg->resize(200, 106);
    dlg->setWindowTitle(QDialog::tr("Dialog"));
    dlg->setStyleSheet("QDialog {\n\tbackground-color: rgb(255, 255, 255);\n\tborder:1px solid #d4dfeb;\n}\n");
    btnClose = new QPushButton(dlg);
    btnClose->setObjectName("btnClose");
    btnClose->setGeometry(181, 6, 16, 16);
    btnClose->setFlat(true);
    btnClose->setIconSize(QSize(8, 8));
    btnClose->setStyleSheet(g_confirmCloseStyle);
    btnClose->setAccessibleName("Close");
    btnYes = new QPushButton(DlgQuit::tr("Yes"), dlg);
    btnYes->setObjectName("btnYes");
    btnYes->setGeometry(110, 64, 60, 25);
    btnNo = new QPushButton(DlgQuit::tr("No"), dlg);
    btnNo->setObjectName("btnNo");
    btnNo->setGeometry(30, 64, 60, 25);
    btnNo->setStyleSheet("background-color: rgb(255, 255, 255);\nborder: 1px solid #d4dfeb;\ncolor:rgb(53,64,82);\n"
                         "border-radius:3px; ");
    label = new QLabel(DlgQuit::tr("Are you sure to quit?"), dlg);
    label->setObjectName("label");
    label->setGeometry(5, 19, 191, 31);
    QFont f = label->font();
    f.setPointSize(11);
    label->setFont(f);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet("background:#ffffff");
    QMetaObject::connectSlotsByName(dlg);
}

DlgQuit::DlgQuit(QWidget *parent) : ConfirmDialog(parent), ui(new Ui_DlgQuit)
{
    ui->setupUi(this);
    setupConfirmDialogFrame(this, parent, 1, false);
    ui->btnYes->setDefault(true);
    ui->btnNo->setShortcut(QKeySequence(Qt::Key_Escape));
    ui->btnYes->setStyleSheet(QString(g_confirmYesStyle).arg("rgb(3,224,191)", "rgb(2, 114, 252)"));
}

DlgQuit::~DlgQuit()
{
    delete ui;
}
