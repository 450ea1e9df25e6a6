#include "QN-LinuxUI/dialogprivacy.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTextBrowser>

#include "QN-LinuxUI/dialogframe.h"
#include "QN-LinuxUI/greymaskforukui.h"

namespace {
const char *const kDocBase = QN_PRIVACY_DOC_URL;
}

void Ui_DialogPrivacy::setupUi(QDialog *dlg)
{
    dlg->setObjectName("DialogPrivacy");
    dlg->setFixedSize(460, 300);
    dlg->setWindowTitle("Dialog");
    dlg->setStyleSheet(
        "QDialog#DialogPrivacy{background-color: rgb(255, 255, 255);border: 1px solid rgb(212,223,235);}");
    labelTitle = new QLabel(QCoreApplication::translate("DialogPrivacy", "User Agreement and Privacy Policy"), dlg);
    labelTitle->setObjectName("labelTitle");
    labelTitle->setGeometry(20, 18, 420, 24);
    labelTitle->setAlignment(Qt::AlignCenter);
    QFont f = labelTitle->font();
    f.setPointSize(11);
    labelTitle->setFont(f);
    updateLabel = new QLabel(dlg);
    updateLabel->setObjectName("updateLabel");
    updateLabel->setGeometry(20, 44, 420, 16);
    updateLabel->setAlignment(Qt::AlignCenter);
    f.setPointSize(8);
    updateLabel->setFont(f);
    updateLabel->setStyleSheet("color:#b6b6b6;");
    labelText = new QTextBrowser(dlg);
    labelText->setObjectName("labelText");
    labelText->setGeometry(30, 68, 400, 170);
    labelText->setFrameShape(QFrame::NoFrame);
    btnRefuse = new QPushButton(QCoreApplication::translate("DialogPrivacy", "Decline"), dlg);
    btnRefuse->setObjectName("btnRefuse");
    btnRefuse->setGeometry(90, 252, 120, 30);
    btnRefuse->setStyleSheet("QPushButton{border: 1px solid rgb(212,223,235);border-radius:3px;}"
                             "QPushButton:hover{border: 1px solid rgba(212,223,235,0.7);color:#727a86;}"
                             "QPushButton:pressed{background:#f5f5f6;}");
    btnAgree = new QPushButton(QCoreApplication::translate("DialogPrivacy", "Accept"), dlg);
    btnAgree->setObjectName("btnAgree");
    btnAgree->setGeometry(250, 252, 120, 30);
    btnclose = new QPushButton(dlg);
    btnclose->setObjectName("btnclose");
    btnclose->setGeometry(440, 10, 10, 10);
    btnclose->setFlat(true);
    btnclose->setAccessibleName("Close");
    btnclose->setStyleSheet("border-image: url(:/AeroSpan/res/close.png);");
    QMetaObject::connectSlotsByName(dlg);
}

DialogPrivacy::DialogPrivacy(QWidget *parent) : QDialog(parent), ui(new Ui_DialogPrivacy), m_Parent(parent)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    if (m_Parent != nullptr)
        new GreyMaskForUkui(m_Parent, this);
    ui->btnAgree->setStyleSheet(
        QString("QPushButton#btnAgree {border-radius:3px;color: rgb(255, 255, 255);border: 0px;background-color:"
                "qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 %1, stop:1 %2);}QPushButton:hover#btnAgree "
                "{background: %3;}QPushButton:pressed#btnAgree {background: %4;}")
            .arg("rgb(3,224,191)", "rgb(2, 114, 252)", "rgb(3,224,191)", "rgb(2, 114, 252)"));
    for (QPushButton *b : {ui->btnAgree, ui->btnRefuse, ui->btnclose})
        b->setCursor(Qt::PointingHandCursor);
    ui->labelTitle->setStyleSheet(QString("color: ") + "rgb(2, 144, 255)");
    setupDialogFrame(this, 1);
    const bool chinese = QLocale().language() == QLocale::Chinese;
    const QString lang = chinese ? "zh_CN" : "en_US";
    const QString agreement = QString(kDocBase) + "/portal/" + lang + "/site-document/siteDocument-20240314163846.html";
    const QString policy = QString(kDocBase) + "/portal/" + lang + "/site-document/siteDocument-20240314200001.html";
    ui->labelText->setOpenExternalLinks(true);
    ui->labelText->setHtml(
        tr("We respect your privacy. Please read the following to learn more about out User Agreement and Privacy "
           "Policy.This Policy explains which personal data we collect and process through interactions with you or "
           "your use of our services.<br><br>The Permissions we will use: Access Device Information, View Network "
           "Connections, Full Network Access.<br>Please check our <a style=\"color:%1\" href=\"%2\">User "
           "Agreement</a> and <a style=\"color:%3\" href=\"%4\">Privacy Policy</a>.")
            .arg("rgb(2, 144, 255)", agreement, "rgb(2, 144, 255)", policy));
}

DialogPrivacy::~DialogPrivacy()
{
    delete ui;
}

void DialogPrivacy::setPrivacyVersion(QString version)
{
    ui->updateLabel->setText(getPrivacyUpdateDate(version));
}

QString DialogPrivacy::getPrivacyUpdateDate(QString version)
{
    if (version.size() != 8)
        return QString();
    // A version that a cut at 4 or 6 would split inside a character is no date: its halves would
    // show as "?" in the Chinese line, which takes the parts unchecked.
    for (const int cut : {4, 6}) {
        if (version.at(cut).isLowSurrogate() && version.at(cut - 1).isHighSurrogate())
            return QString();
    }
    const QString year = version.mid(0, 4);
    const QString month = version.mid(4, 2);
    const QString day = version.mid(6, 2);
    if (QLocale().language() == QLocale::Chinese)
        return QString::fromUtf8("更新与%1年%2月%3日").arg(year, month, day);
    bool ok = false;
    const int m = month.toInt(&ok, 10);
    if (!ok || m < 1 || m > 12)
        return QString();
    static const char *const names[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
    return QString("Updated on %1 %2, %3").arg(names[m - 1], day, year);
}

void DialogPrivacy::showEvent(QShowEvent *event)
{
    if (m_Parent != nullptr) {
        const QRect r(m_Parent->mapToGlobal(QPoint(0, 0)), m_Parent->size());
        move(r.center() - QPoint(width() / 2, height() / 2));
    }
    QDialog::showEvent(event);
}

void DialogPrivacy::on_btnAgree_clicked()
{
    accept();
}

void DialogPrivacy::on_btnclose_clicked()
{
    reject();
}

void DialogPrivacy::on_btnRefuse_clicked()
{
    on_btnclose_clicked();
}
