#include "QN-LinuxUI/singleapp.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QLocalSocket>

SingleApp *SingleApp::m_pInstance = new SingleApp();

namespace {

QString g_socketPath;

} // namespace

bool CheckedLocalServer::peerAllowed(int fd, uid_t *peerUid)
{
    struct ucred cred = {};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
        return false;
    if (peerUid != nullptr)
        *peerUid = cred.uid;
    return cred.uid == 0 || cred.uid == getuid();
}

void CheckedLocalServer::incomingConnection(quintptr socketDescriptor)
{
    const int fd = static_cast<int>(socketDescriptor);
    uid_t uid = static_cast<uid_t>(-1);
    if (peerAllowed(fd, &uid)) {
        QLocalServer::incomingConnection(socketDescriptor);
        return;
    }
    ::close(fd);
    static qint64 lastLog = 0;
    static int suppressed = 0;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now - lastLog >= 60000) {
        qWarning("UI_SOCKET: connection of uid %d refused (%d more since the last report)", static_cast<int>(uid),
                 suppressed);
        lastLog = now;
        suppressed = 0;
    } else {
        ++suppressed;
    }
}

SingleApp::~SingleApp()
{
    if (m_LocalServer != nullptr) {
        m_LocalServer->close();
        delete m_LocalServer;
    }
}

SingleApp *SingleApp::instance()
{
    return m_pInstance;
}

QString SingleApp::socketPath()
{
    if (g_socketPath.isEmpty())
        return QCoreApplication::applicationDirPath() + "/UI_SOCKET";
    return g_socketPath;
}

void SingleApp::setSocketPath(const QString &path)
{
    g_socketPath = path;
}

bool SingleApp::isAreadyRun()
{
    QLocalSocket socket;
    socket.connectToServer(socketPath(), QIODevice::ReadWrite);
    // A server whose queue is full (nobody has accepted yet, as during a long sign-in) leaves the
    // connect pending: it runs all the same. Only a refused connect or no file means nobody listens.
    const bool running = socket.isOpen() || socket.state() == QLocalSocket::ConnectingState;
    if (!running)
        startInstance();
    socket.close();
    return running;
}

bool SingleApp::isAreadyRunLocked(const QString &lockPath)
{
    // A lock of the user's own rather than a semaphore named alike for the whole host: any other
    // user could take that one and hold every start of this GUI.
    const QByteArray path = QFile::encodeName(lockPath);
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        qWarning("UI_SOCKET: start lock %s: %s", path.constData(), strerror(errno));
        return isAreadyRun();
    }
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    const bool running = isAreadyRun();
    ::close(fd);
    return running;
}

void SingleApp::startInstance()
{
    m_LocalServer = new CheckedLocalServer();
    // Owner only: root reaches it regardless, any other user is kept out by the file mode.
    m_LocalServer->setSocketOptions(QLocalServer::UserAccessOption);
    // Nobody answered at the path: a socket file left there by a GUI that was killed is
    // cleared; anything that is not a socket is left alone and listening fails.
    const QByteArray path = QFile::encodeName(socketPath());
    struct stat st = {};
    if (lstat(path.constData(), &st) == 0 && S_ISSOCK(st.st_mode))
        QLocalServer::removeServer(socketPath());
    if (!m_LocalServer->listen(socketPath()))
        qWarning("UI_SOCKET: listen on %s failed: %s", path.constData(), qPrintable(m_LocalServer->errorString()));
}

void SingleApp::release()
{
    if (m_pInstance == nullptr)
        return;
    delete m_pInstance;
    m_pInstance = nullptr;
}

void SingleApp::renewForTest()
{
    if (m_pInstance == nullptr)
        m_pInstance = new SingleApp();
}
