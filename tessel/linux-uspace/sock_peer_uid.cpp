#include "tessel/linux-uspace/sock_peer_uid.h"

#include <errno.h>
#include <poll.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#include "tessel/linux-uspace/qn_time.h"

namespace {

struct DiagRequest {
    struct nlmsghdr Hdr;
    struct inet_diag_req_v2 Req;
};

std::atomic<uint32_t> s_DiagSeq{1};

// Address bytes and port (network order) of an IPv4 or IPv6 end; false for other families.
bool EndOf(const struct sockaddr_storage *Ss, uint8_t *Family, __be32 Addr[4], __be16 *Port)
{
    memset(Addr, 0, 4 * sizeof(__be32));
    if (Ss->ss_family == AF_INET) {
        const auto *sin = reinterpret_cast<const struct sockaddr_in *>(Ss);
        *Family = AF_INET;
        memcpy(&Addr[0], &sin->sin_addr, sizeof(sin->sin_addr));
        *Port = sin->sin_port;
        return true;
    }
    if (Ss->ss_family == AF_INET6) {
        const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(Ss);
        *Family = AF_INET6;
        memcpy(Addr, &sin6->sin6_addr, sizeof(sin6->sin6_addr));
        *Port = sin6->sin6_port;
        return true;
    }
    return false;
}

} // namespace

namespace {

// The request for the socket the kernel finds by (Src, Dst) of Protocol: TCP gives the socket
// whose local end is Src, UDP (its two ends swapped in the kernel's lookup) the one whose local
// end is Dst.
int BuildReq(uint8_t Protocol, const struct sockaddr_storage *Src, const struct sockaddr_storage *Dst, void *Buf,
             size_t Len)
{
    if (Src == nullptr || Dst == nullptr || Buf == nullptr || Len < sizeof(DiagRequest) ||
        Src->ss_family != Dst->ss_family)
        return -EINVAL;
    DiagRequest req;
    memset(&req, 0, sizeof(req));
    uint8_t family = 0;
    if (!EndOf(Src, &family, req.Req.id.idiag_src, &req.Req.id.idiag_sport) ||
        !EndOf(Dst, &family, req.Req.id.idiag_dst, &req.Req.id.idiag_dport))
        return -EINVAL;
    req.Hdr.nlmsg_len = sizeof(req);
    req.Hdr.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.Hdr.nlmsg_flags = NLM_F_REQUEST;
    req.Hdr.nlmsg_seq = s_DiagSeq.fetch_add(1);
    req.Req.sdiag_family = family;
    req.Req.sdiag_protocol = Protocol;
    req.Req.idiag_states = ~0U;
    req.Req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.Req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    memcpy(Buf, &req, sizeof(req));
    return static_cast<int>(sizeof(req));
}

// Walks a reply: Match answers 0 (and the uid) for the one record it expects, -ENOENT for an
// owner that does not count, -EPROTO for a record of another socket.
template <typename MATCH>
int ParseReply(const void *Reply, size_t Len, MATCH Match)
{
    const auto *base = static_cast<const uint8_t *>(Reply);
    size_t off = 0;
    // Every length is checked against what is left before the record behind it is read.
    while (Len - off >= sizeof(struct nlmsghdr)) {
        struct nlmsghdr hdr;
        memcpy(&hdr, base + off, sizeof(hdr));
        if (hdr.nlmsg_len < sizeof(hdr) || hdr.nlmsg_len > Len - off)
            return -EPROTO;
        const uint8_t *body = base + off + NLMSG_HDRLEN;
        const size_t bodyLen = hdr.nlmsg_len >= NLMSG_HDRLEN ? hdr.nlmsg_len - NLMSG_HDRLEN : 0;
        if (hdr.nlmsg_type == NLMSG_ERROR) {
            struct nlmsgerr err;
            if (bodyLen < sizeof(err.error))
                return -EPROTO;
            memcpy(&err.error, body, sizeof(err.error));
            if (err.error == 0)
                return -ENOENT; // an acknowledgement without an answer
            return err.error < 0 ? err.error : -EPROTO;
        }
        if (hdr.nlmsg_type == NLMSG_DONE)
            return -ENOENT;
        if (hdr.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            struct inet_diag_msg msg;
            if (bodyLen < sizeof(msg))
                return -EPROTO;
            memcpy(&msg, body, sizeof(msg));
            return Match(msg);
        }
        const size_t step = NLMSG_ALIGN(hdr.nlmsg_len);
        if (step > Len - off)
            break;
        off += step;
    }
    return -EPROTO;
}

// Walks a reply for the far end of the connection between Local and Peer: its socket has the
// peer's address as its source and ours as its destination. Take answers for that record.
template <typename TAKE>
int ParseConnReply(const void *Reply, size_t Len, const struct sockaddr_storage *Local,
                   const struct sockaddr_storage *Peer, TAKE Take)
{
    if (Reply == nullptr || Local == nullptr || Peer == nullptr)
        return -EINVAL;
    struct inet_diag_sockid want;
    memset(&want, 0, sizeof(want));
    uint8_t family = 0;
    if (!EndOf(Peer, &family, want.idiag_src, &want.idiag_sport) ||
        !EndOf(Local, &family, want.idiag_dst, &want.idiag_dport))
        return -EINVAL;
    return ParseReply(Reply, Len, [&](const struct inet_diag_msg &Msg) {
        if (Msg.idiag_family != family || Msg.id.idiag_sport != want.idiag_sport ||
            Msg.id.idiag_dport != want.idiag_dport ||
            memcmp(Msg.id.idiag_src, want.idiag_src, sizeof(want.idiag_src)) != 0 ||
            memcmp(Msg.id.idiag_dst, want.idiag_dst, sizeof(want.idiag_dst)) != 0)
            return -EPROTO;
        return Take(Msg);
    });
}

// Sends the request and reads its answer through Parse.
template <typename PARSE>
QN_ERR_T Exchange(const DiagRequest &Req, int ReqLen, PARSE Parse)
{
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return -errno;
    // The kernel answers at once; the time-out only guards against a lost answer.
    struct timeval tv = {1, 0};
    (void)setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    int ret;
    if (sendto(nl, &Req, static_cast<size_t>(ReqLen), 0, reinterpret_cast<struct sockaddr *>(&kernel), sizeof(kernel)) <
        0) {
        ret = -errno;
    } else {
        alignas(struct nlmsghdr) uint8_t buf[8192];
        ret = -EPROTO;
        for (;;) {
            ssize_t n = recv(nl, buf, sizeof(buf), 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                ret = -errno;
                break;
            }
            // Skip anything that does not answer this request.
            struct nlmsghdr first;
            if (static_cast<size_t>(n) >= sizeof(first)) {
                memcpy(&first, buf, sizeof(first));
                if (first.nlmsg_seq != Req.Hdr.nlmsg_seq)
                    continue;
            }
            ret = Parse(buf, static_cast<size_t>(n));
            break;
        }
    }
    close(nl);
    return ret;
}

} // namespace

int _QN_SockDiagBuildReq(const struct sockaddr_storage *Local, const struct sockaddr_storage *Peer, void *Buf,
                         size_t Len)
{
    // The far end's socket has the peer's address as its source and ours as its destination.
    return BuildReq(IPPROTO_TCP, Peer, Local, Buf, Len);
}

int _QN_SockDiagParseReply(const void *Reply, size_t Len, const struct sockaddr_storage *Local,
                           const struct sockaddr_storage *Peer, uint32_t *Uid)
{
    if (Uid == nullptr)
        return -EINVAL;
    return ParseConnReply(Reply, Len, Local, Peer, [&](const struct inet_diag_msg &Msg) {
        // A closed (orphaned) or time-wait socket has no inode any more, and the kernel
        // reports uid 0 for it: a client could connect, write and close to pass as root.
        // Such an end has no owner. The one end without an inode that is still open is a
        // connection waiting in its listener's queue (established, never closed): it
        // carries the listener's user.
        if (Msg.idiag_inode == 0 && Msg.idiag_state != TCP_ESTABLISHED)
            return -ENOENT;
        *Uid = Msg.idiag_uid;
        return 0;
    });
}

int _QN_SockDiagParseState(const void *Reply, size_t Len, const struct sockaddr_storage *Local,
                           const struct sockaddr_storage *Peer, uint8_t *State)
{
    if (State == nullptr)
        return -EINVAL;
    return ParseConnReply(Reply, Len, Local, Peer, [&](const struct inet_diag_msg &Msg) {
        *State = Msg.idiag_state;
        return 0;
    });
}

int _QN_SockDiagBuildDgramReq(const struct sockaddr_storage *Local, const struct sockaddr_storage *Sender, void *Buf,
                              size_t Len)
{
    return BuildReq(IPPROTO_UDP, Local, Sender, Buf, Len);
}

int _QN_SockDiagParseDgramReply(const void *Reply, size_t Len, const struct sockaddr_storage *Sender, uint32_t *Uid)
{
    if (Reply == nullptr || Sender == nullptr || Uid == nullptr)
        return -EINVAL;
    __be32 addr[4];
    __be16 port = 0;
    uint8_t family = 0;
    if (!EndOf(Sender, &family, addr, &port))
        return -EINVAL;
    static const __be32 kAny[4] = {0, 0, 0, 0};
    return ParseReply(Reply, Len, [&](const struct inet_diag_msg &Msg) {
        // The sender's socket: its port, and its address unless it is bound to every address.
        if (Msg.idiag_family != family || Msg.id.idiag_sport != port ||
            (memcmp(Msg.id.idiag_src, addr, sizeof(addr)) != 0 && memcmp(Msg.id.idiag_src, kAny, sizeof(kAny)) != 0))
            return -EPROTO;
        if (Msg.idiag_inode == 0)
            return -ENOENT;
        *Uid = Msg.idiag_uid;
        return 0;
    });
}

namespace {

// A stream socket's own address and its peer's: 0, 1 when it has no peer, or -errno.
int ConnEnds(QN_SOCKET Sock, struct sockaddr_storage *Local, struct sockaddr_storage *Peer)
{
    socklen_t localLen = sizeof(*Local), peerLen = sizeof(*Peer);
    memset(Local, 0, sizeof(*Local));
    memset(Peer, 0, sizeof(*Peer));
    if (getsockname(Sock, reinterpret_cast<struct sockaddr *>(Local), &localLen) != 0)
        return -errno;
    if (getpeername(Sock, reinterpret_cast<struct sockaddr *>(Peer), &peerLen) != 0)
        return errno == ENOTCONN ? 1 : -errno;
    return 0;
}

} // namespace

QN_ERR_T QN_SockPeerUid(QN_SOCKET Sock, uint32_t *Uid)
{
    if (Uid == nullptr)
        return -EINVAL;
    struct sockaddr_storage local, peer;
    const int ends = ConnEnds(Sock, &local, &peer);
    if (ends != 0)
        return ends == 1 ? -EINVAL : ends;
    int type = 0;
    socklen_t typeLen = sizeof(type);
    if (getsockopt(Sock, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0)
        return -errno;
    if (type != SOCK_STREAM)
        return -EINVAL;

    DiagRequest req;
    int reqLen = _QN_SockDiagBuildReq(&local, &peer, &req, sizeof(req));
    if (reqLen < 0)
        return reqLen;

    return Exchange(req, reqLen, [&](const void *Reply, size_t Len) {
        return _QN_SockDiagParseReply(Reply, Len, &local, &peer, Uid);
    });
}

QN_ERR_T QN_SockPeerClosed(QN_SOCKET Sock)
{
    struct sockaddr_storage local, peer;
    const int ends = ConnEnds(Sock, &local, &peer);
    if (ends != 0)
        return ends; // 1: a socket without a peer counts as closed
    DiagRequest req;
    int reqLen = _QN_SockDiagBuildReq(&local, &peer, &req, sizeof(req));
    if (reqLen < 0)
        return reqLen;
    uint8_t state = 0;
    QN_ERR_T ret = Exchange(req, reqLen, [&](const void *Reply, size_t Len) {
        return _QN_SockDiagParseState(Reply, Len, &local, &peer, &state);
    });
    if (ret == -ENOENT)
        return 1; // no socket at the far end any more
    if (ret != 0)
        return ret;
    // The states a socket enters at its close() or shutdown for writing.
    switch (state) {
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_TIME_WAIT:
    case TCP_CLOSE:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        return 1;
    default:
        return 0;
    }
}

QN_ERR_T QN_SockDgramSenderUid(QN_SOCKET Sock, const struct sockaddr_storage *Sender, uint32_t *Uid)
{
    if (Sender == nullptr || Uid == nullptr)
        return -EINVAL;
    struct sockaddr_storage local;
    socklen_t localLen = sizeof(local);
    memset(&local, 0, sizeof(local));
    if (getsockname(Sock, reinterpret_cast<struct sockaddr *>(&local), &localLen) != 0)
        return -errno;
    DiagRequest req;
    int reqLen = _QN_SockDiagBuildDgramReq(&local, Sender, &req, sizeof(req));
    if (reqLen < 0)
        return reqLen;
    return Exchange(req, reqLen, [&](const void *Reply, size_t Len) {
        return _QN_SockDiagParseDgramReply(Reply, Len, Sender, Uid);
    });
}

QN_ERR_T QN_SockServerIsRoot(QN_SOCKET Sock, int WaitMs)
{
    const uint64_t end = QN_GetCurrentMsecs() + static_cast<uint64_t>(WaitMs);
    for (;;) {
        uint32_t uid = 0;
        QN_ERR_T ret = QN_SockPeerUid(Sock, &uid);
        if (ret == 0)
            return uid == 0 ? 0 : -EACCES;
        if (ret != -ENOENT)
            return ret;
        // A server that closed the connection answers nothing more: no use waiting for it.
        struct pollfd pfd = {Sock, POLLRDHUP, 0};
        if (poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
            return -ECONNRESET;
        if (QN_GetCurrentMsecs() >= end)
            return -ETIMEDOUT;
        (void)poll(nullptr, 0, 10);
    }
}
