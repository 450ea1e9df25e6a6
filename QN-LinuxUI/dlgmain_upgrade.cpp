// The main window's client-upgrade check (reply, decision, dialogs) and its orchestrator
// maintenance queries.
#include <QApplication>
#include <QDate>
#include <QLocale>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/dlgmain.h"
#include "QN-LinuxUI/dlgupgrade.h"
#include "QN-LinuxUI/greymaskforukui.h"
#include "QN-LinuxUI/orchnotice.h"
#include "QN-LinuxUI/upgradenotice.h"
#include "QN-LinuxUI/util.h"
#include "QN-LinuxUI/widgeabout.h"

namespace {

QString settingText(const QString &key, const char *defaultValue)
{
    return ConfigUtil::getvalue(key, defaultValue).toString();
}

int httpStatus(QNetworkReply *r)
{
    return r != nullptr ? r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

} // namespace

// ---- client upgrade check -----------------------------------------------------------------

void DlgMain::onNextCheckUpgrade()
{
    m_DlgUpgrade->checkUpgrade(false);
}

void DlgMain::upgradeNotify(QNetworkReply *r)
{
    const int status = httpStatus(r);
    const QByteArray body = r->isOpen() ? r->readAll() : QByteArray();
    const bool manual = r->request().attribute(QNetworkRequest::User, false).toBool();
    if (!r->url().toString().contains("/mobile/v1/upgrade")) {
        r->deleteLater();
        return;
    }
    if (status == 200 && r->error() == QNetworkReply::NoError) {
        const bool chinese = QLocale().language() == QLocale::Chinese;
        m_Des = JsonUtil::getQString(body, chinese ? "releaseNote" : "releaseNoteEn", "");
        m_NewVersion = JsonUtil::getQString(body, "version", "");
        const QString minVersion = JsonUtil::getQString(body, "minVersion", "");
        // The timer takes milliseconds in a signed 32-bit number: longer periods are held at the
        // longest that fits.
        m_CheckInterval = qBound(30, JsonUtil::getInt(body, "checkingPeriod", 600), kMaxCheckInterval);
        m_upgradeUrl = JsonUtil::getQString(body, "url", "");
        const bool ignore = JsonUtil::getBool(body, "ignore", false);
        m_ForceUpgrade = Util::compareVersion(QN_CLIENT_VERSION, minVersion) == -1;
        const bool hasNewVersion = Util::compareVersion(QN_CLIENT_VERSION, m_NewVersion) == -1;
        bool popupDlg = false;
        bool showYellowDot = false;
        bool showNewVersion = false;
        getVersionCheckParam(hasNewVersion, ignore, popupDlg, showYellowDot, showNewVersion);
        qDebug("Finish checking for updates: forceUpgrade %d, showNewVersion %d, checkInterval %d, ignore %d, "
               "downloadUrl %s",
               m_ForceUpgrade ? 1 : 0, showNewVersion ? 1 : 0, m_CheckInterval, ignore ? 1 : 0,
               qPrintable(m_upgradeUrl));
        m_AboutWidge->showVersion(m_NewVersion, showNewVersion, false);
        showHideYellowDot(showYellowDot);
        if (popupDlg) {
            qInfo("<DISPLAY> %s", qPrintable(tr("Discover a new version ") + m_NewVersion));
            QPointer<DlgMain> self(this);
            popUpgradeDlg();
            if (!self)
                return;
        }
    } else {
        qInfo("<DISPLAY> %s", qPrintable(tr("Failed to check, please try again.")));
        qDebug("<DISPLAY> %s%s%s%d%s%s", qPrintable(tr("Error Info: ")), qPrintable(r->errorString()),
               qPrintable(tr(" statuscode ")), status, qPrintable(tr(" orch return text ")),
               Util::maskSecrets(body).constData());
        m_AboutWidge->showVersion(QString(), false, true);
    }
    if (!manual)
        m_CheckUpgradeTimer->start(m_CheckInterval * 60000);
    r->deleteLater();
}

void DlgMain::getVersionCheckParam(bool hasNewVersion, bool ignore, bool &popupDlg, bool &showYellowDot,
                                   bool &showNewVersion)
{
    popupDlg = false;
    showYellowDot = false;
    showNewVersion = false;
    const QString laterDate = settingText(ConfigUtil::UPGRADE_LATER_DATE, "0");
    const QString today = QDate::currentDate().toString("yyyy-MM-dd");
    const QString laterVersion = settingText(ConfigUtil::UPGRADE_LATER_VERSION, "");
    const QString skipVersion = settingText(ConfigUtil::SKIP_VERSION, "");
    if (!hasNewVersion || ignore)
        return;
    showNewVersion = true;
    if (!skipVersion.isEmpty() && skipVersion == m_NewVersion)
        return;
    showYellowDot = true;
    if (m_ForceUpgrade) {
        qDebug("<DISPLAY> %s", qPrintable(tr("Force upgrade")));
        popupDlg = true;
    }
    if (lastCheckVersion.isEmpty()) {
        qDebug("First check, last version is %s, new version is %s, last date is %s, now is %s",
               qPrintable(laterVersion), qPrintable(m_NewVersion), qPrintable(laterDate), qPrintable(today));
        if (laterVersion != m_NewVersion || today > laterDate)
            popupDlg = true;
        lastCheckVersion = m_NewVersion;
    } else {
        qDebug("check again, last version is %s, new version is %s, last date is %s, now is %s",
               qPrintable(laterVersion), qPrintable(m_NewVersion), qPrintable(laterDate), qPrintable(today));
        if (!(laterDate == today && laterVersion == m_NewVersion))
            popupDlg = true;
    }
}

void DlgMain::popUpgradeDlg()
{
    QPointer<DlgMain> self(this);
    if (m_ForceUpgrade) {
        if (m_curStatus == CONNECTION || m_curStatus == CONNECTING)
            disconnect(true, ipc::DisConnAbnormalReason);
        auto *dlg = new DlgForceUpgrade(this);
        dlg->setNoteText(m_Des);
        dlg->setNewVersion(m_NewVersion);
        dlg->setLogoutAfterClose(true);
        dlg->setUrl(m_upgradeUrl);
        dlg->exec();
        delete dlg;
        if (self)
            logout(true, false, false, true);
        return;
    }
    // A later answer handled while the dialog is open does not open it a second time.
    if (m_DlgUpgrade->isVisible())
        return;
    m_DlgUpgrade->setUrl(m_upgradeUrl);
    m_DlgUpgrade->setSettings(m_Des, m_NewVersion, m_ForceUpgrade);
    new GreyMaskForUkui(this, m_DlgUpgrade);
    const int result = m_DlgUpgrade->exec();
    if (!self)
        return;
    if (result == DlgUpgrade::SkipResult) {
        m_AboutWidge->showVersion(m_NewVersion, true, false);
        showHideYellowDot(false);
    }
}

// ---- orchestrator maintenance query -------------------------------------------------------

void DlgMain::_queryOrchUpgradeWhen502()
{
    OrchNoticeAfter502 cb;
    cb.upgrading = [this](const OrchUpgradeReply &r) { onShowOrchUpgradeDialog(r, NoticeType::OrchUpgrading); };
    cb.banner = [this](const QString &text) { promptWidge->showPrompt(WidgetTopPrompt::SHOW_ERROR, text, true); };
    cb.failed = [this](const QByteArray &body, QNetworkReply *reply) { reportHttpErr(body, reply); };
    queryOrchUpgradeAfter502(this, settingText(ConfigUtil::CUSTOMERID, ""), cb);
}

void DlgMain::_queryOrchUpgrade()
{
    QPointer<DlgMain> self(this);
    ipc::OrchIpc::instance()->queryOrchUpgrade(
        settingText(ConfigUtil::CUSTOMERID, ""),
        [self](const QByteArray &body) {
            if (!self)
                return;
            const OrchUpgradeReply r = parseOrchUpgradeReply(body);
            self->m_reqOrchInterval = r.noticeTime;
            const QStringList handled = orchnotice::handledIds();
            // Recorded before the dialog runs: a focus-in inside its loop must not show it again.
            recordOrchUpgradeNotice(r);
            if (orchnotice::isNewAnnouncement(r, handled))
                self->onShowOrchUpgradeDialog(r, NoticeType::OrchPreparing);
        },
        [self](const QByteArray &body, QNetworkReply *reply) {
            if (!self)
                return;
            qDebug("%s%s", "<DISPLAY> ", "Failed to query ORCH upgrade status");
            if (httpStatus(reply) != 404)
                self->reportHttpErr(body, reply);
        });
}

void DlgMain::onShowOrchUpgradeDialog(const OrchUpgradeReply &reply, NoticeType noticeType)
{
    orchnotice::showDialog(this, reply, noticeType);
}
