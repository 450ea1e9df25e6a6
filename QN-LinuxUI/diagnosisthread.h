// The diagnosis run: on its own thread it writes the display report into ui.log, gathers logs,
// host state, a ping test and (when connected) datapath captures and dumps into a work folder,
// packs it into a tar.gz and uploads it to the orchestrator with a result report.
//
// Safety model:
// - The work folder "linux_diagnosis" and the archives lie in one private folder that mkdtemp
//   makes (0700) in the temporary folder; nothing is written under a fixed name in a folder
//   that others may write. Copies and archives are 0600: they hold the agent's database.
// - Every program runs from an argument vector, never through a shell, and is awaited with a
//   limit; the `dispatch` switches get their one argument ("set_pcap_dir/<folder>") as it is.
// - The archive goes only to an https "uploadUrl"; any other address fails the upload (10001).
// - One run at a time in the process: a start while any instance runs is refused and logged.
//   The owner stops a run and waits for it (bounded) through dispose(); the network manager is
//   made on the run's own thread and lives only as long as the run.
#ifndef AEROSPAN_DIAGNOSISTHREAD_H
#define AEROSPAN_DIAGNOSISTHREAD_H

#include <string>

#include <QByteArray>
#include <QDateTime>
#include <QDialog>
#include <QList>
#include <QMap>
#include <QNetworkReply>
#include <QPointer>
#include <QRect>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariant>

#include "QN-LinuxUI/commondialogs.h"
#include "QN-LinuxUI/jsonutil.h"

class QNetworkAccessManager;
class QNetworkRequest;

// The display facts of the report, read on the GUI thread (screens and fonts belong to it).
struct DisplayScreenFacts {
    QString name;
    QSizeF physicalSize;
    QRect geometry;
    QRect availableGeometry;
    QRect virtualGeometry;
    qreal physicalDpiX = 0;
    qreal physicalDpiY = 0;
    qreal physicalDpi = 0;
    qreal logicalDpiX = 0;
    qreal logicalDpiY = 0;
    qreal logicalDpi = 0;
    qreal devicePixelRatio = 0;
    qreal refreshRate = 0;
};

struct DisplayFacts {
    bool enableHighDpiScaling = false;
    bool useHighDpiPixmaps = false;
    int roundingPolicy = 0;
    QString platformName;
    QString primaryScreen;
    QList<DisplayScreenFacts> screens;
    qreal appDevicePixelRatio = 1;
    QString fontString;
    QString fontFamily;
    int fontPointSize = -1;
    int fontPixelSize = -1;
    int desktopWidth = 0;
    int desktopHeight = 0;
    // Reads the application's state; GUI thread only.
    static DisplayFacts gather();
};

// What the report's commands and file gave; "finished" false stands for a command that did not
// start or end in time, an empty `kdeglobals` for a file that could not be read.
struct DisplayCommandOutputs {
    bool xrdbFinished = false;
    QByteArray xrdb;
    bool gsettingsFinished[3] = {false, false, false};
    QByteArray gsettings[3];
    bool kdeglobalsRead = false;
    QByteArray kdeglobals;
};

Q_DECLARE_METATYPE(OrchUpgradeReply)
Q_DECLARE_METATYPE(NoticeType)

class DiagnosisThread : public QThread {
    Q_OBJECT
public:
    DiagnosisThread(bool showUI, QDialog *parent);
    ~DiagnosisThread() override;

    // Starts a run unless one of any instance is going (refused and logged, false). Writes
    // m_Connected and, when given, the trigger type before the thread starts; the display facts
    // are read here, on the caller's (GUI) thread.
    bool startRun(bool connected, const QVariant &triggerType = QVariant());
    // Detaches the run from the window (its notices and end call are dropped), stops it and
    // waits up to `boundMs`; deletes the object when it ended, else leaves it to end on its own.
    static void dispose(DiagnosisThread *t, int boundMs = 10000);
    static bool anyRunning();

    // Pure pieces of the run, read by the tests.
    static QString archiveName(const QString &serial, const QString &strDate);
    static QString archiveFileName(const QString &fileName);
    static QString pcapDirFromOutput(const QByteArray &output);
    static QStringList displayReportLines(const DisplayFacts &facts, const DisplayCommandOutputs &out);
    // The result-report address and the upload-URL address from AUTHURL.
    static QString uploadUrlAddress(const QString &authUrl);
    static QString reportAddress(const QString &authUrl);
    static QString upgradeNoticeAddress(const QString &authUrl);

    // Test hooks: the ping targets, the time-outs of programs (ms).
    static QStringList pingTargets;
    static int programTimeoutMs;

    QString workPath() const { return m_Path; }
    QString archivePath() const;
    bool networkOK() const { return m_NetworkOK; }
    bool orchOK() const { return m_OrchOK; }

    void run() override;

    QString createWorkDir();
    bool removeFilesAndFilesInDirectSubdirs(const QString &dirPath);
    void SetPcapDir();
    void pcapStart();
    void dpPcapStart();
    void pcapStop();
    void dpPcapStop();
    void getDispatchLog(const std::string &dispatchName);
    void getNetworkLogs();
    void getSystemInfo();
    void getAllLogs();
    void makeTarPackage();
    QString getPcapDir();
    void movePcapFileToTmpDir();
    void printDpiDiagnostics();
    void applyUploadUrl(bool &isResetPassword);
    void notifyOrchFailed(const QString &url, const QString &reportUrl);
    void queryOrchUpgrade();

signals:
    void resultReady(bool networkOk, bool orchOK, bool resetPassword);
    void notifyLogout(bool notifyOrch, bool invalidToken, bool isByUser, bool showInLoginUI);
    void showOrchUpgradeDialog(const OrchUpgradeReply &reply, NoticeType noticeType);
    void showKickedoutDialog();
    void showChangePassDialog();
    void showLdapChangeDialog();

private:
    struct Reply {
        int status = 0;
        QByteArray body;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QString errorText;
    };
    // One request awaited in a local event loop; a stop request aborts it.
    Reply await(QNetworkReply *reply);
    Reply postJson(const QString &url, const QByteArray &body, bool withToken);
    void handle401(const QByteArray &body, bool &isResetPassword);
    // A program from its argument vector: standard output returned (or appended to `outFile`),
    // standard error kept in `errOut` (its first 4 KiB, or why the program did not start) or
    // dropped, stopped after `timeoutMs` or, when `interruptible`, as soon as the run is asked to
    // stop.
    QByteArray runProgram(const QString &program, const QStringList &args, int timeoutMs, int *exitCode = nullptr,
                          const QString &outFile = QString(), bool *finished = nullptr, bool interruptible = true,
                          QByteArray *errOut = nullptr);
    // A capture switch; the switches that end the captures run even when the run is stopping.
    void runDispatchSwitch(const QString &argument, bool switchOff = false);
    // The `dispatch` tool with `args`; a call that fails, or does not end, is logged for the log
    // page with what the tool said: the archive would otherwise lack its part without a word.
    void runDispatch(const QStringList &args, int timeoutMs, bool interruptible);

    QNetworkAccessManager *m_NetMgr;
    bool m_ShowUI;
    bool m_Connected;
    bool m_NetworkOK;
    bool m_OrchOK;
    QPointer<QDialog> m_Parent;
    QString m_Path;
    QString m_StrDate;
    DisplayFacts m_DisplayFacts;
};

// The archive names of the service program's logs: file-name stem in the program folder ->
// stem in the archive.
extern const QMap<QString, QString> logPathMap;

#endif
