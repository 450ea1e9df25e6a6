/*
 * Builds ICMP echo requests, opens the sockets that carry them, and recognises the answers, both
 * for a single ping and for a TTL-stepped trace. A ping opens a raw socket, sends one checksummed
 * packet and reads until a reply matches its sender, identifier and sequence, or the wait ends. A
 * trace keeps one raw socket, raises its TTL per request and uses the TTL as sequence number, so
 * an answer tells which request it belongs to. Nothing is shared between calls: each probe owns
 * its socket and closes it before returning.
 */
#include "cpe-agent/src/modules/probeclient/quiltnetAgentIcmpPktHandler.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/time.h>

#include "cpe-agent/src/base/agent_random.h"
#include "cpe-agent/src/base/agent_thread_group.h"
#include "librtc/agent_log.h"
#include "tessel/include/qn_secs.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

// How long a blocking wait reads answers that are not ours: up to two seconds, as two whole
// seconds of the clock allowed; the socket's receive time-out ends an empty wait sooner.
constexpr uint64_t kReplyWaitMs = 2000;

// Reads byte by byte, high byte first, so neither the host's byte order nor an odd address
// matters: 0x12 0x34 gives 0x1234.
uint16_t Get16(const uint8_t *P)
{
    return static_cast<uint16_t>((P[0] << 8) | P[1]);
}

void Put16(uint8_t *P, uint16_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}

// Adds the data as big-endian 16-bit words, folds the carries back in and complements. With type
// 8, identifier 1 and sequence 1 the words 0x0800, 0, 1, 1 add up to 0x0802, and the result is
// 0xF7FD. The 32-bit sum cannot overflow up to 131074 bytes, which is 65537 words of 0xFFFF.
uint16_t _QN_IcmpCheckSum(const void *Addr, size_t Len)
{
    const uint8_t *p = static_cast<const uint8_t *>(Addr);
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < Len; i += 2)
        sum += Get16(p + i);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (Len & 1)
        sum += static_cast<uint32_t>(p[Len - 1]) << 8;
    // One fold may carry again, hence the loop: 0x1FFFF becomes 0x10000, and that becomes 1.
    while (sum > 0xFFFF)
        sum = (sum >> 16) + (sum & 0xFFFF);
    return static_cast<uint16_t>(~sum);
}

// Sums only the bytes given, without the IPv6 pseudo-header, so the result is not the checksum
// that goes on the wire.
uint16_t _QN_Icmpv6CheckSum(const void *Addr, size_t Len)
{
    return _QN_IcmpCheckSum(Addr, Len);
}

// Writes the 8-byte header in network order. The sequence comes before the identifier in the
// parameters but after it in the packet. The checksum field is left zero because the sum must be
// taken over a zero field; the callers fill it in last.
void FillEchoHeader(uint8_t *P, uint8_t Type, uint16_t IcmpSeq, uint16_t IcmpId)
{
    P[0] = Type;
    P[1] = 0;
    Put16(P + 2, 0);
    Put16(P + 4, IcmpId);
    Put16(P + 6, IcmpSeq);
}

// Splits the microseconds because the kernel refuses a tv_usec of a million or more: 1500000
// becomes 1 s and 500000 us. A Timeout of 0 makes receives block without limit.
QN_ERR_T SetRecvTimeout(QN_SOCKET Fd, uint32_t Timeout)
{
    struct timeval tv;
    tv.tv_sec = Timeout / 1000000;
    tv.tv_usec = Timeout % 1000000;
    return QN_SetSockOpt(Fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

} // namespace

// The result is a number, not wire bytes: it has to be stored high byte first, as Put16 does. Over
// a packet that already holds its correct checksum the result is 0.
uint16_t QN_IcmpCheckSum(const void *Addr, size_t Len)
{
    return _QN_IcmpCheckSum(Addr, Len);
}

QN_ERR_T QN_CreateRawSockIcmpEchoRequstPkt(QN_ICMP_PKT *IcmpPkt, uint16_t IcmpSeq, uint16_t IcmpId)
{
    uint8_t *p = reinterpret_cast<uint8_t *>(IcmpPkt);
    FillEchoHeader(p, ICMP_ECHO, IcmpSeq, IcmpId);
    struct timeval tv;
    int ret = QN_GetTimeOfDay(&tv);
    // On this path the header is filled but its checksum is still zero, so the packet must not be
    // sent.
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Can't get timestamp\n");
        return ret;
    }
    // The timestamp lies inside the checksummed bytes, so it has to be in place before the sum;
    // changing it later invalidates the packet.
    IcmpPkt->Timestamp = static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
    Put16(p + 2, 0);
    Put16(p + 2, _QN_IcmpCheckSum(p, sizeof(QN_ICMP_PKT)));
    return 0;
}

// Fills and sums the 8 header bytes only. Payload placed behind the header is not covered, so a
// caller that adds some must compute the checksum again.
void QN_CreateRawSockIcmpEchoRequstPktV2(struct icmphdr *IcmpPkt, uint16_t IcmpSeq, uint16_t IcmpId)
{
    uint8_t *p = reinterpret_cast<uint8_t *>(IcmpPkt);
    FillEchoHeader(p, ICMP_ECHO, IcmpSeq, IcmpId);
    Put16(p + 2, _QN_IcmpCheckSum(p, 8));
}

void QN_CreateRawSockIcmpv6EchoRequstPkt(struct icmp6_hdr *IcmpPkt, uint16_t IcmpSeq, uint16_t IcmpId)
{
    uint8_t *p = reinterpret_cast<uint8_t *>(IcmpPkt);
    FillEchoHeader(p, ICMP6_ECHO_REQUEST, IcmpSeq, IcmpId);
    // The kernel computes the real checksum over the pseudo-header; the field only has to be set.
    Put16(p + 2, _QN_Icmpv6CheckSum(p, 8));
}

// The sender is tested before the contents, so a packet from another host gives -ENOENT and a
// caller can skip it without a log line. The output values are written only when every test has
// passed.
QN_ERR_T QN_GetRawSockIcmpEchoReplyInfo(const uint8_t *Pkt, size_t PktLen, const struct sockaddr_in *PktFrom,
                                        uint32_t DstIp, uint16_t *IcmpEchoId, uint16_t *IcmpEchoSeq)
{
    if (Pkt == nullptr || PktFrom == nullptr || ntohl(PktFrom->sin_addr.s_addr) != DstIp)
        return -ENOENT;
    if (PktLen < 20) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "recv pkt length is less than ip header\n");
        return -EINVAL;
    }
    // The low four bits of the first byte count 32-bit words: 0x45 means 20 bytes, 0x46 means 24
    // with options.
    size_t hdrLen = 4u * (Pkt[0] & 0x0F);
    if (PktLen < hdrLen) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "recv pkt length is less than ip header length\n");
        return -EINVAL;
    }
    // The test above guarantees hdrLen <= PktLen, so this unsigned subtraction cannot wrap.
    if (PktLen - hdrLen < 8) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "recv icmp pkt is not complete\n");
        return -EINVAL;
    }
    const uint8_t *icmp = Pkt + hdrLen;
    if (icmp[0] != ICMP_ECHOREPLY) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ICMP packets is invalid\n");
        return -EINVAL;
    }
    *IcmpEchoId = Get16(icmp + 4);
    *IcmpEchoSeq = Get16(icmp + 6);
    return 0;
}

// Raw ICMPv6 sockets deliver the message without its IPv6 header, so the fields are read from
// offset 0, unlike in the IPv4 raw parser.
QN_ERR_T QN_GetRawSockIcmpv6EchoReplyInfo(const uint8_t *Pkt, size_t PktLen, const struct sockaddr_in6 *PktFrom,
                                          QN_IN6_ADDR DstIpv6, uint16_t *Icmpv6EchoId, uint16_t *Icmpv6EchoSeq)
{
    if (Pkt == nullptr || PktFrom == nullptr || memcmp(&PktFrom->sin6_addr, &DstIpv6, 16) != 0)
        return -ENOENT;
    if (PktLen < 8) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Pkt length is invalid\n");
        return -EINVAL;
    }
    if (Pkt[0] != ICMP6_ECHO_REPLY) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ICMP packets is invalid, not a echo reply\n");
        return -EINVAL;
    }
    *Icmpv6EchoSeq = Get16(Pkt + 6);
    *Icmpv6EchoId = Get16(Pkt + 4);
    return 0;
}

// For datagram ICMP sockets, which deliver no IP header. Linux sets the identifier on these
// sockets itself and uses it to pick the receiving socket, so only the sequence is left for the
// caller to match.
QN_ERR_T QN_GetDgramSockIcmpEchoReplyInfo(const uint8_t *Pkt, size_t PktLen, uint16_t *IcmpEchoSeq)
{
    if (Pkt == nullptr || PktLen < 8) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Pkt length is invalid\n");
        return -EINVAL;
    }
    if (Pkt[0] != ICMP_ECHOREPLY) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ICMP packets is invalid\n");
        return -EINVAL;
    }
    *IcmpEchoSeq = Get16(Pkt + 6);
    return 0;
}

// The descriptor stays local until every step has worked; each failure after creation closes it,
// so the caller has nothing to close on an error.
QN_ERR_T QN_CreateIcmpRawSocket(QN_SOCKET *Fd, uint32_t SrcIp, uint32_t Timeout)
{
    QN_SOCKET fd = QN_INVALID_SOCKET;
    QN_ERR_T ret = QN_Socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP, &fd);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "create socket failed(%d:%s)!\n", -ret, strerror(-ret));
        return ret;
    }
    if (SrcIp != 0) {
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(SrcIp);
        ret = QN_Bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to bind address : %s (%d).\n", strerror(-ret), -ret);
            QN_SocketClose(fd);
            return ret;
        }
    }
    ret = SetRecvTimeout(fd, Timeout);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set timeout failed! (%d:%s)\n", -ret, strerror(-ret));
        QN_SocketClose(fd);
        return ret;
    }
    *Fd = fd;
    return 0;
}

// Failures after creation fall through to one exit that closes the descriptor; ret carries the
// first error past the remaining steps.
QN_ERR_T QN_CreateIcmpv6RawSocket(QN_SOCKET *Fd, uint32_t Timeout, QN_IN6_ADDR SrcIpv6)
{
    static const QN_IN6_ADDR zero = {};
    QN_SOCKET fd = QN_INVALID_SOCKET;
    QN_ERR_T ret = QN_Socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6, &fd);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "create socket failed(%d:%s)!\n", -ret, strerror(-ret));
        return ret;
    }
    if (memcmp(&SrcIpv6, &zero, sizeof(zero)) != 0) {
        struct sockaddr_in6 sa = {};
        sa.sin6_family = AF_INET6;
        memcpy(&sa.sin6_addr, &SrcIpv6, 16);
        ret = QN_Bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "bind socket failed(%d:%s)\n", -ret, strerror(-ret));
    }
    if (ret == 0) {
        ret = SetRecvTimeout(fd, Timeout);
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set timeout failed! (%d:%s)\n", -ret, strerror(-ret));
    }
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Closing socket fd %d\n", fd);
        QN_SocketClose(fd);
        return ret;
    }
    *Fd = fd;
    return 0;
}

// Binds, connects and sets the time-out in that order, each step running only if the ones before
// it succeeded. The same address structure serves both bind and connect, with its port left at
// zero.
QN_ERR_T QN_CreateIcmpDgramSocket(QN_SOCKET *Fd, uint32_t Timeout, uint32_t SrcIp, uint32_t DstIp)
{
    QN_SOCKET fd = QN_INVALID_SOCKET;
    QN_ERR_T ret = QN_Socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP, &fd);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "create socket failed(%d:%s)!\n", -ret, strerror(-ret));
        return ret;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "bind socket %d\n", fd);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    if (SrcIp != 0) {
        sa.sin_addr.s_addr = htonl(SrcIp);
        ret = QN_Bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "bind socket failed(%d:%s)\n", -ret, strerror(-ret));
    }
    // Connecting fixes the destination, so later sends need no address.
    if (ret == 0 && DstIp != 0) {
        sa.sin_addr.s_addr = htonl(DstIp);
        ret = QN_Connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "connect socket failed(%d:%s)\n", -ret, strerror(-ret));
    }
    if (ret == 0) {
        ret = SetRecvTimeout(fd, Timeout);
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set timeout failed! (%d:%s)\n", -ret, strerror(-ret));
    }
    if (ret != 0) {
        QN_SocketClose(fd);
        return ret;
    }
    *Fd = fd;
    return 0;
}

QN_ERR_T QN_AgentProbePingPkt(uint32_t DstIp, uint32_t SrcIp, uint16_t IcmpSeq, uint32_t *Rtt, uint32_t VpnId)
{
    (void)VpnId;
    QN_SOCKET fd = QN_INVALID_SOCKET;
    // The one-second receive time-out is what ends the wait when nothing arrives.
    QN_ERR_T ret = QN_CreateIcmpRawSocket(&fd, SrcIp, 1000000);
    if (ret != 0)
        return ret;
    QN_ICMP_PKT pkt;
    memset(&pkt, 0, sizeof(pkt));
    // The identifier an answer must carry back: nobody off the path may foresee it (the
    // descriptor's number, which it was, is the lowest one free).
    const uint16_t id = QN_AgentRandom16();
    ret = QN_CreateRawSockIcmpEchoRequstPkt(&pkt, IcmpSeq, id);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create icmp echo request pkt failed(%d:%s)\n", -ret, strerror(-ret));
        QN_SocketClose(fd);
        return ret;
    }
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(DstIp);
    // The round trip and the wait are intervals: from the monotonic clock, which a step of the
    // wall clock does not move. The round trip starts before the send: on a local address the
    // kernel queues the reply before the send returns, so a clock read after it would time only
    // the reads, and a fast machine does those within the same microsecond.
    const uint64_t sentUs = QN_GetCurrentUsecs();
    QN_LEN_ERR_T sent = QN_SendTo(fd, &pkt, sizeof(pkt), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
    if (sent < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "send icmp pkt failed!(%d:%s)\n", -sent, strerror(-sent));
        QN_SocketClose(fd);
        return sent;
    }
    const uint64_t start = QN_GetCurrentTime();
    // Stands if the loop runs out of time while unrelated packets keep arriving, a case in which
    // no receive ever times out.
    ret = -ETIMEDOUT;
    // The clock is looked at only between receives, so unrelated packets can stretch the wait past
    // the limit by at most one receive time-out.
    while (QN_GetCurrentTime() - start < kReplyWaitMs) {
        // The expected reply takes 36 bytes, a 20-byte IP header and our 16, or 76 with the
        // longest IP options. Longer packets are cut to the buffer.
        uint8_t buf[128];
        struct sockaddr_in from = {};
        socklen_t fromLen = sizeof(from);
        QN_LEN_ERR_T n = QN_RecvFrom(fd, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&from), &fromLen);
        // An interrupted receive says nothing about the reply; the overall limit keeps running.
        if (n == -EINTR)
            continue;
        if (n == -EAGAIN) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "recv icmp pkt timeout\n");
            ret = -ETIMEDOUT;
            break;
        }
        if (n < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "recv icmp pkt failed(%d:%s)\n", -n, strerror(-n));
            ret = n;
            break;
        }
        uint16_t gotId = 0, gotSeq = 0;
        QN_ERR_T r = QN_GetRawSockIcmpEchoReplyInfo(buf, static_cast<size_t>(n), &from, DstIp, &gotId, &gotSeq);
        if (r == -ENOENT)
            continue;
        // Not fatal: a raw ICMP socket also sees other ICMP types. When a local address is pinged,
        // our own request arrives here as well and must be passed over to reach the reply.
        if (r != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Recv echo reply is invalid\n");
            continue;
        }
        // Each raw ICMP socket gets its own copy of incoming replies, including those to other
        // pings of the same host, so both numbers have to match.
        if (gotId != id || gotSeq != IcmpSeq) {
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "It is not echo reply that we need\n");
            continue;
        }
        ret = 0;
        if (Rtt != nullptr) {
            // Read only after the match, so the time spent discarding other packets is part of the
            // round trip.
            const uint64_t now = QN_GetCurrentUsecs();
            if (now == 0 || sentUs == 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get current time failed\n");
                ret = -EINVAL;
                break;
            }
            // A round trip shorter than the clock's microsecond counts as one: 0 is the record of
            // a ping that got no answer, and this one got its answer.
            const uint64_t rtt = now - sentUs;
            *Rtt = rtt > 0 ? static_cast<uint32_t>(rtt) : 1u;
        }
        break;
    }
    QN_SocketClose(fd);
    return ret;
}

// Accepts two answers: a time-exceeded message quoting our request, and the echo reply itself. The
// sender is not examined here; the trace compares it with the destination afterwards.
QN_ERR_T _QN_ParseRecvIcmpPkt(const uint8_t *Pkt, size_t PktLen, uint16_t Sequence, uint16_t EchoId,
                              QN_TRACE_ROUTE_REPLY_CODE *Code)
{
    if (Pkt == nullptr || Code == nullptr || PktLen < 1)
        return -EINVAL;
    const size_t ipLen = static_cast<size_t>(Pkt[0] & 0x0f) * 4;
    if (PktLen < ipLen || PktLen - ipLen < 8) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "First icmp header is not complete\n");
        return -EINVAL;
    }
    const uint8_t *icmp = Pkt + ipLen;
    const size_t icmpLen = PktLen - ipLen;
    auto be16 = [](const uint8_t *P) { return static_cast<uint16_t>((P[0] << 8) | P[1]); };
    if (icmp[0] == ICMP_TIME_EXCEEDED && icmp[1] == 0) {
        // 28 bytes are the 8-byte ICMP header and the smallest quoted IP header, enough to read
        // the quoted header's length.
        if (icmpLen < 28) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Second ip header is not complete\n");
            return -EINVAL;
        }
        const size_t ip2Len = static_cast<size_t>(icmp[8] & 0x0f) * 4;
        // The first 8 bytes after the quoted IP header hold the type, identifier and sequence of
        // the request. Without IP options that request starts at offset 20 + 8 + 20 = 48, so the
        // packet needs at least 56 bytes.
        if (icmpLen < 8 + ip2Len + 8) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Second icmp header is not complete\n");
            return -EINVAL;
        }
        const uint8_t *quoted = icmp + 8 + ip2Len;
        if (quoted[0] == ICMP_ECHO && quoted[1] == 0 && be16(quoted + 4) == EchoId && be16(quoted + 6) == Sequence) {
            *Code = QN_TRACE_RESULT_TIMEEXCEED;
            return 0;
        }
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Quoted icmp type %u code %u id %u seq %u is not ours\n",
                     static_cast<unsigned>(quoted[0]), static_cast<unsigned>(quoted[1]),
                     static_cast<unsigned>(be16(quoted + 4)), static_cast<unsigned>(be16(quoted + 6)));
        return -EINVAL;
    }
    if (icmp[0] == ICMP_ECHOREPLY) {
        if (be16(icmp + 4) == EchoId && be16(icmp + 6) == Sequence) {
            *Code = QN_TRACE_RESULT_UNREACH;
            return 0;
        }
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Recv icmp echo reply pkt but it is not what we need\n");
        return -EINVAL;
    }
    // Other types, destination unreachable among them, count as no answer, and the receive loop
    // reads on.
    return -EINVAL;
}

// The identifier expected is the descriptor's low 16 bits, the same value the trace puts in its
// requests; the two must change together. *PassIp is overwritten by each packet received, matching
// or not, so it means something only when *Code is not the time-out.
QN_ERR_T _QN_RecvTraceRoute(QN_SOCKET Fd, uint16_t Sequence, QN_TRACE_ROUTE_REPLY_CODE *Code, uint32_t *PassIp)
{
    const uint64_t start = QN_GetCurrentTime();
    while (QN_GetCurrentTime() - start < kReplyWaitMs) {
        uint8_t buf[128];
        struct sockaddr_in from = {};
        socklen_t fromLen = sizeof(from);
        QN_LEN_ERR_T n = QN_RecvFrom(Fd, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&from), &fromLen);
        if (n == -EINTR)
            continue;
        // Silence is a result, not an error: the return is 0 and the caller learns of it through
        // *Code.
        if (n == -EAGAIN) {
            *Code = QN_TRACE_RESULT_TIMEOUT;
            return 0;
        }
        if (n < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Recv strace route reply pkt failed(%d:%s)\n", static_cast<int>(-n),
                         strerror(static_cast<int>(-n)));
            return static_cast<QN_ERR_T>(n);
        }
        *PassIp = ntohl(from.sin_addr.s_addr);
        if (_QN_ParseRecvIcmpPkt(buf, static_cast<size_t>(n), Sequence, static_cast<uint16_t>(Fd), Code) == 0)
            return 0;
    }
    *Code = QN_TRACE_RESULT_TIMEOUT;
    return 0;
}

// Hops that stay silent leave no gap in the arrays. If TTL 1 and 3 are answered and 2 is not, Ip
// holds two addresses, ActualTtl4Ip holds 1 and 3, and *IpNum becomes 2. A silent hop costs about
// a second, so 64 of them take over a minute.
QN_ERR_T QN_AgentProbeGetTraceRoute(uint32_t DstIp, uint32_t SrcIp, int32_t MaxTtl, size_t *IpNum, uint32_t *Ip,
                                    uint8_t *ActualTtl4Ip, BOOL *Reachable, uint32_t VpnId)
{
    (void)VpnId;
    if (IpNum == nullptr || Ip == nullptr || ActualTtl4Ip == nullptr || Reachable == nullptr || *IpNum < 1 ||
        *IpNum > 64 || MaxTtl < 1 || MaxTtl > 64) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Input ttl is invalid\n");
        return -EINVAL;
    }
    // The hops found never outnumber the TTLs tried, and never the room given.
    const int32_t lastTtl = MaxTtl < static_cast<int32_t>(*IpNum) ? MaxTtl : static_cast<int32_t>(*IpNum);
    QN_SOCKET fd = QN_INVALID_SOCKET;
    QN_ERR_T ret = QN_CreateIcmpRawSocket(&fd, SrcIp, 1000000);
    if (ret != 0)
        return ret;
    size_t n = 0;
    *Reachable = FALSE;
    for (int32_t ttl = 1; ttl <= lastTtl; ttl++) {
        // The probe client's stop ends a trace between two hops.
        if (QN_AgentThreadStopping())
            break;
        // The option stays on the socket, so it is set anew before each request.
        if ((ret = QN_SetSockOpt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl))) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set socket fd ttl failed(%d:%s)\n", -ret, strerror(-ret));
            break;
        }
        QN_ICMP_PKT pkt;
        memset(&pkt, 0, sizeof(pkt));
        // With the TTL as sequence number, a late answer to an earlier hop fails the match and is
        // not credited to this one.
        if ((ret = QN_CreateRawSockIcmpEchoRequstPkt(&pkt, static_cast<uint16_t>(ttl), static_cast<uint16_t>(fd))) !=
            0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create icmp echo request pkt failed(%d:%s)\n", -ret, strerror(-ret));
            break;
        }
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(DstIp);
        QN_LEN_ERR_T sent = QN_SendTo(fd, &pkt, sizeof(pkt), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
        if (sent < 0) {
            ret = static_cast<QN_ERR_T>(sent);
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "send icmp pkt failed!(%d:%s)\n", -ret, strerror(-ret));
            break;
        }
        // Written before the answer is known; if none comes, n stays put and the next TTL reuses
        // the slot.
        ActualTtl4Ip[n] = static_cast<uint8_t>(ttl);
        QN_TRACE_ROUTE_REPLY_CODE code = QN_TRACE_RESULT_UNUSED;
        QN_ERR_T r = _QN_RecvTraceRoute(fd, static_cast<uint16_t>(ttl), &code, &Ip[n]);
        // A failed receive loses only this hop: ret stays 0 and the trace goes on with the next
        // TTL.
        if (r < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Recv trace route reply of ttl %d failed(%d:%s)\n", static_cast<int>(ttl),
                         -r, strerror(-r));
            continue;
        }
        if (code == QN_TRACE_RESULT_TIMEOUT)
            continue;
        char text[INET_ADDRSTRLEN] = {0};
        struct in_addr a = {htonl(Ip[n])};
        inet_ntop(AF_INET, &a, text, sizeof(text));
        if (code == QN_TRACE_RESULT_TIMEEXCEED) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "traceroute pass ip[%zu] %s\n", n, text);
            n++;
            continue;
        }
        // Any matching echo reply ends the trace, even from an address other than DstIp;
        // *Reachable is then FALSE, and the sender is still stored as the last hop.
        if (code == QN_TRACE_RESULT_UNREACH) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "traceroute pass ip[%zu] %s\n", n, text);
            *Reachable = Ip[n] == DstIp ? TRUE : FALSE;
            n++;
            ret = 0;
            break;
        }
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "code(%u) is invalid\n", static_cast<unsigned>(code));
        ret = -EINVAL;
        break;
    }
    QN_SocketClose(fd);
    // A stop request also arrives here with ret 0, so the hops found so far are reported. After an
    // error *IpNum keeps the caller's room, although the arrays may already hold entries.
    if (ret == 0)
        *IpNum = n;
    return ret;
}
