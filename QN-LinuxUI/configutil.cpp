/*
 * Stores the GUI's settings through short-lived QSettings objects and tightens the file's
 * permissions after each write. createConfigPath must run before getConfigPath gives anything but
 * an empty string, while reading and writing values do not depend on it. The second part follows
 * the Deepin window manager over D-Bus and publishes its compositing state as an application
 * property and a signal.
 */
#include "QN-LinuxUI/configutil.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusInterface>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QtDebug>

// These strings are the key names inside the settings file, so changing one orphans the values
// users have already saved. Some differ from their constant, such as OTPLOGIN, which is stored as
// "OTP_LOGIN".
const QString ConfigUtil::TOKEN = "TOKEN";
const QString ConfigUtil::AUTHURL = "AUTHURL";
const QString ConfigUtil::SERIAL = "SERIAL";
const QString ConfigUtil::PASSWORD = "PASSWORD";
const QString ConfigUtil::USERNAME = "USERNAME";
const QString ConfigUtil::CUSTOMERID = "CUSTOMERID";
const QString ConfigUtil::CUSTOMERIDSTR = "CUSTOMERIDSTR";
const QString ConfigUtil::FILTERVERIFY = "FILTERVERIFY";
const QString ConfigUtil::FILTERVERSION = "FILTERVERSION";
const QString ConfigUtil::ORCH_ERROR_RES = "ORCH_ERROR_RES";
const QString ConfigUtil::ORCH_ERROR_VERSION = "ORCH_ERROR_VERSION";
const QString ConfigUtil::CPE_ID = "CPE_ID";
const QString ConfigUtil::DIAGNOSIS_FAIL = "DIAGNOSIS_FAIL";
const QString ConfigUtil::DIAGNOSIS_TRIGGER_TYPE = "DIAGNOSIS_TRIGGER_TYPE";
const QString ConfigUtil::AGREE_PRIVACY = "AGREE_PRIVACY";
const QString ConfigUtil::PRIVACY_VERSION = "PRIVACY_VERSION";
const QString ConfigUtil::UPGRADE_LATER_DATE = "UPGRADE_LATER_DATE";
const QString ConfigUtil::UPGRADE_LATER_VERSION = "UPGRADE_LATER_VERSION";
const QString ConfigUtil::SKIP_VERSION = "SKIP_VERSION";
const QString ConfigUtil::OTPLOGIN = "OTP_LOGIN";
const QString ConfigUtil::OTP_RECOVER_CODE = "OTP_RECOVER_CODE";
const QString ConfigUtil::SUPPORT_FORGET_PASSWORD = "SUPPORT_FORGET_PASSWORD";
const QString ConfigUtil::ORCH_UPGRADE_TASK_ID = "ORCH_UPGRADE_TASK_ID";
const QString ConfigUtil::DEBUGAUTHURL = "DEBUGAUTHURL";
const QString ConfigUtil::HISTORYCUSTOMERLIST = "HISTORY_CUSTOMER_ID";
const QString ConfigUtil::HISTORYUSERNAMELIST = "HISTORY_USERNAME";
const QString ConfigUtil::REMEMBER_PASSWORD = "REMEMBER_PASSWORD";
const QString ConfigUtil::AUTO_LOGIN = "AUTO_LOGIN";
const QString ConfigUtil::OLD_CUSTOMERID = "OLD_CUSTOMERID";
const QString ConfigUtil::OLD_USERNAME = "OLD_USERNAME";

QString ConfigUtil::m_configPath;

namespace {

// The slash makes QSettings place the file in a subfolder, and with an empty application name the
// last part becomes the file name, setting.conf.
const char *const kOrganization = "VT-Anchor/setting";

// Asks QSettings for the path instead of composing it, so the permissions are set on the very file
// that is written.
QString settingsFile()
{
    QSettings s(QSettings::NativeFormat, QSettings::UserScope, kOrganization, QString());
    return s.fileName();
}

// The file holds the token and recovery codes: owner only, the folder too. chmod rather than
// a umask change, which would reach every other file of the process.
void restrictSettingsFile()
{
    const QString file = settingsFile();
    const QByteArray dir = QFileInfo(file).absolutePath().toLocal8Bit();
    chmod(dir.constData(), 0700);
    chmod(QFile::encodeName(file).constData(), 0600);
}

} // namespace

// The result ends in a slash, so a file name can be appended directly: "/home/u/.config" becomes
// "/home/u/.config/VT-Anchor/". The mode is set on each call, also when the folder already exists.
void ConfigUtil::createConfigPath()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::ConfigLocation);
    if (!base.endsWith('/'))
        base += '/';
    m_configPath = base + "VT-Anchor" + "/";
    QDir().mkpath(m_configPath);
    chmod(QFile::encodeName(m_configPath).constData(), 0700);
}

QString ConfigUtil::getConfigPath()
{
    return m_configPath;
}

void ConfigUtil::writeValue(const QString &key, const QVariant &value)
{
    {
        // The block destroys this object before the permissions are set, so no late flush can
        // replace the file afterwards.
        QSettings s(QSettings::NativeFormat, QSettings::UserScope, kOrganization, QString());
        s.setValue(key, value);
        s.sync();
    }
    // QSettings rewrites the file through a new temporary file: restore the mode every time.
    restrictSettingsFile();
}

// Returns the default when the key is absent. An INI file does not keep the type of a number or
// bool, so convert the result, as the callers using toString() do.
QVariant ConfigUtil::getvalue(const QString &key, const QVariant &defaultValue)
{
    QSettings s(QSettings::NativeFormat, QSettings::UserScope, kOrganization, QString());
    return s.value(key, defaultValue);
}

// "deepin" matches, "Deepin:GNOME" does not, and an unset variable gives false.
bool isDeepinDesktop()
{
    return QString::fromLocal8Bit(qgetenv("XDG_CURRENT_DESKTOP")).compare("Deepin", Qt::CaseInsensitive) == 0;
}

// The application object becomes the parent and deletes the listener, so first call this after the
// application is created and not once it is gone.
DeepinShadowEffectListener *DeepinShadowEffectListener::instance()
{
    static DeepinShadowEffectListener *listener = new DeepinShadowEffectListener();
    return listener;
}

DeepinShadowEffectListener::DeepinShadowEffectListener() : QObject(QCoreApplication::instance())
{
    // On other desktops the object exists but subscribes to nothing.
    if (!isDeepinDesktop())
        return;
    QDBusConnection::sessionBus().connect("com.deepin.wm", "/com/deepin/wm", "com.deepin.wm",
                                          "compositingEnabledChanged", this, SLOT(onCompositingEnabledChanged(bool)));
}

// The D-Bus signal reports only changes, so the current state is read once here and sent through
// the same slot. If the interface is not available, the property stays as it was.
void DeepinShadowEffectListener::checkOnStart()
{
    QDBusInterface wm("com.deepin.wm", "/com/deepin/wm", "com.deepin.wm", QDBusConnection::sessionBus());
    if (wm.isValid()) {
        onCompositingEnabledChanged(wm.property("compositingEnabled").toBool());
        return;
    }
    qDebug("%s%s%s", "<DISPLAY> ", "com.deepin.wm dbus interface error, ", qPrintable(wm.lastError().name()));
}

void DeepinShadowEffectListener::onCompositingEnabledChanged(bool isEnabled)
{
    // Set before the signal, so that receivers reading the property see the new state.
    QCoreApplication::instance()->setProperty("DeepinShadowEnabled", isEnabled);
    emit effectChanged(isEnabled);
}
