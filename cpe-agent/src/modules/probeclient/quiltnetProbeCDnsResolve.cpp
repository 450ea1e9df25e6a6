/*
 * Turns a domain into one address with a single UDP query, without the system's own resolver. The
 * entry point opens a socket to a fixed server, builds and sends the query, waits until a datagram
 * with the query's identifier arrives or the time is up, and hands the bytes to the address
 * reader. The socket lives for one call and is closed whichever step fails after it was made.
 * Between calls nothing but the identifier counter changes.
 */
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCDnsResolve.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <chrono>

#include "cpe-agent/src/modules/probeclient/quiltnetAgentDNSPktHandler.h"
#include "librtc/agent_log.h"
#include "tessel/linux-uspace/qn_socket.h"

namespace {

// Public recursive resolvers asked first.
constexpr uint32_t kDefaultDnsServerIpv4 = 0x08080808; // host order
// In network byte order, because it is copied byte for byte into the destination, unlike the IPv4
// constant above.
const uint8_t sg_DefaultDnsServerIpv6[16] = {0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88};
uint16_t sg_DnsSeqCounter = 1;

uint16_t Be16(const uint8_t *P)
{
    return static_cast<uint16_t>((P[0] << 8) | P[1]);
}

// The reply to query Seq within TimeoutMs: a datagram of another identifier is not its answer
// (the resolver's address is easy to forge) and is passed over. 0 with *Len set, or -110.
QN_ERR_T RecvReply(QN_SOCKET Fd, uint16_t Seq, uint32_t TimeoutMs, uint8_t *Buf, size_t Room, size_t *Len)
{
    // Fixed once, on a clock that wall-time changes do not move, so interrupted waits and foreign
    // datagrams use up the same budget.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (true) {
        // The cast drops fractions: with 0.6 ms to go this is 0 and the wait ends. A negative
        // value must not reach poll, which would then wait without limit.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return -ETIMEDOUT;
        struct pollfd p = {Fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return -ETIMEDOUT;
        // Linux can report a datagram as readable and then drop it for a bad checksum; a blocking
        // read could then outlast the deadline, so EAGAIN goes back to poll.
        ssize_t got = recv(Fd, Buf, Room, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got <= 0)
            return -ETIMEDOUT;
        uint16_t id = 0;
        if (QN_GetDgramSockDNSReplyInfo(Buf, static_cast<size_t>(got), &id) != 0 || id != Seq) {
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "DNS reply passed over: not the answer to query %u", Seq);
            continue;
        }
        *Len = static_cast<size_t>(got);
        return 0;
    }
}

} // namespace

QN_ERR_T QNCtrl_ProbeCDnsReadAddress(const uint8_t *Reply, size_t Len, int Family, void *IpNum)
{
    uint16_t id = 0;
    if (Reply == nullptr || IpNum == nullptr || QN_GetDgramSockDNSReplyInfo(Reply, Len, &id) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get DNS reply info failed(%d:%s)", -EINVAL, strerror(EINVAL));
        return -EINVAL;
    }
    int rcode = Reply[3] & 0x0f;
    if (rcode != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "DNS query failed with RCODE %d", rcode);
        return -EINVAL;
    }
    char name[QN_DNS_NAME_LEN];
    int32_t count = 0;
    size_t pos = 12;
    // The question.
    if (QN_ReadName(Reply + pos, Reply, Len, &count, name) != 0 || count <= 0 || pos + count + 4 > Len)
        goto notFound;
    // count is the space the name takes here, and type and class add 4 bytes: example.com takes
    // 13, so the answers start at 12 + 13 + 4 = 29.
    pos += static_cast<size_t>(count) + 4;
    for (uint16_t i = 0, n = Be16(Reply + 6); i < n; ++i) {
        if (pos >= Len || QN_ReadName(Reply + pos, Reply, Len, &count, name) != 0 || count <= 0)
            break;
        pos += static_cast<size_t>(count);
        // Type, class, TTL and data length take 2 + 2 + 4 + 2 bytes, which puts the length at
        // offset 8 and the data at 10.
        if (pos + 10 > Len)
            break;
        uint16_t type = Be16(Reply + pos);
        uint16_t rdlen = Be16(Reply + pos + 8);
        const uint8_t *data = Reply + pos + 10;
        if (pos + 10 + rdlen > Len)
            break;
        // Built in host order: the bytes 192, 0, 2, 1 give 0xC0000201. A record of another type,
        // such as a CNAME, is stepped over below.
        if (type == 1 && Family == AF_INET && rdlen >= 4) {
            uint32_t v = (static_cast<uint32_t>(data[0]) << 24) | (data[1] << 16) | (data[2] << 8) | data[3];
            memcpy(IpNum, &v, 4);
            return 0;
        }
        if (type == 28 && Family == AF_INET6 && rdlen >= 16) {
            memcpy(IpNum, data, 16);
            return 0;
        }
        pos += 10u + rdlen;
    }
notFound:
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "DNS resolve failed, not found ret %d", -ENOENT);
    return -ENOENT;
}

QN_ERR_T QNCtrl_ProbeCDnsResolveDomain(const char *Domain, int Family, void *IpNum, size_t IpNumLen, uint32_t SrcIpv4,
                                       const QN_IN6_ADDR *SrcIpv6, uint32_t TimeoutMs)
{
    // A Family other than AF_INET is handled as IPv6 throughout, hence the 16 bytes of room.
    if (Domain == nullptr || IpNum == nullptr || IpNumLen == 0 || TimeoutMs == 0 ||
        IpNumLen < (Family == AF_INET ? 4u : 16u)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid parameters: Domain=%p, IpNum=%p, IpNumLen=%zu, TimeoutMs=%u",
                     static_cast<const void *>(Domain), IpNum, IpNumLen, TimeoutMs);
        return -EINVAL;
    }
    uint16_t seq = sg_DnsSeqCounter++;
    QN_SOCKET fd = -1;
    QN_ERR_T rc;
    if (Family == AF_INET) {
        rc = QN_CreateIpv4DNSDgramSocketAnyPort(&fd, TimeoutMs * 1000u, SrcIpv4, kDefaultDnsServerIpv4);
    } else {
        QN_IN6_ADDR dst, none = {};
        memcpy(dst.In6.U6Addr8, sg_DefaultDnsServerIpv6, 16);
        rc = QN_CreateIpv6DNSDgramSocket(&fd, TimeoutMs * 1000u, SrcIpv6 != nullptr ? SrcIpv6 : &none, &dst);
    }
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create DNS socket failed(%d:%s)", rc, strerror(-rc));
        return rc;
    }
    // Holds the query first and the reply afterwards; len goes in as the room and comes back as
    // the length to send.
    uint8_t buf[512];
    size_t len = sizeof(buf);
    rc = QN_InitDNSSendPkt(Domain, Family == AF_INET ? 1 : 28, seq, buf, &len);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create DNS packet failed(%d:%s)", rc, strerror(-rc));
    } else if (send(fd, buf, len, MSG_NOSIGNAL) < 0) {
        // Saved before the log call, which may change errno.
        rc = -errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send DNS query failed(%d:%s)", rc, strerror(-rc));
    } else {
        rc = RecvReply(fd, seq, TimeoutMs, buf, sizeof(buf), &len);
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Receive DNS reply timeout or failed");
            rc = -ETIMEDOUT;
        } else {
            rc = QNCtrl_ProbeCDnsReadAddress(buf, len, Family, IpNum);
            if (rc == 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "DNS resolved %s", Domain);
        }
    }
    QN_SocketClose(fd);
    return rc;
}
