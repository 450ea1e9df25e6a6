// The single-instance guard and the GUI socket's peer check.
#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSystemSemaphore>

#include "QN-LinuxUI/singleapp.h"
#include "tests/gui/gui_test_env.h"

// An instance whose queue of connections is full (nobody accepted them yet, as during a long
// sign-in while the service keeps probing) still runs: a second start must neither take its
// socket file nor listen in its place.
TEST(SingleApp, ABusyInstanceStillRuns)
{
    const QString path = SingleApp::socketPath();
    const QByteArray name = QFile::encodeName(path);
    ::unlink(name.constData());
    const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(static_cast<size_t>(name.size()), sizeof(addr.sun_path));
    memcpy(addr.sun_path, name.constData(), static_cast<size_t>(name.size()));
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(server, 0), 0);
    std::vector<int> queued;
    for (int i = 0; i < 100; ++i) {
        const int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            EXPECT_EQ(errno, EAGAIN);
            close(c);
            break;
        }
        queued.push_back(c);
    }
    struct stat before = {};
    ASSERT_EQ(stat(name.constData(), &before), 0);

    EXPECT_TRUE(SingleApp::instance()->isAreadyRun());
    EXPECT_EQ(SingleApp::instance()->getLocalServer(), nullptr);
    struct stat after = {};
    ASSERT_EQ(stat(name.constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the running instance keeps its socket file";

    for (int c : queued)
        close(c);
    close(server);
    ::unlink(name.constData());
}

namespace {

// The id of the host-wide semaphore "com.orvex.aerospan" as Qt keys it (a file in the temporary
// folder), to see who waits on it.
int hostWideSemaphoreId()
{
    const QByteArray name = "com.orvex.aerospan";
    const QString file = QDir::tempPath() + "/qipc_systemsem_comorvexaerospan" +
                         QCryptographicHash::hash(name, QCryptographicHash::Sha1).toHex();
    const key_t key = ftok(QFile::encodeName(file).constData(), 'Q');
    return key == -1 ? -1 : semget(key, 1, 0600);
}

} // namespace

// The start check waits only for the user's own GUIs. A semaphore under one name for the whole
// host is anyone's to take: here one holder and one more taker queued behind it, as another
// user's program can keep them; a start that reset and took it would wait behind that taker.
TEST(SingleApp, StartIsNotHeldByAHostWideSemaphore)
{
    QSystemSemaphore held("com.orvex.aerospan", 1, QSystemSemaphore::Create);
    ASSERT_TRUE(held.acquire());
    std::atomic<bool> checked{false};
    std::atomic<bool> gaveUp{false};
    std::thread taker([&]() {
        QSystemSemaphore queued("com.orvex.aerospan", 0, QSystemSemaphore::Open);
        queued.acquire();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!checked && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gaveUp = !checked;
        queued.release();
    });
    const int id = hostWideSemaphoreId();
    ASSERT_TRUE(guitest::waitFor([id]() { return id >= 0 && semctl(id, 0, GETNCNT) >= 1; }));

    const QString socket = SingleApp::socketPath();
    SingleApp::setSocketPath(guitest::tmpDir() + "/sem-UI_SOCKET");
    const QString lock = guitest::tmpDir() + "/aerospan.lock";
    EXPECT_FALSE(SingleApp::instance()->isAreadyRunLocked(lock));
    checked = true;
    held.release();
    taker.join();
    EXPECT_FALSE(gaveUp) << "the start waited for the semaphore's other takers";
    ASSERT_NE(SingleApp::instance()->getLocalServer(), nullptr);
    SingleApp::instance()->getLocalServer()->close();
    SingleApp::setSocketPath(socket);
    struct stat st = {};
    ASSERT_EQ(stat(QFile::encodeName(lock).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SingleApp, ServesOwnerOnlyAndClearsAStaleFile)
{
    // The test releases the process's one object: the tests after it get a fresh one.
    struct Renew {
        ~Renew() { SingleApp::renewForTest(); }
    } renew;
    const QString path = SingleApp::socketPath();
    // A socket file left by a killed GUI: nobody listens behind it.
    {
        QLocalServer stale;
        stale.listen(path);
        ASSERT_TRUE(QFile::exists(path));
        // Closing would remove the file; leak the descriptor's file instead by copying the node.
    }
    QProcess::execute("/usr/bin/python3",
                      {"-c", "import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])", path});
    ASSERT_TRUE(QFile::exists(path));

    EXPECT_FALSE(SingleApp::instance()->isAreadyRun());
    struct stat st = {};
    ASSERT_EQ(stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A second start of the same folder finds it; its connection carries no data.
    QLocalSocket probe;
    probe.connectToServer(path);
    EXPECT_TRUE(probe.isOpen());
    QLocalServer *server = SingleApp::instance()->getLocalServer();
    ASSERT_TRUE(guitest::waitFor([server]() { return server->hasPendingConnections(); }));
    probe.close();

    SingleApp::release();
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(SingleApp::instance(), nullptr);
    SingleApp::release();
}

TEST(SingleApp, PeersOfAnotherUidAreClosedUnread)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another uid";
    // A world-writable folder and socket so that the uid check itself is what refuses.
    const QString dir = guitest::tmpDir() + "/peer";
    QDir().mkpath(dir);
    chmod(QFile::encodeName(dir).constData(), 0755);
    chmod(QFile::encodeName(guitest::tmpDir()).constData(), 0755);
    const QString path = dir + "/UI_SOCKET";
    CheckedLocalServer server;
    server.setSocketOptions(QLocalServer::WorldAccessOption);
    ASSERT_TRUE(server.listen(path));

    const QString client = "import socket,sys\n"
                           "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.settimeout(5)\n"
                           "try:\n"
                           "    s.sendall(b'hello\\0'); print('closed' if s.recv(1)==b'' else 'open')\n"
                           "except (ConnectionResetError, BrokenPipeError):\n"
                           "    print('closed')\n";
    QProcess other;
    other.start("setpriv",
                {"--reuid", "65534", "--regid", "65534", "--clear-groups", "/usr/bin/python3", "-c", client, path});
    ASSERT_TRUE(guitest::waitFor([&other]() { return other.state() == QProcess::NotRunning; }));
    EXPECT_EQ(other.readAllStandardOutput().trimmed(), "closed") << other.readAllStandardError().constData();
    EXPECT_FALSE(server.hasPendingConnections());

    QLocalSocket own;
    own.connectToServer(path);
    ASSERT_TRUE(guitest::waitFor([&server]() { return server.hasPendingConnections(); }));
    QLocalSocket *accepted = server.nextPendingConnection();
    own.write("hello");
    own.flush();
    ASSERT_TRUE(guitest::waitFor([accepted]() { return accepted->bytesAvailable() >= 5; }));
    EXPECT_EQ(accepted->readAll(), "hello");
}
