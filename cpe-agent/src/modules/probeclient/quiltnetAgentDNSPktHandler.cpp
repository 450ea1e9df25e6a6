#include "cpe-agent/src/modules/probeclient/quiltnetAgentDNSPktHandler.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "cpe-agent/src/services/link_conf.h"
#include "librtc/agent_log.h"

namespace {

// A name holds at most 127 labels; more pointer hops than that can only be a loop.
constexpr int kMaxNameJumps = 128;

uint16_t Get16(const uint8_t *P)
{
    return static_cast<uint16_t>((P[0] << 8) | P[1]);
}

void Put16(uint8_t *P, uint16_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}

QN_ERR_T SetRecvTimeout(QN_SOCKET Fd, uint32_t Timeout)
{
    struct timeval tv;
    tv.tv_sec = Timeout / 1000000;
    tv.tv_usec = Timeout % 1000000;
    QN_ERR_T ret = QN_SetSockOpt(Fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set timeout failed! (%d:%s)\n", -ret, strerror(-ret));
    return ret;
}

QN_ERR_T ConnectTo(QN_SOCKET Fd, const struct sockaddr *Sa, socklen_t Len)
{
    QN_ERR_T ret = QN_Connect(Fd, Sa, Len);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Connect socket failed(%d:%s)\n", -ret, strerror(-ret));
    return ret;
}

bool IsZero6(const QN_IN6_ADDR *A)
{
    static const QN_IN6_ADDR zero = {};
    return memcmp(A, &zero, sizeof(zero)) == 0;
}

QN_ERR_T _QN_ChangetoDNSNameFormat(const char *DstDomain, size_t DstDomainLen, uint8_t *QName, size_t QNameLen)
{
    if (DstDomainLen < 1 || DstDomainLen > 256 || QNameLen < 1 || QNameLen > 256 || QNameLen != DstDomainLen + 2) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Dstination domain is invalid!\n");
        return -EINVAL;
    }
    size_t lenAt = 0;
    uint32_t count = 0;
    for (size_t i = 0; i < DstDomainLen; i++) {
        if (DstDomain[i] == '.') {
            QName[lenAt] = static_cast<uint8_t>(count);
            count = 0;
            lenAt = i + 1;
            QName[lenAt] = 0;
        } else {
            QName[i + 1] = static_cast<uint8_t>(DstDomain[i]);
            count++;
        }
    }
    QName[lenAt] = static_cast<uint8_t>(count);
    QName[QNameLen - 1] = 0;
    return 0;
}

} // namespace

namespace {

// Binds Fd to SrcIpv4 and the lowest usable port from 32768. Only a port in use sends the search
// on: any other failure (the address is no longer the host's) fails every port alike, so the
// first one ends it.
QN_ERR_T BindLowestPort(QN_SOCKET Fd, uint32_t SrcIpv4)
{
    for (uint32_t port = QN_DNS_SRC_PORT_MIN; port <= QN_DNS_SRC_PORT_MAX; port++) {
        if (QN_IsLinkPort(static_cast<uint16_t>(port)))
            continue;
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(SrcIpv4);
        QN_ERR_T ret = QN_Bind(Fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
        if (ret == 0)
            return 0;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Bind socket failed(%d:%s)\n", -ret, strerror(-ret));
        if (ret != -EADDRINUSE)
            return ret;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "No available port for binding\n");
    return -EAGAIN;
}

// How many ports the kernel may hand out that are link ports before the search gives up.
constexpr int kKernelPortTries = 16;

QN_ERR_T OpenIpv4(QN_SOCKET *Fd, uint32_t Timeout, uint32_t SrcIpv4, uint32_t DstIpv4, bool KernelPort)
{
    QN_SOCKET fd = QN_INVALID_SOCKET;
    QN_ERR_T ret = 0;
    for (int tries = 0;; tries++) {
        ret = QN_Socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, &fd);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create socket failed(%d:%s)!\n", -ret, strerror(-ret));
            return ret;
        }
        if (SrcIpv4 == 0)
            break;
        if (!KernelPort) {
            ret = BindLowestPort(fd, SrcIpv4);
            if (ret != 0) {
                QN_SocketClose(fd);
                return ret;
            }
            break;
        }
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(SrcIpv4);
        socklen_t len = sizeof(sa);
        ret = QN_Bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
        if (ret == 0 && getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len) != 0)
            ret = -errno;
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Bind socket failed(%d:%s)\n", -ret, strerror(-ret));
            QN_SocketClose(fd);
            return ret;
        }
        if (!QN_IsLinkPort(ntohs(sa.sin_port)))
            break;
        // A link's port carries the link's own traffic: this socket gives it back, and the next
        // one gets another port.
        QN_SocketClose(fd);
        if (tries + 1 >= kKernelPortTries) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "No available port for binding\n");
            return -EAGAIN;
        }
    }
    if (DstIpv4 != 0) {
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(53);
        sa.sin_addr.s_addr = htonl(DstIpv4);
        ret = ConnectTo(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
    }
    if (ret == 0)
        ret = SetRecvTimeout(fd, Timeout);
    if (ret != 0) {
        QN_SocketClose(fd);
        return ret;
    }
    *Fd = fd;
    return 0;
}

} // namespace

QN_ERR_T QN_CreateIpv4DNSDgramSocket(QN_SOCKET *Fd, uint32_t Timeout, uint32_t SrcIpv4, uint32_t DstIpv4)
{
    return OpenIpv4(Fd, Timeout, SrcIpv4, DstIpv4, false);
}

QN_ERR_T QN_CreateIpv4DNSDgramSocketAnyPort(QN_SOCKET *Fd, uint32_t Timeout, uint32_t SrcIpv4, uint32_t DstIpv4)
{
    return OpenIpv4(Fd, Timeout, SrcIpv4, DstIpv4, true);
}

QN_ERR_T QN_CreateIpv6DNSDgramSocket(QN_SOCKET *Fd, uint32_t Timeout, const QN_IN6_ADDR *SrcIpv6,
                                     const QN_IN6_ADDR *DstIpv6)
{
    if (Fd == nullptr || SrcIpv6 == nullptr || DstIpv6 == nullptr)
        return -EINVAL;
    QN_SOCKET fd = QN_INVALID_SOCKET;
    QN_ERR_T ret = QN_Socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0, &fd);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create socket failed(%d:%s)!\n", -ret, strerror(-ret));
        return ret;
    }
    if (!IsZero6(SrcIpv6)) {
        struct sockaddr_in6 sa = {};
        sa.sin6_family = AF_INET6;
        memcpy(&sa.sin6_addr, SrcIpv6, 16);
        ret = QN_Bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Bind socket failed(%d:%s)\n", -ret, strerror(-ret));
    }
    if (ret == 0 && !IsZero6(DstIpv6)) {
        struct sockaddr_in6 sa = {};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(53);
        memcpy(&sa.sin6_addr, DstIpv6, 16);
        ret = ConnectTo(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
    }
    if (ret == 0)
        ret = SetRecvTimeout(fd, Timeout);
    if (ret != 0) {
        QN_SocketClose(fd);
        return ret;
    }
    *Fd = fd;
    return 0;
}

QN_ERR_T QN_InitDNSSendPkt(const char *DstDomain, uint16_t QueryType, uint16_t DNSSeq, uint8_t *Buf, size_t *BufLen)
{
    if (DstDomain == nullptr || Buf == nullptr || BufLen == nullptr || *BufLen < QN_DNS_HEADER_LEN) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "DNS send pkt overflow !\n");
        return -EINVAL;
    }
    size_t room = *BufLen;
    Put16(Buf, DNSSeq);
    Put16(Buf + 2, 0x0100);
    Put16(Buf + 4, 1);
    memset(Buf + 6, 0, 6);
    size_t n = strnlen(DstDomain, 256);
    if (room - QN_DNS_HEADER_LEN < n + 2) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "DNS send pkt overflow !\n");
        return -EINVAL;
    }
    // A name of more than 254 characters cannot be encoded in 256 bytes.
    QN_ERR_T ret = n > 254 ? -EINVAL : _QN_ChangetoDNSNameFormat(DstDomain, n, Buf + QN_DNS_HEADER_LEN, n + 2);
    if (n > 254)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Dstination domain is invalid!\n");
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Chang dns name format failed(%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    if (room - QN_DNS_HEADER_LEN - (n + 2) < 4) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "DNS send pkt overflow !\n");
        return -EINVAL;
    }
    if (QueryType != QN_DNS_QUERY_TYPE_A && QueryType != QN_DNS_QUERY_TYPE_AAAA) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "DNS probe query type invalided !\n");
        return -EINVAL;
    }
    Put16(Buf + n + 14, QueryType);
    Put16(Buf + n + 16, 1);
    *BufLen = n + 18;
    return 0;
}

QN_ERR_T QN_GetDgramSockDNSReplyInfo(const uint8_t *Pkt, size_t PktLen, uint16_t *DNSSeq)
{
    if (Pkt == nullptr || PktLen < 16) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Pkt length is invalid\n");
        return -EINVAL;
    }
    *DNSSeq = Get16(Pkt);
    return 0;
}

QN_ERR_T QN_ReadName(const uint8_t *Reader, const uint8_t *Buffer, size_t BufferLen, int32_t *Count, char *Name)
{
    *Count = 1;
    Name[0] = 0;
    const uint8_t *end = Buffer + BufferLen;
    if (Reader < Buffer || Reader >= end)
        return -EINVAL;
    size_t p = 0;
    bool jumped = false;
    int jumps = 0;
    QN_ERR_T ret = 0;
    const uint8_t *q = Reader;
    while (true) {
        if (q >= end) {
            ret = -EINVAL;
            break;
        }
        if (*q == 0)
            break;
        if (*q >= 0xC0) {
            if (q + 1 >= end || ++jumps > kMaxNameJumps) {
                ret = -EINVAL;
                break;
            }
            size_t offset = static_cast<size_t>(*q - 0xC0) * 256 + q[1];
            if (offset >= BufferLen) {
                ret = -EINVAL;
                break;
            }
            q = Buffer + offset;
            if (!jumped) {
                // The pointer's two bytes end the name where it stands.
                jumped = true;
                *Count += 1;
            }
            continue;
        }
        if (p < QN_DNS_NAME_LEN - 1)
            Name[p++] = static_cast<char>(*q);
        q++;
        if (!jumped)
            *Count += 1;
    }
    Name[p] = 0;
    // Length-prefixed labels to dotted text, in place; a length past the text is cut to it.
    size_t len = p;
    size_t i = 0;
    while (i < len) {
        size_t l = static_cast<uint8_t>(Name[i]);
        if (l > len - i - 1)
            l = len - i - 1;
        memmove(Name + i, Name + i + 1, l);
        i += l;
        Name[i] = '.';
        i++;
    }
    if (i > 0)
        Name[i - 1] = 0;
    return ret;
}

QN_ERR_T QN_UpdateCurrentDNSResult(QN_AGENT_PROBE_DNS_RESULT *ProbeDNSResult, uint32_t Latency, const uint8_t *ResPkt,
                                   size_t ResPktLen, size_t SendPktLength)
{
    QN_AGENT_PROBE_DNS_RESULT *r = ProbeDNSResult;
    uint32_t k = r->PktRecvCnt;
    // Entries past the table are counted in the figures only.
    QN_AGENT_PROBE_DNS_PKT *pkt = k < QN_PROBE_DNS_PKT_MAX ? &r->DnsPkt[k] : nullptr;
    r->LatencySum += Latency;
    if (pkt != nullptr && ResPktLen >= QN_DNS_HEADER_LEN) {
        pkt->Success = 1;
        pkt->ErrorCode = ResPkt[3] & 0x0F;
        uint16_t anCount = Get16(ResPkt + 6);
        size_t cur = SendPktLength;
        char name[QN_DNS_NAME_LEN];
        for (uint16_t a = 0; a < anCount; a++) {
            int32_t count = 0;
            if (cur >= ResPktLen || QN_ReadName(ResPkt + cur, ResPkt, ResPktLen, &count, name) != 0)
                break;
            cur += static_cast<size_t>(count);
            if (cur > ResPktLen || ResPktLen - cur < QN_DNS_R_DATA_LEN)
                break;
            uint16_t type = Get16(ResPkt + cur);
            uint16_t rdLen = Get16(ResPkt + cur + 8);
            cur += QN_DNS_R_DATA_LEN;
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "DNS probe rdata type: %u. \n", type);
            if (type == QN_DNS_QUERY_TYPE_A || type == QN_DNS_QUERY_TYPE_AAAA) {
                size_t need = type == QN_DNS_QUERY_TYPE_A ? 4 : 16;
                if (rdLen < need || ResPktLen - cur < rdLen)
                    break;
                if (pkt->RecvIpCount < QN_PROBE_DNS_IP_MAX) {
                    pkt->RecvIpCount++;
                    if (type == QN_DNS_QUERY_TYPE_A) {
                        const uint8_t *b = ResPkt + cur;
                        pkt->ResIpv4[pkt->RecvIpCount - 1] = (static_cast<uint32_t>(b[0]) << 24) |
                                                             (static_cast<uint32_t>(b[1]) << 16) |
                                                             (static_cast<uint32_t>(b[2]) << 8) | b[3];
                    } else {
                        memcpy(&pkt->ResIpv6[pkt->RecvIpCount - 1], ResPkt + cur, 16);
                    }
                }
                cur += rdLen;
            } else {
                if (cur >= ResPktLen || QN_ReadName(ResPkt + cur, ResPkt, ResPktLen, &count, name) != 0)
                    break;
                cur += static_cast<size_t>(count);
            }
        }
    }
    if (r->LastLatency != 0)
        r->JitterSum += Latency > r->LastLatency ? Latency - r->LastLatency : r->LastLatency - Latency;
    if (r->MinLatency == 0 || r->MinLatency > Latency)
        r->MinLatency = Latency;
    if (r->MaxLatency == 0 || r->MaxLatency < Latency)
        r->MaxLatency = Latency;
    r->LastLatency = Latency;
    r->PktRecvCnt++;
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG,
                 "LatencySum = %u JitterSum = %u LastLatency = %u PktRecvCnt = %u PktSendCnd = %u\n", r->LatencySum,
                 r->JitterSum, r->LastLatency, r->PktRecvCnt, r->PktSendCnt);
    return 0;
}

void QN_DNSProbeCalculateResult(QN_AGENT_PROBE_DNS_RESULT *DNSRes)
{
    if (DNSRes->PktRecvCnt > 0) {
        DNSRes->LatencyAvg = DNSRes->LatencySum / DNSRes->PktRecvCnt;
        DNSRes->JitterAvg = DNSRes->JitterSum / DNSRes->PktRecvCnt;
    } else {
        DNSRes->LatencyAvg = 0;
        DNSRes->JitterAvg = 0;
    }
    DNSRes->MaxLatencyDiff = DNSRes->MaxLatency - DNSRes->MinLatency;
    DNSRes->PktLoss =
        DNSRes->PktSendCnt > 0 ? (DNSRes->PktSendCnt - DNSRes->PktRecvCnt) * 1000 / DNSRes->PktSendCnt : 0;
}
