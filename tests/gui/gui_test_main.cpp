// Test main of the GUI: Qt offscreen, a private configuration folder, ui.log and UI_SOCKET per
// process, leak reports of system libraries suppressed by file.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>

#include "QN-LinuxUI/log.h"
#include "QN-LinuxUI/singleapp.h"
#include "tests/gui/gui_test_env.h"
#include "test_gui_paths.h"

extern "C" const char *__lsan_default_options()
{
    return "suppressions=" QN_GUI_LSAN_SUPP ":print_suppressions=0";
}

namespace guitest {

namespace {
// Empty until main has made the folder, so a path built earlier, in a static initializer say,
// would begin at the root: "/orch0".
QString g_tmp;
}

QString tmpDir()
{
    return g_tmp;
}

// A file that cannot be opened reads as an empty string, so requests() gives an empty list while
// there is no log.
QString readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(data);
}

QByteArray run(const QString &program, const QStringList &args, int *code, const QByteArray &input)
{
    QProcess p;
    p.start(program, args);
    if (!input.isEmpty())
        p.write(input);
    // Gives the child end of file once the input is written; a program that reads to the end, such
    // as "ip -batch -", would otherwise sit until the timeout.
    p.closeWriteChannel();
    p.waitForFinished(60000);
    if (code != nullptr)
        *code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return p.readAllStandardOutput();
}

bool waitFor(const std::function<bool()> &cond, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QTest::qWait(20);
    }
    return true;
}

OrchStandin::OrchStandin(const QString &names, const QString &prefix) : prefix_(prefix)
{
    static int n = 0;
    dir_ = QString("%1/orch%2").arg(g_tmp).arg(n++);
    QDir().mkpath(dir_);
    proc_.setProcessChannelMode(QProcess::SeparateChannels);
    proc_.start("/usr/bin/python3",
                {QString(QN_GUI_TEST_DIR) + "/orch_standin.py", "--dir", dir_, "--names", names, "--prefix", prefix});
    // Ends on the port or on the child's end, so a failed start does not cost the full two
    // minutes; port_ then stays 0 and ok() is false. "PORT 8443" gives 8443.
    waitFor(
        [this]() {
            if (proc_.canReadLine()) {
                const QByteArray line = proc_.readLine().trimmed();
                if (line.startsWith("PORT "))
                    port_ = line.mid(5).toInt();
            }
            return port_ > 0 || proc_.state() == QProcess::NotRunning;
        },
        120000);
}

OrchStandin::~OrchStandin()
{
    proc_.kill();
    proc_.waitForFinished(5000);
}

QString OrchStandin::caFile() const
{
    return dir_ + "/" + prefix_ + "ca.crt";
}

void OrchStandin::trustCa() const
{
    // Extends a copy of the current default, so the CAs already there remain. The addition lasts
    // for the rest of the process and does not reach sockets that already exist.
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificates(QSslCertificate::fromPath(caFile()));
    QSslConfiguration::setDefaultConfiguration(conf);
}

void OrchStandin::script(const QJsonObject &routes) const
{
    writeFile(dir_ + "/script.json", QJsonDocument(routes).toJson());
}

QList<QJsonObject> OrchStandin::requests() const
{
    QList<QJsonObject> out;
    // The log holds one JSON object per line; skipping empty parts keeps the final newline from
    // adding an empty object.
    for (const QString &line : readFile(dir_ + "/requests.jsonl").split('\n', Qt::SkipEmptyParts))
        out.append(QJsonDocument::fromJson(line.toUtf8()).object());
    return out;
}

namespace {

// Every test starts with empty settings, as it would in a process of its own: the settings file
// is the process's, and what one test stored (a session, a later date, a sign-in mode) would
// decide what the next one sees. Cleared through QSettings, which keeps what it read of the file.
class FreshSettings : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override
    {
        QSettings s(g_tmp + "/config/VT-Anchor/setting.conf", QSettings::NativeFormat);
        s.clear();
        s.sync();
    }
};

} // namespace

} // namespace guitest

int main(int argc, char **argv)
{
    // Writing to a socket or pipe whose other end has closed then fails with an error instead of
    // ending the whole test run.
    signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/qn-gui-test.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    guitest::g_tmp = tmpl;
    // The 0 keeps a platform the caller has already set; the two folders below are forced with 1.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("XDG_CONFIG_HOME", (guitest::g_tmp + "/config").toLocal8Bit().constData(), 1);
    setenv("XDG_RUNTIME_DIR", guitest::g_tmp.toLocal8Bit().constData(), 1);
    unsetenv("XDG_CURRENT_DESKTOP");
    unsetenv("LC_TIME");
    int rc;
    {
        // The inner block destroys the application before its folder is removed.
        QApplication app(argc, argv);
        Log::setLogPath(guitest::g_tmp + "/ui.log");
        SingleApp::setSocketPath(guitest::g_tmp + "/UI_SOCKET");
        ::testing::UnitTest::GetInstance()->listeners().Append(new guitest::FreshSettings);
        rc = RUN_ALL_TESTS();
        SingleApp::release();
    }
    QDir(guitest::g_tmp).removeRecursively();
    return rc;
}
