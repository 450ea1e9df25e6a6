// The configuration-tool server: frame checks and the ids made the agent's own, who may send,
// and the real server on 127.0.0.1:20445 with its rule recorded by an IMC server.
#include "cpe-agent/src/services/config_tool_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpe-agent/src/Client/comm_conn.h"
#include "cpe-agent/src/base/agent_event.h"
#include "librtc/agent_log.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/include/dpconf/qn_conf_rule.h"
#include "tests/cpe-agent/agent_test_util.h"

namespace {

std::mutex g_LogLock;
std::string g_Log;

void CaptureValist(const char *, uint8_t, const char *Format, va_list Args)
{
    char line[4096];
    vsnprintf(line, sizeof(line), Format, Args);
    std::lock_guard<std::mutex> g(g_LogLock);
    g_Log += line;
}

void Capture(const char *Tag, uint8_t Level, const char *Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    CaptureValist(Tag, Level, Format, ap);
    va_end(ap);
}

std::string Log()
{
    std::lock_guard<std::mutex> g(g_LogLock);
    return g_Log;
}

bool LogHas(const std::string &Text)
{
    return Log().find(Text) != std::string::npos;
}

// A V2 frame as the tool sends it: header big-endian, then Payload (Len may say otherwise).
std::string Frame(uint16_t Magic, uint32_t Customer, uint16_t Client, uint16_t Type, const std::string &Payload,
                  int64_t Len = -1)
{
    uint8_t h[20];
    auto put16 = [&](size_t Off, uint16_t V) {
        uint16_t n = htons(V);
        memcpy(h + Off, &n, 2);
    };
    auto put32 = [&](size_t Off, uint32_t V) {
        uint32_t n = htonl(V);
        memcpy(h + Off, &n, 4);
    };
    put16(0, Magic);
    put16(2, 7);
    put32(4, Customer);
    put16(8, Client);
    put16(10, Type);
    put32(12, Len < 0 ? static_cast<uint32_t>(Payload.size()) : static_cast<uint32_t>(Len));
    put32(16, 5);
    return std::string(reinterpret_cast<char *>(h), sizeof(h)) + Payload;
}

// A packed envelope with an empty message base: a no-reply message (Type 201) that the receive
// path accepts and answers with nothing.
std::string Envelope()
{
    BaseType base = BASE_TYPE__INIT;
    PayloadType env = PAYLOAD_TYPE__INIT;
    env.msgbase = &base;
    std::string out(payload_type__get_packed_size(&env), '\0');
    payload_type__pack(&env, reinterpret_cast<uint8_t *>(&out[0]));
    return out;
}

QN_MSG *MsgOf(const std::string &Bytes)
{
    auto *msg = static_cast<QN_MSG *>(QN_CommClientMemAlloc(sizeof(QN_MSG)));
    if (msg == nullptr)
        return nullptr;
    memset(msg, 0, sizeof(*msg));
    QN_MsgInit(msg);
    memcpy(msg->Data, Bytes.data(), Bytes.size());
    return msg;
}

class ConfigToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        void *probe = QN_CommClientMemAlloc(16);
        if (probe == nullptr)
            ASSERT_EQ(QN_CommClientMemModuleRegister(), 0);
        else
            QN_CommClientMemFree(probe);
        // As at the agent's start: libevent's locking, so that a stop can wake the loop.
        ASSERT_EQ(QN_EventGlobalInit(), 0);
        QN_AgentLogDtor();
        ASSERT_EQ(QN_AgentCustomLogCtor(Capture, CaptureValist, nullptr), 0);
        QN_AgentLogSetLevel(QN_LOG_LEVEL_DEBUG);
        std::lock_guard<std::mutex> g(g_LogLock);
        g_Log.clear();
    }
    void TearDown() override { QN_AgentLogDtor(); }
};

TEST_F(ConfigToolTest, BadFramesAreRefusedAndNothingIsHandedOn)
{
    const std::string env = Envelope();
    struct Case {
        const char *Name;
        std::string Bytes;
        const char *Logged;
    } cases[] = {
        {"19 bytes", Frame(202, 0, 0, 201, "").substr(0, 19), "Config tool recv msg is too short : 19"},
        {"wrong magic", Frame(0x00CB, 0, 0, 201, env), "Config tool recv msg magic is error : 203"},
        {"magic in host order", Frame(0xCA00, 0, 0, 201, env), "Config tool recv msg magic is error : 51712"},
        {"Len beyond the datagram", Frame(202, 0, 0, 201, env, static_cast<int64_t>(env.size()) + 1),
         "Len is beyond the datagram"},
        {"Len past the wire area", Frame(202, 0, 0, 201, env, 0xFFFFFFF0LL), "Len is beyond the datagram"},
    };
    for (const Case &c : cases) {
        QN_MSG *msg = MsgOf(c.Bytes);
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(_QN_ConfigToolServerHandleMsg(msg, static_cast<uint32_t>(c.Bytes.size())), -EBADMSG) << c.Name;
        EXPECT_TRUE(LogHas(c.Logged)) << c.Name << ": " << Log();
        QN_FreeMsg(msg);
    }
    EXPECT_FALSE(LogHas("Process msg type")) << Log();
}

TEST_F(ConfigToolTest, FramesOfAnyIdsAreHandledAsTheAgentsOwn)
{
    // Another customer and device, and a header alone with Len 0: both reach the receive path
    // with the agent's ids; the one without payload is dropped there.
    const std::string withPayload = Frame(202, 999, 4321, 201, Envelope());
    QN_MSG *msg = MsgOf(withPayload);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(_QN_ConfigToolServerHandleMsg(msg, static_cast<uint32_t>(withPayload.size())), 0);
    EXPECT_TRUE(LogHas("Process msg type = 201 transactionId = 5")) << Log();
    EXPECT_FALSE(LogHas("CustomerId error.")) << Log();

    const std::string bare = Frame(202, 999, 4321, 201, "");
    msg = MsgOf(bare);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(_QN_ConfigToolServerHandleMsg(msg, 20), 0);
    EXPECT_TRUE(LogHas("UnpackMsgPayload failed")) << Log();
}

// ---- who may send ----

struct sockaddr_storage Loopback(uint16_t Port, uint32_t Addr = INADDR_LOOPBACK)
{
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(Port);
    sin->sin_addr.s_addr = htonl(Addr);
    return ss;
}

int BoundUdp(uint32_t Addr = INADDR_LOOPBACK)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_storage ss = Loopback(0, Addr);
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&ss), sizeof(struct sockaddr_in)) != 0)
        return -1;
    return fd;
}

uint16_t PortOf(int Fd)
{
    struct sockaddr_in a;
    socklen_t len = sizeof(a);
    getsockname(Fd, reinterpret_cast<struct sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

TEST_F(ConfigToolTest, OnlyLoopbackSocketsOfRootMaySend)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the sender check answers for root's sockets";
    int server = BoundUdp();
    ASSERT_GE(server, 0);

    // Root's socket, bound to one address or to every address.
    int mine = BoundUdp();
    int any = BoundUdp(INADDR_ANY);
    ASSERT_GE(mine, 0);
    ASSERT_GE(any, 0);
    struct sockaddr_storage s1 = Loopback(PortOf(mine));
    struct sockaddr_storage s2 = Loopback(PortOf(any));
    EXPECT_EQ(_QN_ConfigToolSenderCheck(server, &s1), 0);
    EXPECT_EQ(_QN_ConfigToolSenderCheck(server, &s2), 0);

    // Nobody's socket, kept open by a child until the check has run.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        int fd = BoundUdp();
        uint16_t port = fd < 0 ? 0 : PortOf(fd);
        (void)!write(ready[1], &port, sizeof(port));
        char c;
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    uint16_t port = 0;
    ASSERT_EQ(read(ready[0], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
    ASSERT_NE(port, 0);
    struct sockaddr_storage nobody = Loopback(port);
    EXPECT_EQ(_QN_ConfigToolSenderCheck(server, &nobody), -EACCES);
    EXPECT_TRUE(LogHas("Config tool drops a datagram from 127.0.0.1:" + std::to_string(port))) << Log();
    (void)!write(done[1], "x", 1);
    int status = 0;
    waitpid(child, &status, 0);

    // No socket behind the address any more, and an address that is not loopback.
    struct sockaddr_storage gone = Loopback(port);
    EXPECT_EQ(_QN_ConfigToolSenderCheck(server, &gone), -EACCES);
    struct sockaddr_storage remote = Loopback(PortOf(mine), 0x0A000001);
    EXPECT_EQ(_QN_ConfigToolSenderCheck(server, &remote), -EACCES);

    for (int fd : {server, mine, any, ready[0], ready[1], done[0], done[1]})
        close(fd);
}

// ---- the server itself ----

std::mutex g_RuleLock;
std::vector<std::string> g_Rules; // "<op>:<zone>:<id>:<dst port>"

QN_ERR_T ImcModule4(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR hdr = *QN_ImcRequestHdr(Msg);
    QN_CONF_RULE rule;
    memset(&rule, 0, sizeof(rule));
    memcpy(&rule, Msg->FlexBuf + QN_IMC_HDR_LEN, std::min<size_t>(hdr.PayloadBytes, sizeof(rule)));
    {
        std::lock_guard<std::mutex> g(g_RuleLock);
        g_Rules.push_back(std::to_string(hdr.OpType) + ":" + std::to_string(rule.Zone) + ":" + std::to_string(rule.Id) +
                          ":" + std::to_string(rule.Match.DstPort[0].LowerPort));
    }
    QN_ImcReplyInitHdr(Msg, 0);
    return 0;
}

std::vector<std::string> Rules()
{
    std::lock_guard<std::mutex> g(g_RuleLock);
    return g_Rules;
}

void SendTo(int Fd, const std::string &Bytes)
{
    struct sockaddr_storage to = Loopback(QN_CONFIG_TOOL_PORT);
    ASSERT_EQ(
        sendto(Fd, Bytes.data(), Bytes.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(struct sockaddr_in)),
        static_cast<ssize_t>(Bytes.size()));
}

// Moves this test's process (one per test) into a network namespace of its own with loopback up,
// so that the fixed port 20445 meets no other program's socket and probing it disturbs nobody.
// Only root may; others stay where they are.
bool InOwnNetns(void)
{
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "lo");
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && ((ifr.ifr_flags |= IFF_UP), true) &&
              ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0)
        close(fd);
    return up;
}

// Whether a UDP socket of this network namespace is bound to the tool's port. Read from the
// kernel's socket list rather than tried with a bind of our own: such a probe holds the port for a
// moment, and a server opening its socket again just then would fail to bind.
bool PortBound(void)
{
    FILE *f = fopen("/proc/self/net/udp", "re");
    if (f == nullptr)
        return false;
    char line[256];
    bool bound = false;
    while (!bound && fgets(line, sizeof(line), f) != nullptr) {
        unsigned addr = 0, port = 0;
        if (sscanf(line, " %*u: %x:%x", &addr, &port) == 2 && port == QN_CONFIG_TOOL_PORT)
            bound = true;
    }
    fclose(f);
    return bound;
}

// The server's socket does not block: a wake-up with nothing to read is answered -11 at once and
// is no reason to log a failure or to open the socket again.
TEST_F(ConfigToolTest, NothingToReadIsNotAReceiveFailure)
{
    if (geteuid() == 0) {
        ASSERT_TRUE(InOwnNetns());
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);
    std::vector<uint8_t> buf(64);
    uint32_t size = 0;
    struct sockaddr_storage sender;
    EXPECT_EQ(_QN_ConfigToolServerRecvData(fd, buf.data(), buf.size(), &size, &sender), -EAGAIN);
    EXPECT_FALSE(LogHas("Config tool recv failed")) << Log();
    EXPECT_FALSE(PortBound()) << "the server's socket was opened again";
    close(fd);
}

TEST_F(ConfigToolTest, ServesBetweenStartAndStopWithItsRule)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "IMC serves root only";
    ASSERT_TRUE(InOwnNetns());
    if (PortBound())
        GTEST_SKIP() << "port 20445 is taken on this host";
    {
        // The rules of this run alone, repeated runs included.
        std::lock_guard<std::mutex> g(g_RuleLock);
        g_Rules.clear();
    }
    QN_ImcSetServerPort(qnagenttest::FreeLoopbackPort(), 0);
    ASSERT_EQ(QN_ImcConfRegister(QN_IMC_MOD_RULE, ImcModule4), 0);
    ASSERT_EQ(QN_ImcConfServerInit(), 0);
    ASSERT_EQ(QN_ImcConfClientInit(), 0);
    const std::string add = "0:2:" + std::to_string(59U | QN_CONF_RULE_LOCAL_ID) + ":20445";
    const std::string del = "2:2:" + std::to_string(59U | QN_CONF_RULE_LOCAL_ID) + ":0";

    ASSERT_EQ(QN_ConfigToolStart(), 0);
    EXPECT_TRUE(QN_ConfigToolIsRunning());
    EXPECT_EQ(QN_ConfigToolStart(), 0);
    EXPECT_TRUE(LogHas("Config-tool is running."));
    EXPECT_EQ(Rules(), std::vector<std::string>{add});
    ASSERT_TRUE(qnagenttest::WaitUntil([] { return PortBound(); }, std::chrono::seconds(30)));

    int tool = BoundUdp();
    ASSERT_GE(tool, 0);
    // An empty datagram makes the server open its socket again; then a 19-byte one is refused
    // and a whole frame of other ids is handled.
    SendTo(tool, "");
    ASSERT_TRUE(qnagenttest::WaitUntil([] { return LogHas("Config tool recv msg failed"); }, std::chrono::seconds(30)))
        << Log();
    ASSERT_TRUE(qnagenttest::WaitUntil([] { return PortBound(); }, std::chrono::seconds(30)));
    SendTo(tool, std::string(19, 'x'));
    SendTo(tool, Frame(202, 999, 4321, 201, Envelope()));
    ASSERT_TRUE(qnagenttest::WaitUntil([] { return LogHas("Process msg type = 201"); }, std::chrono::seconds(30)))
        << Log();
    EXPECT_TRUE(LogHas("Config tool recv msg is too short : 19"));
    EXPECT_TRUE(qnagenttest::WaitUntil([] { return LogHas("Config tool handle msg success."); }));

    QN_ConfigToolStop();
    EXPECT_FALSE(QN_ConfigToolIsRunning());
    EXPECT_FALSE(PortBound());
    EXPECT_EQ(Rules(), (std::vector<std::string>{add, del}));
    QN_ConfigToolStop();
    EXPECT_TRUE(LogHas("Config-tool is not running."));

    // A stop right after a start never waits for a loop that is not there yet.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(QN_ConfigToolStart(), 0);
        QN_ConfigToolStop();
    }
    EXPECT_FALSE(PortBound());
    EXPECT_EQ(Rules().size(), 42U);
    close(tool);

    QN_ImcConfClientRelease();
    QN_ImcConfServerRelease();
    QN_ImcConfUnregister(QN_IMC_MOD_RULE);
    QN_ImcSetServerPort(55435, 55436);
}

} // namespace
