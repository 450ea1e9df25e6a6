// Who may hold a connection to the channel servers, and for how long: peers of another user
// run as uid 65534 (the program is passed on the command line, so it needs nothing it cannot
// read wherever the checkout lies).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/tessel/channel_test_util.h"
#include "tessel/common/dispatch_client.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_report_client.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/channel_server.h"
#include "tessel/linux-uspace/run_cmd.h"
#include "tests/tessel/test_util.h"

namespace {

// The other user's side. Modes:
//   hold PORT N WAIT     N connections, "up", then "closed K": how many the server closed
//                        within WAIT seconds
//   flood PORT HEX WAIT  sends the request HEX over and over and never reads: "dropped" when
//                        the server ends the connection within WAIT seconds, else "held"
//   storm PORT N         N connections opened and closed: "done"
//   listen PORT          a server: "up", then on end of input "bytes K" received in all
//   read PORT WAIT       one connection, "up", then "bytes K": what it received within WAIT
//                        seconds
//   loop PORT HEX N HOLD N runs of a tool back to back (connect, the request HEX, its whole
//                        reply, close); with HOLD 1 a connection asks once before and once after
//                        them and is kept meanwhile: "served K held H"
const char kPeer[] = R"(
import select, socket, sys, time
mode, port = sys.argv[1], int(sys.argv[2])
def connect():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(5)
    s.connect(('127.0.0.1', port))
    return s
def closed(s, wait):
    s.settimeout(max(wait, 0.01))
    try:
        while True:
            if not s.recv(65536):
                return True
    except socket.timeout:
        return False
    except OSError:
        return True
if mode == 'hold':
    n, wait = int(sys.argv[3]), float(sys.argv[4])
    socks = [connect() for _ in range(n)]
    print('up', flush=True)
    end = time.time() + wait
    print('closed %d' % sum(closed(s, end - time.time()) for s in socks), flush=True)
elif mode == 'flood':
    data, wait = bytes.fromhex(sys.argv[3]) * 256, float(sys.argv[4])
    s = connect()
    s.settimeout(0.5)
    end, out = time.time() + wait, 'held'
    while time.time() < end:
        try:
            s.send(data)
        except socket.timeout:
            continue
        except OSError:
            out = 'dropped'
            break
    print(out, flush=True)
elif mode == 'storm':
    for _ in range(int(sys.argv[3])):
        try:
            connect().close()
        except OSError:
            pass
    print('done', flush=True)
elif mode == 'read':
    s, got = connect(), 0
    print('up', flush=True)
    end = time.time() + float(sys.argv[3])
    while time.time() < end:
        s.settimeout(max(end - time.time(), 0.01))
        try:
            d = s.recv(65536)
        except socket.timeout:
            break
        if not d:
            break
        got += len(d)
    print('bytes %d' % got, flush=True)
elif mode == 'loop':
    req, n, hold = bytes.fromhex(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == '1'
    def ask(s):
        try:
            s.sendall(req)
            hdr = b''
            while len(hdr) < 8:
                d = s.recv(8 - len(hdr))
                if not d:
                    return False
                hdr += d
            left = int.from_bytes(hdr[4:8], 'little') - 8
            while left > 0:
                d = s.recv(left)
                if not d:
                    return False
                left -= len(d)
            return True
        except OSError:
            return False
    held = connect() if hold else None
    asked = 1 if held and ask(held) else 0
    served = 0
    for _ in range(n):
        try:
            s = connect()
        except OSError:
            continue
        served += 1 if ask(s) else 0
        s.close()
    asked += 1 if held and ask(held) else 0
    print('served %d held %d' % (served, asked), flush=True)
elif mode == 'listen':
    l = socket.socket()
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind(('127.0.0.1', port))
    l.listen(8)
    print('up', flush=True)
    conns, got = [], 0
    while True:
        ready = select.select([l, sys.stdin] + conns, [], [], 5)[0]
        if sys.stdin in ready:
            break
        for r in ready:
            if r is l:
                conns.append(l.accept()[0])
            else:
                try:
                    d = r.recv(65536)
                except OSError:
                    d = b''
                got += len(d)
                if not d:
                    conns.remove(r)
    print('bytes %d' % got, flush=True)
)";

bool LogHas(const std::vector<std::string> &Lines, const std::string &Part)
{
    for (const auto &l : Lines)
        if (l.find(Part) != std::string::npos)
            return true;
    return false;
}

// The refusal lines of the log, for a failure's message.
std::string Refusals(const std::vector<std::string> &Lines)
{
    std::string out;
    for (const auto &l : Lines)
        if (l.find("Refuse") != std::string::npos)
            out += l + "\n";
    return out;
}

bool RunAsNobody(qntest::Child *C, const std::vector<std::string> &Args)
{
    std::vector<std::string> argv = {
        "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", kPeer};
    argv.insert(argv.end(), Args.begin(), Args.end());
    return C->Start(argv);
}

std::string Hex(const std::string &Bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : Bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string DispatchFrame(uint8_t Module, uint16_t Type, const std::string &Payload = "")
{
    QN_DISPATCH_HDR hdr = {QN_DISPATCH_VERSION, Module, Type, static_cast<uint32_t>(8 + Payload.size())};
    return std::string(reinterpret_cast<const char *>(&hdr), sizeof(hdr)) + Payload;
}

// One request on a raw connection and its reply's payload; false when none came.
bool DispatchAsk(int Fd, uint8_t Module, uint16_t Type, std::string *Payload = nullptr)
{
    std::string req = DispatchFrame(Module, Type);
    QN_DISPATCH_HDR hdr;
    if (!qntest::SendAll(Fd, req.data(), req.size()) || !qntest::RecvAll(Fd, &hdr, sizeof(hdr), 5000) ||
        hdr.Length < 8 || hdr.Length > (1U << 20))
        return false;
    std::string payload(hdr.Length - 8, '\0');
    if (!qntest::RecvAll(Fd, &payload[0], payload.size(), 5000))
        return false;
    if (Payload != nullptr)
        *Payload = payload;
    return true;
}

// The dispatch server in this process, uid 65534 as its owner, short time-outs.
class DispatchPorts : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to run a peer as another user";
        config_ = qntest::FreePorts(1)[0];
        QN_DispatchSetServerPort(config_, static_cast<uint16_t>(config_ + 1));
        QN_DispatchServerSetOwner(65534);
        QN_ChannelServerSetTimeouts(3000, 1500);
        ASSERT_EQ(QN_DispatchServerInit(0, 0), 0);
    }
    void TearDown() override
    {
        QN_DispatchServerExit();
        QN_ChannelServerSetTimeouts(0, 0);
        QN_DispatchServerSetOwner(QN_DISPATCH_NO_OWNER);
        QN_DispatchSetServerPort(54321, 54322);
    }
    qntest::ProcessLog log_;
    uint16_t config_ = 0;
};

} // namespace

// The owner holds what it can: never the last slot, and not for long while it sends nothing.
// Root is served all the while and keeps its idle connection.
TEST_F(DispatchPorts, TheOwnerNeverHoldsEverySlot)
{
    qntest::Child peer;
    ASSERT_TRUE(RunAsNobody(&peer, {"hold", std::to_string(config_), "4", "10"}));
    ASSERT_TRUE(peer.WaitLine("up", 10000));
    EXPECT_TRUE(qntest::WaitFor([] { return QN_ChannelServerConnCount(&g_DispatchConfigCtx) == 2; }, 3000));
    int root = qntest::ConnectLoopback(config_);
    ASSERT_GE(root, 0);
    EXPECT_TRUE(DispatchAsk(root, QN_DISPATCH_MOD_DISPATCH, QN_DISPATCH_TYPE_DISPATCH_GET_VERSION));
    EXPECT_TRUE(peer.WaitLine("closed 4", 15000)) << "two refused at once, two closed when idle";
    EXPECT_TRUE(DispatchAsk(root, QN_DISPATCH_MOD_DISPATCH, QN_DISPATCH_TYPE_DISPATCH_GET_VERSION))
        << "root's idle connection stays";
    close(root);
    EXPECT_TRUE(LogHas(log_.Lines(), "it holds 2 connections already"));
}

// While the owner keeps trying for every slot of a port, the agent and one of root's tools are
// both served beside it: the owner gets two connections per port (its GUI and a tool), never a
// third.
TEST_F(DispatchPorts, RootsToolsGetASlotBesideTheAgentAndAHoggingOwner)
{
    struct Case {
        const char *Name;
        bool Config;
    };
    for (const Case &c : {Case{"config", true}, Case{"notify", false}}) {
        SCOPED_TRACE(c.Name);
        const uint16_t port = c.Config ? config_ : static_cast<uint16_t>(config_ + 1);
        QN_DISPATCH_CONFIG_CTX *ctx = c.Config ? &g_DispatchConfigCtx : &g_DispatchNotifyCtx;
        qntest::Child owner;
        ASSERT_TRUE(RunAsNobody(&owner, {"hold", std::to_string(port), "5", "2"}));
        ASSERT_TRUE(owner.WaitLine("up", 10000));
        // Served: a request is answered, or a pushed notice arrives (pushed again until it does,
        // since the connection may still wait in the listener's queue). A close fails at once.
        auto served = [&](int Fd) {
            if (c.Config)
                return DispatchAsk(Fd, QN_DISPATCH_MOD_DISPATCH, QN_DISPATCH_TYPE_DISPATCH_GET_VERSION);
            const int64_t end = qntest::NowMs() + 5000;
            while (qntest::NowMs() < end) {
                (void)QN_DispatchNotify(2, 240, "state", 5);
                struct pollfd pfd = {Fd, POLLIN, 0};
                if (poll(&pfd, 1, 100) <= 0)
                    continue;
                QN_DISPATCH_HDR hdr;
                std::string body(5, '\0');
                return qntest::RecvAll(Fd, &hdr, sizeof(hdr), 2000) && hdr.Length == 13 &&
                       qntest::RecvAll(Fd, &body[0], body.size(), 2000);
            }
            return false;
        };
        int agent = qntest::ConnectLoopback(port);
        ASSERT_GE(agent, 0);
        EXPECT_TRUE(served(agent)) << "the agent";
        int tool = qntest::ConnectLoopback(port);
        ASSERT_GE(tool, 0);
        EXPECT_TRUE(served(tool)) << "root's tool";
        EXPECT_EQ(QN_ChannelServerConnCount(ctx), 4);
        EXPECT_TRUE(owner.WaitLine("closed 3", 15000)) << "the owner kept two connections of five";
        close(tool);
        close(agent);
        EXPECT_TRUE(qntest::WaitFor([&] { return QN_ChannelServerConnCount(ctx) == 0; }, 5000));
    }
}

// A tool the owner runs again and again is served every time, also while the owner's GUI holds
// a connection of the same port: a connection the tool has closed no longer counts as the
// owner's, even before its thread has seen the close.
TEST_F(DispatchPorts, TheOwnersToolIsServedEveryRunBesideItsGui)
{
    // The held connection sends nothing while the runs last, which under load takes longer than
    // the fixture's short idle limit: the built-in limit holds here, as for a real GUI.
    QN_ChannelServerSetTimeouts(0, 1500);
    const std::string req = Hex(DispatchFrame(QN_DISPATCH_MOD_DISPATCH, QN_DISPATCH_TYPE_DISPATCH_GET_VERSION));
    struct Case {
        const char *Hold;
        const char *Want;
    };
    for (const Case &c : {Case{"0", "served 1000 held 0"}, Case{"1", "served 1000 held 2"}}) {
        SCOPED_TRACE(c.Hold);
        qntest::Child owner;
        ASSERT_TRUE(RunAsNobody(&owner, {"loop", std::to_string(config_), req, "1000", c.Hold}));
        EXPECT_EQ(owner.ReadAll(60000), std::string(c.Want) + "\n") << Refusals(log_.Lines());
        EXPECT_TRUE(qntest::WaitFor([] { return QN_ChannelServerConnCount(&g_DispatchConfigCtx) == 0; }, 5000));
    }
}

namespace {

// Echoes what its client sends until the client closes or the server stops.
void EchoServe(QN_CHANNEL_CONN *Conn)
{
    char c;
    while (!QN_ThreadShouldStop(Conn->Task)) {
        const ssize_t n = recv(Conn->Sock, &c, 1, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return;
        if (n == 1 && send(Conn->Sock, &c, 1, MSG_NOSIGNAL) != 1)
            return;
    }
}

void EchoThreadName(int Index, uint16_t, char *Buf, size_t Len)
{
    snprintf(Buf, Len, "echo%d", Index);
}

// Whether one byte sent on Fd comes back within a few seconds (false: closed unanswered).
bool Echoed(int Fd, char C)
{
    if (send(Fd, &C, 1, MSG_NOSIGNAL) != 1)
        return false;
    struct pollfd pfd = {Fd, POLLIN, 0};
    char got = 0;
    return poll(&pfd, 1, 5000) == 1 && recv(Fd, &got, 1, 0) == 1 && got == C;
}

bool Cmd(const std::vector<std::string> &Argv)
{
    return QN_RunArgv(Argv) == 0;
}

} // namespace

// A client that has closed its connection no longer counts, also before its closing segment
// has reached the server (on a busy host the kernel delivers loopback packets late): in a
// network namespace of its own whose closing segments are dropped, a server of one client
// serves the client that comes after one that closed, and still refuses one beside a client
// that holds its connection.
TEST(ChannelServerSlots, AClientThatClosedIsNotCountedBeforeItsCloseArrives)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    std::thread t([] {
        // The namespace is this thread's (and the server threads' it starts): it goes with them.
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
        ASSERT_TRUE(Cmd({"ip", "link", "set", "lo", "up"}));
        ASSERT_TRUE(Cmd({"nft", "add", "table", "inet", "qn_fin"}));
        ASSERT_TRUE(Cmd({"nft", "add", "chain", "inet", "qn_fin", "out", "{ type filter hook output priority 0 ; }"}));
        ASSERT_TRUE(
            Cmd({"nft", "add", "rule", "inet", "qn_fin", "out", "tcp", "flags", "&", "fin", "==", "fin", "drop"}));
        uint16_t port = 0;
        const int listenSock = qntest::BindLoopback(&port);
        ASSERT_GE(listenSock, 0);
        ASSERT_EQ(listen(listenSock, 8), 0);
        QN_CHANNEL_SERVER server;
        server.Kind = "echo";
        server.Serve = EchoServe;
        server.ThreadName = EchoThreadName;
        server.MaxConn = 1;
        ASSERT_EQ(QN_ChannelServerStart(&server, listenSock, "echoListen"), 0);

        int first = qntest::ConnectLoopback(port);
        ASSERT_GE(first, 0);
        EXPECT_TRUE(Echoed(first, 'a'));
        close(first);
        struct pollfd pfd = {-1, 0, 0};
        (void)poll(&pfd, 0, 200); // its close would have arrived by now, were it not dropped
        int second = qntest::ConnectLoopback(port);
        ASSERT_GE(second, 0);
        EXPECT_TRUE(Echoed(second, 'b')) << "the client after one that closed is served";
        int third = qntest::ConnectLoopback(port);
        ASSERT_GE(third, 0);
        EXPECT_FALSE(Echoed(third, 'c')) << "one beside a client that holds its connection is not";
        close(third);
        close(second);
        // The closes may pass again, so nothing waits on in the namespace.
        EXPECT_TRUE(Cmd({"nft", "delete", "table", "inet", "qn_fin"}));
        QN_ChannelServerStop(&server);
    });
    t.join();
}

// An idle root connection and the idle listener sleep until something arrives instead of waking
// at a half-second receive time-out; and the connection still answers (the fixture's stop ends both).
TEST_F(DispatchPorts, IdleListenerAndRootConnectionSleep)
{
    int root = qntest::ConnectLoopback(config_);
    ASSERT_GE(root, 0);
    ASSERT_TRUE(DispatchAsk(root, QN_DISPATCH_MOD_DISPATCH, QN_DISPATCH_TYPE_DISPATCH_GET_VERSION));
    struct sockaddr_in local;
    socklen_t len = sizeof(local);
    ASSERT_EQ(getsockname(root, reinterpret_cast<struct sockaddr *>(&local), &len), 0);
    const std::string conn = "config" + std::to_string(ntohs(local.sin_port));
    ASSERT_EQ(qntest::CountThreads(conn), 1);
    // Waking every half second, each would run three times.
    const uint64_t listener0 = qntest::ThreadRuns("configListen"), conn0 = qntest::ThreadRuns(conn);
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    EXPECT_LE(qntest::ThreadRuns("configListen") - listener0, 1u);
    EXPECT_LE(qntest::ThreadRuns(conn) - conn0, 1u);
    EXPECT_TRUE(DispatchAsk(root, QN_DISPATCH_MOD_DISPATCH, QN_DISPATCH_TYPE_DISPATCH_GET_VERSION));
    close(root);
}

// A notice that carries keys goes to root's notify clients only, never to the owner's; the other
// notices go to both.
TEST_F(DispatchPorts, SecretNoticesReachRootOnly)
{
    const uint16_t notify = static_cast<uint16_t>(config_ + 1);
    qntest::Child owner;
    ASSERT_TRUE(RunAsNobody(&owner, {"read", std::to_string(notify), "4"}));
    ASSERT_TRUE(owner.WaitLine("up", 10000));
    int root = qntest::ConnectLoopback(notify);
    ASSERT_GE(root, 0);
    EXPECT_TRUE(qntest::WaitFor([] { return QN_ChannelServerConnCount(&g_DispatchNotifyCtx) == 2; }, 3000));
    const std::string key(216, '\x5a');
    EXPECT_EQ(QN_DispatchNotifyRoot(2, 242, key.data(), static_cast<uint32_t>(key.size())), 0);
    EXPECT_EQ(QN_DispatchNotify(2, 240, "state", 5), 0);
    QN_DISPATCH_HDR hdr;
    std::string body;
    for (uint16_t want : {242, 240}) {
        ASSERT_TRUE(qntest::RecvAll(root, &hdr, sizeof(hdr), 5000));
        body.assign(hdr.Length - 8, '\0');
        ASSERT_TRUE(qntest::RecvAll(root, &body[0], body.size(), 5000));
        EXPECT_EQ(hdr.Type, want);
    }
    close(root);
    EXPECT_TRUE(owner.WaitLine("bytes 13", 15000)) << "the owner saw the state notice (8 + 5 bytes) only";
}

// A peer that sends requests and never reads the replies is dropped instead of blocking its
// thread; a half-sent frame ends its connection too.
TEST_F(DispatchPorts, PeersThatDoNotReadOrFinishAreDropped)
{
    qntest::Child peer;
    std::string req = DispatchFrame(QN_DISPATCH_MOD_DISPATCH, QN_DISPATCH_TYPE_DISPATCH_GET_MEMUSEAGE);
    ASSERT_TRUE(RunAsNobody(&peer, {"flood", std::to_string(config_), Hex(req), "30"}));
    EXPECT_TRUE(peer.WaitLine("dropped", 40000));
    EXPECT_TRUE(qntest::WaitFor([] { return QN_ChannelServerConnCount(&g_DispatchConfigCtx) == 0; }, 5000));

    int half = qntest::ConnectLoopback(config_);
    ASSERT_GE(half, 0);
    ASSERT_TRUE(qntest::SendAll(half, req.data(), 5));
    EXPECT_TRUE(qntest::ClosedWithoutReply(half, 6000)) << "root's half-sent frame too";
    close(half);
}

// Growing for one large request does not make every later request clear that much memory.
TEST_F(DispatchPorts, ALargeFrameDoesNotStayWithItsConnection)
{
    QN_ChannelServerSetTimeouts(0, 0); // the frame takes its time on a busy machine
    int fd = qntest::ConnectLoopback(config_);
    ASSERT_GE(fd, 0);
    std::string big = DispatchFrame(0, 0, std::string(QN_DISPATCH_FRAME_MAX - 8, 'x'));
    ASSERT_TRUE(qntest::SendAll(fd, big.data(), big.size()));
    QN_DISPATCH_HDR hdr;
    ASSERT_TRUE(qntest::RecvAll(fd, &hdr, sizeof(hdr), 20000));
    int32_t code = 0;
    ASSERT_TRUE(qntest::RecvAll(fd, &code, sizeof(code), 5000));
    EXPECT_EQ(code, -1) << "no handler for module 0";
    ASSERT_TRUE(DispatchAsk(fd, QN_DISPATCH_MOD_DISPATCH, QN_DISPATCH_TYPE_DISPATCH_GET_VERSION));
    QN_USEAGE_INFO info{};
    QN_MemGetUsage(g_MemModId, &info);
    EXPECT_LT(info.MemUsage + info.VmemUsage, 1024U * 1024U) << "the large buffer was given back";
    close(fd);
}

// Peers of other users never reach the IMC server's slots, and a storm of them neither keeps
// root out nor fills the log.
TEST(ImcPorts, OtherUsersAreClosedAtAcceptAndLoggedSparingly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer as another user";
    qntest::ProcessLog log;
    const uint16_t port = qntest::FreePorts(1)[0];
    QN_ImcSetServerPort(port, static_cast<uint16_t>(port + 1));
    ASSERT_EQ(QN_ImcConfServerInit(), 0);
    const int64_t start = qntest::NowMs();
    {
        qntest::Child holder;
        ASSERT_TRUE(RunAsNobody(&holder, {"hold", std::to_string(port), "5", "15"}));
        ASSERT_TRUE(holder.WaitLine("up", 10000));
        EXPECT_TRUE(holder.WaitLine("closed 5", 20000));
        qntest::Child storm;
        ASSERT_TRUE(RunAsNobody(&storm, {"storm", std::to_string(port), "100"}));
        EXPECT_TRUE(storm.WaitLine("done", 60000));
    }
    ASSERT_EQ(QN_ImcConfClientInit(), 0);
    EXPECT_EQ(QN_ImcConfSet(QN_IMC_MOD_CTRL, QN_IMC_CONF_CTRL_OPTYPE_STOP_CONF_SERVER, nullptr, 0), 0);
    QN_ImcConfClientRelease();
    QN_ImcConfServerRelease();
    QN_ImcSetServerPort(55435, 55436);

    size_t refused = 0, accepted = 0;
    for (const auto &l : log.Lines()) {
        refused += l.find("Refuse config socket") != std::string::npos ? 1 : 0;
        accepted += l.find("Config Accept config socket") != std::string::npos ? 1 : 0;
    }
    // At most ten lines in each five seconds, whatever the number of connections.
    const size_t allowed = 10U * static_cast<size_t>((qntest::NowMs() - start) / 5000 + 2);
    EXPECT_GE(refused, 1U);
    EXPECT_LE(refused, allowed) << "105 refusals";
    EXPECT_LE(accepted, allowed) << "106 connections";
}

// The loopback clients send nothing to a server that is not root.
TEST(ChannelClients, ServersOfOtherUsersGetNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a server as another user";
    qntest::ProcessLog log;
    const uint16_t port = qntest::FreePorts(1)[0];
    qntest::Child server;
    ASSERT_TRUE(RunAsNobody(&server, {"listen", std::to_string(port)}));
    ASSERT_TRUE(server.WaitLine("up", 10000));

    QN_DispatchSetServerPort(port, port);
    EXPECT_EQ(QN_DispatchClientInitNoNotify(), -EACCES);
    QN_DispatchClientExit();
    QN_DispatchSetServerPort(54321, 54322);

    ASSERT_EQ(QN_FlexMsgInit(), 0);
    QN_ImcSetServerPort(port, port);
    EXPECT_NE(QN_ImcConfClientInit(), 0);
    EXPECT_EQ(QN_ImcReportClientInit(), -EACCES);
    QN_ImcReportClientRelease();
    QN_ImcConfClientRelease();
    QN_FlexMsgRelease();
    QN_ImcSetServerPort(55435, 55436);

    server.CloseInput();
    EXPECT_TRUE(server.WaitLine("bytes 0", 10000));
    EXPECT_TRUE(LogHas(log.Lines(), "it is not run by root(-13)"));
}
