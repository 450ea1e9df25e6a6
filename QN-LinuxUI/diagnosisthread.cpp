#include "QN-LinuxUI/diagnosisthread.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QSysInfo>
#include <QTextStream>

#include "QN-LinuxUI/util.h"

#ifndef QN_DIAG_PING_TARGETS
#define QN_DIAG_PING_TARGETS "114.114.114.114,8.8.8.8,www.google.com,www.baidu.com"
#endif

const QMap<QString, QString> logPathMap = {
    {"qn_agent", "zovorivu"},
    {"quiltnet_datapath", "qnconn"},
    {"quiltnet_serviced", "service"},
};

QStringList DiagnosisThread::pingTargets = QString(QN_DIAG_PING_TARGETS).split(',', Qt::SkipEmptyParts);
int DiagnosisThread::programTimeoutMs = 30000;

namespace {

constexpr int kPollMs = 100;
constexpr int kStopSwitchMs = 3000;
// How much of a program's standard error a failure report keeps.
constexpr int kErrKeep = 4096;
const char kWorkDirName[] = "linux_diagnosis";

// Set while a run of either instance is going.
std::atomic<bool> g_running{false};

// The private folder in the temporary folder that holds the work folder and the archives.
QMutex g_privateMutex;
QString g_privateDir;

bool isPrivateDir(const QString &path)
{
    struct stat st;
    if (lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

QString privateDir(bool create)
{
    QMutexLocker lock(&g_privateMutex);
    if (!g_privateDir.isEmpty() && isPrivateDir(g_privateDir))
        return g_privateDir;
    g_privateDir.clear();
    if (!create)
        return QString();
    QByteArray tmpl = QFile::encodeName(QDir::tempPath() + "/aerospan-diagnosis-XXXXXX");
    if (mkdtemp(tmpl.data()) == nullptr) {
        qCritical("Can not create the private folder of the diagnosis in %s: %s", qPrintable(QDir::tempPath()),
                  strerror(errno));
        return QString();
    }
    g_privateDir = QFile::decodeName(tmpl);
    return g_privateDir;
}

// Copies `src` to a new file `dst` (0600, never through a link planted at `dst`).
bool copyPrivate(const QString &src, const QString &dst)
{
    QFile in(src);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    const int fd =
        ::open(QFile::encodeName(dst).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    QFile out;
    if (!out.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    while (!in.atEnd()) {
        const QByteArray chunk = in.read(1 << 16);
        if (chunk.isEmpty() || out.write(chunk) != chunk.size())
            return false;
    }
    return true;
}

} // namespace

DiagnosisThread::DiagnosisThread(bool showUI, QDialog *parent)
    : QThread(nullptr), m_NetMgr(nullptr), m_ShowUI(showUI), m_Connected(false), m_NetworkOK(false), m_OrchOK(true),
      m_Parent(parent)
{
    qRegisterMetaType<OrchUpgradeReply>("OrchUpgradeReply");
    qRegisterMetaType<NoticeType>("NoticeType");
}

DiagnosisThread::~DiagnosisThread()
{
    // Owners end a run through dispose(); a run still going here would abort the program.
    requestInterruption();
    wait();
}

bool DiagnosisThread::anyRunning()
{
    return g_running.load();
}

bool DiagnosisThread::startRun(bool connected, const QVariant &triggerType)
{
    bool idle = false;
    if (!g_running.compare_exchange_strong(idle, true)) {
        qWarning("<DISPLAY> %s", qPrintable(tr("A diagnosis is already running; the new request is ignored")));
        return false;
    }
    // The last run of this instance may still be winding down after it released the flag.
    wait();
    m_Connected = connected;
    if (triggerType.isValid())
        setProperty("DiagnoseTriggerType", triggerType);
    m_DisplayFacts = DisplayFacts::gather();
    start();
    return true;
}

void DiagnosisThread::dispose(DiagnosisThread *t, int boundMs)
{
    if (t == nullptr)
        return;
    // A notice the run waits on is dropped with the posted call, which frees the run; the end
    // call and later notices find no connection and no receiver.
    QObject::disconnect(t, nullptr, nullptr, nullptr);
    QObject *parent = t->m_Parent.data();
    t->m_Parent.clear();
    if (parent != nullptr)
        QCoreApplication::removePostedEvents(parent, QEvent::MetaCall);
    t->requestInterruption();
    if (t->wait(static_cast<unsigned long>(boundMs))) {
        delete t;
        return;
    }
    qCritical("The diagnosis did not stop within %d ms; it is left to end on its own", boundMs);
    QObject::connect(t, &QThread::finished, t, &QObject::deleteLater);
}

QString DiagnosisThread::archiveName(const QString &serial, const QString &strDate)
{
    return "linux_" + QString::fromUtf8(Util::utf8LeftWhole(serial.toUtf8(), 10)) + "_" + strDate + ".tar.gz";
}

QString DiagnosisThread::archivePath() const
{
    const QString dir = privateDir(false);
    if (dir.isEmpty())
        return QString();
    return dir + "/" + archiveName(Util::getSerial(), m_StrDate);
}

QString DiagnosisThread::archiveFileName(const QString &fileName)
{
    const int dot = fileName.indexOf('.');
    QString stem = dot < 0 ? fileName : fileName.left(dot);
    const QString rest = dot < 0 ? QString() : fileName.mid(dot);
    stem = logPathMap.value(stem, stem);
    return stem + rest;
}

QString DiagnosisThread::pcapDirFromOutput(const QByteArray &output)
{
    const int nul = output.indexOf('\0');
    const QString text = QString::fromUtf8(nul < 0 ? output : output.left(nul));
    const int marker = text.indexOf(QStringLiteral("##############"));
    if (marker < 0)
        return QString();
    const int first = text.indexOf('\n', marker);
    if (first < 0)
        return QString();
    const int second = text.indexOf('\n', first + 1);
    if (second < 0)
        return QString();
    return text.mid(first + 1, second - first - 1);
}

QByteArray DiagnosisThread::runProgram(const QString &program, const QStringList &args, int timeoutMs, int *exitCode,
                                       const QString &outFile, bool *finished, bool interruptible, QByteArray *errOut)
{
    QProcess p;
    p.setProgram(program);
    p.setArguments(args);
    p.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    if (errOut == nullptr)
        p.setStandardErrorFile(QProcess::nullDevice());
    else
        errOut->clear();
    // Read as it comes, so a talkative program never blocks on a full pipe; only the start is kept,
    // ending on a whole character (the text is shown on the log page).
    bool errFull = false;
    auto takeErr = [&p, errOut, &errFull]() {
        if (errOut == nullptr)
            return;
        const QByteArray more = p.readAllStandardError();
        if (errFull)
            return;
        if (errOut->size() + more.size() <= kErrKeep) {
            *errOut += more;
            return;
        }
        *errOut = Util::utf8LeftWhole(*errOut + more.left(kErrKeep + 1 - errOut->size()), kErrKeep);
        errFull = true;
    };
    if (!outFile.isEmpty())
        p.setStandardOutputFile(outFile, QIODevice::Append);
    if (exitCode != nullptr)
        *exitCode = -1;
    if (finished != nullptr)
        *finished = false;
    p.start(QIODevice::ReadWrite);
    if (!p.waitForStarted(timeoutMs)) {
        if (errOut != nullptr)
            *errOut = p.errorString().toUtf8();
        return QByteArray();
    }
    p.closeWriteChannel();
    QByteArray out;
    QElapsedTimer t;
    t.start();
    bool done = false;
    while (!(interruptible && isInterruptionRequested()) && t.elapsed() < timeoutMs) {
        if (p.waitForFinished(kPollMs)) {
            done = true;
            break;
        }
        if (outFile.isEmpty())
            out += p.readAllStandardOutput();
        takeErr();
    }
    if (!done) {
        p.kill();
        p.waitForFinished(3000);
        takeErr();
        return out;
    }
    if (outFile.isEmpty())
        out += p.readAllStandardOutput();
    takeErr();
    if (finished != nullptr)
        *finished = true;
    if (exitCode != nullptr && p.exitStatus() == QProcess::NormalExit)
        *exitCode = p.exitCode();
    return out;
}

void DiagnosisThread::run()
{
    printDpiDiagnostics();
    const QString dir = isInterruptionRequested() ? QString() : createWorkDir();
    if (!dir.isEmpty()) {
        m_Path = dir;
        if (m_Connected) {
            SetPcapDir();
            pcapStart();
            dpPcapStart();
            getDispatchLog("/dispatchStart.log");
        }
        getNetworkLogs();
        getSystemInfo();
        if (m_Connected)
            getDispatchLog("/dispatchEnd.log");
        getAllLogs();
        if (m_Connected) {
            // Switched off even after a stop request: the captures must not run on.
            pcapStop();
            dpPcapStop();
        }
    }
    m_StrDate = QDateTime::currentDateTime().toString("yyyyMMdd_hhmmss");
    bool isResetPassword = false;
    if (!isInterruptionRequested()) {
        makeTarPackage();
        applyUploadUrl(isResetPassword);
    }
    QPointer<QDialog> parent = m_Parent;
    if (!isInterruptionRequested() && (isResetPassword || m_ShowUI) && parent)
        QMetaObject::invokeMethod(parent.data(), "showDiagnosisResult", Qt::AutoConnection, Q_ARG(bool, m_NetworkOK),
                                  Q_ARG(bool, m_OrchOK), Q_ARG(bool, isResetPassword));
    g_running.store(false);
}

QString DiagnosisThread::createWorkDir()
{
    const QString priv = privateDir(true);
    const QString folder = priv + "/" + kWorkDirName;
    if (priv.isEmpty()) {
        qCritical("Can not create directory for diagnosis");
        return QString();
    }
    removeFilesAndFilesInDirectSubdirs(folder);
    if (!QFileInfo(folder).isDir() && ::mkdir(QFile::encodeName(folder).constData(), 0700) != 0) {
        qCritical("Can not create directory for diagnosis");
        return QString();
    }
    return folder;
}

bool DiagnosisThread::removeFilesAndFilesInDirectSubdirs(const QString &dirPath)
{
    bool ok = true;
    QDir dir(dirPath);
    if (!dir.exists())
        return true;
    for (const QFileInfo &f : dir.entryInfoList(QDir::Files | QDir::System)) {
        if (!QFile::remove(f.absoluteFilePath())) {
            qDebug("<DISPLAY> Could not remove file%s", qPrintable(f.absoluteFilePath()));
            ok = false;
        }
    }
    for (const QFileInfo &sub : dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
        for (const QFileInfo &f : QDir(sub.absoluteFilePath()).entryInfoList(QDir::Files | QDir::System)) {
            if (!QFile::remove(f.absoluteFilePath())) {
                qDebug("<DISPLAY> Could not remove file in sub dir%s", qPrintable(f.absoluteFilePath()));
                ok = false;
            }
        }
    }
    return ok;
}

void DiagnosisThread::runDispatch(const QStringList &args, int timeoutMs, bool interruptible)
{
    int code = -1;
    bool finished = false;
    QByteArray err;
    runProgram(Util::programDir() + "/dispatch", args, timeoutMs, &code, QString(), &finished, interruptible, &err);
    if (finished && code == 0)
        return;
    // A run that is being stopped cut the call short itself: nothing failed.
    if (!finished && interruptible && isInterruptionRequested())
        return;
    const QString command = "dispatch " + args.join(' ');
    QString text = finished ? tr("The diagnosis command %1 failed (exit code %2)").arg(command).arg(code)
                            : tr("The diagnosis command %1 did not run to its end").arg(command);
    const QString detail = QString::fromUtf8(err).trimmed();
    if (!detail.isEmpty())
        text += ": " + detail;
    qWarning("<DISPLAY> %s", qPrintable(text));
}

void DiagnosisThread::runDispatchSwitch(const QString &argument, bool switchOff)
{
    // A stopping run still ends the captures, within a short limit that keeps the owner's wait bounded.
    const int limit = switchOff && isInterruptionRequested() ? kStopSwitchMs : programTimeoutMs;
    runDispatch({argument}, limit, !switchOff);
}

void DiagnosisThread::SetPcapDir()
{
    runDispatchSwitch("set_pcap_dir/" + m_Path);
}

void DiagnosisThread::pcapStart()
{
    runDispatchSwitch("set_orvex_pcapEnable/engine=0 1");
}

void DiagnosisThread::dpPcapStart()
{
    runDispatchSwitch("set_dp_pcap/1");
}

void DiagnosisThread::pcapStop()
{
    runDispatchSwitch("set_orvex_pcapEnable/engine=0 0", true);
}

void DiagnosisThread::dpPcapStop()
{
    runDispatchSwitch("set_dp_pcap/0", true);
}

void DiagnosisThread::getDispatchLog(const std::string &dispatchName)
{
    runDispatch({"diagnose", m_Path + QString::fromStdString(dispatchName)}, programTimeoutMs, true);
}

void DiagnosisThread::getNetworkLogs()
{
    const QString log = m_Path + "/network.log";
    QFile::remove(log);
    const int fd =
        ::open(QFile::encodeName(log).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    for (const QString &target : pingTargets) {
        if (isInterruptionRequested())
            return;
        int code = -1;
        runProgram("ping", {"-c", "3", target}, programTimeoutMs, &code, log);
        if (code == 0)
            m_NetworkOK = true;
    }
}

void DiagnosisThread::getSystemInfo()
{
    const QString path = m_Path + "/device.log";
    QFile::remove(path);
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    QFile file;
    if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return;
    }
    QTextStream s(&file);
    s << "Architecture: " << QSysInfo::buildAbi() << "\n";
    s << "Kernel: " << QSysInfo::kernelType() << "\n";
    s << "Version: " << QSysInfo::kernelVersion() << "\n";
    s << "Hostname: " << QSysInfo::machineHostName() << "\n";
    s << "Product Name: " << QSysInfo::prettyProductName() << "\n";
    struct Block {
        const char *title;
        const char *program;
        QStringList args;
    };
    const Block blocks[] = {
        {"cmdline: ifconfig", "ifconfig", {}},
        {"cmdline: ip route", "ip", {"route"}},
        {"cmdline: ip -6 route", "ip", {"-6", "route"}},
        {"cmdline: cat /etc/hosts", "cat", {"/etc/hosts"}},
    };
    for (const Block &b : blocks) {
        if (isInterruptionRequested())
            break;
        s << QString(63, '=') << "\n" << b.title << "\n";
        s.flush();
        file.write(runProgram(b.program, b.args, programTimeoutMs));
        s << "\n";
    }
    s.flush();
    file.close();
}

void DiagnosisThread::getAllLogs()
{
    const QDir prog(Util::programDir());
    const QFileInfoList entries = prog.entryInfoList({"qn_agent.*", "quiltnet_datapath.*", "quiltnet_serviced.*"},
                                                     QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &f : entries) {
        if (isInterruptionRequested())
            return;
        if (f.isDir())
            continue;
        const QString dst = m_Path + "/" + archiveFileName(f.fileName());
        QFile::remove(dst);
        copyPrivate(f.absoluteFilePath(), dst);
    }
    for (const char *name : {"ui.log", "PersistentConf.db"}) {
        const QString dst = m_Path + "/" + name;
        QFile::remove(dst);
        copyPrivate(prog.filePath(name), dst);
    }
}

void DiagnosisThread::makeTarPackage()
{
    const QString archive = archivePath();
    if (m_Path.isEmpty() || archive.isEmpty())
        return;
    // Made here first, 0600: tar writes into it and keeps its mode.
    QFile::remove(archive);
    const int fd =
        ::open(QFile::encodeName(archive).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ::close(fd);
    const int slash = m_Path.lastIndexOf('/');
    const QString parent = slash < 0 ? m_Path : m_Path.left(slash);
    runProgram("tar", {"-zcf", archive, "-C" + parent, kWorkDirName}, programTimeoutMs);
}

QString DiagnosisThread::getPcapDir()
{
    return pcapDirFromOutput(runProgram(Util::programDir() + "/dispatch", {"get_pcap_dir"}, programTimeoutMs));
}

void DiagnosisThread::movePcapFileToTmpDir()
{
    const QString pcapDir = getPcapDir();
    if (pcapDir.isEmpty() || m_Path.isEmpty())
        return;
    QFileInfoList files = QDir(pcapDir + "/0").entryInfoList({"*.pcap"}, QDir::Files);
    files += QDir(pcapDir).entryInfoList(QDir::Files);
    for (const QFileInfo &f : files) {
        const QString dst = m_Path + "/" + f.fileName();
        QFile::remove(dst);
        copyPrivate(f.absoluteFilePath(), dst);
        if (!QFile::remove(f.absoluteFilePath()))
            qDebug("<DISPLAY> Could not remove file:%s", qPrintable(f.absoluteFilePath()));
    }
}
