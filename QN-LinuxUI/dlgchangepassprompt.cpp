#include "QN-LinuxUI/dlgchangepassprompt.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include "QN-LinuxUI/confirmdialog.h"

void Ui_DlgChangePassPrompt::setupUi(QDialog *dlg)
{
    dlg->setObjectName("DlgChangePassPrompt");
    dlg->resize(227, 144);
    dlg->setWindowTitle(QDialog::tr("Dialog"));
    dlg->setStyleSheet("QDialog {\n\tbackground-color: rgb(255, 255, 255);\n\tborder:1px solid #d4dfeb;\n}");
    btnOK = new QPushButton(DlgChangePassPrompt::tr("OK"), dlg);
    btnOK->setObjectName("btnOK");
    btnOK->setGeometry(72, 100, 80, 26);
    labelText = new QLabel(DlgChangePassPrompt::tr("Password has been reset, please contact the admin to obtain a "
                                                   "new password and login again"),
                           dlg);
    labelText->setObjectName("labelText");
    labelText->setGeometry(17, 28, 201, 61);
    labelText->setWordWrap(true);
    labelText->setStyleSheet("background-color: rgb(255, 255, 255);");
    QMetaObject::connectSlotsByName(dlg);
}

DlgChangePassPrompt::DlgChangePassPrompt(QWidget *parent)
    : QDialog(parent), ui(new Ui_DlgChangePassPrompt), m_Parent(parent)
{
    ui->setupUi(this);
    ui->labelText->setText(tr("Your password has been successfully reset.Please log in again."));
    setupConfirmDialogFrame(this, parent, 1, true);
    ui->btnOK->setStyleSheet(QString(g_confirmYesStyleFlat).arg("rgb(3,224,191)", "rgb(2, 114, 252)"));
}

DlgChangePassPrompt::~DlgChangePassPrompt()
{
    delete ui;
}

void DlgChangePassPrompt::setDlgContent(const QString &text)
{
    ui->labelText->setText(text);
}

QString DlgChangePassPrompt::dlgContent() const
{
    return ui->labelText->text();
}

void DlgChangePassPrompt::showEvent(QShowEvent *event)
{
    centreConfirmDialog(this, m_Parent);
    QDialog::showEvent(event);
}

void DlgChangePassPrompt::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape)
        return;
    QDialog::keyPressEvent(event);
}

void DlgChangePassPrompt::on_btnOK_clicked()
{
    accept();
}
