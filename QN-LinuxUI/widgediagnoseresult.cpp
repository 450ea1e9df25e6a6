#include "QN-LinuxUI/widgediagnoseresult.h"

#include <QBitmap>
#include <QCoreApplication>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include "QN-LinuxUI/widgettopprompt.h"

void Ui_WidgeDiagnoseResult::setupUi(QWidget *w)
{
    w->setObjectName("WidgeDiagnoseResult");
    w->resize(232, 92);
    w->setMinimumSize(232, 92);
    w->setMaximumSize(232, 92);
    w->setSizeIncrement(232, 92);
    w->setAutoFillBackground(false);
    w->setStyleSheet("background-color: rgb(255, 255, 255);");
    auto label = [w](const char *name, int x, int y, int width, int height, const char *css) {
        auto *l = new QLabel(w);
        l->setObjectName(name);
        l->setGeometry(x, y, width, height);
        if (css != nullptr)
            l->setStyleSheet(css);
        return l;
    };
    labelTitle = label("labelTitle", 17, 9, 111, 21, "color:rgb(53,64,82);");
    labelNetPic = label("labelNetPic", 18, 40, 31, 18, nullptr);
    labelOrchPic = label("labelOrchPic", 18, 65, 31, 18, nullptr);
    labelNet = label("labelNet", 44, 40, 181, 16, "color:rgb(182,182,182);");
    labelOrch = label("labelOrch", 44, 66, 171, 18, "color:rgb(182,182,182);");
    pushBtnClose = new QPushButton(w);
    pushBtnClose->setObjectName("pushBtnClose");
    pushBtnClose->setGeometry(212, 6, 16, 16);
    pushBtnClose->setFlat(true);
    pushBtnClose->setFocusPolicy(Qt::NoFocus);
    pushBtnClose->setCursor(Qt::PointingHandCursor);
    pushBtnClose->setStyleSheet(
        "QPushButton#pushBtnClose{border-image: url(:/AeroSpan/res/cbtn-close.ico);}"
        "QPushButton#pushBtnClose:hover{border-image: url(:/AeroSpan/res/cbtn-close-hl.ico);}"
        "QPushButton#pushBtnClose:pressed{border-image: url(:/AeroSpan/res/cbtn-close-pushed.ico);}");
    retranslateUi(w);
    QMetaObject::connectSlotsByName(w);
}

void Ui_WidgeDiagnoseResult::retranslateUi(QWidget *w)
{
    w->setWindowTitle(QCoreApplication::translate("WidgeDiagnoseResult", "Form"));
    labelTitle->setText(QCoreApplication::translate("WidgeDiagnoseResult", "Check Result"));
    labelNet->setText(QCoreApplication::translate("WidgeDiagnoseResult", "Network Anomaly"));
    labelOrch->setText(QCoreApplication::translate("WidgeDiagnoseResult", "Orch Not Connected"));
    // The close button has no text; its name is what assistive tools read.
    pushBtnClose->setAccessibleName(QCoreApplication::translate("WidgeDiagnoseResult", "Close"));
}

WidgeDiagnoseResult::WidgeDiagnoseResult(QWidget *parent) : QWidget(parent), ui(new Ui_WidgeDiagnoseResult)
{
    ui->setupUi(this);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_StyledBackground);
    QBitmap bmp(size());
    bmp.fill(Qt::white);
    QPainter p(&bmp);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawRoundedRect(bmp.rect(), 1.0, 1.0, Qt::AbsoluteSize);
    p.end();
    setMask(bmp);
    effect = new QGraphicsDropShadowEffect(this);
}

WidgeDiagnoseResult::~WidgeDiagnoseResult()
{
    delete ui;
}

void WidgeDiagnoseResult::setDiagnoseResult(bool networkOK, bool orchOK)
{
    const char *ok = ":/AeroSpan/res/right1x.png";
    const char *warn = ":/AeroSpan/res/warning.png";
    ui->labelNetPic->setPixmap(QPixmap(networkOK ? ok : warn));
    ui->labelNet->setText(networkOK ? tr("Network Normal") : tr("Network Anormaly"));
    ui->labelOrchPic->setPixmap(QPixmap(orchOK ? ok : warn));
    ui->labelOrch->setText(orchOK ? tr("Orchestrator Connected") : tr("Orchestrator Not Connected"));
}

void WidgeDiagnoseResult::paintEvent(QPaintEvent *)
{
    paintPanelWithShadow(this, effect);
}

void WidgeDiagnoseResult::on_pushBtnClose_clicked()
{
    hide();
}
