// The HTTP and traceroute methods of the probe task engine without the network: what the
// traceroute keeps of the datagrams its raw socket reads, the probe URL and port of an HTTP task,
// the address handed to libcurl for a resolved domain, and the task line the engine logs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeCHttp.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCTcping.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCTraceRt.h"
#include "tests/cpe-agent/bind_count.h"

namespace {

// Both bytes are equal, so this id reads the same in either byte order; the hand-written
// seven-byte IPv6 case spells it as 0x42, 0x42.
constexpr uint16_t kId = 0x4242;
// Doubles as the ICMP sequence number: the builders put it in the sequence field, and the parsers
// take it as the hop limit they are waiting for.
constexpr uint16_t kTtl = 5;

using Bytes = std::vector<uint8_t>;

// Writes in network order, so 5 becomes 00 05. It does not grow the vector, so At + 1 must already
// be inside it.
void Put16(Bytes &B, size_t At, uint16_t V)
{
    B[At] = static_cast<uint8_t>(V >> 8);
    B[At + 1] = static_cast<uint8_t>(V);
}

// Ihl is the header length in 32-bit words: 5 gives 20 bytes and a first byte of 0x45, 7 gives 28
// and 0x47. It must stay at or below 15 to fit its four bits. The other header fields, total
// length, protocol and checksum among them, stay zero, so a case that expects 0 also shows that
// the parser does not depend on them.
Bytes Ip4(size_t Ihl, Bytes Payload)
{
    Bytes b(Ihl * 4, 0);
    b[0] = static_cast<uint8_t>(0x40 | Ihl);
    b.insert(b.end(), Payload.begin(), Payload.end());
    return b;
}

// Echo messages have the same eight-byte layout in ICMPv4 and ICMPv6, id at offset 4 and sequence
// at 6, so both tests use this builder with their own type numbers. The checksum stays zero.
Bytes Icmp(uint8_t Type, uint8_t Code, uint16_t Id, uint16_t Seq, Bytes Tail = {})
{
    Bytes b(8, 0);
    b[0] = Type;
    b[1] = Code;
    Put16(b, 4, Id);
    Put16(b, 6, Seq);
    b.insert(b.end(), Tail.begin(), Tail.end());
    return b;
}

// A router's time-exceeded quoting an IPv4 packet that carries Inner.
Bytes TimeExceeded4(uint8_t Code, size_t InnerIhl, Bytes Inner)
{
    // With the outer 20-byte header and the 8 ICMP bytes in front, the quoted header starts at
    // offset 28 and Inner at 28 + InnerIhl * 4: 48 for a plain header, 56 for InnerIhl 7.
    Bytes quoted = Ip4(InnerIhl, Inner);
    Bytes b(8, 0);
    b[0] = 11;
    // Code 0 means the TTL ran out in transit, which is what a traceroute provokes; code 1 means
    // fragment reassembly timed out.
    b[1] = Code;
    b.insert(b.end(), quoted.begin(), quoted.end());
    return Ip4(5, b);
}

// An ICMPv6 time-exceeded quoting a fixed IPv6 header with NextHeader, then Inner.
Bytes TimeExceeded6(uint8_t Code, uint8_t NextHeader, Bytes Inner)
{
    // No outer IPv6 header is built, because a raw ICMPv6 socket delivers the message without one.
    // The quoted header therefore starts at offset 8, its next-header byte is at 14 and Inner
    // begins at 48.
    Bytes b(8 + 40, 0);
    b[0] = 3;
    b[1] = Code;
    b[8] = 0x60;
    b[8 + 6] = NextHeader;
    b.insert(b.end(), Inner.begin(), Inner.end());
    return b;
}

// One datagram with both results of the parser: the return value in Want and the reply code it
// hands back in Code. A rejected datagram pairs -22 with QN_TRACE_RESULT_UNUSED.
struct ClassCase {
    const char *Name;
    Bytes Pkt;
    QN_ERR_T Want;
    QN_TRACE_ROUTE_REPLY_CODE Code;
};

// The two parsers share one signature, so the IPv4 and IPv6 tables run through the same loop.
void RunClassCases(const std::vector<ClassCase> &Cases,
                   QN_ERR_T (*Parse)(const uint8_t *, size_t, uint16_t, uint16_t, QN_TRACE_ROUTE_REPLY_CODE *))
{
    for (const auto &k : Cases) {
        SCOPED_TRACE(k.Name);
        // An exact-size copy, so that a read past the datagram is caught by the sanitizer.
        std::unique_ptr<uint8_t[]> p(new uint8_t[k.Pkt.size() + 1]);
        // An empty vector may return a null data(), which memcpy must not be given even for zero
        // bytes.
        if (!k.Pkt.empty())
            memcpy(p.get(), k.Pkt.data(), k.Pkt.size());
        // Starts at the value rejected cases expect, so a parser that sets a code and then refuses
        // the datagram fails the check below.
        QN_TRACE_ROUTE_REPLY_CODE code = QN_TRACE_RESULT_UNUSED;
        // The TTL comes before the id. Both are uint16_t, so swapping them would compile without a
        // warning.
        EXPECT_EQ(Parse(p.get(), k.Pkt.size(), kTtl, kId, &code), k.Want);
        EXPECT_EQ(code, k.Code);
    }
}

// A raw ICMP socket also sees traffic that belongs to others, so a datagram counts only if type,
// code, id and sequence all fit. For a time-exceeded the id and sequence are those of the quoted
// request, not of the outer message.
TEST(ProbeTraceClassify, Ipv4Datagrams)
{
    const Bytes ourRequest = Icmp(8, 0, kId, kTtl);
    Bytes shortQuote = TimeExceeded4(0, 5, ourRequest);
    // The 27 bytes after the outer header hold the 8 ICMP bytes and 19 of the 20 bytes of the
    // quoted header.
    shortQuote.resize(20 + 27); // no room for the quoted header and 8 bytes after it
    Bytes cutInner = TimeExceeded4(0, 6, ourRequest);
    // The quoted header is 24 bytes here, so the 59 bytes left lack only the low byte of the
    // sequence. A length check that assumed a 20-byte quoted header would need just 56 and let
    // this through; the check has to use the quoted header's own length.
    cutInner.resize(20 + 8 + 24 + 7);
    // The Ip4(15, {}) entry is a 60-byte header that fills its datagram and leaves no ICMP byte,
    // while the single byte 0x4f claims 60 bytes where there is one. The loopback entry has the
    // right id and sequence and is refused for being a request, type 8.
    const std::vector<ClassCase> cases = {
        {"time exceeded quoting our request", TimeExceeded4(0, 5, ourRequest), 0, QN_TRACE_RESULT_TIMEEXCEED},
        {"quoted header with options", TimeExceeded4(0, 7, ourRequest), 0, QN_TRACE_RESULT_TIMEEXCEED},
        {"echo reply with our id and ttl", Ip4(5, Icmp(0, 0, kId, kTtl)), 0, QN_TRACE_RESULT_REACHED},
        {"echo reply of an earlier ttl", Ip4(5, Icmp(0, 0, kId, kTtl - 1)), -22, QN_TRACE_RESULT_UNUSED},
        {"another task's echo reply", Ip4(5, Icmp(0, 0, kId + 1, kTtl)), -22, QN_TRACE_RESULT_UNUSED},
        {"time exceeded quoting another task", TimeExceeded4(0, 5, Icmp(8, 0, kId + 1, kTtl)), -22,
         QN_TRACE_RESULT_UNUSED},
        {"time exceeded quoting another ttl", TimeExceeded4(0, 5, Icmp(8, 0, kId, kTtl + 1)), -22,
         QN_TRACE_RESULT_UNUSED},
        {"reassembly time exceeded", TimeExceeded4(1, 5, ourRequest), -22, QN_TRACE_RESULT_UNUSED},
        {"destination unreachable", Ip4(5, Icmp(3, 1, 0, 0, Ip4(5, ourRequest))), -22, QN_TRACE_RESULT_UNUSED},
        {"our own request seen on loopback", Ip4(5, ourRequest), -22, QN_TRACE_RESULT_UNUSED},
        {"quote cut before its ICMP header", shortQuote, -22, QN_TRACE_RESULT_UNUSED},
        {"quote cut inside its ICMP header", cutInner, -22, QN_TRACE_RESULT_UNUSED},
        {"header length past the datagram", Ip4(15, {}), -22, QN_TRACE_RESULT_UNUSED},
        {"seven ICMP bytes", Bytes{0x45, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         -22, QN_TRACE_RESULT_UNUSED},
        {"one byte", Bytes{0x4f}, -22, QN_TRACE_RESULT_UNUSED},
    };
    RunClassCases(cases, _QNCtrl_ProbeCTraceRtParseRecvIcmpv4Pkt);
}

TEST(ProbeTraceClassify, Ipv6Messages)
{
    // In ICMPv6 an echo request is type 128 and its reply 129.
    const Bytes ourRequest = Icmp(128, 0, kId, kTtl);
    Bytes cut = TimeExceeded6(0, 58, ourRequest);
    // Removes the low byte of the quoted sequence number, leaving 55 bytes of 56.
    cut.resize(cut.size() - 1);
    Bytes v4Quote = TimeExceeded6(0, 58, ourRequest);
    // Byte 8 is the first byte of the quoted header. Its version becomes 4 while the next-header
    // byte still says 58, so the version itself has to be checked.
    v4Quote[8] = 0x45;
    // 58 is the next-header value of ICMPv6. With 0, a hop-by-hop header, the quote is refused
    // although our request follows the fixed header: extension headers are not walked. The
    // destination-unreachable entry carries our id and TTL at the echo offsets, so matching those
    // bytes without the type would accept it.
    const std::vector<ClassCase> cases = {
        {"time exceeded quoting our request", TimeExceeded6(0, 58, ourRequest), 0, QN_TRACE_RESULT_TIMEEXCEED},
        {"echo reply with our id and ttl", Icmp(129, 0, kId, kTtl), 0, QN_TRACE_RESULT_REACHED},
        {"echo reply of another task", Icmp(129, 0, kId + 1, kTtl), -22, QN_TRACE_RESULT_UNUSED},
        {"echo reply of another ttl", Icmp(129, 0, kId, kTtl + 1), -22, QN_TRACE_RESULT_UNUSED},
        {"time exceeded quoting another task", TimeExceeded6(0, 58, Icmp(128, 0, kId + 1, kTtl)), -22,
         QN_TRACE_RESULT_UNUSED},
        {"quote behind an extension header", TimeExceeded6(0, 0, ourRequest), -22, QN_TRACE_RESULT_UNUSED},
        {"quote that is no IPv6 header", v4Quote, -22, QN_TRACE_RESULT_UNUSED},
        {"fragment reassembly time exceeded", TimeExceeded6(1, 58, ourRequest), -22, QN_TRACE_RESULT_UNUSED},
        {"quote cut inside the request", cut, -22, QN_TRACE_RESULT_UNUSED},
        {"destination unreachable", Icmp(1, 0, kId, kTtl), -22, QN_TRACE_RESULT_UNUSED},
        {"our own request", ourRequest, -22, QN_TRACE_RESULT_UNUSED},
        {"seven bytes", Bytes{129, 0, 0, 0, 0x42, 0x42, 0}, -22, QN_TRACE_RESULT_UNUSED},
    };
    RunClassCases(cases, _QNCtrl_ProbeCTraceRtParseRecvIcmpv6Pkt);
}

// Builds a zeroed node with just protocol, destination and port filled in; the TCP ping test uses
// it too. Both domain types end in the last branch and get the same name.
std::unique_ptr<QNCTRL_PROBE_C_LIST_NODE> HttpNode(uint32_t Proto, uint32_t DstType, uint16_t Port)
{
    std::unique_ptr<QNCTRL_PROBE_C_LIST_NODE> n(new QNCTRL_PROBE_C_LIST_NODE());
    // Tests rely on the zeros: an unset ParsedIp means no address was given, and the long-domain
    // case overwrites the name without adding a terminator of its own.
    memset(static_cast<void *>(n.get()), 0, sizeof(*n));
    QNCTRL_PROBE_C_TASK_CONF &c = n->TaskConf;
    c.Protocol = Proto;
    c.DstType = DstType;
    c.DstPort = Port;
    if (DstType == QNCTRL_PROBE_C_DST_TYPE_IP_V4)
        c.DstMatch.Ipv4 = 0x0a000001;
    else if (DstType == QNCTRL_PROBE_C_DST_TYPE_IP_V6)
        inet_pton(AF_INET6, "2001:db8::5", c.DstMatch.Ipv6.In6.U6Addr8);
    else
        strcpy(c.DstMatch.Domain, "probe.example");
    return n;
}

// A TCP ping attempt binds the first free port of its source range on loopback and connects; from
// a source the host does not have, the first bind ends the search with its code (before, every
// port of the range was tried for each attempt).
TEST(ProbeTcpingMethod, SourcePortSearch)
{
    // Returns the port a socket is bound to, in host order. This is how the test learns the ports
    // the kernel picked for the sockets bound to port 0.
    auto local = [](int Fd) {
        struct sockaddr_in a = {};
        socklen_t len = sizeof(a);
        getsockname(Fd, reinterpret_cast<struct sockaddr *>(&a), &len);
        return ntohs(a.sin_port);
    };
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
    // Nothing ever accepts: the kernel completes the handshake into the backlog, which is enough
    // for connect to succeed.
    ASSERT_EQ(listen(listener, 4), 0);
    // A port in use at the range's start: the search goes on past it.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port in a is still 0, as bind does not write the chosen one back, so the holder gets a
    // free port of its own. Being bound is enough to block it; it need not listen.
    ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
    const uint16_t first = local(holder);
    auto node = HttpNode(QN_PROBE_PROTO_TCP_PING, QNCTRL_PROBE_C_DST_TYPE_IP_V4, local(listener));
    node->TaskConf.SrcPortStart = first;
    node->TaskConf.SrcPortEnd = static_cast<uint16_t>(first + 8);
    node->MethodConf.TcpingConf.DstIp.Ipv4 = INADDR_LOOPBACK;
    struct Case {
        const char *Name;
        uint32_t Src;
        QN_ERR_T Want;
        size_t Binds; // 0: at least two
    } cases[] = {
        {"loopback, first port in use", INADDR_LOOPBACK, 0, 0},
        {"a source the host does not have", 0xC0000201, -EADDRNOTAVAIL, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        node->TaskConf.SrcMatch.Ipv4 = c.Src;
        // A fresh socket for each case, since one that is already bound cannot be bound again.
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Created after the listener and holder are bound, and anew for each case, so that the
        // count concerns this attempt alone.
        qnagenttest::BindCount binds;
        EXPECT_EQ(_QNCtrl_ProbeCTcpingConnectServer(node.get(), s, QN_NET_ADDR_IPV4), c.Want);
        // The successful search has no exact count, because other programs may hold further ports
        // of the range. It takes at least two binds: the refused one at the start and the one that
        // works.
        if (c.Binds != 0)
            EXPECT_EQ(binds.Calls(), c.Binds);
        else
            EXPECT_GE(binds.Calls(), 2u);
        if (c.Want == 0) {
            EXPECT_GT(local(s), first);
            EXPECT_LE(local(s), first + 8);
        }
        close(s);
    }
    close(holder);
    close(listener);
}

// The call fills in the URL and also writes the effective port back to TaskConf: 0 becomes 80 or
// 443 by scheme. A given port is appended to an address URL, with brackets around IPv6, but a
// domain URL goes without it even when DstPort is 8080.
TEST(ProbeHttpMethod, UrlAndPort)
{
    struct Case {
        const char *Name;
        uint32_t Proto, DstType;
        uint16_t Port;
        const char *Url;
        uint16_t WantPort;
    } cases[] = {
        {"http, no port", QN_PROBE_PROTO_HTTP, QNCTRL_PROBE_C_DST_TYPE_IP_V4, 0, "http://10.0.0.1", 80},
        {"http, port 8080", QN_PROBE_PROTO_HTTP, QNCTRL_PROBE_C_DST_TYPE_IP_V4, 8080, "http://10.0.0.1:8080", 8080},
        {"https, no port", QN_PROBE_PROTO_HTTPS, QNCTRL_PROBE_C_DST_TYPE_IP_V4, 0, "https://10.0.0.1", 443},
        {"https at IPv6", QN_PROBE_PROTO_HTTPS, QNCTRL_PROBE_C_DST_TYPE_IP_V6, 0, "https://[2001:db8::5]", 443},
        {"http at IPv6 port 81", QN_PROBE_PROTO_HTTP, QNCTRL_PROBE_C_DST_TYPE_IP_V6, 81, "http://[2001:db8::5]:81", 81},
        {"domain carries no port", QN_PROBE_PROTO_HTTP, QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V4, 8080, "http://probe.example",
         8080},
        {"https domain", QN_PROBE_PROTO_HTTPS, QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V6, 0, "https://probe.example", 443},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.Name);
        auto n = HttpNode(k.Proto, k.DstType, k.Port);
        ASSERT_EQ(QNCtrl_ProbeCHttpInitConf(n.get(), &n->MethodConf.HttpConf), 0);
        EXPECT_STREQ(n->MethodConf.HttpConf.Url, k.Url);
        EXPECT_EQ(n->TaskConf.DstPort, k.WantPort);
    }
    auto n = HttpNode(QN_PROBE_PROTO_HTTP, QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V4, 0);
    memset(n->TaskConf.DstMatch.Domain, 'd', sizeof(n->TaskConf.DstMatch.Domain) - 1);
    n->TaskConf.DstMatch.Domain[sizeof(n->TaskConf.DstMatch.Domain) - 1] = '\0';
    EXPECT_EQ(QNCtrl_ProbeCHttpInitConf(n.get(), &n->MethodConf.HttpConf), 0) << "255 characters fit in 512";
    EXPECT_EQ(QNCtrl_ProbeCHttpInitConf(nullptr, &n->MethodConf.HttpConf), -22);
    EXPECT_EQ(QNCtrl_ProbeCHttpInitConf(n.get(), nullptr), -22);
}

// The entry has libcurl's host:port:address form for preset name resolution. libcurl uses it only
// when host and port match the request, and a domain URL carries no port, so the entry must name
// the scheme's default.
TEST(ProbeHttpMethod, ResolveEntryForAGivenAddress)
{
    struct Case {
        const char *Name;
        uint32_t Proto, DstType;
        uint8_t IpType;
        const char *Addr;
        const char *Want;
    } cases[] = {
        {"http, IPv4", QN_PROBE_PROTO_HTTP, QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V4, 0, "10.1.2.3",
         "probe.example:80:10.1.2.3"},
        {"https names 443 whatever the port", QN_PROBE_PROTO_HTTPS, QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V4, 0, "10.1.2.3",
         "probe.example:443:10.1.2.3"},
        {"IPv6 in full groups", QN_PROBE_PROTO_HTTPS, QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V6, 1, "2001:db8::7",
         "probe.example:443:2001:0db8:0000:0000:0000:0000:0000:0007"},
        {"no address given", QN_PROBE_PROTO_HTTP, QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V4, 0, nullptr, ""},
        {"IPv6 address for an IPv4 target", QN_PROBE_PROTO_HTTP, QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V4, 1, "2001:db8::7",
         ""},
        {"address target", QN_PROBE_PROTO_HTTP, QNCTRL_PROBE_C_DST_TYPE_IP_V4, 0, "10.1.2.3", ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.Name);
        // 8443 is given in every case and appears in no expected entry, which shows that DstPort
        // is not used.
        auto n = HttpNode(k.Proto, k.DstType, 8443);
        QN_AGENT_NET_ADDR &a = n->TaskConf.HttpConf.ParsedIp;
        a.IpType = k.IpType;
        if (k.Addr != nullptr && k.IpType == 0) {
            struct in_addr v4;
            ASSERT_EQ(inet_pton(AF_INET, k.Addr, &v4), 1);
            a.Ip = ntohl(v4.s_addr);
        } else if (k.Addr != nullptr) {
            ASSERT_EQ(inet_pton(AF_INET6, k.Addr, a.Ip6), 1);
        }
        char entry[256];
        // The buffer is not initialised, so the cases that expect an empty string also check that
        // a terminator is written when there is nothing to resolve.
        QnProbeCHttpResolveEntry(&n->TaskConf, entry, sizeof(entry));
        EXPECT_STREQ(entry, k.Want);
    }
    // A long domain is cut at 255 characters.
    auto n = HttpNode(QN_PROBE_PROTO_HTTP, QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V4, 0);
    memset(n->TaskConf.DstMatch.Domain, 'd', 250);
    n->TaskConf.HttpConf.ParsedIp.Ip = 0x0a010203;
    char entry[256];
    QnProbeCHttpResolveEntry(&n->TaskConf, entry, sizeof(entry));
    EXPECT_EQ(strlen(entry), 255u);
}

// The whole line is compared, so a change to a label, the field order, a separator or the final
// newline fails here.
TEST(ProbeEngineTaskLine, Golden)
{
    QNCTRL_PROBE_C_TASK_CONF c;
    memset(&c, 0, sizeof(c));
    c.ModuleId = 3;
    c.TaskId = 9;
    strcpy(c.TaskKey, "obj");
    c.VpnId = 2;
    c.SrcAddrType = QN_NET_ADDR_IPV4;
    c.SrcMatch.Ipv4 = 0x0a000002;
    c.SrcPortStart = 40000;
    c.SrcPortEnd = 40010;
    c.DstPort = 443;
    c.TaskTimeOutMs = 5000;
    c.TaskIntervalMs = 10000;
    // Set adds the protocol, destination and method settings to the common base, and Middle is the
    // part of the line that depends on them.
    struct Case {
        const char *Name;
        std::function<void(QNCTRL_PROBE_C_TASK_CONF &)> Set;
        const char *Middle; // from "DstType" to "TaskTimeoutMs"
    };
    const std::vector<Case> cases = {
        {"https to a domain with a given address",
         [](QNCTRL_PROBE_C_TASK_CONF &t) {
             t.Protocol = QN_PROBE_PROTO_HTTPS;
             t.DstType = QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V4;
             strcpy(t.DstMatch.Domain, "probe.example");
             t.HttpConf.CtrlTimeoutMs = 3000;
             // Host order again: the highest byte is printed first, giving 1.2.3.4.
             t.HttpConf.ParsedIp.Ip = 0x01020304;
         },
         "DstType:3, DstDomain:probe.example, DstPort:443, CtrlTimeoutMs:3000, ParseIp:1.2.3.4, "},
        {"traceroute",
         [](QNCTRL_PROBE_C_TASK_CONF &t) {
             t.Protocol = QN_PROBE_PROTO_TRACE_RT;
             t.DstType = QNCTRL_PROBE_C_DST_TYPE_IP_V4;
             t.DstMatch.Ipv4 = 0xc0000201;
             // Filled by position, so the order of the struct's members matters. The values differ
             // enough for the expected text to show where each went: 77 is EchoId, 16 MaxTTL, 3
             // PktNumPerTTL, 500 PktTimeoutMs.
             t.TraceRtConf = {77, 16, 3, 500, 0, TRUE, 1};
         },
         "DstType:1, DstIp:192.0.2.1, DstPort:443, EchoId:77, MaxTTL:16, PktNumPerTTL:3, PktTimeoutMs:500, "
         "PayloadLen:0, DontFragment:1, TraceProto:1, "},
        {"ping to IPv6",
         [](QNCTRL_PROBE_C_TASK_CONF &t) {
             t.Protocol = QN_PROBE_PROTO_ICMP_PING;
             t.DstType = QNCTRL_PROBE_C_DST_TYPE_IP_V6;
             inet_pton(AF_INET6, "2001:db8::1", t.DstMatch.Ipv6.In6.U6Addr8);
             // By position again: packet count, interval, timeout, length and echo id.
             t.PingConf = {4, 100, 900, 64, 12};
         },
         "DstType:2, DstIpv6:2001:0db8:0000:0000:0000:0000:0000:0001, DstPort:443, PktNum:4, PktIntervalMs:100, "
         "PktTimeoutMs:900, PktLen:64, EchoId:12, "},
        {"dns",
         [](QNCTRL_PROBE_C_TASK_CONF &t) {
             t.Protocol = QN_PROBE_PROTO_DNS;
             t.DstType = QNCTRL_PROBE_C_DST_TYPE_IP_V4;
             t.DstMatch.Ipv4 = 0x7f000001;
             t.DnsConf.PktNum = 2;
             t.DnsConf.PktIntervalMs = 10;
             t.DnsConf.PktTimeoutMs = 20;
             strcpy(t.DnsConf.QuestionDomain, "q.example");
         },
         "DstType:1, DstIp:127.0.0.1, DstPort:443, PktNum:2, PktIntervalMs:10, PktTimeoutMs:20, "
         "QuestionDomain:q.example, "},
    };
    const std::string head = "Add this task success: ModuleId:3, TaskId:9, TaskKey:obj, Protocol:";
    for (const auto &k : cases) {
        SCOPED_TRACE(k.Name);
        // Works on a copy, so settings of one case do not leak into the next.
        QNCTRL_PROBE_C_TASK_CONF t = c;
        k.Set(t);
        char buf[1024];
        ASSERT_EQ(_QNCtrl_ProbeCFormatTask(&t, TRUE, "Add this task success", buf, sizeof(buf)), 0);
        // The protocol name is taken from the engine's own lookup, so these cases do not pin its
        // spelling; the Tcping line further down does.
        std::string want = head + QNCtrl_ProbeProtoStrByType(t.Protocol) +
                           ", VpnId:2, SrcAddrType:1, SrcIp:10.0.0.2, SrcPortStart:40000, SrcPortEnd:40010, " +
                           k.Middle + "TaskTimeoutMs:5000, TaskIntervalMs:10000, ResultCallBack is not NULL\n";
        EXPECT_EQ(std::string(buf), want);
    }
    char buf[1024];
    c.Protocol = QN_PROBE_PROTO_TCP_PING;
    c.SrcAddrType = QN_NET_ADDR_IPV6;
    // Clears the IPv4 source used by the cases above before the IPv6 one is written.
    memset(&c.SrcMatch, 0, sizeof(c.SrcMatch));
    inet_pton(AF_INET6, "fe80::a", c.SrcMatch.Ipv6.In6.U6Addr8);
    c.DstType = QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V6;
    strcpy(c.DstMatch.Domain, "d");
    c.TcpingConf = {1, 2, 3};
    // With a null prefix the line starts straight at ModuleId, without the ": " that follows a
    // prefix, and FALSE turns the ending into "is NULL".
    ASSERT_EQ(_QNCtrl_ProbeCFormatTask(&c, FALSE, nullptr, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "ModuleId:3, TaskId:9, TaskKey:obj, Protocol:Tcping, VpnId:2, SrcAddrType:2, "
                      "SrcIpv6:fe80:0000:0000:0000:0000:0000:0000:000a, SrcPortStart:40000, SrcPortEnd:40010, "
                      "DstType:4, DstDomain:d, DstPort:443, PktNum:1, PktIntervalMs:2, PktTimeoutMs:3, "
                      "TaskTimeoutMs:5000, TaskIntervalMs:10000, ResultCallBack is NULL\n");
    char small[40];
    // -75 is -EOVERFLOW on Linux. Forty bytes are used up before the protocol name, and the caller
    // gets an error instead of a success with a cut line.
    EXPECT_EQ(_QNCtrl_ProbeCFormatTask(&c, FALSE, nullptr, small, sizeof(small)), -75) << "a line that does not fit";
}

} // namespace
