/*
 * Builds the Yes/No dialog that warns that switching account clears the saved password. setupUi
 * places the widgets at fixed positions as children of the dialog, and the constructor then adds
 * the frame, the keys and the button colours. Nothing here clears the password or signs out: the
 * code just asks.
 */
#include "QN-LinuxUI/dlgswitchacc.h"

#include <QFont>
#include <QLabel>
#include <QPushButton>

#include "QN-LinuxUI/confirmdialog.h"

void Ui_DlgSwitchAcc::setupUi(QDialog *dlg)
{
    dlg->setObjectName("DlgSwitchAcc");
    dlg->resize(255, 151);
    dlg->setWindowTitle(QDialog::tr("Dialog"));
    dlg->setStyleSheet("QDialog {\n\tbackground-color: rgb(255, 255, 255);\n\tborder:1px solid #d4dfeb;\n}");
    label = new QLabel(DlgSwitchAcc::tr("Are you sure to switch account?"), dlg);
    label->setObjectName("label");
    label->setGeometry(10, 20, 241, 20);
    QFont f = label->font();
    f.setPointSize(11);
    label->setFont(f);
    label->setStyleSheet("background-color: rgb(255, 255, 255);");
    label_2 = new QLabel(DlgSwitchAcc::tr("This operation will clear the saved password of the current account."), dlg);
    label_2->setObjectName("label_2");
    label_2->setGeometry(10, 44, 231, 51);
    label_2->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Lets the long sentence run over several lines of the 231 by 51 label; without it the text
    // would be cut at the edge.
    label_2->setWordWrap(true);
    label_2->setStyleSheet("background-color: rgb(255, 255, 255);");
    btnNo = new QPushButton(DlgSwitchAcc::tr("No"), dlg);
    btnNo->setObjectName("btnNo");
    btnNo->setGeometry(50, 110, 60, 25);
    btnNo->setStyleSheet("background-color: rgb(255, 255, 255);\nborder: 1px solid #d4dfeb;\ncolor:rgb(53,64,82);\n"
                         "border-radius:3px; ");
    btnYes = new QPushButton(DlgSwitchAcc::tr("Yes"), dlg);
    btnYes->setObjectName("btnYes");
    btnYes->setGeometry(141, 110, 60, 25);
    btnClose = new QPushButton(dlg);
    btnClose->setObjectName("btnClose");
    btnClose->setGeometry(236, 5, 16, 16);
    btnClose->setFlat(true);
    btnClose->setIconSize(QSize(8, 8));
    btnClose->setAccessibleName("Close");
    btnClose->setStyleSheet(g_confirmCloseStyle);
    QMetaObject::connectSlotsByName(dlg);
}

DlgSwitchAcc::DlgSwitchAcc(QWidget *parent) : ConfirmDialog(parent), ui(new Ui_DlgSwitchAcc)
{
    ui->setupUi(this);
    setupConfirmDialogFrame(this, parent, 1, false);
    ui->btnYes->setDefault(true);
    // Escape clicks No, so the key gives the same answer as that button; Enter takes Yes, the
    // default.
    ui->btnNo->setShortcut(QKeySequence(Qt::Key_Escape));
    // The two colours fill the numbered place markers of the shared style in order, lowest number
    // first.
    ui->btnYes->setStyleSheet(QString(g_confirmYesStyle).arg("rgb(3,224,191)", "rgb(2, 114, 252)"));
}

DlgSwitchAcc::~DlgSwitchAcc()
{
    delete ui;
}
