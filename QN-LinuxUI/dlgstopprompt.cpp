/*
 * Builds a small Yes/No dialog whose question comes from the caller. The constructor first lets
 * setupUi create the widgets, then sets up the frame, and last puts in the text, keys and colours,
 * which need the widgets to exist. The widgets are children of the dialog, while the ui holder is
 * freed by the destructor.
 */
#include "QN-LinuxUI/dlgstopprompt.h"

#include <QFont>
#include <QLabel>
#include <QPushButton>

#include "QN-LinuxUI/confirmdialog.h"

void Ui_dlgStopPrompt::setupUi(QDialog *dlg)
{
    dlg->setObjectName("dlgStopPrompt");
    dlg->resize(200, 107);
    dlg->setWindowTitle(QDialog::tr("Dialog"));
    dlg->setStyleSheet("QDialog {\n\tbackground-color: rgb(255, 255, 255);\n\tborder:1px solid #d4dfeb;\n}");
    label = new QLabel(dlgStopPrompt::tr("Are you sure to stop "), dlg);
    label->setObjectName("label");
    label->setGeometry(10, 30, 181, 16);
    QFont f = label->font();
    f.setPointSize(8);
    label->setFont(f);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet("background-color: rgb(255, 255, 255);");
    btnNo = new QPushButton(dlgStopPrompt::tr("No"), dlg);
    btnNo->setObjectName("btnNo");
    btnNo->setGeometry(39, 69, 55, 20);
    btnNo->setStyleSheet("background-color: rgb(255, 255, 255);\nborder: 1px solid #d4dfeb;\ncolor:#354052;\n"
                         "border-radius:3px; ");
    btnYes = new QPushButton(dlgStopPrompt::tr("Yes"), dlg);
    btnYes->setObjectName("btnYes");
    btnYes->setGeometry(110, 69, 53, 20);
    btnClose = new QPushButton(dlg);
    btnClose->setObjectName("btnClose");
    btnClose->setGeometry(183, 3, 16, 16);
    btnClose->setFlat(true);
    btnClose->setIconSize(QSize(8, 8));
    btnClose->setAccessibleName("Close");
    btnClose->setStyleSheet(QString(g_confirmCloseStyle).replace("{\n\tbackground-color", "{\n    background-color"));
    // Matches slots to children by object name, so it has to follow the setObjectName calls.
    QMetaObject::connectSlotsByName(dlg);
}

dlgStopPrompt::dlgStopPrompt(const QString &text, QWidget *parent) : ConfirmDialog(parent), ui(new Ui_dlgStopPrompt)
{
    ui->setupUi(this);
    setupConfirmDialogFrame(this, parent, 8, false);
    ui->btnYes->setDefault(true);
    // Escape clicks the close button, while Enter takes the default, Yes.
    ui->btnClose->setShortcut(QKeySequence(Qt::Key_Escape));
    // Replaces the placeholder from setupUi; the label is one line of 181 pixels without word
    // wrap, so the text must be short.
    ui->label->setText(text);
    ui->btnYes->setStyleSheet(QString(g_confirmYesStyleFlat).arg("rgb(3,224,191)", "rgb(2, 114, 252)"));
}

dlgStopPrompt::~dlgStopPrompt()
{
    delete ui;
}
