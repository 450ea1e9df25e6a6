#include "QN-LinuxUI/orchipc.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSysInfo>
#include <QUrlQuery>

#include <limits>

#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/jsonutil.h"

const char *const QN_CLIENT_VERSION = "6.1.20";

namespace ipc {

namespace {

const int kTransferTimeoutMs = 40000;

QPointer<OrchIpc> g_instance;
QString g_lookupMain = QN_LOOKUP_MAIN_URL;
QString g_lookupBackup = QN_LOOKUP_BACKUP_URL;

// A customer id in a JSON body: the number (base 10), 0 for a text that is no number.
qlonglong customerNumber(const QString &customerId)
{
    return customerId.toLongLong(nullptr, 10);
}

QString langCode()
{
    return QLocale().language() == QLocale::Chinese ? "zh" : "en";
}

// The account name goes plain under plainKey, or encrypted with the padding it was made with.
void insertAccount(QJsonObject &body, const char *plainKey, const QString &username, const QString &encrypted,
                   int rsaType)
{
    if (encrypted.isEmpty()) {
        body.insert(plainKey, username);
    } else {
        body.insert("encryptAccountName", encrypted);
        body.insert("rsaType", rsaType);
    }
}

QString cutBefore(const QString &base, int pos)
{
    return pos >= 0 ? base.left(pos) : base;
}

} // namespace

int pollIntervalMs(int seconds)
{
    return qBound(0, seconds, std::numeric_limits<int>::max() / 1000) * 1000;
}

OrchIpc::OrchIpc() : QObject(QCoreApplication::instance()), m_manager(new QNetworkAccessManager(this))
{
    connect(m_manager, &QNetworkAccessManager::finished, this, &OrchIpc::onFinished);
}

OrchIpc::~OrchIpc()
{
    if (g_instance == this)
        g_instance = nullptr;
}

OrchIpc *OrchIpc::instance()
{
    if (g_instance.isNull())
        g_instance = new OrchIpc();
    const QString debugUrl = ConfigUtil::getvalue(ConfigUtil::DEBUGAUTHURL, QVariant()).toString();
    if (!debugUrl.isEmpty())
        g_instance->setMainAuthUrl(debugUrl);
    else if (g_instance->m_authUrl.isEmpty())
        g_instance->setMainAuthUrl(ConfigUtil::getvalue(ConfigUtil::AUTHURL, QVariant()).toString());
    return g_instance;
}

void OrchIpc::setMainAuthUrl(const QString &url)
{
    m_authUrl = url;
}

QString OrchIpc::lookupMainUrl()
{
    return g_lookupMain;
}

QString OrchIpc::lookupBackupUrl()
{
    return g_lookupBackup;
}

void OrchIpc::setLookupUrls(const QString &mainUrl, const QString &backupUrl)
{
    g_lookupMain = mainUrl;
    g_lookupBackup = backupUrl;
}

QString OrchIpc::urlCutFirstApi(const QString &path) const
{
    return Util::cutBeforeApi(m_authUrl, false) + path;
}

QString OrchIpc::urlCutLastApi(const QString &path) const
{
    return Util::cutBeforeApi(m_authUrl, true) + path;
}

QString OrchIpc::urlCutLastSlash(const QString &path) const
{
    return cutBefore(m_authUrl, m_authUrl.lastIndexOf('/')) + path;
}

QNetworkRequest OrchIpc::makeRequest(const QString &url, const QString &customerId, const char *contentType) const
{
    QNetworkRequest req{QUrl(url)};
    req.setTransferTimeout(kTransferTimeoutMs);
    if (contentType != nullptr)
        req.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    req.setRawHeader("sn", Util::getSerial().toUtf8());
    req.setRawHeader("customerId", customerId.toUtf8());
    return req;
}

void OrchIpc::track(QNetworkReply *reply, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb)
{
    m_callbackMap.insert(reply, OrchCallbacks(cb, errCb));
}

void OrchIpc::postJson(const QNetworkRequest &req, const QJsonObject &body, const OrchIpcCbFunc &cb,
                       const OrchIpcErrCbFunc &errCb)
{
    track(m_manager->post(req, QJsonDocument(body).toJson(QJsonDocument::Compact)), cb, errCb);
}

void OrchIpc::appendClientInfo(QJsonObject *body)
{
    QString ips;
    for (const QNetworkInterface &intf : QNetworkInterface::allInterfaces()) {
        if (!(intf.flags() & QNetworkInterface::IsUp) || intf.type() == QNetworkInterface::Loopback ||
            (intf.flags() & QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry &e : intf.addressEntries()) {
            if (e.ip().protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            ips += e.ip().toString();
            if (e.prefixLength() >= 0)
                ips += "/" + QString::number(e.prefixLength());
            ips += ",";
        }
    }
    if (ips.endsWith(','))
        ips.chop(1);
    QJsonObject info;
    info.insert("internalIp", ips);
    info.insert("deviceName", Util::readFileContent("/sys/class/dmi/id/board_vendor"));
    info.insert("deviceType", Util::readFileContent("/sys/class/dmi/id/board_name"));
    info.insert("opsType", QSysInfo::productType());
    info.insert("opsVersion", QString("%1(kernel %2)").arg(QSysInfo::productVersion(), QSysInfo::kernelVersion()));
    info.insert("hostName", QHostInfo::localHostName());
    info.insert("sn", Util::getSerial());
    info.insert("osArchitecture", Util::getCpuArchitecture());
    info.insert("clientType", "VT-Anchor");
    body->insert("traceExtraInfo", info);
}

QNetworkReply *OrchIpc::_verifyCustomerId(const QString &customerId, const QString &url)
{
    QNetworkRequest req = makeRequest(url, customerId, "application/x-www-form-urlencoded");
    QUrlQuery form;
    form.addQueryItem("customerId", customerId);
    form.addQueryItem("sn", Util::getSerial());
    form.addQueryItem("model", "linux");
    const QString text = form.query();
    qDebug("%s%s", "<DISPLAY> ", qPrintable(tr("Begin to get authentication URL")));
    qDebug("%s%s", "<DISPLAY> ", qPrintable(url));
    qDebug("%s%s", "<DISPLAY> ", qPrintable(text));
    return m_manager->post(req, text.toUtf8());
}

QNetworkReply *OrchIpc::_getPrivacyVersion(const QString &url)
{
    QNetworkRequest req{QUrl(Util::cutBeforeApi(url, false) + "/static/version/privacyversion.json")};
    req.setTransferTimeout(kTransferTimeoutMs);
    req.setRawHeader("sn", Util::getSerial().toUtf8());
    qDebug("getPrivacyVersion");
    return m_manager->get(req);
}

void OrchIpc::verifyCustomerId(const QString &customerId, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb)
{
    track(_verifyCustomerId(customerId, g_lookupMain), cb, errCb);
}

void OrchIpc::verifyCustomerIdUsingBackUrl(const QString &customerId, const OrchIpcCbFunc &cb,
                                           const OrchIpcErrCbFunc &errCb)
{
    track(_verifyCustomerId(customerId, g_lookupBackup), cb, errCb);
}

void OrchIpc::getPrivacyVerFromMain(const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb)
{
    track(_getPrivacyVersion(g_lookupMain), cb, errCb);
}

void OrchIpc::getPrivacyVerFromBackup(const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb)
{
    track(_getPrivacyVersion(g_lookupBackup), cb, errCb);
}

void OrchIpc::authConfig(const QString &customerId, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb)
{
    QJsonObject body;
    body.insert("customerId", customerNumber(customerId));
    body.insert("supportMailboxFind", true);
    postJson(makeRequest(urlCutLastApi("/api/mobile/auth/config"), customerId, "application/json"), body, cb, errCb);
}

void OrchIpc::obtainPubKey(const QString &customerId, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb)
{
    track(m_manager->get(makeRequest(urlCutFirstApi("/s/mobile/pubkey/obtain"), customerId, nullptr)), cb, errCb);
}

void OrchIpc::sendLoginRequest(const LoginParams &params, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb)
{
    QNetworkRequest req = makeRequest(m_authUrl, params.customerId, "application/json");
    if (!params.token.isEmpty())
        req.setRawHeader("X-QN-AUTH-HEADER", params.token.toUtf8());
    req.setRawHeader("type", "linux");
    QJsonObject body;
    insertAccount(body, "accountName", params.username, params.encryptedUsername, params.rsaType);
    body.insert("customerId", customerNumber(params.customerId));
    body.insert("support2FA", true);
    body.insert("supportPollByRequestId", true);
    body.insert("supportOtp", true);
    body.insert("otpLogin", params.isOtpLogin);
    body.insert("automaticLogin", params.autoLogin);
    body.insert("privacyVersion", params.privacyVersion);
    body.insert("deviceId", params.deviceId);
    body.insert("mobileVersion", QN_CLIENT_VERSION);
    if (!params.verifyNum.isEmpty())
        body.insert("supportOtpCode", params.verifyNum);
    if (!params.otpMiddleToken.isEmpty())
        body.insert("otpMiddleToken", params.otpMiddleToken);
    if (params.agreePolicy)
        body.insert("agreeToPrivacy", true);
    if (!params.requestIdForPoll.isEmpty() && params.asynAuth)
        body.insert("requestIdForPoll", params.requestIdForPoll);
    if (params.token.isEmpty()) {
        if (params.encryptedPassword.isEmpty())
            body.insert("password", params.password);
        else
            body.insert("encryptPassword", params.encryptedPassword);
    }
    appendClientInfo(&body);
    const QByteArray text = QJsonDocument(body).toJson(QJsonDocument::Compact);
    track(m_manager->post(req, text), cb, errCb);
    qDebug("%s", Util::maskSecrets(text).constData());
}

void OrchIpc::asynAuthPoll(const AsyncAuthPollParams &params, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb)
{
    QNetworkRequest req = makeRequest(params.pollUrl, params.customerId, "application/json");
    req.setRawHeader("type", "linux");
    qDebug("%s", qPrintable(tr("Check asyn auth result")));
    track(m_manager->post(req, QByteArray()), cb, errCb);
}

void OrchIpc::sendForgetPassowordSms(const VerifySmsParams &params, const OrchIpcCbFunc &cb,
                                     const OrchIpcErrCbFunc &errCb)
{
    QNetworkRequest req =
        makeRequest(urlCutFirstApi("/api/mobile/v2/verification/send"), params.customerId, "application/json");
    if (!params.middleToken.isEmpty())
        req.setRawHeader("middleToken", params.middleToken.toUtf8());
    QJsonObject body;
    body.insert("customerId", customerNumber(params.customerId));
    insertAccount(body, "accountName", params.username, params.encryptedUsername, params.rsaType);
    if (!params.phoneNumber.isEmpty())
        body.insert("phoneNumber", params.phoneNumber);
    if (!params.midToken.isEmpty())
        body.insert("forgetPasswordMiddleToken", params.midToken);
    if (!params.sendType.isEmpty())
        body.insert("sendType", params.sendType);
    body.insert("type", "Custom");
    body.insert("lang", langCode());
    const QByteArray text = QJsonDocument(body).toJson(QJsonDocument::Compact);
    qDebug("%s%s%s", "<DISPLAY> ", qPrintable(tr("SMS post params: ")), Util::maskSecrets(text).constData());
    track(m_manager->post(req, text), cb, errCb);
}

void OrchIpc::querySmsStatus(const QuerySmsParams &params, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb)
{
    QJsonObject body;
    body.insert("id", params.id);
    body.insert("type", params.type);
    postJson(makeRequest(urlCutLastApi("/api/mobile/smsStatus"), params.customerId, "application/json"), body, cb,
             errCb);
}

void OrchIpc::getTypeOfResetPassword(const ResetPasswdTypeParams &params, const OrchIpcCbFunc &cb,
                                     const OrchIpcErrCbFunc &errCb)
{
    QJsonObject body;
    body.insert("customerId", customerNumber(params.customerId));
    insertAccount(body, "username", params.username, params.encryptedUsername, params.rsaType);
    postJson(makeRequest(urlCutLastApi("/api/mobile/v2/forgotpassword/mode"), params.customerId, "application/json"),
             body, cb, errCb);
}

void OrchIpc::getRulesOfPasswd(const PasswdRulesParams &params, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb)
{
    QJsonObject body;
    body.insert("customerId", customerNumber(params.customerId));
    body.insert("clientType", params.clientType);
    body.insert("lang", langCode());
    postJson(makeRequest(urlCutLastApi("/api/mobile/v2/Cryptographic/rule"), params.customerId, "application/json"),
             body, cb, errCb);
}

void OrchIpc::resetPasswordWhenForgot(const ForgetPasswordParams &params, const OrchIpcCbFunc &cb,
                                      const OrchIpcErrCbFunc &errCb)
{
    QJsonObject body;
    body.insert("customerId", customerNumber(params.customerId));
    body.insert("verification", params.verifyNum);
    if (params.encryptedPassword.isEmpty()) {
        body.insert("password", params.password);
    } else {
        body.insert("encryptPassword", params.encryptedPassword);
        body.insert("rsaType", params.rsaType);
    }
    if (params.encryptedUsername.isEmpty())
        body.insert("username", params.username);
    else
        body.insert("encryptAccountName", params.encryptedUsername);
    body.insert("verifiCodeType", params.verifyType);
    if (!params.phoneNumber.isEmpty())
        body.insert("phoneNumber", params.phoneNumber);
    body.insert("resetTimes", params.resetTimes);
    body.insert("middleToken", params.midToken);
    postJson(makeRequest(urlCutFirstApi("/api/mobile/v2/forgotpassword"), params.customerId, "application/json"), body,
             cb, errCb);
}

void OrchIpc::resetPassword(const ResetPasswordParams &params, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb)
{
    QNetworkRequest req =
        makeRequest(urlCutLastApi("/api/mobile/v2/resetpassword"), params.customerId, "application/json");
    req.setRawHeader("X-QN-AUTH-HEADER", ConfigUtil::getvalue(ConfigUtil::TOKEN, "").toString().toUtf8());
    req.setRawHeader("type", "linux");
    QJsonObject body;
    if (!params.oldEncPassword.isEmpty() && !params.newEncPassword.isEmpty()) {
        body.insert("oldEncryptPassword", params.oldEncPassword);
        body.insert("newEncryptPassword", params.newEncPassword);
        body.insert("rsaType", static_cast<int>(params.rsaType));
    } else {
        body.insert("oldPassword", params.oldPassword);
        body.insert("newPassword", params.newPassword);
    }
    postJson(req, body, cb, errCb);
}

void OrchIpc::connect2Orch(const Connect2OrchParams &params, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb)
{
    // Only these reasons start a connection; another one is a caller's bug, refused without a
    // request so that nothing wrong reaches the orchestrator.
    if (params.reason != DisConnNormalReason && params.reason != DisConnOrchNotifyReason &&
        params.reason != DisConnModeChangedReason) {
        qWarning("connect2Orch: reason %d refused", static_cast<int>(params.reason));
        return;
    }
    QNetworkRequest req = makeRequest(urlCutLastApi("/api/mobile/v2/connect"), params.customerId, "application/json");
    req.setRawHeader("X-QN-AUTH-HEADER", ConfigUtil::getvalue(ConfigUtil::TOKEN, "").toString().toUtf8());
    req.setRawHeader("type", "linux");
    QJsonObject feature;
    feature.insert("supportHttps", true);
    feature.insert("supportHeartBeat", true);
    feature.insert("supportIpFilterDownloadUrlV2", true);
    feature.insert("supportCheckToken", true);
    QJsonObject body;
    body.insert("deviceModel", "linux");
    body.insert("mobileVersion", QN_CLIENT_VERSION);
    body.insert("sn", Util::getSerial());
    body.insert("deviceSupportMode", "native");
    body.insert("supportFeature", feature);
    body.insert("internalIp", Util::getNICIp());
    body.insert("mobileActionLogType", static_cast<int>(params.reason));
    const QByteArray text = QJsonDocument(body).toJson(QJsonDocument::Compact);
    track(m_manager->post(req, text), cb, errCb);
    qDebug("%s%s", qPrintable(tr("Connect param ")), Util::maskSecrets(text).constData());
}

void OrchIpc::signoutNotifyOrch(const SignoutParams &params, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb)
{
    if (params.reason != DisConnNormalReason && params.reason != DisConnOrchNotifyReason) {
        qWarning("signoutNotifyOrch: reason %d refused", static_cast<int>(params.reason));
        return;
    }
    QNetworkRequest req = makeRequest(urlCutLastSlash("/signout"), params.customerId, "application/json");
    req.setRawHeader("X-QN-AUTH-HEADER", params.token.toUtf8());
    req.setRawHeader("type", "linux");
    QJsonObject body;
    body.insert("mobileActionLogType", static_cast<int>(params.reason));
    postJson(req, body, cb, errCb);
}

void OrchIpc::upgradeCheck(const QString &customerId, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb)
{
    QNetworkRequest req =
        makeRequest(urlCutLastApi("/s/mobile/v1/upgrade"), customerId, "application/x-www-form-urlencoded");
    const QString text = upgradeCheckForm(customerId);
    qDebug("%s%s", "<DISPLAY> ", qPrintable(text));
    track(m_manager->post(req, text.toUtf8()), cb, errCb);
}

QString OrchIpc::upgradeCheckForm(const QString &customerId)
{
    return QString("customerId=%0&model=linux&version=%1&subModel=%2&cpuType=%3")
               .replace("%0", customerId)
               .arg(QN_CLIENT_VERSION, Util::getDistributionId(), Util::getCpuArchitecture()) +
           "&type=Custom";
}

void OrchIpc::queryOrchUpgrade(const QString &customerId, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb)
{
    QJsonObject body;
    body.insert("customerId", customerId);
    body.insert("model", "linux");
    body.insert("sn", Util::getSerial());
    postJson(makeRequest(urlCutLastApi("/api/mobile/v2/upgradeNotice"), customerId, "application/json"), body, cb,
             errCb);
}

void OrchIpc::getCustomerLogo(const QString &customerId, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb)
{
    auto resource = [](const char *key, const char *name, int height) {
        QJsonObject o;
        o.insert("keyName", key);
        o.insert("clientName", name);
        o.insert("dpi", 96);
        o.insert("heightPixel", height);
        return o;
    };
    QJsonArray res;
    res.append(resource("pictureLogo", "orvex-round.png", 50));
    res.append(resource("textLogo", "logo.png", 40));
    QJsonObject body;
    body.insert("customerId", customerNumber(customerId));
    body.insert("resource", res);
    postJson(makeRequest(urlCutLastApi("/api/mobile/v2/getCustomerLogoUrl"), customerId, "application/json"), body, cb,
             errCb);
}

void OrchIpc::onFinished(QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const OrchCallbacks cbs = m_callbackMap.value(reply);
    if (!cbs.isEmpty()) {
        const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
        m_current = reply;
        if (status != 200) {
            if (cbs.m_errCb)
                cbs.m_errCb(body, reply);
        } else if (JsonUtil::getInt(body, "code", 0) == 0 && JsonUtil::getObject(body, "errorInfo").isEmpty()) {
            if (cbs.m_cb)
                cbs.m_cb(body);
        } else if (cbs.m_errCb) {
            cbs.m_errCb(body, reply);
        }
        m_current = nullptr;
    }
    m_callbackMap.remove(reply);
    reply->deleteLater();
}

} // namespace ipc
