// The hand-over of an upgrade to the desktop: the software centre's command read from its
// desktop entry, the centre started with it, the browser only for an https address, and a notice
// the user sees whenever nothing can start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTimer>

#include "QN-LinuxUI/commondialogs.h"
#include "QN-LinuxUI/dlgupgrade.h"
#include "tests/gui/gui_test_env.h"
#include "tests/gui/url_catcher.h"

namespace {

// Records the texts of every notice (a tips dialog) shown while it lives and closes it. It
// watches the notices' show events, so a dialog some other test left open does not stand in.
class NoticeCloser : public QObject {
public:
    // A filter on the application object sees the events of the objects in its thread, so the test
    // needs no pointer to the notice it expects.
    NoticeCloser() { qApp->installEventFilter(this); }
    ~NoticeCloser() override { qApp->removeEventFilter(this); }
    QStringList notices;

protected:
    bool eventFilter(QObject *Obj, QEvent *Ev) override
    {
        auto *d = qobject_cast<CommonTipsDialog *>(Obj);
        if (d != nullptr && Ev->type() == QEvent::Show) {
            QStringList texts;
            for (const QLabel *l : d->findChildren<QLabel *>())
                if (!l->text().isEmpty())
                    texts << l->text();
            // The labels of one dialog become one entry, so the size of the list counts dialogs,
            // not labels.
            notices << texts.join(" ");
            // The show event arrives before exec() starts the dialog's event loop. Rejecting here
            // would leave that loop with nothing to end it, so the call is queued. With the dialog
            // as context, it is dropped if the dialog is destroyed first.
            QTimer::singleShot(0, d, &QDialog::reject);
        }
        // The event is only observed; returning true would keep it from the dialog.
        return false;
    }
};

// Takes a copy of both variables when constructed and puts them back when destroyed, which also
// covers a test left early by a failed ASSERT. It has to be declared before the test changes
// either variable.
struct DesktopEnv {
    const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP");
    const QByteArray libs = qgetenv("LD_LIBRARY_PATH");
    // qgetenv() returns an empty array both for an unset and for an empty variable, so a separate
    // flag decides between setting and unsetting on the way out.
    const bool hadDesktop = qEnvironmentVariableIsSet("XDG_CURRENT_DESKTOP");
    const bool hadLibs = qEnvironmentVariableIsSet("LD_LIBRARY_PATH");
    ~DesktopEnv()
    {
        hadDesktop ? qputenv("XDG_CURRENT_DESKTOP", desktop) : qunsetenv("XDG_CURRENT_DESKTOP");
        hadLibs ? qputenv("LD_LIBRARY_PATH", libs) : qunsetenv("LD_LIBRARY_PATH");
    }
};

} // namespace

TEST(Upgrade, DesktopEntryCommand)
{
    // The expected command is the program followed by its arguments, and is empty where there is
    // nothing to run. In the quoted case, the quotes keep the blank in the program's path, \"
    // becomes a plain quote, "" survives as an empty argument and %u is dropped, which leaves
    // three elements. A doubled percent sign is no field code: 5%% becomes 5%.
    const struct {
        const char *name;
        const char *entry;
        QStringList command;
    } cases[] = {
        {"program and a field code",
         "[Desktop Entry]\nName=Store\nExec=/usr/bin/store %U\nIcon=store\n",
         {"/usr/bin/store"}},
        {"TryExec before Exec", "[Desktop Entry]\nTryExec=/usr/bin/try\nExec=/usr/bin/store %U\n", {"/usr/bin/store"}},
        {"TryExec alone names no command", "[Desktop Entry]\nTryExec=/usr/bin/try\n", {}},
        {"Exec without arguments at the end of the file", "[Desktop Entry]\nExec=/usr/bin/store", {"/usr/bin/store"}},
        {"Exec without arguments, more lines after it", "[Desktop Entry]\nExec=store\nName=Store Front\n", {"store"}},
        {"line ends of another system", "[Desktop Entry]\r\nExec=store --x\r\nName=A B\r\n", {"store", "--x"}},
        {"arguments other than field codes stay",
         "[Desktop Entry]\nExec=env A=1 store -r %F %i %c %k\n",
         {"env", "A=1", "store", "-r"}},
        {"quoted arguments",
         "[Desktop Entry]\nExec=\"/opt/my store/run\" \"a \\\"b\\\"\" \"\" %u\n",
         {"/opt/my store/run", "a \"b\"", ""}},
        {"a literal percent", "[Desktop Entry]\nExec=store --rate=5%%\n", {"store", "--rate=5%"}},
        {"blanks around the key and the value", "[Desktop Entry]\n Exec = store   %U  \n", {"store"}},
        {"Exec of another group first",
         "[Desktop Action New]\nExec=/usr/bin/other\n[Desktop Entry]\nExec=store\n",
         {"store"}},
        {"Exec of another group only", "[Desktop Entry]\nName=S\n[Desktop Action New]\nExec=/usr/bin/other\n", {}},
        {"a localised or longer key is another key",
         "[Desktop Entry]\nExec[de]=x\nXExec=y\nExecute=z\nExec=store\n",
         {"store"}},
        {"a comment", "[Desktop Entry]\n#Exec=old\nExec=store\n", {"store"}},
        {"an empty Exec", "[Desktop Entry]\nExec=\nName=S\n", {}},
        {"only a field code", "[Desktop Entry]\nExec=%U\n", {}},
        {"no group", "Exec=store\n", {}},
        {"nothing", "", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(inner::desktopEntryCommand(c.entry), c.command) << c.name;
}

// The three shapes an entry comes in each start the centre with its arguments; an entry or a
// program that cannot start tells the user.
TEST(Upgrade, SoftwareCentreStartsOrTheUserIsTold)
{
    DesktopEnv restore;
    const QString apps = guitest::tmpDir() + "/applications";
    QDir().mkpath(apps);
    const QString marker = guitest::tmpDir() + "/centre.started";
    const QString centre = guitest::tmpDir() + "/centre.sh";
    // The script writes one argument per line and then the library path it sees. It writes to a
    // temporary name and renames it, so the marker appears with its full contents and can be read
    // as soon as it exists.
    guitest::writeFile(
        centre, QString("#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo \"LD=$LD_LIBRARY_PATH\"; } "
                        "> %1.tmp && mv %1.tmp %1\n")
                    .arg(marker)
                    .toUtf8());
    // The centre is started as a program, so the script needs its execute bit.
    ASSERT_EQ(chmod(centre.toLocal8Bit().constData(), 0700), 0);
    // The desktop decides which entry file is looked for and what the centre inherits: under UKUI
    // it is the kylin entry and LD_LIBRARY_PATH stays /opt/libs, while in the other starting cases
    // it is the deepin entry and the path arrives empty. For "--mode x %F" the marker reads
    // --mode, x and LD=, a line each.
    const struct {
        const char *name;
        const char *desktop; // XDG_CURRENT_DESKTOP, or null for unset
        const char *file;    // the entry file written, or null for none
        QString entry;
        bool starts;
        QString args; // what the centre was given, and the library path it saw
    } cases[] = {
        {"TryExec before Exec", nullptr, "deepin-app-store.desktop",
         "[Desktop Entry]\nTryExec=" + centre + "\nExec=" + centre + " %U\n", true, "LD=\n"},
        {"Exec without arguments", "Deepin", "deepin-app-store.desktop", "[Desktop Entry]\nExec=" + centre, true,
         "LD=\n"},
        {"Exec with a field code", nullptr, "deepin-app-store.desktop",
         "[Desktop Entry]\nName=Store\nExec=" + centre + " --mode x %F\nIcon=s\n", true, "--mode\nx\nLD=\n"},
        {"UKUI keeps the library path", "UKUI", "kylin-software-center.desktop",
         "[Desktop Entry]\nExec=" + centre + "\n", true, "LD=/opt/libs\n"},
        {"no entry file", nullptr, nullptr, "", false, ""},
        {"an entry naming no program", nullptr, "deepin-app-store.desktop", "[Desktop Entry]\nTryExec=" + centre + "\n",
         false, ""},
        {"a program that cannot start", nullptr, "deepin-app-store.desktop",
         "[Desktop Entry]\nExec=" + guitest::tmpDir() + "/no-such-centre %U\n", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty directory and no marker, so neither an entry nor a start
        // from the case before can satisfy it.
        QDir(apps).removeRecursively();
        QDir().mkpath(apps);
        QFile::remove(marker);
        if (c.file != nullptr)
            guitest::writeFile(apps + "/" + c.file, c.entry.toUtf8());
        c.desktop != nullptr ? qputenv("XDG_CURRENT_DESKTOP", c.desktop) : qunsetenv("XDG_CURRENT_DESKTOP");
        // A known value makes the LD line in the marker tell whether the library path was handed
        // on or cleared.
        qputenv("LD_LIBRARY_PATH", "/opt/libs");
        // It has to exist before the call below, because it is what closes a notice that waits for
        // the user. One per case keeps the count to that case.
        NoticeCloser closer;
        EXPECT_EQ(inner::openNewInstaller(nullptr, apps), c.starts);
        if (c.starts) {
            // The centre runs as a process of its own and may still be working when the call
            // returns, so the test waits for the marker.
            ASSERT_TRUE(guitest::waitFor([&] { return QFile::exists(marker); }));
            EXPECT_EQ(guitest::readFile(marker), c.args);
            EXPECT_TRUE(closer.notices.isEmpty()) << qPrintable(closer.notices.join("|"));
        } else {
            // An ASSERT, since the next check reads the first element and an empty list has none.
            ASSERT_EQ(closer.notices.size(), 1);
            EXPECT_TRUE(closer.notices[0].contains("The software centre cannot be started"))
                << qPrintable(closer.notices[0]);
            // In the case with TryExec alone the centre does exist, so a marker here would mean
            // that TryExec was taken for the command.
            EXPECT_FALSE(QFile::exists(marker));
        }
    }
    QFile::remove(marker);
    QDir(apps).removeRecursively();
}

// On Ubuntu the download address goes to the browser, and only an https one: any other is
// refused with a notice. Without an address, and on other systems, the software centre starts.
TEST(Upgrade, DownloadAddressOnUbuntu)
{
    DesktopEnv restore;
    qunsetenv("XDG_CURRENT_DESKTOP");
    // This directory is not created, so the way to the software centre ends in its notice. That
    // makes the choice visible without starting a program.
    const QString apps = guitest::tmpDir() + "/no-applications";
    const struct {
        const char *name;
        const char *url;
        const char *distribution;
        // Counts what the catcher received. It handles https, its default scheme, so for the other
        // schemes it is the notice that shows the refusal.
        int opened;
        const char *notice;
    } cases[] = {
        {"https", "https://dl.example.com/client.deb", "ubuntu", 1, nullptr},
        {"http", "http://dl.example.com/client.deb", "ubuntu", 0, "not a secure (https) address"},
        {"another scheme", "file:///etc/passwd", "ubuntu", 0, "not a secure (https) address"},
        {"no scheme", "dl.example.com/client.deb", "ubuntu", 0, "not a secure (https) address"},
        {"no address: the software centre", "", "ubuntu", 0, "The software centre cannot be started"},
        {"another system: the software centre", "https://dl.example.com/client.deb", "uosLinux", 0,
         "The software centre cannot be started"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The handler for a scheme is process-wide; a catcher per case registers it with an empty
        // list and unregisters it at the end of the round.
        guitest::UrlCatcher browser;
        NoticeCloser closer;
        inner::startUpgrade(c.url, nullptr, c.distribution, apps);
        EXPECT_EQ(browser.opened.size(), c.opened);
        if (c.notice == nullptr) {
            EXPECT_TRUE(closer.notices.isEmpty()) << qPrintable(closer.notices.join("|"));
        } else {
            ASSERT_EQ(closer.notices.size(), 1);
            EXPECT_TRUE(closer.notices[0].contains(c.notice)) << qPrintable(closer.notices[0]);
        }
    }
}
