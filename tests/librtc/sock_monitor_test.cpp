// The datapath notification receiver: each (module, type) pair with its checks, the record the
// callback gets and the line logged; the installation on the dispatch client's modules; the
// acknowledgement and the decoder on a real notify connection served by this test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "librtc/agent_log.h"
#include "librtc/linuxRtcSockMonitor.h"
#include "librtc/rtc_init.h"
#include "librtc/rtc_mem.h"
#include "tessel/common/dispatch_client.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/qn_mem.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/dpconf/qn_conf_rule.h"
#include "tests/common/qn_test_common.h"

namespace {

// Guards s_Log and s_Seen. In the connection test the callback runs while the test itself is
// waiting, so the helpers below take this lock for each access.
std::mutex s_Lock;
std::string s_Log;
struct Seen {
    uint32_t Type;
    std::string Payload; // the bytes behind Type that the test asks for
};
std::vector<Seen> s_Seen;
// Bytes are taken by this count and not by the record's own length. A test that looks further into
// the record raises it before the first notification, and SetUp puts 64 back.
size_t s_Want = 64; // bytes of the union each callback keeps

void CaptureValist(const char *, uint8_t, const char *Format, va_list Args)
{
    // vsnprintf cuts a longer line at 4095 characters. Formatting is done before the lock is
    // taken, so just the append is guarded.
    char line[4096];
    vsnprintf(line, sizeof(line), Format, Args);
    std::lock_guard<std::mutex> g(s_Lock);
    s_Log += line;
}

void Capture(const char *Tag, uint8_t Level, const char *Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    CaptureValist(Tag, Level, Format, ap);
    va_end(ap);
}

// Expects VPN 0 and a null argument for whatever arrives. The payload is copied here with an
// explicit length, because the records contain zero bytes that a C string copy would stop at.
int Callback(uint32_t VpnId, QN_RTC_MONITOR_NOTIFY *Notify, void *Arg)
{
    EXPECT_EQ(VpnId, 0u);
    EXPECT_EQ(Arg, nullptr);
    std::lock_guard<std::mutex> g(s_Lock);
    s_Seen.push_back({Notify->Type, std::string(reinterpret_cast<const char *>(Notify->Payload), s_Want)});
    return 0;
}

// Takes the object's whole memory, padding included. Records compared through it are therefore
// zeroed with memset or fully initialised before their fields are set.
template <typename T>
std::string Bytes(const T &Rec)
{
    return std::string(reinterpret_cast<const char *>(&Rec), sizeof(Rec));
}

class SockMonitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QN_LibrtcMemModuleEnsure(), 0);
        QN_AgentLogDtor();
        ASSERT_EQ(QN_AgentCustomLogCtor(Capture, CaptureValist, nullptr), 0);
        // The cases look for lines without regard to their level, so the lowest threshold is
        // chosen to let them through.
        QN_AgentLogSetLevel(QN_LOG_LEVEL_DEBUG);
        Reset();
        s_Want = 64;
        // A second registration keeps the first one, so a callback left from before must go first
        // or Callback would never be called.
        QN_RTCSockMonitorUnregCallback();
        ASSERT_EQ(QN_RTCSockMonitorRegCallback(Callback), 0);
    }
    void TearDown() override
    {
        QN_RTCSockMonitorUnregCallback();
        QN_AgentLogDtor();
    }
    static void Reset()
    {
        std::lock_guard<std::mutex> g(s_Lock);
        s_Log.clear();
        s_Seen.clear();
    }
    // Returns a copy, so a test can index the result after the lock is released and while more
    // notifications come in.
    static std::vector<Seen> Taken()
    {
        std::lock_guard<std::mutex> g(s_Lock);
        return s_Seen;
    }
    static std::string Log()
    {
        std::lock_guard<std::mutex> g(s_Lock);
        return s_Log;
    }
};

// Builds a 64-byte connection record with a distinct value in nearly every field, so that a
// swapped pair shows up in the logged line.
QN_CON_STATE_NOTIFY Conn(bool V6)
{
    QN_CON_STATE_NOTIFY c;
    memset(&c, 0, sizeof(c));
    c.Type = 1;
    c.SubType = 2;
    c.ConnMode = 3;
    // 5 << 21 is 10485760, and with 1234 added the id is 10486994, the number expected in the log
    // line.
    c.Id = (5u << 21) | 1234;
    c.Value = 8;
    c.SessionId = 77;
    c.SrcPort = 4500;
    c.DstPort = 4501;
    c.PolicyId = 9;
    c.BuddyId = 10;
    if (V6) {
        // The flag decides how the decoder prints the addresses: with it the expected line has
        // IsIpv6Ltt = 1 and the fd00:: texts, without it the dotted form.
        c.Flags = QN_CON_STATE_NOTIFY_IPV6_LTT;
        inet_pton(AF_INET6, "fd00::1", c.SrcIp.V6);
        inet_pton(AF_INET6, "fd00::2", c.DstIp.V6);
    } else {
        c.SrcIp.V4 = 0x0A000001;
        c.DstIp.V4 = 0xC0A80102;
    }
    return c;
}

// Feeds the decoder directly, without a connection. Each case gives a module, a type and raw
// payload bytes, and states what must reach the callback and what must be logged.
TEST_F(SockMonitor, EachPairItsChecksRecordAndLine)
{
    QN_CON_CRYPTO_SA_NOTIFY sa;
    memset(&sa, 0, sizeof(sa));
    sa.ConnId = 4321;
    QN_CON_CRYPTO_SA_NOTIFY saOther = sa;
    // Differs from sa in Type alone. Its line is still logged but the callback gets nothing, so
    // the decoder logs before it filters on the type.
    saOther.Type = 1;
    // The third value is the policy and the fourth the zone, although the log line prints the zone
    // first: ZoneId = 4 PolicyId = 3.
    QN_NOTIFY_POLICY_STATE ps = {1, 2, 3, 4, 1, {0, 0}, 5, 6};
    QN_NETIO_STATE_NOTIFY nio;
    memset(&nio, 0, sizeof(nio));
    nio.Type = QN_NETIO_NOTIFY_TYPE_IFADDR_ADD;
    nio.IfAddr.Ip = 0x0A000001;
    nio.IfAddr.Mask = 24;
    nio.CommInfo.VpnId = 7;
    nio.CommInfo.LanId = 2;
    nio.CommInfo.WanId = 1;
    // Copies no terminator; the zeros from the memset above end the name.
    memcpy(nio.CommInfo.IfName, "eth1", 4);
    QN_NETIO_STATE_NOTIFY nioBad = nio;
    nioBad.Type = 6;
    QN_NETIO_STATE_NOTIFY nioStp = nio;
    nioStp.Type = QN_NETIO_NOTIFY_TYPE_STPSTATE;
    QN_NETIO_STATE_NOTIFY nioMtu = nio;
    nioMtu.Type = QN_NETIO_NOTIFY_TYPE_IFMTU;
    nioMtu.Mtu = 1400;
    QN_NETIO_LOOPBACK_STATUS_NOTIFY lo = {{'l', 'o', '0'}, 3, 1, 100};
    // The header takes 8 bytes and "abcd" 4, so the payload is 12 bytes long while SAMsgLen claims
    // 13. The mismatch is logged and the message dropped.
    QN_SA_CLUSTER_MSG_HEADER cl = {0, {0, 0, 0}, 13};
    // Here the length of 12 is right, but the first field is 1 instead of 0, and that alone keeps
    // the message from the callback.
    QN_SA_CLUSTER_MSG_HEADER clOther = {1, {0, 0, 0}, 12};
    std::string cluster = Bytes(cl) + "abcd";
    QN_DP_NOTIFY_INFO rep = {1, 0, 8};

    // Line is searched for as a substring, so a case may give just the part that matters to it.
    // Record is 64 bits wide so that -1 stays apart from every 32-bit type.
    struct Case {
        uint8_t Mod;
        uint16_t Type;
        std::string Payload;
        int64_t Record;   // the record's Type, or -1: nothing reaches the callback
        const char *Line; // a line logged, or nullptr
    } cases[] = {
        {2, 240, Bytes(Conn(false)), MONITOR_CONN,
         "recv qnconn state notify: id = 10486994 type = 1 subtype = 2 value = 8 IsIpv6Ltt = 0 mode = 3 sessionid=77 "
         "srcip=10.0.0.1 dstip=192.168.1.2 srcport = 4500 dstport = 4501 policyid=9 BuddyId=10\n"},
        {2, 240, Bytes(Conn(true)), MONITOR_CONN, "IsIpv6Ltt = 1 mode = 3 sessionid=77 srcip=fd00::1 dstip=fd00::2"},
        {2, 242, Bytes(sa).substr(0, 215), -1, "Invalide Crypto SA notify\n"},
        {2, 242, Bytes(sa), MONITOR_CRYPTO_SA, "Recv Crypto SA Notify connId 4321\n"},
        {2, 242, Bytes(saOther), -1, "Recv Crypto SA Notify connId 4321\n"},
        {2, 241, "x", -1, "Unknown notify MOD=2 Type=241\n"},
        {13, 1, "x", -1, "Unknown notify MOD=13 Type=1\n"},
        {3, 30, Bytes(rep), MONITOR_DATAPATH, nullptr},
        {3, 38, Bytes(ps), 38,
         "recv policy state notify: VpnId=1 CustomerId=2 ZoneId = 4 PolicyId = 3 DstCustomerId = 5 DstClientId = 6 "
         "State = 1(unavailable).\n"},
        {3, 32, cluster, -1, "Invalid sa msg, SAMsgLen 13 dispatch size 12"},
        {3, 32, Bytes(clOther) + "abcd", -1, nullptr},
        {4, 14, Bytes(nio), MONITOR_NETIO,
         "recv netio notify(Type: 1 WanId: 1 LanId: 2 VpnId: 7 IfName: eth1 ipv4:10.0.0.1/24)\n"},
        {4, 14, Bytes(nioStp), MONITOR_NETIO, "recv netio notify(Type: 3 WanId: 1 LanId: 2 VpnId: 7 IfName: eth1\n"},
        {4, 14, Bytes(nioMtu), MONITOR_NETIO, "IfName: eth1 mtu: 1400)\n"},
        {4, 14, Bytes(nioBad), -1, "Netio notify type 6 is invalid\n"},
        {4, 30, Bytes(lo), MONITOR_LOOPBACK, "recv loopback state notify: lanid=3 status:1, vlanid:100\n"},
        {9, 6, "abc", -1, "Invalide ratelimit notify\n"},
        {15, 1, "", MONITOR_FILE_SYSTEM, "recv file system not working notify\n"},
    };
    for (const Case &c : cases) {
        // Clears the log too; otherwise a line logged by an earlier case with the same text could
        // satisfy this one.
        Reset();
        _QN_RTCConfigNotify(c.Mod, c.Type, c.Payload.data(), static_cast<uint32_t>(c.Payload.size()));
        std::vector<Seen> seen = Taken();
        std::string where = std::to_string(c.Mod) + "/" + std::to_string(c.Type);
        if (c.Record < 0) {
            EXPECT_TRUE(seen.empty()) << where;
        } else {
            ASSERT_EQ(seen.size(), 1u) << where;
            EXPECT_EQ(seen[0].Type, static_cast<uint32_t>(c.Record)) << where;
            // The callback kept 64 bytes, so longer records are compared on their first 64. For
            // the empty file system payload n is 0 and the comparison holds trivially.
            size_t n = c.Payload.size() < 64 ? c.Payload.size() : 64;
            EXPECT_EQ(seen[0].Payload.substr(0, n), c.Payload.substr(0, n)) << where;
        }
        if (c.Line != nullptr) {
            EXPECT_NE(Log().find(c.Line), std::string::npos) << where << "\n" << Log();
        }
    }
    // A cluster message whose length matches its payload is passed on whole.
    Reset();
    // Now 12, the real size. The string has to be built again because Bytes copied the header with
    // its old length.
    cl.SAMsgLen = static_cast<uint32_t>(cluster.size());
    cluster = Bytes(cl) + "abcd";
    _QN_RTCConfigNotify(3, 32, cluster.data(), static_cast<uint32_t>(cluster.size()));
    ASSERT_EQ(Taken().size(), 1u);
    EXPECT_EQ(Taken()[0].Type, static_cast<uint32_t>(MONITOR_SA_CLUSTER_MSG));
    EXPECT_EQ(Taken()[0].Payload.substr(0, cluster.size()), cluster);
    // Without a callback every notification is still decoded and logged.
    QN_RTCSockMonitorUnregCallback();
    Reset();
    _QN_RTCConfigNotify(15, 1, "", 0);
    EXPECT_TRUE(Taken().empty());
    EXPECT_NE(Log().find("recv file system not working notify"), std::string::npos);
    _QN_RTCConfigNotify(15, 1, nullptr, 0); // no payload: nothing at all
}

// The variable kinds: what they copy, and the lengths they refuse.
TEST_F(SockMonitor, ReportsUrlsAndRateLimitsStayInsideTheirPayload)
{
    s_Want = 200;
    // A report whose own length runs past the payload, or falls below its head, is refused.
    std::string rep(8 + 136, 'r');
    QN_DP_NOTIFY_INFO h = {1, 1, 8 + 136};
    memcpy(&rep[0], &h, sizeof(h));
    // The payload has an 8-byte head. DataLen 144 in 144 bytes and DataLen 8 (head alone) pass;
    // 145 exceeds the payload, 7 is less than the head, and a payload of 7 bytes cannot hold the
    // head at all.
    struct {
        uint32_t DataLen;
        size_t Size;
        bool Passed;
    } reports[] = {{144, 144, true}, {8, 144, true}, {145, 144, false}, {7, 144, false}, {8, 7, false}};
    for (const auto &r : reports) {
        Reset();
        h.DataLen = r.DataLen;
        memcpy(&rep[0], &h, sizeof(h));
        _QN_RTCConfigNotify(3, 30, rep.data(), static_cast<uint32_t>(r.Size));
        ASSERT_EQ(Taken().size(), r.Passed ? 1u : 0u) << r.DataLen << " " << r.Size;
        if (r.Passed) {
            std::string got = Taken()[0].Payload;
            EXPECT_EQ(got.substr(0, r.DataLen), rep.substr(0, r.DataLen));
            // With DataLen 8 the payload goes on with 'r' bytes, so zeros here prove that DataLen
            // and not the payload size limits the copy. The furthest byte read is 144 + 8 = 152,
            // within the 200 kept.
            EXPECT_EQ(got.substr(r.DataLen, 8), std::string(8, '\0')) << "nothing copied beyond DataLen";
        }
    }
    // A URL record: the fixed part, then the text to its NUL; an empty URL leaves an empty text;
    // a URL without its NUL ends at the payload's end.
    QN_DP_REPORT_FLOW_URL_AUDIT u;
    memset(&u, 0, sizeof(u));
    u.DstPort = 80;
    std::string fixed = Bytes(u);
    for (const std::string &url : {std::string("http://a.example/x"), std::string()}) {
        Reset();
        // The terminator is added by hand, since appending a std::string does not bring its NUL
        // along.
        std::string frame = fixed + url + std::string(1, '\0');
        _QN_RTCConfigNotify(3, 29, frame.data(), static_cast<uint32_t>(frame.size()));
        ASSERT_EQ(Taken().size(), 1u);
        EXPECT_EQ(Taken()[0].Type, static_cast<uint32_t>(MONITOR_URL_FLOW));
        // The text begins at byte 80 of the record. Building the string from a pointer stops at
        // the first NUL, so an empty URL compares equal to an empty string.
        EXPECT_EQ(std::string(Taken()[0].Payload.data() + 80), url);
    }
    Reset();
    std::string cut = fixed + "http://cut";
    // The size passed ends with the last character, so the NUL found after the text in the record
    // must come from the decoder.
    _QN_RTCConfigNotify(3, 29, cut.data(), static_cast<uint32_t>(cut.size()));
    ASSERT_EQ(Taken().size(), 1u);
    EXPECT_EQ(std::string(Taken()[0].Payload.data() + 80), "http://cut");

    // Rate limits: a count of 0 is dropped without a word; a count above 512, or above the states
    // that arrived, is refused; the record reads as zeros behind what arrived.
    struct {
        // The header is 8 bytes and each state 32, so two states need 8 + 64 = 72 bytes and 512
        // need 16392. The last case brings enough bytes for 513 states and is refused for its
        // count alone.
        uint16_t Count;
        size_t Size;
        bool Passed;
    } limits[] = {{0, 4, false},       {1, 4, false},           {1, 8 + 31, false}, {1, 8 + 32, true},
                  {2, 8 + 32, false},  {2, 8 + 64, true},       {512, 16392, true}, {512, 16391, false},
                  {513, 16392, false}, {513, 16392 + 32, false}};
    for (const auto &l : limits) {
        Reset();
        // The 100 extra bytes lie beyond the length passed on. Anything read past that length
        // would put 'z' into the record, where zeros are expected.
        std::string frame(l.Size + 100, 'z');
        QN_RATE_LIMIT_STATE_NOTIFY_HEADER rh = {0, 0, l.Count};
        memcpy(&frame[0], &rh, sizeof(rh));
        _QN_RTCConfigNotify(9, 6, frame.data(), static_cast<uint32_t>(l.Size));
        ASSERT_EQ(Taken().size(), l.Passed ? 1u : 0u) << l.Count;
        if (l.Count == 0) {
            EXPECT_EQ(Log(), "");
        }
        // The largest accepted case is 16392 bytes, far beyond the 200 the callback keeps, and
        // substr would throw there. Sizes 40 and 72 leave room for the 16 bytes checked.
        if (l.Passed && l.Size < 100) {
            std::string got = Taken()[0].Payload;
            EXPECT_EQ(got.substr(l.Size, 16), std::string(16, '\0')) << l.Count;
        }
    }
}

TEST_F(SockMonitor, OneCallbackAndTheModulesItIsInstalledOn)
{
    // A second registration keeps the first.
    auto other = [](uint32_t, QN_RTC_MONITOR_NOTIFY *, void *) { return 0; };
    // The result is 0 although nothing is replaced. The entry counted below shows that Callback
    // still runs, because the lambda records nothing.
    EXPECT_EQ(QN_RTCSockMonitorRegCallback(other), 0);
    _QN_RTCConfigNotify(15, 1, "", 0);
    EXPECT_EQ(Taken().size(), 1u);

    auto taken = [](QN_DISPATCH_DESC *D) { return D; };
    ASSERT_EQ(QN_DispatchClientAddModuleFunc(QN_DISPATCH_MOD_DATAPATH, taken), 0);
    // The datapath module is already occupied, so the start fails. The modules installed before
    // the failure stay installed, as the next lines show, and it takes QN_RTCSockMonitorExit to
    // remove them.
    EXPECT_EQ(QN_RTCSockMonitorInit(), -52);
    EXPECT_EQ(QN_DispatchClientGetModuleFunc(QN_DISPATCH_MOD_QNCONN), _QN_RTCConfigUniversalFunc);
    EXPECT_EQ(QN_DispatchClientGetModuleFunc(QN_DISPATCH_MOD_NETIO), _QN_RTCConfigUniversalFunc);
    EXPECT_EQ(QN_DispatchClientGetModuleFunc(QN_DISPATCH_MOD_RATELIMIT), nullptr);
    QN_RTCSockMonitorExit();
    EXPECT_EQ(QN_DispatchClientGetModuleFunc(QN_DISPATCH_MOD_DATAPATH), taken) << "another function stays";
    EXPECT_EQ(QN_DispatchClientGetModuleFunc(QN_DISPATCH_MOD_QNCONN), nullptr);
    // Frees the module again; without this the next start would fail the same way.
    QN_DispatchClientDelModuleFunc(QN_DISPATCH_MOD_DATAPATH, taken);
    EXPECT_EQ(QN_RTCSockMonitorInit(), 0);
    EXPECT_EQ(QN_RTCSockMonitorInit(), 0) << "a second start keeps the installed decoder";
    for (uint8_t m : {2, 3, 4, 9, 13, 15})
        EXPECT_EQ(QN_DispatchClientGetModuleFunc(m), _QN_RTCConfigUniversalFunc) << int(m);
    QN_RTCSockMonitorExit();

    // The universal function hands the header's pair and the payload on, and keeps the
    // descriptor; a frame whose length is below its header goes nowhere.
    int mod = QN_MemModRegister("sock_monitor_test", sizeof("sock_monitor_test") - 1);
    ASSERT_GE(mod, 0);
    // The descriptor is allocated with a registered memory module set here and is freed before
    // that module is unregistered. Keep that order.
    g_MemModId = mod;
    QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(64);
    ASSERT_NE(d, nullptr);
    QN_DispatchInitHdr(d, QN_DISPATCH_MOD_FILESYSTEM, 1);
    Reset();
    // Getting the same pointer back means the descriptor still belongs to the caller, who frees it
    // below.
    EXPECT_EQ(_QN_RTCConfigUniversalFunc(d), d);
    EXPECT_EQ(Taken().size(), 1u);
    // Length counts the 8-byte header as well. An unsigned 4 - 8 would wrap to 4294967292, so the
    // length has to be checked before the payload size is worked out.
    QN_DispatchHeader(d)->Length = 4;
    Reset();
    EXPECT_EQ(_QN_RTCConfigUniversalFunc(d), d);
    EXPECT_TRUE(Taken().empty());
    QN_DispatchFreeDesc(d);
    g_MemModId = -1;
    QN_MemModUnRegister(mod);
    EXPECT_EQ(_QN_RTCConfigUniversalFunc(nullptr), nullptr);
    EXPECT_EQ(QN_RTCSockMonitorSendLttNotify(nullptr), -EINVAL);
    EXPECT_NE(Log().find("invalid param \n"), std::string::npos);
}

// Opens a loopback listener on a port the kernel picks, since sin_port stays 0, and reads that
// port back with getsockname. Returns the descriptor, which the caller closes, or -1 with Port
// left unset.
int Listen(uint16_t *Port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    *Port = ntohs(a.sin_port);
    return fd;
}

// Collects exactly Len bytes, however TCP splits them. The 5000 ms apply to each wait and not to
// the whole read; a timeout, an error or a close by the peer gives false.
bool ReadAll(int Fd, void *Buf, size_t Len)
{
    char *p = static_cast<char *>(Buf);
    while (Len > 0) {
        struct pollfd pfd = {Fd, POLLIN, 0};
        if (poll(&pfd, 1, 5000) <= 0)
            return false;
        ssize_t n = recv(Fd, p, Len, 0);
        if (n <= 0)
            return false;
        p += n;
        Len -= static_cast<size_t>(n);
    }
    return true;
}

// The datapath's side of both connections, served by the test: a notice pushed on the notify
// connection reaches the callback, and the acknowledgement comes back on it.
TEST_F(SockMonitor, NoticesAndAcknowledgementsOnTheNotifyConnection)
{
    uint16_t configPort = 0, notifyPort = 0;
    int configFd = Listen(&configPort), notifyFd = Listen(&notifyPort);
    ASSERT_GE(configFd, 0);
    ASSERT_GE(notifyFd, 0);
    // The ports must be set before QN_DispatchClientInit, which connects to them.
    QN_DispatchSetServerPort(configPort, notifyPort);
    ASSERT_EQ(QN_DispatchClientInit(), 0);
    int conn = accept4(notifyFd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    ASSERT_EQ(QN_RTCMonitorRegCallback(Callback, nullptr), 0);
    ASSERT_EQ(QN_RTCSockMonitorInit(), 0);

    QN_CON_STATE_NOTIFY c = Conn(false);
    // The header's length includes its own 8 bytes: 8 + 64 = 72, the same value the
    // acknowledgement must carry.
    QN_DISPATCH_HDR hdr = {0, QN_DISPATCH_MOD_QNCONN, 240, static_cast<uint32_t>(8 + sizeof(c))};
    std::string frame = Bytes(hdr) + Bytes(c);
    ASSERT_EQ(send(conn, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    // Delivery is asynchronous, so this waits up to 500 × 10 ms, five seconds, and stops as soon
    // as a record is there.
    for (int i = 0; i < 500 && Taken().empty(); i++)
        usleep(10000);
    ASSERT_FALSE(Taken().empty());
    EXPECT_EQ(Taken()[0].Type, static_cast<uint32_t>(MONITOR_CONN));
    EXPECT_EQ(Taken()[0].Payload, Bytes(c));

    // Changed so that the acknowledgement differs from the notice sent before; a mere echo of that
    // notice would fail the comparison at the end.
    c.Type = 32;
    EXPECT_EQ(QN_RTCMonitorGenlSendLttNotify(&c), 0);
    QN_DISPATCH_HDR back;
    ASSERT_TRUE(ReadAll(conn, &back, sizeof(back)));
    EXPECT_EQ(back.Module, QN_DISPATCH_MOD_QNCONN);
    EXPECT_EQ(back.Type, 240);
    // Asserted, not just expected, because the read that follows relies on exactly 64 more bytes
    // being on their way.
    ASSERT_EQ(back.Length, 72u);
    QN_CON_STATE_NOTIFY got;
    ASSERT_TRUE(ReadAll(conn, &got, sizeof(got)));
    EXPECT_EQ(Bytes(got), Bytes(c));

    QN_RTCSockMonitorExit();
    QN_DispatchClientExit();
    close(conn);
    close(notifyFd);
    close(configFd);
    // The ports are process-wide settings. They are set again so that later tests do not go on
    // using the two listeners just closed.
    QN_DispatchSetServerPort(54321, 54322);
}

} // namespace
