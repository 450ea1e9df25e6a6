// The diagnosis: its pure pieces (archive names, the capture-folder answer, the display report),
// whole runs against a stand-in `dispatch` tool and the stand-in orchestrator, the result panel
// and the main window's end-of-run slot.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include "QN-LinuxUI/configutil.h"
#include "QN-LinuxUI/diagnosisthread.h"
#include "QN-LinuxUI/dlgmain.h"
#include "QN-LinuxUI/log.h"
#include "QN-LinuxUI/util.h"
#include "QN-LinuxUI/widgediagnoseresult.h"
#include "tests/gui/diagnosis_test.h"
#include "tests/gui/gui_test_env.h"

namespace {

// Tests the diagnosis at three levels: static helpers against tables of input, whole
// DiagnosisThread runs, and the widgets that show the outcome. For a run, DiagProgramDir supplies
// log files and a scripted dispatch tool, OrchStandin answers scripted HTTP routes, and
// DiagReceiver collects what the thread sends to its window. A test sets these up, starts the
// thread, waits for its end or stops it, then reads back the files, the tool's argument record and
// the logged requests. Program folder, TMPDIR and ping targets are shared by the whole process, so
// each run test sets them before it starts a thread.
QString mode(const QString &path)
{
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link standing where a private file is
    // expected shows its own mode and not that of its target.
    if (lstat(QFile::encodeName(path).constData(), &st) != 0)
        return "missing";
    // The mask drops the file type and keeps the set-id and sticky bits, so a private folder reads
    // exactly "700" and one with an extra bit does not.
    return QString::number(st.st_mode & 07777, 8);
}

// A program folder with the service program's logs, the agent's database, ui.log and a
// `dispatch` tool that records its arguments one per line, "--" after each call (its dump hangs
// while the file "hang" exists; a call whose first argument is a line of the file "fail" says
// why on standard error and exits 1, as the real tool does when the datapath refuses it).
struct DiagProgramDir {
    QString dir;
    DiagProgramDir()
    {
        // Each instance gets a folder of its own (diagprog0, diagprog1 and so on), so the argument
        // record of one test never runs into that of the next.
        static int n = 0;
        dir = QString("%1/diagprog%2").arg(guitest::tmpDir()).arg(n++);
        QDir().mkpath(dir + "/qn_agent.d");
        // The last name is the counter-example: it matches none of the three programs and must not
        // turn up in the archive listing.
        for (const char *name : {"qn_agent.log", "qn_agent.log.0", "quiltnet_datapath.log", "quiltnet_datapath.log.1",
                                 "quiltnet_serviced.log", "quiltnet_serviced.log.0", "unrelated.log"})
            guitest::writeFile(dir + "/" + name, QByteArray("log of ") + name);
        guitest::writeFile(dir + "/ui.log", "ui log\n");
        guitest::writeFile(dir + "/PersistentConf.db", "database");
        // The arguments are written down before the tool fails or hangs, so refused and hanging
        // calls count in dispatchCalls() too. If a file "errtext" exists, its bytes replace the
        // usual failure text. The exec makes sleep take over the shell's process, so ending the
        // tool ends the sleep with it.
        guitest::writeFile(dir + "/dispatch",
                           "#!/bin/sh\n"
                           "d=$(dirname \"$0\")\n"
                           "# A switch takes a moment before it counts, as a real one would.\n"
                           "if [ \"$1\" != diagnose ]; then sleep 0.2; fi\n"
                           "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/dispatch.args\"; done\n"
                           "echo -- >> \"$d/dispatch.args\"\n"
                           "if [ -e \"$d/fail\" ] && grep -qxF -- \"$1\" \"$d/fail\"; then\n"
                           "  if [ -e \"$d/errtext\" ]; then cat \"$d/errtext\" >&2; exit 1; fi\n"
                           "  echo \"dispatch $1 failed: Permission denied\" >&2; exit 1\n"
                           "fi\n"
                           "if [ \"$1\" = diagnose ]; then\n"
                           "  if [ -e \"$d/hang\" ]; then exec sleep 60; fi\n"
                           "  echo dump > \"$2\"\n"
                           "fi\n"
                           "exit 0\n");
        // The thread starts this as a program, which needs the execute bit.
        QFile::setPermissions(dir + "/dispatch", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        Util::setProgramDirForTest(dir);
    }
    ~DiagProgramDir() { Util::setProgramDirForTest(QString()); }
    // Each entry is one call with every argument on its own line: "set_orvex_pcapEnable/engine=0
    // 1" is a single argument with a space in it, while a dump shows as "diagnose", a line feed
    // and the file path.
    QStringList dispatchCalls() const
    {
        return guitest::readFile(dir + "/dispatch.args").split("--\n", Qt::SkipEmptyParts);
    }
};

// Points TMPDIR, which QDir::tempPath() reads, at the test folder for one scope. The member
// initialiser runs before the constructor's body, so the old value is read before it is
// overwritten.
struct TempDirHere {
    QByteArray old = qgetenv("TMPDIR");
    TempDirHere() { qputenv("TMPDIR", guitest::tmpDir().toUtf8()); }
    ~TempDirHere() { qputenv("TMPDIR", old); }
};

void seedOrch(const guitest::OrchStandin &orch)
{
    ConfigUtil::writeValue(ConfigUtil::AUTHURL, orch.base() + "/api/mobile/v2/auth");
    ConfigUtil::writeValue(ConfigUtil::TOKEN, "tokDiag");
    ConfigUtil::writeValue(ConfigUtil::CUSTOMERID, "1024");
    ConfigUtil::writeValue(ConfigUtil::CPE_ID, 77);
    ConfigUtil::writeValue(ConfigUtil::SERIAL, "0123456789ABCDEF0123456789ABCDEF");
    ConfigUtil::writeValue(ConfigUtil::DIAGNOSIS_FAIL, 0);
}

QJsonObject reply(int status, const QJsonObject &body)
{
    return QJsonObject{{"status", status}, {"body", body}};
}

// Compares the path alone, whatever the method, and keeps repeats, so a size of 1 also rules out a
// second attempt.
QList<QJsonObject> requestsTo(const guitest::OrchStandin &orch, const QString &path)
{
    QList<QJsonObject> out;
    for (const QJsonObject &r : orch.requests())
        if (r.value("path").toString() == path)
            out << r;
    return out;
}

// A body that is not a JSON object gives an empty object, whose fields read as their defaults.
// Checks below therefore pass a default that differs from the expected value where the usual one
// would hide a missing field.
QJsonObject bodyOf(const QJsonObject &request)
{
    return QJsonDocument::fromJson(request.value("body").toString().toUtf8()).object();
}

// Starts a run and waits until the thread is done.
bool runToEnd(DiagnosisThread &t, bool connected, const QVariant &type = QVariant())
{
    // A refused start has to return at once: the thread would never report itself finished and the
    // wait below would use up its whole limit.
    if (!t.startRun(connected, type))
        return false;
    return guitest::waitFor([&t]() { return t.isFinished(); }, 120000);
}

} // namespace

// The part before the first dot is matched as a whole and everything after it is kept, rotation
// number and .gz included. That is why "qn_agent" alone is renamed while "qn_agentx.log" stays as
// it is.
TEST(Diagnosis, LogNamesInTheArchive)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"qn_agent.log", "zovorivu.log"},
        {"qn_agent.log.0", "zovorivu.log.0"},
        {"quiltnet_datapath.log.1", "qnconn.log.1"},
        {"quiltnet_serviced.log", "service.log"},
        {"quiltnet_serviced.log.2.gz", "service.log.2.gz"},
        {"qn_agent", "zovorivu"},
        {"qn_agentx.log", "qn_agentx.log"},
        {"other.log", "other.log"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DiagnosisThread::archiveFileName(c.in), c.out) << c.in;
}

TEST(Diagnosis, ArchiveNameAndAddresses)
{
    const QString date = QDateTime(QDate(2025, 3, 3), QTime(20, 5, 9)).toString("yyyyMMdd_hhmmss");
    EXPECT_EQ(DiagnosisThread::archiveName("0123456789ABCDEF0123456789ABCDEF", date),
              "linux_0123456789_20250303_200509.tar.gz");
    // A serial shorter than ten bytes is used whole, without padding.
    EXPECT_EQ(DiagnosisThread::archiveName("ABC", date), "linux_ABC_20250303_200509.tar.gz");
    // Ten bytes of the serial's UTF-8 form, fewer where the tenth would split a character.
    EXPECT_EQ(DiagnosisThread::archiveName(QString::fromUtf8("012345678中") + QString(22, 'A'), date),
              "linux_012345678_20250303_200509.tar.gz");
    // Seven digits and the three-byte character make exactly ten bytes, so the character stays. In
    // the case above, nine digits and the same character would make twelve, so only the digits
    // remain.
    EXPECT_EQ(DiagnosisThread::archiveName(QString::fromUtf8("0123456中") + QString(24, 'A'), date),
              QString::fromUtf8("linux_0123456中_20250303_200509.tar.gz"));

    const QString auth = "https://orch.example/api/mobile/v2/auth";
    EXPECT_EQ(DiagnosisThread::uploadUrlAddress(auth), "https://orch.example/api/mobile/v2/log/url");
    EXPECT_EQ(DiagnosisThread::reportAddress(auth), "https://orch.example/api/mobile/v2/log/result");
    EXPECT_EQ(DiagnosisThread::upgradeNoticeAddress(auth), "https://orch.example/api/mobile/v2/upgradeNotice");
    // Without a slash there is no last segment to replace. The upload address then comes back
    // unchanged, but the report address is empty, so callers cannot treat the two alike.
    EXPECT_EQ(DiagnosisThread::uploadUrlAddress("noslash"), "noslash");
    EXPECT_EQ(DiagnosisThread::reportAddress("noslash"), "");
    EXPECT_EQ(DiagnosisThread::upgradeNoticeAddress("https://h/x"), "https://h/x");
}

TEST(Diagnosis, PcapDirAnswer)
{
    // The folder is the whole line after the one that holds the marks, inner spaces included, and
    // the marks may stand in the middle of other text. The line must be closed by a line feed:
    // "/no/end" without one gives an empty answer instead of a path that may have been cut short.
    // A shorter row of marks does not count.
    const struct {
        QByteArray out;
        const char *dir;
    } cases[] = {
        {"pcap folder\n##############\n/var/pcap/dp\n##############\n", "/var/pcap/dp"},
        {"x ############## y\nsecond line\nthird\n", "second line"},
        {"##############\n/a b/c\n", "/a b/c"},
        {"##############\n/no/end", ""},
        {"############## no line feed", ""},
        {"############\n/too/few/marks\n", ""},
        {QByteArray("##############\n/a\0/b\n", 19), ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DiagnosisThread::pcapDirFromOutput(c.out), c.dir) << c.out.constData();
}

TEST(Diagnosis, DisplayReportLines)
{
    // The order matters: the report prints these names in the same order, and the loop further
    // down expects vars[i] at lines[17 + i].
    const char *vars[] = {"QT_AUTO_SCREEN_SCALE_FACTOR",
                          "QT_SCALE_FACTOR",
                          "QT_SCREEN_SCALE_FACTORS",
                          "QT_FONT_DPI",
                          "QT_SCALE_FACTOR_ROUNDING_POLICY",
                          "QT_ENABLE_HIGHDPI_SCALING",
                          "GDK_SCALE",
                          "GDK_DPI_SCALE",
                          "XCURSOR_SIZE"};
    QList<QByteArray> saved;
    for (const char *v : vars) {
        saved << qgetenv(v);
        // Cleared so that the desktop on which the test runs cannot put its own scaling values
        // into the report.
        qunsetenv(v);
    }
    qputenv("XDG_SESSION_TYPE", "x11");
    DisplayFacts f;
    f.enableHighDpiScaling = true;
    f.platformName = "xcb";
    f.primaryScreen = "HDMI-1";
    DisplayScreenFacts a;
    a.name = "HDMI-1";
    a.physicalSize = QSizeF(344, 194);
    a.geometry = QRect(0, 0, 1920, 1080);
    // The estimate divides by 96: 144 gives the 1.5 expected for this screen, and 96 gives the 1
    // expected for the second.
    a.logicalDpi = 144;
    a.refreshRate = 60;
    DisplayScreenFacts b = a;
    b.name = "DP-2";
    b.geometry = QRect(1920, 0, 1280, 1024);
    b.logicalDpi = 96;
    b.refreshRate = 59.9501;
    f.screens = {a, b};
    DisplayCommandOutputs out;
    const QStringList lines = DiagnosisThread::displayReportLines(f, out);
    // Put back before the first assertion, because a failing ASSERT leaves the function at once.
    for (int i = 0; i < 9; ++i)
        qputenv(vars[i], saved[i]);

    // Finds a section by its title, or gives -1. The lines of the application section are not
    // counted here, so what follows it has no fixed index.
    auto at = [&lines](const QString &label) {
        for (int i = 0; i < lines.size(); ++i)
            if (lines[i].startsWith(label))
                return i;
        return -1;
    };
    ASSERT_GE(lines.size(), 45);
    EXPECT_EQ(lines[0], QString(44, '='));
    EXPECT_EQ(lines[1], "       DPI / Display Diagnostics");
    // A title carries its leading line feed inside the same list entry, so the blank line before a
    // section does not take an index of its own.
    EXPECT_EQ(lines[3], "\n[System Info]");
    EXPECT_EQ(lines[7], "  Session Type: \"x11\"");
    EXPECT_EQ(lines[12], "  AA_EnableHighDpiScaling: true");
    EXPECT_EQ(lines[15], "  Platform Plugin: \"xcb\"");
    // With no scaling variable set, each reads its name and two double quotes.
    EXPECT_EQ(lines[16], "\n[DPI Environment Variables]");
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(lines[17 + i], QString("  %1: \"\"").arg(vars[i]));
    EXPECT_EQ(lines[27], "  Screen Count: 2");
    EXPECT_EQ(lines[28], "  Primary Screen: \"HDMI-1\"");
    EXPECT_EQ(lines[29], "\n  --- Screen 0 : \"HDMI-1\" ---");
    EXPECT_EQ(lines[30], "    Physical Size (mm): QSizeF(344, 194)");
    EXPECT_EQ(lines[31], "    Geometry (px): QRect(0,0 1920x1080)");
    EXPECT_EQ(lines[41], "    Refresh Rate: 60 Hz");
    EXPECT_EQ(lines[42], "    Scale Factor Estimate (logicalDPI/96): 1.5");
    // Each screen takes 14 entries, its title included: screen 0 fills 29 to 42 and screen 1 fills
    // 43 to 56. An entry added to the screen block therefore moves the second screen's indexes by
    // one more than the first's, and those of all later sections by two.
    EXPECT_EQ(lines[43], "\n  --- Screen 1 : \"DP-2\" ---");
    EXPECT_EQ(lines[55], "    Refresh Rate: 59.9501 Hz");
    EXPECT_EQ(lines[56], "    Scale Factor Estimate (logicalDPI/96): 1");
    EXPECT_EQ(lines[57], "\n[Application Info]");
    // xrdb that did not answer; no gsettings, no kdeglobals: the section has its title only.
    const int x11 = at("\n[X11 DPI Configuration]");
    ASSERT_GT(x11, 0);
    EXPECT_EQ(lines[x11 + 1], "    (Unable to query xrdb)");
    EXPECT_EQ(lines[x11 + 2], "\n[Desktop Environment Scaling]");
    EXPECT_EQ(lines.mid(x11 + 3),
              (QStringList{"\n" + QString(44, '='), "       Diagnostics Complete", QString(44, '=')}));

    // The xrdb, gsettings and kdeglobals lines.
    out.xrdbFinished = true;
    // Lines are trimmed at both ends but keep their inner tab. Three of the four must come back;
    // the cursor theme has nothing to do with scaling and is dropped.
    out.xrdb = "Xft.dpi:\t192\nXcursor.theme:\tAdwaita\n  *SOMEDPI: 2 \nscaling.x: 1\n";
    out.gsettingsFinished[0] = true;
    out.gsettings[0] = "uint32 0\n";
    // The three answers cover three cases: text from a command that finished is printed, a
    // finished one with only blanks is left out, and the third has text but is not marked
    // finished, so it is left out as well.
    out.gsettingsFinished[1] = true;
    out.gsettings[1] = "  \n";
    out.gsettings[2] = "['x']";
    out.kdeglobalsRead = true;
    // The keys are picked up from any group, here [General] and [KScreen], with the blanks around
    // them removed. Group titles and other keys such as Name are skipped.
    out.kdeglobals = "[General]\nforceFontDPI=120\n XftDpi=5 \nName=Breeze\n[KScreen]\nScaleFactor=1.5\n";
    const QStringList more = DiagnosisThread::displayReportLines(f, out);
    const int x = more.indexOf("\n[X11 DPI Configuration]");
    EXPECT_EQ(more.mid(x + 1, 3), (QStringList{"    Xft.dpi:\t192", "    *SOMEDPI: 2", "    scaling.x: 1"}));
    EXPECT_EQ(more.mid(x + 4, 5),
              (QStringList{"\n[Desktop Environment Scaling]", "  GNOME scaling-factor: \"uint32 0\"",
                           "  KDE: forceFontDPI=120", "  KDE: XftDpi=5", "  KDE: ScaleFactor=1.5"}));
    // xrdb did answer this time but named nothing of interest, which must read differently from a
    // query that failed.
    out.xrdb = "Xcursor.theme:\tAdwaita\n";
    const QStringList none = DiagnosisThread::displayReportLines(f, out);
    EXPECT_EQ(none[none.indexOf("\n[X11 DPI Configuration]") + 1], "    (No DPI/Xft related entries found)");
}

// A connected run end to end in-process: switches in order, the renamed logs in a private
// folder, the archive uploaded whole and the result reported.
TEST(DiagnosisRun, ConnectedRunUploadsArchive)
{
    // Declared first, so it is undone last, after the other fixtures are gone.
    TempDirHere tmp;
    DiagProgramDir prog;
    guitest::OrchStandin orch;
    ASSERT_TRUE(orch.ok());
    orch.trustCa();
    seedOrch(orch);
    orch.script(QJsonObject{
        {"POST /api/mobile/v2/log/url",
         reply(200, {{"code", 0}, {"uploadUrl", orch.base() + "/upload/77"}, {"requestId", "rq1"}, {"logId", "lg1"}})},
        {"PUT /upload/77", reply(200, {})},
        {"POST /api/mobile/v2/log/result", reply(200, {{"code", 0}})},
    });
    // A link planted under the old fixed name must not steer the clearing step.
    const QString victim = guitest::tmpDir() + "/victim";
    QDir().mkpath(victim);
    guitest::writeFile(victim + "/keep.txt", "keep");
    QFile::link(victim, QDir::tempPath() + "/linux_diagnosis");

    // Loopback answers without any network, which is what allows networkOK to be expected true.
    DiagnosisThread::pingTargets = QStringList{"127.0.0.1"};
    DiagReceiver main;
    // With true the run reports its end to the receiver. An instance made with false, as in
    // UploadOutcomes, does so only after a password reset.
    auto *t = new DiagnosisThread(true, &main);
    ASSERT_TRUE(runToEnd(*t, true));
    // The result comes through the event loop and can arrive after the thread itself has finished,
    // so it needs a wait of its own.
    ASSERT_TRUE(guitest::waitFor([&main]() { return !main.results.empty(); }));
    EXPECT_TRUE(main.results[0].networkOK);
    EXPECT_TRUE(main.results[0].orchOK);
    EXPECT_FALSE(main.results[0].resetPassword);
    EXPECT_TRUE(QFile::exists(victim + "/keep.txt"));

    const QString work = t->workPath();
    EXPECT_TRUE(work.endsWith("/linux_diagnosis"));
    // The last part of the path stays linux_diagnosis because the archive's entries carry it as
    // their top folder. Privacy comes from the parent: a folder of mode 700 that is not the
    // temporary folder itself, where the planted link lies.
    const QString priv = QFileInfo(work).path();
    EXPECT_NE(priv, QDir::tempPath());
    EXPECT_EQ(mode(priv), "700");
    const QStringList calls = prog.dispatchCalls();
    // The order is the point: the capture folder is set before either capture is switched on, the
    // dumps are taken while both are on, and both are switched off at the end. A capture started
    // before its folder was set would not be bound to write into the work folder.
    EXPECT_EQ(calls,
              (QStringList{"set_pcap_dir/" + work + "\n", "set_orvex_pcapEnable/engine=0 1\n", "set_dp_pcap/1\n",
                           "diagnose\n" + work + "/dispatchStart.log\n", "diagnose\n" + work + "/dispatchEnd.log\n",
                           "set_orvex_pcapEnable/engine=0 0\n", "set_dp_pcap/0\n"}));

    const QString archive = t->archivePath();
    EXPECT_EQ(QFileInfo(archive).path(), priv);
    // The archive and the copied database hold the machine's own data, so each must be closed to
    // other users by its own mode as well as by the folder's.
    EXPECT_EQ(mode(archive), "600");
    EXPECT_EQ(mode(work + "/PersistentConf.db"), "600");
    QStringList listed = QString::fromUtf8(guitest::run("tar", {"-tzf", archive})).split('\n', Qt::SkipEmptyParts);
    // The order in which tar lists a folder is not fixed. The plain sort puts capitals first,
    // hence PersistentConf.db ahead of device.log.
    listed.sort();
    EXPECT_EQ(listed,
              (QStringList{"linux_diagnosis/", "linux_diagnosis/PersistentConf.db", "linux_diagnosis/device.log",
                           "linux_diagnosis/dispatchEnd.log", "linux_diagnosis/dispatchStart.log",
                           "linux_diagnosis/network.log", "linux_diagnosis/qnconn.log", "linux_diagnosis/qnconn.log.1",
                           "linux_diagnosis/service.log", "linux_diagnosis/service.log.0", "linux_diagnosis/ui.log",
                           "linux_diagnosis/zovorivu.log", "linux_diagnosis/zovorivu.log.0"}));
    EXPECT_EQ(guitest::readFile(work + "/zovorivu.log.0"), "log of qn_agent.log.0");
    const QString device = guitest::readFile(work + "/device.log");
    EXPECT_TRUE(device.startsWith("Architecture: "));
    EXPECT_TRUE(device.contains(QString(63, '=') + "\ncmdline: cat /etc/hosts\n"));
    EXPECT_TRUE(guitest::readFile(work + "/network.log").contains("127.0.0.1"));

    const QList<QJsonObject> ask = requestsTo(orch, "/api/mobile/v2/log/url");
    ASSERT_EQ(ask.size(), 1);
    const QJsonObject askBody = bodyOf(ask[0]);
    EXPECT_EQ(askBody.value("fileName").toString(), QFileInfo(archive).fileName());
    EXPECT_EQ(askBody.value("fileSize").toInt(), QFileInfo(archive).size());
    // No type was given to startRun, and 0 must still be sent. The default of -1 tells a missing
    // field from a real 0.
    EXPECT_EQ(askBody.value("type").toInt(-1), 0);
    EXPECT_EQ(askBody.value("cpeId").toInt(), 77);
    EXPECT_EQ(askBody.value("customerId").toString(), "1024");
    EXPECT_EQ(ask[0].value("headers").toObject().value("X-QN-AUTH-HEADER").toString(), "tokDiag");
    const QList<QJsonObject> put = requestsTo(orch, "/upload/77");
    ASSERT_EQ(put.size(), 1);
    EXPECT_EQ(put[0].value("method").toString(), "PUT");
    EXPECT_EQ(put[0].value("headers").toObject().value("Content-Type").toString(), "application/gzip");
    QFile a(archive);
    ASSERT_TRUE(a.open(QIODevice::ReadOnly));
    EXPECT_EQ(put[0].value("sha256").toString(),
              QString::fromLatin1(QCryptographicHash::hash(a.readAll(), QCryptographicHash::Sha256).toHex()));
    const QList<QJsonObject> result = requestsTo(orch, "/api/mobile/v2/log/result");
    ASSERT_EQ(result.size(), 1);
    const QJsonObject rb = bodyOf(result[0]);
    EXPECT_EQ(rb.value("errorCode").toInt(), 200);
    EXPECT_EQ(rb.value("uploaded").toBool(), true);
    EXPECT_EQ(rb.value("logId").toString(), "lg1");
    EXPECT_EQ(rb.value("requestId").toString(), "rq1");
    // The time is in whole seconds since the epoch; a value in milliseconds would be far outside
    // the 120 allowed here.
    EXPECT_NEAR(rb.value("uploadedTime").toDouble(), QDateTime::currentSecsSinceEpoch(), 120);
    EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::DIAGNOSIS_FAIL, -1).toInt(), 0);
    DiagnosisThread::dispose(t);
    // This removes the planted link and not the folder it leads to, so later runs in the same
    // temporary folder start without it.
    QFile::remove(QDir::tempPath() + "/linux_diagnosis");
}

// The outcomes of the upload step, each from a fresh run of a main-window instance (silent
// unless the password was reset elsewhere).
TEST(DiagnosisRun, UploadOutcomes)
{
    TempDirHere tmp;
    DiagProgramDir prog;
    guitest::OrchStandin orch;
    ASSERT_TRUE(orch.ok());
    orch.trustCa();
    seedOrch(orch);
    // Only the upload step matters in these rows, so nothing is pinged.
    DiagnosisThread::pingTargets = QStringList();
    // A plain-http listener: the archive must never reach it.
    QTcpServer plain;
    ASSERT_TRUE(plain.listen(QHostAddress::LocalHost));
    const QString plainUrl = QString("http://127.0.0.1:%1/upload").arg(plain.serverPort());
    const QJsonObject url{{"code", 0}, {"uploadUrl", plainUrl}, {"requestId", "r"}, {"logId", "l"}};

    struct Case {
        const char *name;
        QJsonObject routes;
        int fail;      // DIAGNOSIS_FAIL after the run
        int errorCode; // of the result report, 0: no report
        bool orchOK;
        QStringList notices; // in order
        bool shown;          // the end call reached the window (password reset)
    };
    const QJsonObject kicked401{
        {"code", 401}, {"message", "password changed"}, {"parameters", QJsonObject{{"invalidReasonCode", 1}}}};
    // In these rows DIAGNOSIS_FAIL marks a run that the server heard nothing about. An unusable
    // upload address is still reported, with 10001, so the mark stays 0. When the request for the
    // address is itself refused, no report follows and the mark becomes 1.
    const std::vector<Case> cases = {
        // Plain http upload address: nothing is sent there, the report says 10001.
        {"http upload address",
         {{"POST /api/mobile/v2/log/url", reply(200, url)}, {"POST /api/mobile/v2/log/result", reply(200, {})}},
         0,
         10001,
         true,
         {},
         false},
        {"upload URL refused", {{"POST /api/mobile/v2/log/url", reply(500, {{"code", 500}})}}, 1, 0, false, {}, false},
        {"401 with reason 1 and password",
         {{"POST /api/mobile/v2/log/url", reply(401, kicked401)}},
         1,
         0,
         false,
         {"changePass", "logout 1100"},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        orch.script(c.routes);
        const int before = orch.requests().size();
        ConfigUtil::writeValue(ConfigUtil::DIAGNOSIS_FAIL, 0);
        DiagReceiver main;
        auto *t = new DiagnosisThread(false, &main);
        // The thread stands still in these two signals until the main thread has run the slot. The
        // wait in runToEnd() must therefore keep handling events; a plain blocking wait for the
        // thread would lock both up.
        QObject::connect(t, &DiagnosisThread::showChangePassDialog, &main, &DiagReceiver::onChangePass,
                         Qt::BlockingQueuedConnection);
        QObject::connect(t, &DiagnosisThread::showKickedoutDialog, &main, &DiagReceiver::onKicked,
                         Qt::BlockingQueuedConnection);
        QObject::connect(t, &DiagnosisThread::notifyLogout, &main, &DiagReceiver::onLogout);
        ASSERT_TRUE(runToEnd(*t, false, 1));
        // notifyLogout is delivered through the event loop without the thread waiting for it, so
        // it may still be pending when the run has ended.
        QTest::qWait(50);
        EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::DIAGNOSIS_FAIL, -1).toInt(), c.fail);
        // The trigger type given to startRun, here 1, is stored along with the mark.
        if (c.fail == 1) {
            EXPECT_EQ(ConfigUtil::getvalue(ConfigUtil::DIAGNOSIS_TRIGGER_TYPE, -1).toInt(), 1);
        }
        EXPECT_EQ(t->orchOK(), c.orchOK);
        EXPECT_EQ(main.notices, c.notices);
        EXPECT_EQ(main.results.size(), c.shown ? 1u : 0u);
        if (c.shown) {
            EXPECT_TRUE(main.results[0].resetPassword);
        }
        const QList<QJsonObject> reqs = orch.requests().mid(before);
        bool reported = false;
        for (const QJsonObject &r : reqs) {
            EXPECT_NE(r.value("method").toString(), "PUT");
            if (r.value("path").toString() == "/api/mobile/v2/log/result") {
                reported = true;
                const QJsonObject b = bodyOf(r);
                EXPECT_EQ(b.value("errorCode").toInt(), c.errorCode);
                // The default of true makes a report without the field fail, as the usual default
                // of false would hide it.
                EXPECT_FALSE(b.value("uploaded").toBool(true));
                EXPECT_FALSE(b.value("reason").toString().isEmpty());
            }
        }
        EXPECT_EQ(reported, c.errorCode != 0);
        // Allows a late connection a tenth of a second to show up. No row may connect here, not
        // even the one whose answer names this address.
        EXPECT_FALSE(plain.waitForNewConnection(100));
        // The receiver was handed to the thread and ends with this row, so the thread has to go
        // first.
        DiagnosisThread::dispose(t);
    }
}

// One run at a time across instances; the owner's stop ends a run that waits on the network.
TEST(DiagnosisRun, OneRunAtATimeAndBoundedStop)
{
    TempDirHere tmp;
    DiagProgramDir prog;
    guitest::OrchStandin orch;
    ASSERT_TRUE(orch.ok());
    orch.trustCa();
    seedOrch(orch);
    DiagnosisThread::pingTargets = QStringList();
    QJsonObject slow = reply(200, {{"code", 0}});
    // The held-back answer keeps the run inside its network wait while the test tries to start
    // others and then stops it.
    slow.insert("delay", 30);
    orch.script(QJsonObject{{"POST /api/mobile/v2/log/url", slow}});
    DiagReceiver main;
    auto *a = new DiagnosisThread(true, &main);
    auto *b = new DiagnosisThread(false, &main);
    ASSERT_TRUE(a->startRun(false));
    // The limit holds for the whole process: the second instance is refused although it has never
    // run, and the first is refused a second start.
    EXPECT_FALSE(b->startRun(true, 1));
    EXPECT_FALSE(a->startRun(false));
    // Stopping before the request has arrived would test an earlier step and not the network wait.
    ASSERT_TRUE(guitest::waitFor([&orch]() { return !requestsTo(orch, "/api/mobile/v2/log/url").isEmpty(); }, 60000));
    // A QPointer turns null when its object is destroyed, which shows that dispose() deletes the
    // thread before it returns and not at some later time.
    QPointer<DiagnosisThread> pa(a);
    QElapsedTimer timer;
    timer.start();
    DiagnosisThread::dispose(a, 10000);
    // Staying below the limit given to dispose() shows that the stop itself ended the run and not
    // the limit running out.
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_TRUE(pa.isNull());
    EXPECT_FALSE(DiagnosisThread::anyRunning());
    QTest::qWait(50);
    // This instance was made with true and would have reported a normal end. A stopped run must
    // stay silent, because its owner may be closing.
    EXPECT_TRUE(main.results.empty());
    // The other instance may run now.
    orch.script(QJsonObject{{"POST /api/mobile/v2/log/url", reply(500, {})}});
    EXPECT_TRUE(runToEnd(*b, false));
    DiagnosisThread::dispose(b);
}

// A connected run stopped while the datapath dump hangs: the owner's wait stays bounded and the
// captures are still switched off.
TEST(DiagnosisRun, StoppedRunSwitchesCapturesOff)
{
    TempDirHere tmp;
    DiagProgramDir prog;
    guitest::writeFile(prog.dir + "/hang", "");
    DiagnosisThread::pingTargets = QStringList();
    DiagReceiver main;
    auto *t = new DiagnosisThread(true, &main);
    ASSERT_TRUE(t->startRun(true));
    // The three calls are the capture folder and the two switches; the dump comes next. The short
    // wait after this lets it start, so that the stop meets a tool that is hanging.
    ASSERT_TRUE(guitest::waitFor([&prog]() { return prog.dispatchCalls().size() >= 3; }, 30000));
    QTest::qWait(300);
    QElapsedTimer timer;
    timer.start();
    DiagnosisThread::dispose(t, 10000);
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_FALSE(DiagnosisThread::anyRunning());
    const QStringList calls = prog.dispatchCalls();
    // Only the last two calls are compared, as the number before them depends on where the stop
    // struck. The tool sleeps 0.2 s before it records a switch, so a stop that did not let these
    // calls finish would leave them out of the record.
    ASSERT_GE(calls.size(), 2);
    EXPECT_EQ(calls.mid(calls.size() - 2).join("").toStdString(), "set_orvex_pcapEnable/engine=0 0\nset_dp_pcap/0\n");
    QTest::qWait(50);
    EXPECT_TRUE(main.results.empty());
}

// A switch or dump that the datapath refuses is reported on the log page with what the tool
// said; the calls that pass report nothing, and the run goes on to its archive.
TEST(DiagnosisRun, FailedDispatchCallsAreReported)
{
    TempDirHere tmp;
    DiagProgramDir prog;
    guitest::OrchStandin orch;
    ASSERT_TRUE(orch.ok());
    orch.trustCa();
    seedOrch(orch);
    orch.script(QJsonObject{{"POST /api/mobile/v2/log/url", reply(500, {})}});
    // Each line is compared with the whole first argument: "set_dp_pcap/0" fails while
    // "set_dp_pcap/1" passes, and "diagnose" refuses both dumps whatever file they name.
    guitest::writeFile(prog.dir + "/fail", "set_orvex_pcapEnable/engine=0 1\nset_dp_pcap/0\ndiagnose\n");
    DiagnosisThread::pingTargets = QStringList();
    // The log starts empty, so that a line left by an earlier test cannot pass for one of this
    // run.
    QFile::remove(Log::logPath());
    qInstallMessageHandler(Log::messageOut);
    DiagReceiver main;
    auto *t = new DiagnosisThread(false, &main);
    const bool ended = runToEnd(*t, true);
    // The handler belongs to the whole process and is taken out before the assertion, which would
    // otherwise leave the test with it still in place.
    qInstallMessageHandler(nullptr);
    ASSERT_TRUE(ended);
    // The same seven calls as in a run without failures: a refused switch neither ends the
    // sequence nor is tried again.
    EXPECT_EQ(prog.dispatchCalls().size(), 7);
    const QString log = guitest::readFile(Log::logPath());
    const QString work = t->workPath();
    // The message is split in two because the thread names the full command, file path included,
    // while the tool's own text repeats only its first argument.
    const struct {
        QString first, rest;
        bool reported;
    } cases[] = {
        {"set_pcap_dir/" + work, "", false},
        {"set_orvex_pcapEnable/engine=0 1", "", true},
        {"set_dp_pcap/1", "", false},
        {"diagnose", " " + work + "/dispatchStart.log", true},
        {"diagnose", " " + work + "/dispatchEnd.log", true},
        {"set_orvex_pcapEnable/engine=0 0", "", false},
        {"set_dp_pcap/0", "", true},
    };
    for (const auto &c : cases) {
        const QString line = "The diagnosis command dispatch " + c.first + c.rest + " failed (exit code 1): dispatch " +
                             c.first + " failed: Permission denied";
        // Checked both ways, so a line about a call that passed fails the test just as a missing
        // one does.
        EXPECT_EQ(log.contains(line), c.reported) << line.toStdString() << "\n" << log.toStdString();
    }
    EXPECT_FALSE(t->archivePath().isEmpty());
    EXPECT_TRUE(QFile::exists(t->archivePath()));
    DiagnosisThread::dispose(t);
}

// What a failed call said is kept to its first 4 KiB for the log page, ending on a whole
// character: a cut inside one would show as a replacement character.
TEST(DiagnosisRun, FailedCallsTextIsCutBeforeAWholeCharacter)
{
    TempDirHere tmp;
    DiagProgramDir prog;
    guitest::OrchStandin orch;
    ASSERT_TRUE(orch.ok());
    orch.trustCa();
    seedOrch(orch);
    orch.script(QJsonObject{{"POST /api/mobile/v2/log/url", reply(500, {})}});
    guitest::writeFile(prog.dir + "/fail", "set_dp_pcap/1\n");
    // The limit is 4096 bytes. With 4094 letters, the three-byte character would end at byte 4097,
    // so it is dropped whole and the kept text ends at 4094, two bytes short of the limit.
    const QByteArray kept(4094, 'a');
    guitest::writeFile(prog.dir + "/errtext", kept + "\xE4\xB8\xAD" + QByteArray(100, 'b'));
    DiagnosisThread::pingTargets = QStringList();
    QFile::remove(Log::logPath());
    qInstallMessageHandler(Log::messageOut);
    DiagReceiver main;
    auto *t = new DiagnosisThread(false, &main);
    const bool ended = runToEnd(*t, true);
    qInstallMessageHandler(nullptr);
    ASSERT_TRUE(ended);
    const QString log = guitest::readFile(Log::logPath());
    // The line feed right after the letters proves that nothing of the character or of the text
    // behind it was kept.
    EXPECT_TRUE(log.contains("The diagnosis command dispatch set_dp_pcap/1 failed (exit code 1): " + kept + "\n"))
        << log.right(300).toStdString();
    // U+FFFD is what decoding puts in place of a broken character, so finding it would mean that
    // the cut fell inside one.
    EXPECT_FALSE(log.contains(QChar(0xFFFD)));
    EXPECT_FALSE(log.contains("bbb"));
    DiagnosisThread::dispose(t);
}

TEST(DiagnosisPanel, RowsAndMainWindowSlot)
{
    WidgeDiagnoseResult panel;
    EXPECT_EQ(panel.size(), QSize(232, 92));
    // The rows change one value at a time, which shows that each label and mark follows its own
    // argument and that a mark once set to the warning goes back to the tick.
    const struct {
        bool net, orch;
        const char *netText, *orchText;
    } rows[] = {
        {true, false, "Network Normal", "Orchestrator Not Connected"},
        {false, true, "Network Anormaly", "Orchestrator Connected"},
        {true, true, "Network Normal", "Orchestrator Connected"},
    };
    for (const auto &r : rows) {
        panel.setDiagnoseResult(r.net, r.orch);
        EXPECT_EQ(panel.form()->labelNet->text(), r.netText);
        EXPECT_EQ(panel.form()->labelOrch->text(), r.orchText);
        const QPixmap netPic = panel.form()->labelNetPic->pixmap(Qt::ReturnByValue);
        const QPixmap tick(":/AeroSpan/res/right1x.png");
        const QPixmap warn(":/AeroSpan/res/warning.png");
        // Pixmaps have no comparison of their own, so the pictures are compared as images, pixel
        // by pixel.
        EXPECT_EQ(netPic.toImage(), (r.net ? tick : warn).toImage());
        EXPECT_LE(netPic.height(), panel.form()->labelNetPic->height()) << "the mark is shown whole, unscaled";
        EXPECT_EQ(panel.form()->labelOrchPic->pixmap(Qt::ReturnByValue).toImage(), (r.orch ? tick : warn).toImage());
    }
    panel.show();
    panel.form()->pushBtnClose->click();
    EXPECT_FALSE(panel.isVisible());

    // The main window: shown with a 5 s timer, replaced by a second result, hidden by closeDiagnosis.
    DiagProgramDir prog;
    // A loopback address keeps whatever the main window sends away from a real server.
    ConfigUtil::writeValue(ConfigUtil::AUTHURL, "https://127.0.0.1:1/api/mobile/v2/auth");
    ConfigUtil::writeValue(ConfigUtil::TOKEN, "tokSecret42");
    ConfigUtil::writeValue(ConfigUtil::DIAGNOSIS_FAIL, 0);
    DlgMain w;
    w.show();
    QTimer *timer = w.timerFor("m_closeDiagnoseTimer");
    ASSERT_NE(timer, nullptr);
    // Calls the slot by name through the event loop, the way a worker thread has to. The name and
    // the three bool arguments are matched only at run time, so a renamed slot or a changed
    // signature would still build and is caught here.
    QMetaObject::invokeMethod(&w, "showDiagnosisResult", Qt::QueuedConnection, Q_ARG(bool, true), Q_ARG(bool, false),
                              Q_ARG(bool, false));
    ASSERT_TRUE(guitest::waitFor([&w]() { return w.diagnosisResult()->isVisible(); }));
    EXPECT_EQ(w.diagnosisResult()->geometry(), QRect(177, 5, 232, 92));
    EXPECT_EQ(w.diagnosisResult()->form()->labelOrch->text(), "Orchestrator Not Connected");
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 5000);
    // The second result comes while the first is still on show and must replace its text without a
    // close in between.
    w.showDiagnosisResult(true, true, false);
    EXPECT_EQ(w.diagnosisResult()->form()->labelOrch->text(), "Orchestrator Connected");
    w.closeDiagnosis();
    EXPECT_FALSE(w.diagnosisResult()->isVisible());
    // A timer left running would go on to close a later result before its five seconds were over.
    EXPECT_FALSE(timer->isActive());
}
