// The last step of a diagnosis run: the upload address from the orchestrator, the archive's
// upload, the result report, the file-destroyed notice, the maintenance query after a 502 and
// the sign-out notices of a 401. Every request is awaited on the run's own thread.
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/diagnosisthread.h"
#include "QN-LinuxUI/util.h"

namespace {

constexpr int kTransferTimeoutMs = 40000;
constexpr int kErrUploadFailed = 10001;
constexpr int kErrUploadInterrupted = 28;

QString setting(const QString &key)
{
    return ConfigUtil::getvalue(key, "").toString();
}

QByteArray compact(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

QString DiagnosisThread::uploadUrlAddress(const QString &authUrl)
{
    const int slash = authUrl.lastIndexOf('/');
    return slash < 0 ? authUrl : authUrl.left(slash) + "/log/url";
}

QString DiagnosisThread::reportAddress(const QString &authUrl)
{
    const int slash = authUrl.lastIndexOf('/');
    return slash < 0 ? QString() : authUrl.left(slash) + "/log/result";
}

QString DiagnosisThread::upgradeNoticeAddress(const QString &authUrl)
{
    const int api = Util::apiPathIndex(authUrl, true);
    return api < 0 ? authUrl : authUrl.left(api) + "/api/mobile/v2/upgradeNotice";
}

DiagnosisThread::Reply DiagnosisThread::await(QNetworkReply *reply)
{
    Reply r;
    if (!reply->isFinished()) {
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // A stop request of the owner aborts the request; the loop then ends with it.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, reply, [this, reply]() {
            if (isInterruptionRequested())
                reply->abort();
        });
        poll.start(100);
        if (!reply->isFinished())
            loop.exec();
    }
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->isOpen())
        r.body = reply->readAll();
    r.error = reply->error();
    r.errorText = reply->errorString();
    delete reply;
    return r;
}

DiagnosisThread::Reply DiagnosisThread::postJson(const QString &url, const QByteArray &body, bool withToken)
{
    QNetworkRequest req{QUrl(url)};
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    req.setRawHeader("sn", Util::getSerial().toUtf8());
    req.setRawHeader("customerId", setting(ConfigUtil::CUSTOMERID).toUtf8());
    if (withToken)
        req.setRawHeader("X-QN-AUTH-HEADER", setting(ConfigUtil::TOKEN).toUtf8());
    req.setTransferTimeout(kTransferTimeoutMs);
    return await(m_NetMgr->post(req, body));
}

static QString detail(const QString &text, const QString &errorText, int status, const QByteArray &body)
{
    return text + errorText + " statuscode " + QString::number(status) + " orch return text " +
           QString::fromUtf8(Util::maskSecrets(body));
}

void DiagnosisThread::handle401(const QByteArray &body, bool &isResetPassword)
{
    const QJsonObject params = JsonUtil::getObject(body, "parameters");
    if (params.contains("invalidReasonCode")) {
        const int reason = params.value("invalidReasonCode").toInt(0);
        bool showInLogin = false;
        if (reason == 3)
            emit showKickedoutDialog();
        else if (reason == 5)
            emit showLdapChangeDialog();
        else if (reason == 1)
            emit showChangePassDialog();
        else
            showInLogin = true;
        emit notifyLogout(true, true, false, showInLogin);
    }
    isResetPassword = body.contains("password");
}

void DiagnosisThread::applyUploadUrl(bool &isResetPassword)
{
    // The manager lives on this thread and only for this step.
    QNetworkAccessManager mgr;
    mgr.setTransferTimeout(kTransferTimeoutMs);
    m_NetMgr = &mgr;
    struct Reset {
        QNetworkAccessManager *&p;
        ~Reset() { p = nullptr; }
    } reset{m_NetMgr};

    qInfo("<DISPLAY> %s", qPrintable(tr("Get upload URL")));
    const QString authUrl = setting(ConfigUtil::AUTHURL);
    const QString customerId = setting(ConfigUtil::CUSTOMERID);
    const QString serial = Util::getSerial();
    const int triggerType = property("DiagnoseTriggerType").toInt();
    const qint64 cpeId = ConfigUtil::getvalue(ConfigUtil::CPE_ID, 0).toLongLong();
    const QString url = uploadUrlAddress(authUrl);
    const QString reportUrl = reportAddress(authUrl);
    const QString token = setting(ConfigUtil::TOKEN);
    const QString archive = archivePath();

    auto failureEnd = [triggerType]() {
        ConfigUtil::writeValue(ConfigUtil::DIAGNOSIS_FAIL, 1);
        ConfigUtil::writeValue(ConfigUtil::DIAGNOSIS_TRIGGER_TYPE, triggerType);
    };

    if (url.isEmpty() || token.isEmpty()) {
        qCritical("<DISPLAY> %s", qPrintable(tr("Missing URL or Token")));
        failureEnd();
        return;
    }
    if (archive.isEmpty() || !QFileInfo(archive).isFile()) {
        qCritical("<DISPLAY> %s", qPrintable(tr("Not found diagnosis file")));
        notifyOrchFailed(url, reportUrl);
        failureEnd();
        return;
    }
    const qint64 size = QFileInfo(archive).size();
    QFile file(archive);
    if (!file.open(QIODevice::ReadOnly)) {
        qCritical("<DISPLAY> %s", qPrintable(tr("Can not open diagnosis file")));
        notifyOrchFailed(url, reportUrl);
        failureEnd();
        return;
    }

    QJsonObject ask{{"customerId", customerId},
                    {"sn", serial},
                    {"fileName", QFileInfo(archive).fileName()},
                    {"fileSize", static_cast<double>(size)},
                    {"type", triggerType}};
    if (cpeId != -1)
        ask.insert("cpeId", cpeId);
    const Reply got = postJson(url, compact(ask), true);
    if (got.status == 502) {
        queryOrchUpgrade();
        failureEnd();
        return;
    }
    if (got.error != QNetworkReply::NoError || got.status != 200) {
        m_OrchOK = false;
        qCritical("<DISPLAY> %s", qPrintable(tr("Failed to get upload URL")));
        qDebug("<DISPLAY> %s",
               qPrintable(detail(tr("Failed to get upload URL: "), got.errorText, got.status, got.body)));
        if (JsonUtil::getInt(got.body, "code", 0) == 401)
            handle401(got.body, isResetPassword);
        failureEnd();
        return;
    }
    m_OrchOK = true;
    const QString uploadUrl = JsonUtil::getQString(got.body, "uploadUrl", "");
    const QString requestId = JsonUtil::getQString(got.body, "requestId", "");
    const QString logId = JsonUtil::getQString(got.body, "logId", "");
    qInfo("<DISPLAY> %s", qPrintable(tr("Upload diagnosis result")));

    // The archive holds the logs and the agent's database: it goes to an https address only.
    Reply put;
    const QUrl target(uploadUrl);
    if (target.scheme() != "https" || target.host().isEmpty()) {
        put.error = QNetworkReply::ProtocolUnknownError;
        put.errorText = tr("The upload address is not an https address");
    } else {
        QNetworkRequest req(target);
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/gzip");
        req.setTransferTimeout(kTransferTimeoutMs);
        put = await(m_NetMgr->put(req, &file));
    }
    const qint64 uploadedTime = QDateTime::currentSecsSinceEpoch();
    int errorCode = 200;
    QString reason;
    bool uploaded = true;
    if (put.status != 200 || put.error != QNetworkReply::NoError) {
        qCritical("<DISPLAY> %s", qPrintable(tr("Failed to upload file")));
        qDebug("<DISPLAY> %s", qPrintable(detail(tr("Failed to upload file: "), put.errorText, put.status, put.body)));
        errorCode = put.status == 200 ? kErrUploadInterrupted : kErrUploadFailed;
        reason = put.errorText;
        uploaded = false;
    }

    qInfo("<DISPLAY> %s", qPrintable(tr("Report upload results")));
    const QJsonObject report{{"logId", logId},         {"errorCode", errorCode}, {"reason", reason},
                             {"requestId", requestId}, {"uploaded", uploaded},   {"uploadedTime", uploadedTime}};
    const Reply rep = postJson(reportUrl, compact(report), true);
    if (rep.status == 200 && rep.error == QNetworkReply::NoError) {
        ConfigUtil::writeValue(ConfigUtil::DIAGNOSIS_FAIL, 0);
        return;
    }
    qCritical("<DISPLAY> %s", qPrintable(tr("Failed to report upload results")));
    qDebug("<DISPLAY> %s",
           qPrintable(detail(tr("Failed to report upload results: "), rep.errorText, rep.status, rep.body)));
    if (JsonUtil::getInt(rep.body, "code", 0) == 401)
        handle401(rep.body, isResetPassword);
    failureEnd();
}

void DiagnosisThread::notifyOrchFailed(const QString &url, const QString &reportUrl)
{
    qDebug("<DISPLAY> notify Orch diagnosis file has destroyed");
    const qint64 cpeId = ConfigUtil::getvalue(ConfigUtil::CPE_ID, 0).toLongLong();
    QJsonObject ask{{"customerId", setting(ConfigUtil::CUSTOMERID)},
                    {"sn", Util::getSerial()},
                    {"fileName", archiveName(Util::getSerial(), m_StrDate)},
                    {"fileSize", 0}};
    if (cpeId != -1)
        ask.insert("cpeId", cpeId);
    const Reply got = postJson(url, compact(ask), true);
    const qint64 when = QDateTime::currentSecsSinceEpoch();
    const QJsonObject report{{"logId", JsonUtil::getQString(got.body, "logId", "")},
                             {"errorCode", kErrUploadFailed},
                             {"reason", "diagnosis file destroyed"},
                             {"requestId", JsonUtil::getQString(got.body, "requestId", "")},
                             {"uploaded", false},
                             {"uploadedTime", when}};
    postJson(reportUrl, compact(report), true);
}

void DiagnosisThread::queryOrchUpgrade()
{
    const QString url = upgradeNoticeAddress(setting(ConfigUtil::AUTHURL));
    const QJsonObject body{
        {"customerId", setting(ConfigUtil::CUSTOMERID)}, {"model", "linux"}, {"sn", Util::getSerial()}};
    const Reply r = postJson(url, compact(body), false);
    if (r.status != 200 && r.error != QNetworkReply::NoError)
        return;
    const OrchUpgradeReply notice = parseOrchUpgradeReply(r.body);
    QStringList ids = ConfigUtil::getvalue(ConfigUtil::ORCH_UPGRADE_TASK_ID, QStringList()).toStringList();
    if (notice.type == "upgrade" && notice.state == "run" && notice.startTime < notice.currentTime &&
        notice.currentTime < notice.endTime)
        emit showOrchUpgradeDialog(notice, NoticeType::OrchUpgrading);
    if (!ids.contains(notice.id))
        ids.append(notice.id);
    ConfigUtil::writeValue(ConfigUtil::ORCH_UPGRADE_TASK_ID, ids);
}
