#include "QN-LinuxUI/widgeabout.h"

#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QLocale>
#include <QPushButton>

#include <algorithm>

#include "QN-LinuxUI/orchipc.h"
#include "QN-LinuxUI/qlabelanim.h"

namespace {

const char *const kDocBase = QN_PRIVACY_DOC_URL;
const char kLinkColour[] = "rgb(2, 144, 255)";
const int kNewVersionButtonWidth = 181;

QFont font9(const QWidget *w)
{
    QFont f = w->font();
    f.setPointSize(9);
    return f;
}

QLabel *makeLabel(QWidget *page, const char *name, const QRect &r, bool font, const char *css)
{
    auto *l = new QLabel(page);
    l->setObjectName(name);
    l->setGeometry(r);
    if (font)
        l->setFont(font9(l));
    if (css[0] != '\0')
        l->setStyleSheet(css);
    return l;
}

} // namespace

void Ui_WidgeAbout::setupUi(QWidget *page)
{
    page->setObjectName("WidgeAbout");
    page->resize(428, 335);
    frameSplit = new QFrame(page);
    frameSplit->setObjectName("frameSplit");
    frameSplit->setGeometry(111, 156, 197, 1);
    frameSplit->setFont(font9(frameSplit));
    frameSplit->setFrameShape(QFrame::StyledPanel);
    frameSplit->setFrameShadow(QFrame::Raised);
    labelCompany = makeLabel(page, "labelCompany", QRect(110, 176, 301, 16), true, "color: #354052;");
    labelCopyright = makeLabel(page, "labelCopyright", QRect(110, 197, 291, 18), true, "color: #7f8fa4;");
    labelVersion = makeLabel(page, "labelVersion", QRect(110, 96, 151, 18), true, "color: #7f8fa4;");
    labellogo = makeLabel(page, "labellogo", QRect(68, 50, 151, 41), false, "");
    labellogo->setPixmap(QPixmap(":/AeroSpan/res/logo.png"));
    labelPic = makeLabel(page, "labelPic", QRect(290, 116, 31, 20), false, "");
    labelPic->setPixmap(QPixmap(":/AeroSpan/res/new.png"));
    labelPicShield = makeLabel(page, "labelPicShield", QRect(110, 218, 16, 18), false, "");
    labelPicShield->setPixmap(QPixmap(":/AeroSpan/res/private-policy.png"));
    labelPrivacy = makeLabel(page, "labelPrivacy", QRect(125, 218, 291, 18), true, "");
    anim = new QLabelAnim(page);
    anim->setObjectName("anim");
    anim->setGeometry(110, 120, 54, 17);
    btnNewVersion = new QPushButton(page);
    btnNewVersion->setObjectName("btnNewVersion");
    btnNewVersion->setGeometry(110, 120, kNewVersionButtonWidth, 25);
    btnNewVersion->setFocusPolicy(Qt::NoFocus);
    btnNewVersion->setCursor(Qt::PointingHandCursor);
    btnNewVersion->setFont(font9(btnNewVersion));
    btnNewVersion->setStyleSheet("color: #354052;\nborder:0px;\ntext-align:left;");
    QMetaObject::connectSlotsByName(page);
}

WidgeAbout::WidgeAbout(QWidget *parent) : QWidget(parent), ui(new Ui_WidgeAbout), m_ShowNewVersion(false)
{
    ui->setupUi(this);
    ui->labelVersion->setText(tr("Version ") + QN_CLIENT_VERSION);
    const bool chinese = QLocale().language() == QLocale::Chinese;
    const QString firm = chinese ? QString::fromUtf8("百蒙环球有限公司") : QString("Bellmont Global Limited");
    ui->labelCompany->setText(firm);
    ui->labelCopyright->setText(QString::fromUtf8("Copyright \u00a9 ") + firm + ".");
    m_rotatePng = QPixmap(":/AeroSpan/res/version_loading.png");
    ui->anim->init(m_rotatePng);
    ui->anim->hide();
    ui->btnNewVersion->hide();
    ui->btnNewVersion->setCursor(Qt::PointingHandCursor);
    ui->labelPic->hide();
    const QString lang = chinese ? "zh_CN" : "en_US";
    const QString agreement = QString(kDocBase) + "/portal/" + lang + "/site-document/siteDocument-20240314163846.html";
    const QString privacy = QString(kDocBase) + "/portal/" + lang + "/site-document/siteDocument-20240314200001.html";
    ui->labelPrivacy->setOpenExternalLinks(true);
    ui->labelPrivacy->setTextFormat(Qt::RichText);
    ui->labelPrivacy->setText(tr("<a style=\"color:%1\" href=\"%2\">User Agreement</a> and <a style=\"color:%3\" "
                                 "href=\"%4\">Privacy Policy</a>.")
                                  .arg(kLinkColour, agreement, kLinkColour, privacy));
    const QPixmap logo(":/AeroSpan/res/vtanchor/aerospan-logo-version.png");
    ui->labellogo->setPixmap(logo);
    if (!logo.isNull())
        ui->labellogo->resize(logo.size());
}

WidgeAbout::~WidgeAbout()
{
    delete ui;
}

void WidgeAbout::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
}

void WidgeAbout::startCheck()
{
    startAnim();
    ui->btnNewVersion->hide();
    ui->labelPic->hide();
}

void WidgeAbout::startAnim()
{
    ui->anim->show();
    ui->anim->start();
}

void WidgeAbout::stopAnim()
{
    ui->anim->stop();
    ui->anim->hide();
}

void WidgeAbout::setNewVersion(QString version, bool show)
{
    m_NewVersion = version;
    m_ShowNewVersion = show;
}

void WidgeAbout::showVersion(QString version, bool show, bool networkErr)
{
    setNewVersion(version, show);
    stopAnim();
    if (m_ShowNewVersion && !m_NewVersion.isEmpty()) {
        ui->btnNewVersion->setText(tr("Discover A New Version ") + m_NewVersion);
        // The text is wider at 9 pt than the button's place in the layout: the button grows to
        // hold it, within the page, and the "new" badge follows it rather than covering it.
        QPushButton *btn = ui->btnNewVersion;
        const int room = width() - btn->x() - ui->labelPic->width();
        const int needed = btn->fontMetrics().horizontalAdvance(btn->text()) + 4;
        btn->resize(qBound(kNewVersionButtonWidth, needed, std::max(kNewVersionButtonWidth, room)), btn->height());
        ui->labelPic->move(btn->geometry().right(), ui->labelPic->y());
        ui->labelPic->show();
        ui->btnNewVersion->show();
        ui->btnNewVersion->setEnabled(true);
        return;
    }
    ui->labelPic->hide();
    ui->btnNewVersion->resize(kNewVersionButtonWidth, ui->btnNewVersion->height());
    ui->btnNewVersion->setText(networkErr ? tr("Check failed, please try again") : tr("Already the Latest Version"));
    ui->btnNewVersion->setEnabled(false);
    ui->btnNewVersion->show();
}

void WidgeAbout::on_btnNewVersion_clicked()
{
    emit upgradeRequested();
}
