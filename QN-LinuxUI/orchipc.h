// The one HTTPS client of the orchestrator and of the lookup service: a base URL, the header
// vocabulary, a 40000 ms transfer time-out, and one success rule that calls exactly one of the
// caller's two callbacks per request. TLS peers are always verified.
#ifndef AEROSPAN_ORCHIPC_H
#define AEROSPAN_ORCHIPC_H

#include <functional>

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>

#include "QN-LinuxUI/util.h"

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

// The client's own version, sent with its requests.
extern const char *const QN_CLIENT_VERSION;

namespace ipc {

using OrchIpcCbFunc = std::function<void(const QByteArray &)>;
using OrchIpcErrCbFunc = std::function<void(const QByteArray &, QNetworkReply *)>;

struct OrchCallbacks {
    OrchCallbacks() {}
    OrchCallbacks(OrchIpcCbFunc cb, OrchIpcErrCbFunc errCb) : m_cb(std::move(cb)), m_errCb(std::move(errCb)) {}
    bool isEmpty() const { return !m_cb && !m_errCb; }
    OrchIpcCbFunc m_cb;
    OrchIpcErrCbFunc m_errCb;
};

enum DisconnectTypeReason {
    DisConnNormalReason = 1,
    DisConnOrchNotifyReason = 2,
    DisConnAbnormalReason = 3,
    DisConnModeChangedReason = 4,
};

struct LoginParams {
    QString customerId;
    QString username;
    QString encryptedUsername;
    QString password;
    QString encryptedPassword;
    QString token;
    QString requestIdForPoll;
    QString privacyVersion;
    QString deviceId;
    QString otpMiddleToken;
    QString verifyNum;
    int rsaType = PKCS1v15;
    bool asynAuth = false;
    bool isOtpLogin = false;
    bool agreePolicy = false;
    bool autoLogin = false;
};

struct AsyncAuthPollParams {
    QString customerId;
    QString pollUrl;
};

// The wait before the next approval poll: the orchestrator's seconds in milliseconds, never
// negative (a timer refuses that and the poll would never come) and never past what an int holds.
int pollIntervalMs(int seconds);

struct VerifySmsParams {
    QString customerId;
    QString username;
    QString encryptedUsername;
    QString phoneNumber;
    QString email;
    QString sendType;
    QString midToken;
    int rsaType = PKCS1v15;
    QString middleToken;
};

struct QuerySmsParams {
    QString customerId;
    QString id;
    QString type;
};

struct ResetPasswdTypeParams {
    QString customerId;
    QString username;
    QString encryptedUsername;
    int rsaType = PKCS1v15;
};

struct PasswdRulesParams {
    QString customerId;
    QString clientType;
};

struct ForgetPasswordParams {
    QString customerId;
    QString verifyNum;
    QString phoneNumber;
    QString encryptedPassword;
    QString encryptedUsername;
    QString password;
    QString username;
    QString verifyType;
    QString midToken;
    int resetTimes = 0;
    int rsaType = PKCS1v15;
};

struct ResetPasswordParams {
    QString customerId;
    QString oldPassword;
    QString newPassword;
    QString oldEncPassword;
    QString newEncPassword;
    RSAPaddingType rsaType = PKCS1v15;
};

struct Connect2OrchParams {
    QString customerId;
    DisconnectTypeReason reason = DisConnNormalReason;
};

struct SignoutParams {
    QString token;
    QString customerId;
    DisconnectTypeReason reason = DisConnNormalReason;
};

class OrchIpc : public QObject {
    Q_OBJECT
public:
    static OrchIpc *instance();
    ~OrchIpc() override;

    void setMainAuthUrl(const QString &url);
    QString mainAuthUrl() const { return m_authUrl; }
    static void appendClientInfo(QJsonObject *body);

    // Lookup hosts: deployment constants; tests aim them at their stand-in.
    static QString lookupMainUrl();
    static QString lookupBackupUrl();
    static void setLookupUrls(const QString &mainUrl, const QString &backupUrl);

    void verifyCustomerId(const QString &customerId, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb);
    void verifyCustomerIdUsingBackUrl(const QString &customerId, const OrchIpcCbFunc &cb,
                                      const OrchIpcErrCbFunc &errCb);
    void getPrivacyVerFromMain(const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb);
    void getPrivacyVerFromBackup(const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb);
    void authConfig(const QString &customerId, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb);
    void obtainPubKey(const QString &customerId, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb);
    void sendLoginRequest(const LoginParams &params, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb);
    void asynAuthPoll(const AsyncAuthPollParams &params, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb);
    void sendForgetPassowordSms(const VerifySmsParams &params, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb);
    void querySmsStatus(const QuerySmsParams &params, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb);
    void getTypeOfResetPassword(const ResetPasswdTypeParams &params, const OrchIpcCbFunc &cb,
                                const OrchIpcErrCbFunc &errCb);
    void getRulesOfPasswd(const PasswdRulesParams &params, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb);
    void resetPasswordWhenForgot(const ForgetPasswordParams &params, const OrchIpcCbFunc &cb,
                                 const OrchIpcErrCbFunc &errCb);
    void resetPassword(const ResetPasswordParams &params, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb);

    void connect2Orch(const Connect2OrchParams &params, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb);
    void signoutNotifyOrch(const SignoutParams &params, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb);
    void upgradeCheck(const QString &customerId, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb);
    // The form body of the client-upgrade check (values as they are, not URL-encoded).
    static QString upgradeCheckForm(const QString &customerId);
    void queryOrchUpgrade(const QString &customerId, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb);
    void getCustomerLogo(const QString &customerId, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb);

    // The URL a request derived from the base: cut before the first or last "/api" (or the
    // last "/") and the path appended.
    QString urlCutFirstApi(const QString &path) const;
    QString urlCutLastApi(const QString &path) const;
    QString urlCutLastSlash(const QString &path) const;

    // The reply whose callback runs now (its headers, such as "orch-logfile", for a success
    // callback that gets only the body); null outside a callback.
    QNetworkReply *currentReply() const { return m_current; }

private slots:
    void onFinished(QNetworkReply *reply);

private:
    OrchIpc();
    OrchIpc(const OrchIpc &);
    OrchIpc &operator=(const OrchIpc &);

    QNetworkReply *_verifyCustomerId(const QString &customerId, const QString &url);
    QNetworkReply *_getPrivacyVersion(const QString &url);
    QNetworkRequest makeRequest(const QString &url, const QString &customerId, const char *contentType) const;
    void postJson(const QNetworkRequest &req, const QJsonObject &body, const OrchIpcCbFunc &cb,
                  const OrchIpcErrCbFunc &errCb);
    void track(QNetworkReply *reply, const OrchIpcCbFunc &cb, const OrchIpcErrCbFunc &errCb);

    QNetworkAccessManager *m_manager;
    QMap<QNetworkReply *, OrchCallbacks> m_callbackMap;
    QString m_authUrl;
    QNetworkReply *m_current = nullptr;
};

} // namespace ipc

#endif
