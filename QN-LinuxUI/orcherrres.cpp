#include "QN-LinuxUI/orcherrres.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/jsonutil.h"
#include "QN-LinuxUI/util.h"

OrchErrRes *OrchErrRes::m_pInstance = nullptr;

OrchErrRes::OrchErrRes() : m_NetMgr(nullptr) {}

OrchErrRes *OrchErrRes::getInstance()
{
    if (m_pInstance == nullptr) {
        m_pInstance = new OrchErrRes();
        m_pInstance->init();
    }
    return m_pInstance;
}

void OrchErrRes::release()
{
    delete m_pInstance;
    m_pInstance = nullptr;
}

void OrchErrRes::init()
{
    version = QString();
    downVersion = version;
    m_NetMgr = new QNetworkAccessManager(this);
    m_NetMgr->setTransferTimeout(40000);
    connect(m_NetMgr, &QNetworkAccessManager::finished, this, &OrchErrRes::netReply);
}

void OrchErrRes::setCustomerId(const QString &customerId)
{
    m_customerId = customerId;
}

void OrchErrRes::loadRes(QString resUrl, QString orchUrl)
{
    if (!version.isEmpty() && !mapCn.isEmpty() && !mapEn.isEmpty())
        return;
    const QString storedVersion = ConfigUtil::getvalue(ConfigUtil::ORCH_ERROR_VERSION, "").toString();
    const QString storedRes = ConfigUtil::getvalue(ConfigUtil::ORCH_ERROR_RES, "").toString();
    if (!storedVersion.isEmpty() && !storedRes.isEmpty()) {
        updateMemoryRes(storedRes.toUtf8());
        version = storedVersion;
        return;
    }
    updateResFromOrch(resUrl, orchUrl);
}

void OrchErrRes::updateResFromOrch(QString resUrl, QString orchUrl)
{
    if (orchUrl.isEmpty())
        orchUrl = ConfigUtil::getvalue(ConfigUtil::AUTHURL, "").toString();
    orchUrl = Util::cutBeforeApi(orchUrl, false);
    if (!orchUrl.endsWith('/'))
        orchUrl += '/';
    QNetworkRequest req{QUrl(orchUrl + resUrl)};
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    req.setRawHeader("sn", Util::getSerial().toUtf8());
    req.setRawHeader("customerId", m_customerId.toUtf8());
    req.setTransferTimeout(40000);
    m_NetMgr->post(req, QByteArray());
}

void OrchErrRes::downloadAndUpdaeRes(QByteArray raw)
{
    QString offered = JsonUtil::getQString(raw, "errorResourceVersion", "");
    QString url = JsonUtil::getQString(raw, "errorResourceDownloadUrl", "");
    if (offered.isEmpty() && url.isEmpty()) {
        const QByteArray params = QJsonDocument(JsonUtil::getObject(raw, "parameters")).toJson();
        offered = JsonUtil::getQString(params, "errorResourceVersion", "");
        url = JsonUtil::getQString(params, "errorResourceDownloadUrl", "");
    }
    if (offered == version && !mapCn.isEmpty() && !mapEn.isEmpty())
        return;
    // Only an absolute HTTPS address is fetched: anything else would leave the verified channel.
    const QUrl target(url);
    if (!target.isValid() || target.scheme() != "https") {
        qDebug("%s%s", "<DISPLAY> ", "orch error resource: download address refused");
        return;
    }
    downVersion = offered;
    QNetworkRequest req{target};
    req.setRawHeader("sn", Util::getSerial().toUtf8());
    req.setRawHeader("customerId", m_customerId.toUtf8());
    req.setTransferTimeout(40000);
    // The reply carries the version it was asked for: only the pending one may be stored.
    m_NetMgr->get(req)->setProperty("resVersion", offered);
}

void OrchErrRes::saveResToLocal(const QString &resText, const QString &ver)
{
    ConfigUtil::writeValue(ConfigUtil::ORCH_ERROR_RES, resText);
    ConfigUtil::writeValue(ConfigUtil::ORCH_ERROR_VERSION, ver);
}

void OrchErrRes::updateMemoryRes(const QByteArray &resText)
{
    mapCn.clear();
    mapEn.clear();
    m_mapVersionLow.clear();
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(resText, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return;
    const QJsonObject o = doc.object();
    for (auto it = o.begin(); it != o.end(); ++it) {
        const QByteArray entry = QJsonDocument(it.value().toObject()).toJson();
        const int code = JsonUtil::getInt(entry, "error_Code", 0);
        const QByteArray desc = QJsonDocument(JsonUtil::getObject(entry, "error_Desc")).toJson();
        mapCn.insert(code, JsonUtil::getQString(desc, "cn", "").trimmed());
        mapEn.insert(code, JsonUtil::getQString(desc, "en", "").trimmed());
        m_mapVersionLow.insert(code, JsonUtil::getBool(entry, "clientVersionLow", false));
    }
}

void OrchErrRes::netReply(QNetworkReply *reply)
{
    reply->deleteLater();
    const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
    const QString address = reply->url().toString();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool ok = status == 200 && reply->error() == QNetworkReply::NoError;
    if (address.contains("error/resource/url")) {
        if (ok) {
            qDebug("%s%s", "<DISPLAY> ", qPrintable(tr("Succeeded in obtaining orch error resource url")));
            downloadAndUpdaeRes(body);
        } else {
            qDebug("%s%s%s%s%d%s%s", "<DISPLAY> ", qPrintable(tr("Failed to get resource file of orch: ")),
                   qPrintable(reply->errorString()), qPrintable(tr(" statuscode ")), status,
                   qPrintable(tr(" orch return text ")), Util::maskSecrets(body).constData());
        }
        return;
    }
    if (!ok) {
        qDebug("%s%s%s%s%d%s%s", "<DISPLAY> ", qPrintable(tr("Failed to download orch resource: ")),
               qPrintable(reply->errorString()), qPrintable(tr(" statuscode ")), status,
               qPrintable(tr(" orch return text ")), Util::maskSecrets(body).constData());
        return;
    }
    // A later announcement replaced this download's version: its texts would be stored under the
    // newer version, which then never downloads again.
    if (reply->property("resVersion").toString() != downVersion) {
        qDebug("%s%s", "<DISPLAY> ", "orch error resource: a download of a replaced version is dropped");
        return;
    }
    QByteArray text = body;
    const int nul = text.indexOf('\0');
    if (nul >= 0)
        text.truncate(nul);
    saveResToLocal(QString::fromUtf8(text), downVersion);
    updateMemoryRes(body);
    version = downVersion;
}

QString OrchErrRes::getOrchErrContent(QByteArray raw)
{
    if (raw.isEmpty())
        return QString();
    const int code = JsonUtil::getInt(raw, "code", -1);
    if (code == -1)
        return QString();
    const QByteArray params = QJsonDocument(JsonUtil::getObject(raw, "parameters")).toJson();
    const QString offered = JsonUtil::getQString(params, "errorResourceVersion", "");
    const QString url = JsonUtil::getQString(params, "errorResourceDownloadUrl", "");
    const bool current = offered == version && !mapCn.isEmpty() && !mapEn.isEmpty();
    if (!current && !offered.isEmpty() && !url.isEmpty())
        downloadAndUpdaeRes(raw);

    const bool chinese = QLocale().language() == QLocale::Chinese;
    const QMap<int, QString> &map = chinese ? mapCn : mapEn;
    QString text = map.value(code);
    if (code == 1007) {
        text = chinese ? QString::fromUtf8("Customer ID 不正确，请重新输入或联系网络管理员。")
                       : QString("Invalid Customer ID. Please enter again or contact your network administrator.");
    } else if (code == 1019) {
        const int duration = JsonUtil::getInt(raw, "duration", 30);
        text.replace("30", QString::number(duration));
    }
    if (text.isEmpty())
        text = JsonUtil::getQString(raw, "message", "");
    if (isVersionLow(code))
        return text;
    return QString("%1 %2").arg(code).arg(text);
}

bool OrchErrRes::isVersionLow(int code)
{
    return m_mapVersionLow.value(code, false);
}
