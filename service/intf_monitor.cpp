#include "service/intf_monitor.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/common/qn_safe_str.h"

namespace {

constexpr size_t kNlHdrLen = 16; // struct nlmsghdr
constexpr size_t kRtaHdrLen = 4; // struct rtattr
constexpr size_t kRecvRoomMin = 4096;
constexpr size_t kRecvGrowStep = 8192;
// A dump that stalls (it never should) ends with EAGAIN and is retried like a short buffer.
constexpr int kDumpRecvTimeoutSec = 5;

size_t Align4(size_t n)
{
    return (n + 3U) & ~static_cast<size_t>(3U);
}

uint16_t Rd16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

uint32_t Rd32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

int32_t RdI32(const uint8_t *p)
{
    int32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// Walks the whole netlink messages of a buffer; Fn(type, flags, payload, payloadLen) returns false
// to stop. Returns the bytes that the whole messages span.
template <typename Fn>
size_t ForEachMsg(const uint8_t *Data, size_t Len, Fn &&Visit)
{
    size_t off = 0;
    while (Len - off >= kNlHdrLen) {
        const uint8_t *m = Data + off;
        uint32_t mlen = Rd32(m);
        if (mlen < kNlHdrLen || mlen > Len - off)
            break;
        size_t step = Align4(mlen);
        size_t end = step <= Len - off ? off + step : Len;
        if (!Visit(Rd16(m + 4), Rd16(m + 6), m + kNlHdrLen, static_cast<size_t>(mlen) - kNlHdrLen)) {
            off = end;
            break;
        }
        off = end;
    }
    return off;
}

// Walks the attributes that follow a fixed header of HdrLen bytes in a message payload.
template <typename Fn>
void ForEachAttr(const uint8_t *Payload, size_t Len, size_t HdrLen, Fn &&Visit)
{
    size_t hdr = Align4(HdrLen);
    if (Len < hdr)
        return;
    const uint8_t *a = Payload + hdr;
    size_t left = Len - hdr;
    while (left >= kRtaHdrLen) {
        uint16_t alen = Rd16(a);
        if (alen < kRtaHdrLen || alen > left)
            break;
        if (!Visit(Rd16(a + 2), a + kRtaHdrLen, static_cast<size_t>(alen) - kRtaHdrLen))
            return;
        size_t step = Align4(alen);
        if (step >= left)
            break;
        a += step;
        left -= step;
    }
}

bool _QNEnv_Ipv6AddrIsLinkAddr(const uint8_t *A)
{
    return A[0] == 0xfe && (A[1] & 0xc0) == 0x80;
}

// The first address of the interface in an address dump that converts to text (IPv4: IFA_LOCAL;
// IPv6: IFA_ADDRESS outside fe80::/10).
bool IntfFindAddr(const uint8_t *Dump, size_t Len, int Family, uint32_t IfIndex, char *Text, size_t TextLen)
{
    bool found = false;
    ForEachMsg(Dump, Len, [&](uint16_t Type, uint16_t, const uint8_t *P, size_t PLen) {
        if (Type != RTM_NEWADDR || PLen < sizeof(struct ifaddrmsg))
            return true;
        struct ifaddrmsg ifa;
        memcpy(&ifa, P, sizeof(ifa));
        if (ifa.ifa_index != IfIndex)
            return true;
        uint16_t want = Family == AF_INET ? IFA_LOCAL : IFA_ADDRESS;
        size_t alen = Family == AF_INET ? 4 : 16;
        ForEachAttr(P, PLen, sizeof(struct ifaddrmsg), [&](uint16_t AType, const uint8_t *V, size_t VLen) {
            if (AType != want || VLen < alen)
                return true;
            if (Family == AF_INET6 && _QNEnv_Ipv6AddrIsLinkAddr(V))
                return true;
            if (inet_ntop(Family, V, Text, static_cast<socklen_t>(TextLen)) == nullptr)
                return true;
            found = true;
            return false;
        });
        return !found;
    });
    return found;
}

bool _QNEnv_IntfHasIpv4Addr(const uint8_t *Dump, size_t Len, uint32_t IfIndex, char *Text, size_t TextLen)
{
    return IntfFindAddr(Dump, Len, AF_INET, IfIndex, Text, TextLen);
}

bool _QNEnv_IntfHasIpv6Addr(const uint8_t *Dump, size_t Len, uint32_t IfIndex, char *Text, size_t TextLen)
{
    return IntfFindAddr(Dump, Len, AF_INET6, IfIndex, Text, TextLen);
}

int _QNEnv_NLRecvInit(QNENV_NL_BUF *Buf, size_t Size)
{
    memset(Buf, 0, sizeof(*Buf));
    Buf->Data = static_cast<uint8_t *>(malloc(Size));
    if (Buf->Data == nullptr)
        return ENOMEM;
    Buf->Capacity = Size;
    return 0;
}

void _QNEnv_NLRecvUninit(QNENV_NL_BUF *Buf)
{
    free(Buf->Data);
    memset(Buf, 0, sizeof(*Buf));
}

int _QNEnv_ExpandNLMSGBuffer(QNENV_NL_BUF *Buf, size_t Size)
{
    if (Size <= Buf->Capacity)
        return 0;
    uint8_t *p = static_cast<uint8_t *>(realloc(Buf->Data, Size));
    if (p == nullptr) {
        QN_FileLog("<Error>failed to expand NLM message buffer size: %s (%d).\n", strerror(ENOMEM), ENOMEM);
        return ENOMEM;
    }
    Buf->Data = p;
    Buf->Capacity = Size;
    return 0;
}

// Drops the whole messages and moves a partial one to the front.
void _QNEnv_NLRecvNext(QNENV_NL_BUF *Buf)
{
    size_t rest = Buf->Filled - Buf->Parsed;
    if (rest > 0 && Buf->Parsed > 0)
        memmove(Buf->Data, Buf->Data + Buf->Parsed, rest);
    Buf->Filled = rest;
    Buf->Parsed = 0;
}

// Receives into the buffer. A dump reads until its last part (NLMSG_DONE or a message without
// NLM_F_MULTI) and while a message is incomplete; a notification socket (non-blocking) reads
// what is there. Datagrams that do not come from the kernel are dropped.
int _QNEnv_NLRecvMsg(int Sock, QNENV_NL_BUF *Buf, bool Dump)
{
    bool more = true;
    while (more) {
        if (Buf->Capacity - Buf->Filled < kRecvRoomMin) {
            int err = _QNEnv_ExpandNLMSGBuffer(Buf, Buf->Capacity + kRecvGrowStep);
            if (err != 0)
                return err;
        }
        struct sockaddr_nl from;
        struct iovec iov = {Buf->Data + Buf->Filled, Buf->Capacity - Buf->Filled};
        struct msghdr msg;
        memset(&msg, 0, sizeof(msg));
        memset(&from, 0, sizeof(from));
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n = recvmsg(Sock, &msg, 0);
        if (n < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            if (!Dump && (err == EAGAIN || err == EWOULDBLOCK))
                return Buf->Filled > 0 ? 0 : err;
            QN_FileLog("<Error>recvmsg(): %s (%d).\n", strerror(err), err);
            return err;
        }
        if ((msg.msg_flags & MSG_TRUNC) != 0)
            return EBADMSG;
        if (from.nl_pid != 0)
            continue;
        if (n == 0)
            return Dump ? EIO : 0;
        Buf->Filled += static_cast<size_t>(n);

        bool multi = false, done = false;
        int failure = 0;
        size_t whole =
            ForEachMsg(Buf->Data, Buf->Filled, [&](uint16_t Type, uint16_t Flags, const uint8_t *P, size_t PLen) {
                if ((Flags & NLM_F_MULTI) != 0)
                    multi = true;
                if (Type == NLMSG_DONE) {
                    done = true;
                } else if (Type == NLMSG_ERROR && Dump) {
                    int32_t code = PLen >= 4 ? RdI32(P) : 0;
                    failure = code < 0 ? -code : EIO;
                    return false;
                }
                return true;
            });
        if (failure != 0)
            return failure;
        Buf->Parsed = whole;
        if (!Dump)
            return 0;
        more = Buf->Parsed < Buf->Filled || (multi && !done);
    }
    return 0;
}

int _QNEnv_NLSendMsg(int Sock, uint16_t Type, uint8_t Family)
{
    // length, type, flags (request, root, match), sequence, port, family and 3 bytes of padding.
    uint8_t req[20];
    memset(req, 0, sizeof(req));
    uint32_t len = sizeof(req);
    uint16_t flags = NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH;
    memcpy(req, &len, 4);
    memcpy(req + 4, &Type, 2);
    memcpy(req + 6, &flags, 2);
    req[16] = Family;
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    struct iovec iov = {req, sizeof(req)};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &kernel;
    msg.msg_namelen = sizeof(kernel);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
        n = sendmsg(Sock, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int err = errno;
        QN_FileLog("<Error>sendmsg(): %s (%d).\n", strerror(err), err);
        return err;
    }
    return n == static_cast<ssize_t>(sizeof(req)) ? 0 : EIO;
}

int OpenRouteSocket(int Extra)
{
    int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | Extra, NETLINK_ROUTE);
    if (s < 0) {
        int err = errno;
        QN_FileLog("<Error>socket(PF_NETLINK): %s (%d).\n", strerror(err), err);
        errno = err;
    }
    return s;
}

// One dump, retried with a doubled buffer when it did not fit.
int _QNEnv_NLSendRecvWithRetry(uint16_t Type, uint8_t Family, QNENV_NL_BUF *Buf)
{
    size_t size = _QN_NL_MSG_MIN_BUF;
    int err = _QNEnv_NLRecvInit(Buf, size);
    if (err != 0)
        return err;
    for (int attempt = 0; attempt < _QN_NL_MSG_MAX_RETRY; attempt++) {
        int s = OpenRouteSocket(0);
        if (s < 0) {
            err = errno;
            _QNEnv_NLRecvUninit(Buf);
            return err;
        }
        struct timeval tv = {kDumpRecvTimeoutSec, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        Buf->Parsed = Buf->Filled = 0;
        err = _QNEnv_NLSendMsg(s, Type, Family);
        if (err != 0) {
            QN_FileLog("<Error>failed to send netlink message: %s (%d).\n", strerror(err), err);
            close(s);
            _QNEnv_NLRecvUninit(Buf);
            return err;
        }
        err = _QNEnv_NLRecvMsg(s, Buf, true);
        close(s);
        if (err == 0)
            return 0;
        if (err != EAGAIN && err != EBADMSG) {
            _QNEnv_NLRecvUninit(Buf);
            return err;
        }
        size *= 2;
        if (attempt + 1 < _QN_NL_MSG_MAX_RETRY && size < _QN_NL_MSG_MAX_BUF) {
            int e = _QNEnv_ExpandNLMSGBuffer(Buf, size);
            if (e != 0) {
                QN_FileLog("<Error>failed to expand netlink message buffer: %s (%d).\n", strerror(e), e);
                _QNEnv_NLRecvUninit(Buf);
                return ENOMEM;
            }
        }
    }
    QN_FileLog("<Error>failed to receive netlink message: max retry.\n");
    _QNEnv_NLRecvUninit(Buf);
    return err;
}

} // namespace

size_t _QNEnv_NLWholeBytes(const uint8_t *Data, size_t Len)
{
    if (Data == nullptr)
        return 0;
    return ForEachMsg(Data, Len, [](uint16_t, uint16_t, const uint8_t *, size_t) { return true; });
}

void _QNEnv_IntfGetIfInfo(const uint8_t *Links, size_t LinksLen, const uint8_t *Addr4, size_t Addr4Len,
                          const uint8_t *Addr6, size_t Addr6Len, QNENV_INTF_SET *Set)
{
    if (Set == nullptr)
        return;
    memset(Set, 0, sizeof(*Set));
    if (Links == nullptr)
        return;
    ForEachMsg(Links, LinksLen, [&](uint16_t Type, uint16_t, const uint8_t *P, size_t PLen) {
        if (Set->Count >= QNENV_INTF_MAX)
            return false;
        if (Type != RTM_NEWLINK || PLen < sizeof(struct ifinfomsg))
            return true;
        struct ifinfomsg ifi;
        memcpy(&ifi, P, sizeof(ifi));
        if ((ifi.ifi_flags & IFF_UP) == 0 || (ifi.ifi_flags & IFF_LOOPBACK) != 0)
            return true;
        uint32_t index = static_cast<uint32_t>(ifi.ifi_index);
        char v4[INET_ADDRSTRLEN] = "", v6[INET6_ADDRSTRLEN] = "";
        bool has4 = Addr4 != nullptr && _QNEnv_IntfHasIpv4Addr(Addr4, Addr4Len, index, v4, sizeof(v4));
        if (has4)
            QN_FileLog("<Info>The ipv4 address of the interface(if index:%x) is %s.\n", index, v4);
        bool has6 = Addr6 != nullptr && _QNEnv_IntfHasIpv6Addr(Addr6, Addr6Len, index, v6, sizeof(v6));
        if (has6)
            QN_FileLog("<Info>The ipv6 address of the interface(if index:%x) is %s.\n", index, v6);
        if (!has4 && !has6) {
            QN_FileLog("<Info>This interface is not configured with an ip address. if index:0x%x.\n", index);
            return true;
        }
        ForEachAttr(P, PLen, sizeof(struct ifinfomsg), [&](uint16_t AType, const uint8_t *V, size_t VLen) {
            if (AType != IFLA_IFNAME || VLen == 0)
                return true;
            QNENV_INTF &rec = Set->Intf[Set->Count];
            memset(&rec, 0, sizeof(rec));
            size_t n = strnlen(reinterpret_cast<const char *>(V), VLen);
            if (n > QNENV_INTF_NAME_LEN - 1)
                n = QNENV_INTF_NAME_LEN - 1;
            memcpy(rec.Name, V, n);
            rec.Name[n] = '\0';
            if (n == 0)
                return false;
            rec.HasIpv4 = has4 ? 1U : 0U;
            rec.HasIpv6 = has6 ? 1U : 0U;
            rec.Flags = strstr(rec.Name, "rmnet") != nullptr ? QNENV_INTF_FLAG_RMNET : 0U;
            QN_FileLog("<Info>Interface:%s, IPv4 Address:%s, IPv6 Address:%s\n", rec.Name, has4 ? "True" : "False",
                       has6 ? "True" : "False");
            Set->Count++;
            return false;
        });
        return true;
    });
}

BOOL _QNEnv_NLHasIntfChange(const uint8_t *Data, size_t Len)
{
    if (Data == nullptr)
        return FALSE;
    bool changed = false;
    ForEachMsg(Data, Len, [&](uint16_t Type, uint16_t, const uint8_t *, size_t) {
        if (Type == RTM_NEWLINK || Type == RTM_DELLINK || Type == RTM_NEWADDR || Type == RTM_DELADDR) {
            changed = true;
            return false;
        }
        return true;
    });
    return changed ? TRUE : FALSE;
}

int QNEnv_IntfQuery(QNENV_INTF_SET *Set)
{
    if (Set == nullptr)
        return EINVAL;
    memset(Set, 0, sizeof(*Set));
    QNENV_NL_BUF links, a4, a6;
    int err = _QNEnv_NLSendRecvWithRetry(RTM_GETLINK, AF_UNSPEC, &links);
    if (err != 0) {
        QN_FileLog("<Error>failed to get net link info: %s (%d).\n", strerror(err), err);
        return err;
    }
    err = _QNEnv_NLSendRecvWithRetry(RTM_GETADDR, AF_INET, &a4);
    if (err != 0) {
        QN_FileLog("<Error>failed to get ipv4 address info: %s (%d).\n", strerror(err), err);
        _QNEnv_NLRecvUninit(&links);
        return err;
    }
    err = _QNEnv_NLSendRecvWithRetry(RTM_GETADDR, AF_INET6, &a6);
    if (err != 0) {
        QN_FileLog("<Error>failed to get ipv6 address info: %s (%d).\n", strerror(err), err);
        _QNEnv_NLRecvUninit(&links);
        _QNEnv_NLRecvUninit(&a4);
        return err;
    }
    _QNEnv_IntfGetIfInfo(links.Data, links.Parsed, a4.Data, a4.Parsed, a6.Data, a6.Parsed, Set);
    _QNEnv_NLRecvUninit(&links);
    _QNEnv_NLRecvUninit(&a4);
    _QNEnv_NLRecvUninit(&a6);
    return 0;
}

int QNEnv_IntfNotifyCreate(QNENV_INTF_NOTIFY **Notify)
{
    if (Notify == nullptr)
        return EINVAL;
    *Notify = nullptr;
    QNENV_INTF_NOTIFY *n = static_cast<QNENV_INTF_NOTIFY *>(calloc(1, sizeof(QNENV_INTF_NOTIFY)));
    if (n == nullptr)
        return ENOMEM;
    n->Sock = -1;
    if (_QNEnv_NLRecvInit(&n->Buf, _QN_NL_MSG_MIN_BUF) != 0) {
        free(n);
        return ENOMEM;
    }
    // Non-blocking: the poll loop reads what is there and never waits for the rest.
    n->Sock = OpenRouteSocket(SOCK_NONBLOCK);
    if (n->Sock < 0) {
        int err = errno;
        QNEnv_IntfNotifyDestroy(n);
        return err;
    }
    struct sockaddr_nl local;
    memset(&local, 0, sizeof(local));
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(n->Sock, reinterpret_cast<struct sockaddr *>(&local), sizeof(local)) != 0) {
        int err = errno;
        QN_FileLog("<Error>bind(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR): %s (%d).\n", strerror(err),
                   err);
        QNEnv_IntfNotifyDestroy(n);
        return err;
    }
    *Notify = n;
    return 0;
}

int QNEnv_IntfNotifyIsChanged(QNENV_INTF_NOTIFY *Notify)
{
    if (Notify == nullptr || Notify->Sock < 0)
        return 0;
    int err = _QNEnv_NLRecvMsg(Notify->Sock, &Notify->Buf, false);
    if (err == ENOBUFS) {
        // Notifications were lost: whatever they said, the interfaces must be looked at again.
        _QNEnv_NLRecvNext(&Notify->Buf);
        return 1;
    }
    int changed = 0;
    if (err == 0)
        changed = _QNEnv_NLHasIntfChange(Notify->Buf.Data, Notify->Buf.Parsed) ? 1 : 0;
    else
        Notify->Buf.Parsed = Notify->Buf.Filled; // a broken read leaves nothing to resume
    _QNEnv_NLRecvNext(&Notify->Buf);
    return changed;
}

int QNEnv_IntfNotifyFd(const QNENV_INTF_NOTIFY *Notify)
{
    return Notify != nullptr ? Notify->Sock : -1;
}

void QNEnv_IntfNotifyDestroy(QNENV_INTF_NOTIFY *Notify)
{
    if (Notify == nullptr)
        return;
    if (Notify->Sock >= 0)
        close(Notify->Sock);
    _QNEnv_NLRecvUninit(&Notify->Buf);
    free(Notify);
}
