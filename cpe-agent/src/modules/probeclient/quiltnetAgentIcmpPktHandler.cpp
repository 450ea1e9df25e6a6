#include "cpe-agent/src/modules/probeclient/quiltnetAgentIcmpPktHandler.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/time.h>

#include "librtc/agent_log.h"
#include "tessel/include/qn_secs.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

uint16_t Get16(const uint8_t *P)
{
    return static_cast<uint16_t>((P[0] << 8) | P[1]);
}

void Put16(uint8_t *P, uint16_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}

uint16_t _QN_IcmpCheckSum(const void *Addr, size_t Len)
{
    const uint8_t *p = static_cast<const uint8_t *>(Addr);
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < Len; i += 2)
        sum += Get16(p + i);
    if (Len & 1)
        sum += static_cast<uint32_t>(p[Len - 1]) << 8;
    while (sum > 0xFFFF)
        sum = (sum >> 16) + (sum & 0xFFFF);
    return static_cast<uint16_t>(~sum);
}

uint16_t _QN_Icmpv6CheckSum(const void *Addr, size_t Len)
{
    return _QN_IcmpCheckSum(Addr, Len);
}

void FillEchoHeader(uint8_t *P, uint8_t Type, uint16_t IcmpSeq, uint16_t IcmpId)
{
    P[0] = Type;
    P[1] = 0;
    Put16(P + 2, 0);
    Put16(P + 4, IcmpId);
    Put16(P + 6, IcmpSeq);
}

QN_ERR_T SetRecvTimeout(QN_SOCKET Fd, uint32_t Timeout)
{
    struct timeval tv;
    tv.tv_sec = Timeout / 1000000;
    tv.tv_usec = Timeout % 1000000;
    return QN_SetSockOpt(Fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

} // namespace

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
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Can't get timestamp\n");
        return ret;
    }
    IcmpPkt->Timestamp = static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
    Put16(p + 2, 0);
    Put16(p + 2, _QN_IcmpCheckSum(p, sizeof(QN_ICMP_PKT)));
    return 0;
}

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

QN_ERR_T QN_GetRawSockIcmpEchoReplyInfo(const uint8_t *Pkt, size_t PktLen, const struct sockaddr_in *PktFrom,
                                        uint32_t DstIp, uint16_t *IcmpEchoId, uint16_t *IcmpEchoSeq)
{
    if (Pkt == nullptr || PktFrom == nullptr || ntohl(PktFrom->sin_addr.s_addr) != DstIp)
        return -ENOENT;
    if (PktLen < 20) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "recv pkt length is less than ip header\n");
        return -EINVAL;
    }
    size_t hdrLen = 4u * (Pkt[0] & 0x0F);
    if (PktLen < hdrLen) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "recv pkt length is less than ip header length\n");
        return -EINVAL;
    }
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
    QN_ERR_T ret = QN_CreateIcmpRawSocket(&fd, SrcIp, 1000000);
    if (ret != 0)
        return ret;
    QN_ICMP_PKT pkt;
    memset(&pkt, 0, sizeof(pkt));
    uint16_t id = static_cast<uint16_t>(fd);
    ret = QN_CreateRawSockIcmpEchoRequstPkt(&pkt, IcmpSeq, id);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create icmp echo request pkt failed(%d:%s)\n", -ret, strerror(-ret));
        QN_SocketClose(fd);
        return ret;
    }
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(DstIp);
    QN_LEN_ERR_T sent = QN_SendTo(fd, &pkt, sizeof(pkt), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
    if (sent < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "send icmp pkt failed!(%d:%s)\n", -sent, strerror(-sent));
        QN_SocketClose(fd);
        return sent;
    }
    uint64_t start = QN_GetCurrectSecs();
    ret = -ETIMEDOUT;
    while (QN_GetCurrectSecs() - start <= 1) {
        uint8_t buf[128];
        struct sockaddr_in from = {};
        socklen_t fromLen = sizeof(from);
        QN_LEN_ERR_T n = QN_RecvFrom(fd, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&from), &fromLen);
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
        if (r != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Recv echo reply is invalid\n");
            continue;
        }
        if (gotId != id || gotSeq != IcmpSeq) {
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "It is not echo reply that we need\n");
            continue;
        }
        ret = 0;
        if (Rtt != nullptr) {
            struct timeval tv;
            ret = QN_GetTimeOfDay(&tv);
            if (ret != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get current time failed\n");
                break;
            }
            uint64_t now = static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
            *Rtt = static_cast<uint32_t>(now - pkt.Timestamp);
        }
        break;
    }
    QN_SocketClose(fd);
    return ret;
}
