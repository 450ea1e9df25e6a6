// The GUI's settings store: one INI file "VT-Anchor/setting.conf" under the user's configuration
// directory, opened afresh for every read and write. It holds the session token and recovery
// codes, so the folder is kept 0700 and the file 0600 after every write.
#ifndef AEROSPAN_CONFIGUTIL_H
#define AEROSPAN_CONFIGUTIL_H

#include <QObject>
#include <QString>
#include <QVariant>

class ConfigUtil {
public:
    static const QString TOKEN;
    static const QString AUTHURL;
    static const QString SERIAL;
    static const QString PASSWORD;
    static const QString USERNAME;
    static const QString CUSTOMERID;
    static const QString CUSTOMERIDSTR;
    static const QString FILTERVERIFY;
    static const QString FILTERVERSION;
    static const QString ORCH_ERROR_RES;
    static const QString ORCH_ERROR_VERSION;
    static const QString CPE_ID;
    static const QString DIAGNOSIS_FAIL;
    static const QString DIAGNOSIS_TRIGGER_TYPE;
    static const QString AGREE_PRIVACY;
    static const QString PRIVACY_VERSION;
    static const QString UPGRADE_LATER_DATE;
    static const QString UPGRADE_LATER_VERSION;
    static const QString SKIP_VERSION;
    static const QString OTPLOGIN;
    static const QString OTP_RECOVER_CODE;
    static const QString SUPPORT_FORGET_PASSWORD;
    static const QString ORCH_UPGRADE_TASK_ID;
    static const QString DEBUGAUTHURL;
    static const QString HISTORYCUSTOMERLIST;
    static const QString HISTORYUSERNAMELIST;
    static const QString REMEMBER_PASSWORD;
    static const QString AUTO_LOGIN;
    static const QString OLD_CUSTOMERID;
    static const QString OLD_USERNAME;

    static void createConfigPath();
    static QString getConfigPath();
    static void writeValue(const QString &key, const QVariant &value);
    static QVariant getvalue(const QString &key, const QVariant &defaultValue);

private:
    static QString m_configPath;
};

// Follows whether the Deepin window manager composites windows (application property
// "DeepinShadowEnabled" and the signal effectChanged).
class DeepinShadowEffectListener : public QObject {
    Q_OBJECT
public:
    static DeepinShadowEffectListener *instance();
    void checkOnStart();

signals:
    void effectChanged(bool isEnabled);

public slots:
    void onCompositingEnabledChanged(bool isEnabled);

private:
    DeepinShadowEffectListener();
};

// The desktop test of start-up and the listener: the whole value, any case.
bool isDeepinDesktop();

#endif
