#include "QN-LinuxUI/dlgquit.h"

#include <QBitmap>
#include <QFont>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>

#include "QN-LinuxUI/greymaskforukui.h"

const char *const g_confirmYesStyle =
    "QPushButton#btnYes {border-radius:3px; border: 0px; color: rgb(255,255,255);background-color: "
    "qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 %1, stop:1 %2);}";
const char *const g_confirmYesStyleFlat =
    "border-radius:3px; background-color: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 %1, stop:1 "
    "%2);border:0px;color:#ffffff";
const char *const g_confirmCloseStyle =
    "QPushButton#btnClose{\n\tbackground-color: rgb(255, 255, 255);\n\tborder-image: "
    "url(:/AeroSpan/res/cbtn-close.ico);\n}\nQPushButton#btnClose:hover{\n\tborder-image: "
    "url(:/AeroSpan/res/cbtn-close-hl.ico);\n}\nQPushButton#btnClose:pressed{\n\tborder-image: "
    "url(:/AeroSpan/res/cbtn-close-pushed.ico);\n}";

void setupConfirmDialogFrame(QDialog *dlg, QWidget *parent, int radius, bool closeHint)
{
    Qt::WindowFlags flags = Qt::Dialog | Qt::FramelessWindowHint;
    if (closeHint)
        flags |= Qt::WindowCloseButtonHint;
    dlg->setWindowFlags(flags);
    QBitmap bmp(dlg->size());
    bmp.fill();
    QPainter p(&bmp);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawRoundedRect(bmp.rect(), radius, radius);
    p.end();
    dlg->setMask(bmp);
    new GreyMaskForUkui(parent, dlg);
    for (QPushButton *b : dlg->findChildren<QPushButton *>())
        b->setCursor(Qt::PointingHandCursor);
}

void centreConfirmDialog(QDialog *dlg, QWidget *parent)
{
    if (parent == nullptr)
        return;
    const QRect pr(parent->mapToGlobal(QPoint(0, 0)), parent->size());
    dlg->move(pr.center() - QPoint(dlg->width() / 2, dlg->height() / 2));
}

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

DlgQuit::DlgQuit(QWidget *parent) : QDialog(parent), ui(new Ui_DlgQuit), m_Parent(parent)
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

void DlgQuit::showEvent(QShowEvent *event)
{
    centreConfirmDialog(this, m_Parent);
    QDialog::showEvent(event);
}

void DlgQuit::on_btnYes_clicked()
{
    accept();
}

void DlgQuit::on_btnNo_clicked()
{
    reject();
}

void DlgQuit::on_btnClose_clicked()
{
    reject();
}
