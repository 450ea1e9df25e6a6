/*
 * Traces the route to a destination by sending ICMP or ICMPv6 echo requests with a rising TTL and
 * noting who answers each. Configuration resolves the destination and opens a raw socket; then a
 * thread per cycle copies the task node and duplicates its socket under the bucket lock, runs the
 * trace on the copy without the lock, and takes the lock again to hand the results back. They are
 * accepted only if the task still exists and is in the same cycle. The TTL doubles as the echo
 * sequence number, which ties a reply to the hop being probed.
 */
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCTraceRt.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "librtc/agent_log.h"
#include "tessel/linux-uspace/qn_socket.h"
#include "tessel/linux-uspace/qn_thread.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

// Reads byte by byte, so P needs no alignment and the host's byte order plays no part: 0x12, 0x34
// gives 0x1234.
uint16_t Be16(const uint8_t *P)
{
    return static_cast<uint16_t>((P[0] << 8) | P[1]);
}

// Latencies and waits are intervals: from the monotonic clock, so a step of the wall clock during
// a trace is neither a latency nor a time-out.
QN_ERR_T NowUs(uint64_t *Us)
{
    *Us = QN_GetCurrentUsecs();
    return *Us != 0 ? 0 : -EINVAL;
}

// Goes by the destination that was resolved for this cycle, not by the configured destination
// type, so it is valid only after QNCtrl_ProbeCTraceRtInitConf.
bool IsV4(const QNCTRL_PROBE_C_LIST_NODE *Node)
{
    return Node->MethodConf.TraceRtConf.DstIp.IpType == QN_IN_ADDR_TYPE_IPV4;
}

// The option belongs to the socket and not to the packet, so it has to be set before the probes of
// a hop are sent and holds until the next call.
QN_ERR_T SetTtl(const QNCTRL_PROBE_C_LIST_NODE *Node, uint32_t Ttl)
{
    int v = static_cast<int>(Ttl);
    int fd = Node->MethodConf.TraceRtConf.Fd;
    int rc = IsV4(Node) ? setsockopt(fd, IPPROTO_IP, IP_TTL, &v, sizeof(v))
                        : setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &v, sizeof(v));
    return rc == 0 ? 0 : -errno;
}

} // namespace

QNCTRL_PROBE_C_TASK_CONF *QNCtrl_ProbeCNewTraceRtTaskConf(void)
{
    QNCTRL_PROBE_C_TASK_CONF *c = QNCtrl_ProbeCNewTaskConf();
    if (c == nullptr)
        return nullptr;
    c->Protocol = QN_PROBE_PROTO_TRACE_RT;
    // Used as an exclusive bound, so TTLs 1 to 31 are tried. If no hop answers, 31 hops with 3
    // probes of 1 s each take about 93 s, which fits into the task time-out of 100 s below.
    c->TraceRtConf.MaxTTL = 32;
    c->TraceRtConf.PktNumPerTTL = 3;
    c->TraceRtConf.PktTimeoutMs = 1000;
    c->TraceRtConf.TraceProto = QN_IP_PROTO_ICMP;
    c->TaskTimeOutMs = 100000;
    c->TaskIntervalMs = 0;
    return c;
}

// The hop entries occupy the node's reserved area. SpecCount is their number and bounds every
// access through this pointer.
QNCTRL_PROBE_C_TRACERT_LTT_RES *QNCtrl_ProbeCTraceRtHops(QNCTRL_PROBE_C_LIST_NODE *Node)
{
    return reinterpret_cast<QNCTRL_PROBE_C_TRACERT_LTT_RES *>(Node->SpecReserved);
}

// The name is resolved before a socket is opened, so a failed lookup leaves nothing to release. Fd
// is written only once a socket exists; it must be -1 on entry, or a later
// QNCtrl_ProbeCTraceRtClearConf would close a stale number.
QN_ERR_T QNCtrl_ProbeCTraceRtInitConf(QNCTRL_PROBE_C_LIST_NODE *Node, QNCTRL_PROBE_C_TRACERT_TASK_CONF *TraceRtConf)
{
    if (Node == nullptr || TraceRtConf == nullptr)
        return -EINVAL;
    const QNCTRL_PROBE_C_TASK_CONF &c = Node->TaskConf;
    const QNCTRL_PROBE_C_TASK_TRACERT_CONF &t = c.TraceRtConf;
    QN_AGENT_NET_ADDR &dst = TraceRtConf->DstIp;
    memset(&dst, 0, sizeof(dst));
    QN_ERR_T rc = 0;
    switch (c.DstType) {
    case QNCTRL_PROBE_C_DST_TYPE_IP_V4:
        dst.IpType = QN_IN_ADDR_TYPE_IPV4;
        dst.Ip = c.DstMatch.Ipv4;
        break;
    case QNCTRL_PROBE_C_DST_TYPE_IP_V6:
        dst.IpType = QN_IN_ADDR_TYPE_IPV6;
        memcpy(dst.Ip6, c.DstMatch.Ipv6.In6.U6Addr8, 16);
        break;
    case QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V4: {
        char domain[QNCTRL_PROBE_C_DOMAIN_LEN];
        // Limits the read to the field's size and terminates the copy, even if Domain fills its
        // field completely.
        snprintf(domain, sizeof(domain), "%.*s", QNCTRL_PROBE_C_DOMAIN_LEN - 1, c.DstMatch.Domain);
        dst.IpType = QN_IN_ADDR_TYPE_IPV4;
        rc = QNCtrl_ProbeGetIpNumByDomainWithTimeout(domain, AF_INET, &dst.Ip, 4, c.VpnId);
        break;
    }
    // Any remaining type is resolved as an IPv6 domain.
    default: {
        char domain[QNCTRL_PROBE_C_DOMAIN_LEN];
        snprintf(domain, sizeof(domain), "%.*s", QNCTRL_PROBE_C_DOMAIN_LEN - 1, c.DstMatch.Domain);
        dst.IpType = QN_IN_ADDR_TYPE_IPV6;
        rc = QNCtrl_ProbeGetIpNumByDomainWithTimeout(domain, AF_INET6, dst.Ip6, 16, c.VpnId);
        break;
    }
    }
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get dst failed! dst type %d, ret %d", static_cast<int>(c.DstType), rc);
        // Whatever the resolver returned, the caller sees this one code; the original is only
        // logged.
        return -QNCTRL_PROBE_ERROR_PARSE_DOMAIN_FAILED;
    }
    QN_SOCKET fd = -1;
    // The packet time-out is handed over in microseconds, 1000 ms as 1000000. RecvPkt relies on a
    // blocked receive coming back with -EAGAIN to notice a silent hop.
    if (t.TraceProto == QN_IP_PROTO_ICMP)
        rc = QN_CreateIcmpRawSocket(&fd, c.SrcMatch.Ipv4, t.PktTimeoutMs * 1000u);
    else if (t.TraceProto == QN_IP_PROTO_ICMPV6)
        rc = QN_CreateIcmpv6RawSocket(&fd, t.PktTimeoutMs * 1000u, c.SrcMatch.Ipv6);
    else {
        // The admission lets TCP and UDP traces through; this method sends echo requests only.
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid input proto %u", t.TraceProto);
        return -EPROTONOSUPPORT;
    }
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create for proto %u failed, vpnid %u. ret %u", t.TraceProto, c.VpnId,
                     static_cast<unsigned>(-rc));
        return rc;
    }
    // Stored before the options are set, so that after a failure below the socket can still be
    // closed through QNCtrl_ProbeCTraceRtClearConf.
    TraceRtConf->Fd = fd;
    int df = 0;
    if (t.TraceProto == QN_IP_PROTO_ICMP) {
        // IP_PMTUDISC_DO sets the DF bit and makes the kernel refuse a packet larger than the path
        // MTU; IP_PMTUDISC_DONT leaves the bit clear so that the packet may be fragmented.
        df = t.DontFragment ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
        rc = setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &df, sizeof(df));
    } else {
        df = t.DontFragment ? 1 : 0;
        rc = setsockopt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, &df, sizeof(df));
    }
    if (rc != 0) {
        // errno is saved before the log call, which could change it.
        rc = -errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set df failed! ret %u", static_cast<unsigned>(-rc));
        return rc;
    }
    return 0;
}

// Fd becomes -1 after the close, so repeated calls do no harm. A trace already running is not
// disturbed, as it works on its own duplicate of the descriptor.
void QNCtrl_ProbeCTraceRtClearConf(QNCTRL_PROBE_C_TRACERT_TASK_CONF *TraceRtConf)
{
    if (TraceRtConf == nullptr || TraceRtConf->Fd < 0)
        return;
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "SocketTrace: Closing tracert Fd %d", TraceRtConf->Fd);
    QN_SocketClose(TraceRtConf->Fd);
    TraceRtConf->Fd = -1;
}

// Returns 0 only for an answer to the probe with this Seq and EchoId. A raw socket also receives
// ICMP traffic meant for others, so -EINVAL mostly means "not ours", and RecvPkt answers it by
// reading on.
QN_ERR_T _QNCtrl_ProbeCTraceRtParseRecvIcmpv4Pkt(const uint8_t *Pkt, size_t Len, uint16_t Seq, uint16_t EchoId,
                                                 QN_TRACE_ROUTE_REPLY_CODE *Code)
{
    if (Pkt == nullptr || Code == nullptr || Len == 0)
        return -EINVAL;
    // An IPv4 raw socket delivers the IP header too. Its low nibble counts 32-bit words: 0x45
    // gives 5 * 4 = 20 bytes.
    size_t h1 = static_cast<size_t>(Pkt[0] & 0x0f) * 4;
    // The comparison prevents the unsigned subtraction from wrapping when the header claims to be
    // longer than the packet.
    size_t icmpLen = Len > h1 ? Len - h1 : 0;
    if (icmpLen < 8) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                     "First icmp header is not complete, PktLen=%zu, iphlen1=%zu, icmplen=%zu, icmphdr len=%zu", Len,
                     h1, icmpLen, static_cast<size_t>(8));
        return -EINVAL;
    }
    const uint8_t *icmp = Pkt + h1;
    // Code 0 is a TTL that ran out in transit. Code 1, a reassembly time-out, says nothing about a
    // hop and falls through to the final -EINVAL.
    if (icmp[0] == ICMP_TIME_EXCEEDED && icmp[1] == 0) {
        // 8 bytes of ICMP header and at least 20 of the quoted IP header make 28, the minimum
        // before the quoted length field is used.
        if (icmpLen <= 27) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Second ip header is not complete");
            return -EINVAL;
        }
        size_t h2 = static_cast<size_t>(icmp[8] & 0x0f) * 4;
        // The 16 is the outer ICMP header plus the first 8 bytes of the quoted request. With a
        // 20-byte quoted header, at least 36 bytes are needed.
        if (icmpLen < h2 + 16) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Second icmp header is not complete");
            return -EINVAL;
        }
        const uint8_t *inner = icmp + 8 + h2;
        // The router quotes the start of the packet it dropped; identifier and sequence number in
        // that quote show whether it was this probe.
        if (inner[0] == ICMP_ECHO && inner[1] == 0 && Be16(inner + 4) == EchoId && Be16(inner + 6) == Seq) {
            *Code = QN_TRACE_RESULT_TIMEEXCEED;
            return 0;
        }
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "second icmp header Type = %u code = %u echo.id = %u echo.sequence = %u",
                     inner[0], inner[1], Be16(inner + 4), Be16(inner + 6));
        return -EINVAL;
    }
    if (icmp[0] == ICMP_ECHOREPLY && Be16(icmp + 4) == EchoId && Be16(icmp + 6) == Seq) {
        *Code = QN_TRACE_RESULT_REACHED;
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Get reached reply.");
        return 0;
    }
    return -EINVAL;
}

// Unlike the IPv4 case, an ICMPv6 raw socket delivers no IP header, so Pkt starts with the ICMPv6
// type.
QN_ERR_T _QNCtrl_ProbeCTraceRtParseRecvIcmpv6Pkt(const uint8_t *Pkt, size_t Len, uint16_t Seq, uint16_t EchoId,
                                                 QN_TRACE_ROUTE_REPLY_CODE *Code)
{
    if (Pkt == nullptr || Code == nullptr || Len < 8)
        return -EINVAL;
    if (Pkt[0] == ICMP6_TIME_EXCEEDED && Pkt[1] == 0) {
        // The quoted packet: its fixed 40-byte header, then our echo request. A request sent
        // from this socket carries no extension header, so anything else is not ours.
        const size_t inner = 8 + 40;
        // Requires 8 + 40 + 8 = 56 bytes. Pkt[8] holds the version of the quoted header in its
        // high nibble, and Pkt[14] is its next-header field.
        if (Len < inner + 8 || (Pkt[8] >> 4) != 6 || Pkt[8 + 6] != IPPROTO_ICMPV6)
            return -EINVAL;
        const uint8_t *req = Pkt + inner;
        if (req[0] == ICMP6_ECHO_REQUEST && req[1] == 0 && Be16(req + 4) == EchoId && Be16(req + 6) == Seq) {
            *Code = QN_TRACE_RESULT_TIMEEXCEED;
            return 0;
        }
        return -EINVAL;
    }
    if (Pkt[0] == ICMP6_ECHO_REPLY && Be16(Pkt + 4) == EchoId && Be16(Pkt + 6) == Seq) {
        *Code = QN_TRACE_RESULT_REACHED;
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Get reached reply.");
        return 0;
    }
    return -EINVAL;
}

namespace {

// Builds one echo request of PayloadLen plus the 8-byte ICMP header, so a payload of 56 gives 64
// bytes. On success the buffer belongs to the caller, who returns it with QNCtrl_ProbeCMemFree; on
// failure Pkt is null and Len 0.
QN_ERR_T CreatePkt(const QNCTRL_PROBE_C_LIST_NODE *Node, uint8_t **Pkt, size_t *Len, uint32_t Ttl)
{
    const QNCTRL_PROBE_C_TASK_TRACERT_CONF &t = Node->TaskConf.TraceRtConf;
    *Pkt = nullptr;
    *Len = 0;
    if (t.TraceProto != QN_IP_PROTO_ICMP && t.TraceProto != QN_IP_PROTO_ICMPV6)
        return -ENOSYS;
    size_t len = static_cast<size_t>(t.PayloadLen) + 8;
    auto *p = static_cast<uint8_t *>(QNCtrl_ProbeCMemAlloc(len));
    if (p == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Can't apply memory!");
        return -ENOMEM;
    }
    // The TTL goes in as the sequence number, and RecvPkt expects the same value back. All probes
    // of one hop therefore carry the same number and can share one packet.
    if (t.TraceProto == QN_IP_PROTO_ICMP)
        QN_CreateRawSockIcmpEchoRequstPktV2(reinterpret_cast<struct icmphdr *>(p), static_cast<uint16_t>(Ttl),
                                            t.EchoId);
    else
        QN_CreateRawSockIcmpv6EchoRequstPkt(reinterpret_cast<struct icmp6_hdr *>(p), static_cast<uint16_t>(Ttl),
                                            t.EchoId);
    *Pkt = p;
    *Len = len;
    return 0;
}

// The IPv4 destination is kept in host order and needs htonl, whereas the IPv6 bytes are copied
// unchanged. The port stays 0, as ICMP has none.
QN_ERR_T SendPkt(const QNCTRL_PROBE_C_LIST_NODE *Node, const uint8_t *Pkt, size_t Len)
{
    const QNCTRL_PROBE_C_TRACERT_TASK_CONF &tc = Node->MethodConf.TraceRtConf;
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t sl = 0;
    if (tc.DstIp.IpType == QN_IN_ADDR_TYPE_IPV4) {
        auto *sa = reinterpret_cast<struct sockaddr_in *>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_addr.s_addr = htonl(tc.DstIp.Ip);
        sl = sizeof(*sa);
    } else {
        auto *sa = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        sa->sin6_family = AF_INET6;
        memcpy(&sa->sin6_addr, tc.DstIp.Ip6, 16);
        sl = sizeof(*sa);
    }
    QN_LEN_ERR_T rc = QN_SendTo(tc.Fd, Pkt, Len, 0, reinterpret_cast<struct sockaddr *>(&ss), sl);
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "send icmp pkt failed!(%d:%s)", static_cast<int>(-rc),
                     strerror(static_cast<int>(-rc)));
        return static_cast<QN_ERR_T>(rc);
    }
    return 0;
}

// Waits for the answer to the current hop's probe. A time-out is not an error: it returns 0 with
// *Code set to QN_TRACE_RESULT_TIMEOUT. Hop is written only when an answer matched, so after a
// time-out it still holds the address of an earlier probe's answer.
QN_ERR_T RecvPkt(const QNCTRL_PROBE_C_LIST_NODE *Node, size_t SentLen, uint32_t Ttl, QN_TRACE_ROUTE_REPLY_CODE *Code,
                 QN_AGENT_NET_ADDR *Hop)
{
    const QNCTRL_PROBE_C_TRACERT_TASK_CONF &tc = Node->MethodConf.TraceRtConf;
    const uint32_t timeoutMs = Node->TaskConf.TraceRtConf.PktTimeoutMs;
    const uint16_t id = Node->TaskConf.TraceRtConf.EchoId;
    // Leaves room for an error message that quotes the whole probe. For 64 bytes sent, IPv4 needs
    // 20 + 8 + 20 + 64 = 112 bytes, and 2 * (64 + 20) = 168 are allocated.
    size_t size = 2 * (SentLen + 20);
    auto *buf = static_cast<uint8_t *>(QNCtrl_ProbeCMemAlloc(size));
    if (buf == nullptr)
        return -ENOMEM;
    uint64_t start = 0;
    QN_ERR_T rc = NowUs(&start);
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get time of day failed(%d:%s)", -rc, strerror(-rc));
    while (rc == 0) {
        uint64_t now = 0;
        if ((rc = NowUs(&now)) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get time of day failed(%d:%s)", -rc, strerror(-rc));
            break;
        }
        // The start is fixed for the whole wait, so a stream of unrelated packets cannot prolong
        // it for ever. Both readings are cut to milliseconds before the subtraction, which can end
        // the wait up to 1 ms early.
        if (now / 1000 - start / 1000 >= timeoutMs) {
            *Code = QN_TRACE_RESULT_TIMEOUT;
            break;
        }
        struct sockaddr_storage from;
        memset(&from, 0, sizeof(from));
        // Set anew on each pass, because the receive call replaces it with the length of the
        // address it stored.
        socklen_t fl = IsV4(Node) ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
        QN_LEN_ERR_T got = QN_RecvFrom(tc.Fd, buf, size, 0, reinterpret_cast<struct sockaddr *>(&from), &fl);
        // An interrupted receive goes back to the clock check, so signals do not extend the wait
        // either.
        if (got == -EINTR)
            continue;
        if (got == -EAGAIN || got == -EWOULDBLOCK) {
            *Code = QN_TRACE_RESULT_TIMEOUT;
            break;
        }
        if (got < 0) {
            rc = static_cast<QN_ERR_T>(got);
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Recv strace route reply pkt failed(%d:%s)", -rc, strerror(-rc));
            break;
        }
        QN_TRACE_ROUTE_REPLY_CODE code = QN_TRACE_RESULT_UNUSED;
        if (IsV4(Node)) {
            // Ttl is the expected sequence number, so a late answer to an earlier hop fails the
            // match and is dropped here instead of being credited to this one.
            if (_QNCtrl_ProbeCTraceRtParseRecvIcmpv4Pkt(buf, static_cast<size_t>(got), static_cast<uint16_t>(Ttl), id,
                                                        &code) != 0)
                continue;
            memset(Hop, 0, sizeof(*Hop));
            Hop->IpType = QN_IN_ADDR_TYPE_IPV4;
            // The hop is whoever sent the reply: a router on the way, or the destination itself.
            // It is stored in host order, like the IPv4 destination.
            Hop->Ip = ntohl(reinterpret_cast<struct sockaddr_in *>(&from)->sin_addr.s_addr);
        } else {
            if (_QNCtrl_ProbeCTraceRtParseRecvIcmpv6Pkt(buf, static_cast<size_t>(got), static_cast<uint16_t>(Ttl), id,
                                                        &code) != 0)
                continue;
            memset(Hop, 0, sizeof(*Hop));
            Hop->IpType = QN_IN_ADDR_TYPE_IPV6;
            memcpy(Hop->Ip6, &reinterpret_cast<struct sockaddr_in6 *>(&from)->sin6_addr, 16);
        }
        *Code = code;
        break;
    }
    QNCtrl_ProbeCMemFree(buf);
    return rc;
}

// The trace itself, on the private node; returns 0 or the negative code that ended it.
QN_ERR_T Trace(QNCTRL_PROBE_C_LIST_NODE *P)
{
    const QNCTRL_PROBE_C_TASK_TRACERT_CONF &t = P->TaskConf.TraceRtConf;
    QNCTRL_PROBE_C_TRACERT_LTT_RES *hops = QNCtrl_ProbeCTraceRtHops(P);
    uint8_t *pkt = nullptr;
    size_t len = 0;
    QN_ERR_T rc = 0;
    // An exclusive bound that also respects the room in the node. With MaxTTL 32 and 10 entries it
    // is 11, so TTLs 1 to 10 are tried. At most one entry is used per TTL, which keeps the index
    // into hops below SpecCount.
    uint32_t maxTtl = t.MaxTTL < P->SpecCount + 1 ? t.MaxTTL : static_cast<uint32_t>(P->SpecCount + 1);
    for (uint32_t ttl = 1; ttl < maxTtl; ++ttl) {
        rc = 0;
        // Releases the previous hop's packet; the one from the last pass is released after the
        // loop, whichever way it was left.
        QNCtrl_ProbeCMemFree(pkt);
        pkt = nullptr;
        if ((rc = SetTtl(P, ttl)) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set socket fd ttl failed(%d:%s)", -rc, strerror(-rc));
            break;
        }
        rc = CreatePkt(P, &pkt, &len, ttl);
        if (rc < 0 || pkt == nullptr || len == 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create tracert pkt failed! ret %d", rc);
            break;
        }
        bool answered = false;
        bool stop = false;
        QN_AGENT_NET_ADDR hop;
        memset(&hop, 0, sizeof(hop));
        // Points at the next free entry, not at the one numbered by the TTL: if hops 1 and 3
        // answer and 2 is silent, entries 0 and 1 are filled, with ThisTTL 1 and 3. TTLResNum and
        // the entries must be zero when the trace starts, since both it and PktResNum serve as
        // indexes.
        QNCTRL_PROBE_C_TRACERT_LTT_RES &cur = hops[P->TraceRtStat.TTLResNum];
        // The second limit is the size of PktRes, so a larger configured PktNumPerTTL is cut and
        // cannot overrun it.
        for (uint32_t k = 0; k < t.PktNumPerTTL && k < QNCTRL_PROBE_C_TRACE_MAX_PKT_PER_TTL; ++k) {
            // An engine on its way down ends the trace at the next probe.
            if (!QNCtrl_ProbeCIsStarted()) {
                stop = true;
                break;
            }
            // The clock starts before the send: on a local address the answer is queued before
            // the send returns.
            uint64_t start = 0, end = 0;
            if ((rc = NowUs(&start)) != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get start time failed");
                stop = true;
                break;
            }
            if ((rc = SendPkt(P, pkt, len)) != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send tracert pkt failed! ret %d", rc);
                stop = true;
                break;
            }
            QN_TRACE_ROUTE_REPLY_CODE code = QN_TRACE_RESULT_UNUSED;
            if ((rc = RecvPkt(P, len, ttl, &code, &hop)) != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Recv tracert pkt failed! ret %d", rc);
                stop = true;
                break;
            }
            if ((rc = NowUs(&end)) != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get end time failed");
                stop = true;
                break;
            }
            // 0 is a probe without an answer: an answer within the clock's microsecond counts as one.
            uint32_t latency = static_cast<uint32_t>(end) - static_cast<uint32_t>(start);
            if (latency == 0)
                latency = 1;
            switch (code) {
            case QN_TRACE_RESULT_TIMEEXCEED:
                answered = true;
                break;
            case QN_TRACE_RESULT_REACHED:
                // The remaining probes of this TTL are still sent, so the final hop gets its full
                // set of latencies; the outer loop stops afterwards.
                P->TraceRtStat.Reachable = TRUE;
                answered = true;
                break;
            case QN_TRACE_RESULT_TIMEOUT:
                latency = 0;
                break;
            default:
                rc = -EINVAL;
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid replyCode %d", static_cast<int>(code));
            }
            // Time-outs take a slot as well, with latency 0, so PktResNum counts the probes made
            // and not the answers.
            cur.PktRes[cur.PktResNum].Latency = latency;
            cur.PktResNum++;
        }
        // One answer among the probes is enough to keep the hop. This is done before stop is
        // looked at, so a trace that breaks off keeps what the current hop has already delivered.
        if (answered) {
            cur.Ip = hop;
            cur.ThisTTL = ttl;
            P->TraceRtStat.TTLResNum++;
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "TTL:%u get reached.", ttl);
        } else {
            // The entry will be reused for the next TTL. If PktResNum were not reset, the
            // following probes would be stored behind these and run past the end of PktRes.
            memset(&cur, 0, sizeof(cur));
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "TTL:%u is not reacheable.", ttl);
        }
        if (stop || P->TraceRtStat.Reachable)
            break;
    }
    QNCtrl_ProbeCMemFree(pkt);
    return rc;
}

} // namespace

// Arg is the task id itself, cast to a pointer, and not an address, so the thread holds nothing
// that a deletion of the task could free. The lock is released during the trace, which can take
// minutes, and retaken to publish.
void *_QNCtrl_ProbeCTraceRtRunTask(void *Arg)
{
    const uint32_t key = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Arg));
    QNCtrl_ProbeCLockHashMap(key);
    QNCTRL_PROBE_C_LIST_NODE *n = QNCtrl_ProbeCGetFromHashMap_NL(key);
    QNCTRL_PROBE_C_LIST_NODE *p = n != nullptr ? QNCtrl_ProbeCNewTaskNode(&n->TaskConf) : nullptr;
    if (p == nullptr) {
        QNCtrl_ProbeCUnlockHashMap(key);
        return nullptr;
    }
    // The copy below overwrites SpecCount with the value of the shared node, but the bound must
    // describe the memory this private node was allocated with; hence it is saved and restored.
    size_t hopRoom = p->SpecCount;
    memcpy(static_cast<void *>(p), n, sizeof(*p));
    p->SpecCount = hopRoom;
    // The copy is not a member of the hash map's list and must not point into it.
    p->Next = nullptr;
    // The cycle's own reference to the socket: a clear or delete of the task closes the node's
    // descriptor, never the one this thread sends and waits on.
    p->MethodConf.TraceRtConf.Fd =
        n->MethodConf.TraceRtConf.Fd >= 0 ? fcntl(n->MethodConf.TraceRtConf.Fd, F_DUPFD_CLOEXEC, 0) : -1;
    QNCtrl_ProbeCUnlockHashMap(key);

    // If the descriptor was already closed or could not be duplicated, the cycle still ends in the
    // normal way below, with EBADF as its error.
    QN_ERR_T rc = p->MethodConf.TraceRtConf.Fd >= 0 ? Trace(p) : -EBADF;
    // ErrCode holds the positive error number, or 0 after a trace that ended without error.
    p->ErrCode = static_cast<uint32_t>(rc < 0 ? -rc : rc);

    QNCtrl_ProbeCLockHashMap(key);
    n = QNCtrl_ProbeCGetFromHashMap_NL(key);
    // While the lock was free the task may have been deleted or have begun another cycle. A
    // differing CycleSeq means these results are outdated, and they are dropped.
    if (n != nullptr && n->CycleSeq == p->CycleSeq) {
        n->ErrCode = p->ErrCode;
        // The two nodes may have different room for hops, so the copy is limited to what the
        // shared one can hold.
        size_t copy = p->TraceRtStat.TTLResNum < n->SpecCount ? p->TraceRtStat.TTLResNum : n->SpecCount;
        memcpy(QNCtrl_ProbeCTraceRtHops(n), QNCtrl_ProbeCTraceRtHops(p), copy * sizeof(QNCTRL_PROBE_C_TRACERT_LTT_RES));
        n->TraceRtStat = p->TraceRtStat;
        // Results and statistics are in place before the end of the cycle is signalled, since the
        // handler works on this node.
        n->IsSingleTaskEnd = TRUE;
        QNCtrl_ProbeCHandleSingleTaskEnd_NL(n);
    }
    QNCtrl_ProbeCUnlockHashMap(key);
    // Closes the duplicate only; the node's own descriptor is left to
    // QNCtrl_ProbeCTraceRtClearConf.
    if (p->MethodConf.TraceRtConf.Fd >= 0)
        QN_SocketClose(p->MethodConf.TraceRtConf.Fd);
    QNCtrl_ProbeCMemFree(p);
    return nullptr;
}

// Returns 0 once the thread is started; the outcome of the trace arrives later through the node.
// The task id is passed by value, so Node need not outlive this call.
QN_ERR_T QNCtrl_ProbeCTraceRtRunThread(QNCTRL_PROBE_C_LIST_NODE *Node)
{
    if (Node == nullptr)
        return -EINVAL;
    int rc = _QNCtrl_ProbeCCycleThreadRun(
        _QNCtrl_ProbeCTraceRtRunTask, reinterpret_cast<void *>(static_cast<uintptr_t>(Node->TaskId)), "ProbeTraceRtT");
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "failed to create trace route thread!");
        return rc;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "TraceRt probe thread is running...");
    return 0;
}

// Node's statistics must not change during the call. Entries of TTLRes beyond TTLResNum are left
// as they were.
void QNCtrl_ProbeCTraceRtCaculateResult(QNCTRL_PROBE_C_LIST_NODE *Node, QNCTRL_PROBE_C_TASK_TRACERT_RESULT *Result)
{
    if (Node == nullptr || Result == nullptr)
        return;
    Result->Reachable = Node->TraceRtStat.Reachable;
    Result->DstIp = Node->MethodConf.TraceRtConf.DstIp;
    uint32_t n = Node->TraceRtStat.TTLResNum;
    // TTLResNum was copied from the private node unclipped, so it is limited here to the entries
    // this node holds, and next to the size of Result->TTLRes.
    if (n > Node->SpecCount)
        n = static_cast<uint32_t>(Node->SpecCount);
    if (n > QNCTRL_PROBE_C_TRACE_MAX_TTL)
        n = QNCTRL_PROBE_C_TRACE_MAX_TTL;
    Result->TTLResNum = n;
    memcpy(Result->TTLRes, QNCtrl_ProbeCTraceRtHops(Node), n * sizeof(QNCTRL_PROBE_C_TRACERT_LTT_RES));
}
