// The settings store: defaults, stored key names, modes of the folder and the file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>
#include <QThread>

#include "QN-LinuxUI/configutil.h"
#include "tests/gui/gui_test_env.h"

namespace {

// Gives the permission bits including setuid, setgid and sticky, or 0 when stat fails, so a
// missing path fails a comparison with 0700 or 0600 instead of passing unnoticed.
mode_t modeOf(const QString &path)
{
    struct stat st = {};
    if (stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

} // namespace

TEST(Settings, DefaultsKeysAndModes)
{
    ConfigUtil::createConfigPath();
    const QString dir = ConfigUtil::getConfigPath();
    EXPECT_TRUE(dir.endsWith("/VT-Anchor/"));
    EXPECT_EQ(modeOf(dir), 0700u);

    // The second argument comes back when nothing is stored, so these reads must run before any
    // write to the two keys.
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::UPGRADE_LATER_DATE, "0").toString(), "0");
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::AUTO_LOGIN, -1).toInt(), -1);

    ConfigUtil::writeValue(ConfigUtil::OTPLOGIN, true);
    ConfigUtil::writeValue(ConfigUtil::TOKEN, "tok");
    ConfigUtil::writeValue(ConfigUtil::OTP_RECOVER_CODE, QStringList{"a", "b"});
    const QString file = dir + "setting.conf";
    const QString text = guitest::readFile(file);
    // The name in the file differs from the constant's: OTPLOGIN is stored as OTP_LOGIN. Renaming
    // the stored key would orphan values users already have.
    EXPECT_TRUE(text.contains("OTP_LOGIN=true"));
    EXPECT_FALSE(text.contains("OTPLOGIN"));
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::OTP_RECOVER_CODE, QStringList()).toStringList(),
              (QStringList{"a", "b"}));

    // A write from another thread is seen by the very next read.
    QThread *t = QThread::create([]() { ConfigUtil::writeValue(ConfigUtil::USERNAME, "worker"); });
    t->start();
    t->wait();
    delete t;
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::USERNAME, "").toString(), "worker");
    // Checked again because the worker's write must also leave the file owner-only.
    EXPECT_EQ(modeOf(file), 0600u);
}

TEST(Settings, NoDeepinNoDbusTraffic)
{
    // The whole value has to match, ignoring case: a list that merely contains Deepin is refused,
    // while "dEEPIN" is accepted.
    qputenv("XDG_CURRENT_DESKTOP", "Deepin:GNOME");
    EXPECT_FALSE(isDeepinDesktop());
    qputenv("XDG_CURRENT_DESKTOP", "dEEPIN");
    EXPECT_TRUE(isDeepinDesktop());
    qunsetenv("XDG_CURRENT_DESKTOP");
    DeepinShadowEffectListener *l = DeepinShadowEffectListener::instance();
    // The property stays unset until the first change arrives. The slot is called directly below,
    // so no D-Bus signal is needed.
    EXPECT_FALSE(QCoreApplication::instance()->property("DeepinShadowEnabled").isValid());
    QSignalSpy spy(l, &DeepinShadowEffectListener::effectChanged);
    l->onCompositingEnabledChanged(true);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_TRUE(QCoreApplication::instance()->property("DeepinShadowEnabled").toBool());
}
