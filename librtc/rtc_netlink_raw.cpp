#include "librtc/rtc_netlink_raw.h"

#include <errno.h>
#include <linux/if_link.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "librtc/agent_log.h"
#include "librtc/rtc_mem.h"

namespace {

constexpr uint32_t kHdrLen = sizeof(struct nlmsghdr);
constexpr int kAttempts = 3;

int ErrorOf(const struct nlmsghdr *Msg, const char *TruncatedText)
{
    if (Msg->nlmsg_len < NLMSG_LENGTH(sizeof(struct nlmsgerr))) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s", TruncatedText);
        return -EOVERFLOW;
    }
    struct nlmsgerr err;
    memcpy(&err, NLMSG_DATA(Msg), sizeof(err));
    if (err.error == 0)
        return 0;
    // The kernel sends a negative errno; anything else is not an errno and is refused as such.
    if (err.error > 0 || err.error < -4095)
        return -EPROTO;
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Netlink Recv error msg(%d:%s)!\n", err.error, strerror(-err.error));
    return err.error;
}

// Whether Msg (with Left bytes from it on) has a length that fits; logs the refusal.
bool LengthOk(const struct nlmsghdr *Msg, size_t Left, int MsgFlags)
{
    if (Msg->nlmsg_len >= kHdrLen && Msg->nlmsg_len <= Left)
        return true;
    if ((MsgFlags & MSG_TRUNC) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Netlink Recv truncated message\n");
    else
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Netlink Recv malformed message\n");
    return false;
}

// Reads one datagram into Buf (QN_NETLINK_RECV_BUF_LEN bytes): 0 with its length in *Len and the
// receive flags in *Flags; *Len 0 for a datagram that the kernel did not send.
int RecvFromKernel(int Fd, uint8_t *Buf, size_t *Len, int *Flags)
{
    struct sockaddr_nl from;
    memset(&from, 0, sizeof(from));
    struct iovec iov = {Buf, QN_NETLINK_RECV_BUF_LEN};
    struct msghdr mh;
    memset(&mh, 0, sizeof(mh));
    mh.msg_name = &from;
    mh.msg_namelen = sizeof(from);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t got = 0;
    int rc = _QN_NetlinkRecvmsg(Fd, &mh, 0, &got);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Netlink recvmsg nl_sock msg failed(%d:%s)!\n", -rc, strerror(-rc));
        return rc;
    }
    *Flags = mh.msg_flags;
    *Len = 0;
    if (mh.msg_namelen == sizeof(from) && from.nl_pid == 0)
        *Len = static_cast<size_t>(got) < QN_NETLINK_RECV_BUF_LEN ? static_cast<size_t>(got) : QN_NETLINK_RECV_BUF_LEN;
    return 0;
}

} // namespace

int QN_NetlinkCreatSock(QN_RTNL_HANDLE *Handle)
{
    memset(Handle, 0, sizeof(*Handle));
    Handle->Fd = -1;
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        int err = errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, " Netlink Create socket failed(%d:%s)!\n", err, strerror(err));
        return -err;
    }
    struct timeval tv = {1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
        int err = errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Netlink Set socket sndtimeout option failed(%d:%s)!\n", err, strerror(err));
        close(fd);
        return -err;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        int err = errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Netlink Set socket rcvtimeout option failed(%d:%s)!\n", err, strerror(err));
        close(fd);
        return -err;
    }
    struct sockaddr_nl local;
    memset(&local, 0, sizeof(local));
    local.nl_family = AF_NETLINK;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof(local)) != 0) {
        int err = errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Netlink bind failed(%d:%s)!\n", err, strerror(err));
        close(fd);
        return -err;
    }
    socklen_t len = sizeof(local);
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &len) != 0) {
        int err = errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Netlink getsockname failed(%d:%s)!\n", err, strerror(err));
        close(fd);
        return -err;
    }
    if (len != sizeof(local)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Netlink wrong address length!\n");
        close(fd);
        return -EINVAL;
    }
    if (local.nl_family != AF_NETLINK) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Netlink wrong address family!\n");
        close(fd);
        return -EINVAL;
    }
    Handle->Fd = fd;
    Handle->Local = local;
    Handle->Seq = static_cast<uint32_t>(time(nullptr));
    return 0;
}

void QN_NetlinkReleaseSock(int Fd)
{
    if (Fd >= 0)
        close(Fd);
}

int QN_NetlinkSendmsg(QN_RTNL_HANDLE *Handle, struct nlmsghdr *Msg)
{
    Msg->nlmsg_seq = ++Handle->Seq;
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    struct iovec iov = {Msg, Msg->nlmsg_len};
    struct msghdr mh;
    memset(&mh, 0, sizeof(mh));
    mh.msg_name = &kernel;
    mh.msg_namelen = sizeof(kernel);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    int err = 0;
    for (int i = 0; i < kAttempts; i++) {
        if (sendmsg(Handle->Fd, &mh, MSG_NOSIGNAL) >= 0)
            return 0;
        err = errno;
        if (err != EINTR)
            break;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Netlink sendmsg failed(%d: %s)!\n", err, strerror(err));
    return -err;
}

int _QN_NetlinkRecvmsg(int Fd, struct msghdr *Msg, int Flags, ssize_t *RecvLen)
{
    ssize_t got = -1;
    int err = 0;
    for (int i = 0; i < kAttempts; i++) {
        got = recvmsg(Fd, Msg, Flags);
        if (got >= 0)
            break;
        err = errno;
        if (err != EINTR)
            break;
    }
    if (got < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Netlink recvmsg failed(%d:%s)!\n", err, strerror(err));
        return -err;
    }
    if (got == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Netlink EOF of netlink!\n");
        return -ENODATA;
    }
    *RecvLen = got;
    return 0;
}

int QN_NetlinkTalkWithAck(QN_RTNL_HANDLE *Handle, struct nlmsghdr *Msg, uint16_t AckFlag, void *Answer)
{
    if (AckFlag == 0)
        Msg->nlmsg_flags |= NLM_F_ACK;
    int rc = QN_NetlinkSendmsg(Handle, Msg);
    if (rc != 0)
        return rc;
    const uint32_t seq = Msg->nlmsg_seq;
    uint8_t *buf = static_cast<uint8_t *>(Answer);
    for (;;) {
        size_t left = 0;
        int flags = 0;
        rc = RecvFromKernel(Handle->Fd, buf, &left, &flags);
        if (rc != 0)
            return rc;
        if (left == 0)
            continue; // a datagram from anyone but the kernel is not an answer
        size_t off = 0;
        while (left - off >= kHdrLen) {
            struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(buf + off);
            if (!LengthOk(h, left - off, flags))
                return -EOVERFLOW;
            if (h->nlmsg_pid == Handle->Local.nl_pid && h->nlmsg_seq == seq) {
                if (h->nlmsg_type == NLMSG_ERROR)
                    return ErrorOf(h, "Netlink Recv truncated error message\n");
                if (AckFlag != 0)
                    return 0;
            }
            off += NLMSG_ALIGN(h->nlmsg_len);
            if (off > left)
                off = left;
        }
        if ((flags & MSG_TRUNC) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Netlink Recv truncated message\n");
            continue;
        }
        if (left - off != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Netlink Recv Remnant of size %d\n", static_cast<int>(left - off));
            return -1;
        }
    }
}

int _QN_NetlinkDumpWalk(const QN_RTNL_HANDLE *Handle, uint32_t Seq, const uint8_t *Buf, size_t Len, int MsgFlags,
                        QN_NETLINK_CALLBACK Callback, void *Arg, bool *Done)
{
    size_t off = 0;
    *Done = true;
    while (Len - off >= kHdrLen) {
        const struct nlmsghdr *h = reinterpret_cast<const struct nlmsghdr *>(Buf + off);
        if (!LengthOk(h, Len - off, MsgFlags))
            return -EOVERFLOW;
        if (h->nlmsg_type == NLMSG_DONE)
            return 0;
        if (h->nlmsg_pid == Handle->Local.nl_pid && h->nlmsg_seq == Seq) {
            if (h->nlmsg_type == NLMSG_ERROR)
                return ErrorOf(h, "Netlink Recv truncated error message\n");
            if (Callback != nullptr)
                Callback(h, Arg);
        }
        off += NLMSG_ALIGN(h->nlmsg_len);
        if (off > Len)
            off = Len;
    }
    if ((MsgFlags & MSG_TRUNC) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Netlink Recv truncated message\n");
        *Done = false;
        return 0;
    }
    if (Len - off != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Netlink Recv Remnant of size %d\n", static_cast<int>(Len - off));
        return -EINVAL;
    }
    *Done = false;
    return 0;
}

int _QN_NetlinkTalkWithCallback(QN_RTNL_HANDLE *Handle, const struct nlmsghdr *Req, QN_NETLINK_CALLBACK Callback,
                                void *Arg)
{
    QN_LibrtcMemModuleEnsure();
    uint8_t *buf = static_cast<uint8_t *>(QN_LibrtcMemAlloc(QN_NETLINK_RECV_BUF_LEN));
    if (buf == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Netlink malloc failed(%d:%s)!\n", ENOMEM, strerror(ENOMEM));
        return -ENOMEM;
    }
    int rc = 0;
    bool done = false;
    while (!done) {
        size_t len = 0;
        int flags = 0;
        rc = RecvFromKernel(Handle->Fd, buf, &len, &flags);
        if (rc != 0)
            break;
        if (len != 0)
            rc = _QN_NetlinkDumpWalk(Handle, Req->nlmsg_seq, buf, len, flags, Callback, Arg, &done);
    }
    QN_LibrtcMemFree(buf);
    return rc;
}

int QN_NetlinkGetAllInfo(QN_NETLINK_CALLBACK Callback, uint16_t Type, void *Arg)
{
    QN_RTNL_HANDLE handle;
    int rc = QN_NetlinkCreatSock(&handle);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to create netlink socket(ret: %d)\n", rc);
        return rc;
    }
    QN_NETLINK_REQ req;
    memset(&req, 0, sizeof(req));
    req.msghdr.nlmsg_type = Type;
    req.msghdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP;
    switch (Type) {
    case RTM_GETLINK:
    case RTM_GETADDR:
        req.msghdr.nlmsg_len = 32;
        req.rtg.rtgen_family = AF_PACKET;
        break;
    case RTM_GETROUTE:
    case RTM_GETRULE:
        req.msghdr.nlmsg_len = 28;
        req.rtg.rtgen_family = AF_UNSPEC;
        break;
    case RTM_GETNEIGH:
        req.msghdr.nlmsg_len = 17;
        req.rtg.rtgen_family = AF_UNSPEC;
        break;
    default:
        QN_NetlinkReleaseSock(handle.Fd);
        return -EINVAL;
    }
    rc = QN_NetlinkSendmsg(&handle, &req.msghdr);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to send netlink message(ret: %d)\n", rc);
    } else {
        rc = _QN_NetlinkTalkWithCallback(&handle, &req.msghdr, Callback, Arg);
        if (rc != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to talk with netlink(ret: %d)\n", rc);
    }
    QN_NetlinkReleaseSock(handle.Fd);
    return rc;
}

int QN_NetlinkAddAttr(struct nlmsghdr *Msg, uint32_t MaxLen, uint16_t Type, const void *Data, uint32_t DataLen)
{
    const uint64_t attrLen = RTA_LENGTH(static_cast<uint64_t>(DataLen));
    const uint64_t attrSpace = RTA_ALIGN(attrLen);
    const uint64_t start = NLMSG_ALIGN(static_cast<uint64_t>(Msg->nlmsg_len));
    if (attrLen > UINT16_MAX || start + attrSpace > MaxLen) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Netlink attr message exceeded bound of %u\n", MaxLen);
        return -EOVERFLOW;
    }
    struct rtattr *rta = reinterpret_cast<struct rtattr *>(reinterpret_cast<uint8_t *>(Msg) + start);
    rta->rta_type = Type;
    rta->rta_len = static_cast<unsigned short>(attrLen);
    if (DataLen != 0)
        memcpy(RTA_DATA(rta), Data, DataLen);
    Msg->nlmsg_len = static_cast<uint32_t>(start + attrSpace);
    return 0;
}

void QN_NetlinkParseRtattr(struct rtattr **Tb, uint16_t Max, struct rtattr *Rta, uint32_t Len)
{
    memset(Tb, 0, sizeof(*Tb) * (static_cast<size_t>(Max) + 1));
    uint8_t *p = reinterpret_cast<uint8_t *>(Rta);
    size_t left = Len;
    while (left >= sizeof(struct rtattr)) {
        struct rtattr *a = reinterpret_cast<struct rtattr *>(p);
        if (a->rta_len < sizeof(struct rtattr) || a->rta_len > left)
            break;
        if (a->rta_type <= Max && Tb[a->rta_type] == nullptr)
            Tb[a->rta_type] = a;
        size_t step = RTA_ALIGN(a->rta_len);
        if (step >= left) {
            left = 0;
            break;
        }
        p += step;
        left -= step;
    }
    if (left != 0) {
        struct rtattr *a = reinterpret_cast<struct rtattr *>(p);
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, " Netlink parse rta attr Deficit %d, rta_len=%d\n", static_cast<int>(left),
                     left >= sizeof(a->rta_len) ? static_cast<int>(a->rta_len) : 0);
    }
}

namespace {

// Calls Fn for each attribute within Len bytes at P whose length fits.
template <typename F>
void ForEachAttr(const uint8_t *P, size_t Len, F Fn)
{
    while (Len >= sizeof(struct rtattr)) {
        struct rtattr a;
        memcpy(&a, P, sizeof(a));
        if (a.rta_len < sizeof(struct rtattr) || a.rta_len > Len)
            return;
        Fn(a.rta_type, P + RTA_LENGTH(0), static_cast<size_t>(a.rta_len) - RTA_LENGTH(0));
        size_t step = RTA_ALIGN(a.rta_len);
        if (step >= Len)
            return;
        P += step;
        Len -= step;
    }
}

} // namespace

void QN_NetlinkParseLinkInfo(struct rtattr *LinkInfo, QN_NETLINK_LINKINFO *Info)
{
    if (LinkInfo == nullptr || Info == nullptr || LinkInfo->rta_len < RTA_LENGTH(0))
        return;
    ForEachAttr(static_cast<const uint8_t *>(RTA_DATA(LinkInfo)), RTA_PAYLOAD(LinkInfo),
                [&](uint16_t Type, const uint8_t *Data, size_t Len) {
                    if (Type == IFLA_INFO_KIND) {
                        size_t n = strnlen(reinterpret_cast<const char *>(Data), Len);
                        if (n > sizeof(Info->Kind) - 1)
                            n = sizeof(Info->Kind) - 1;
                        memcpy(Info->Kind, Data, n);
                        Info->Kind[n] = '\0';
                    } else if (Type == IFLA_INFO_DATA) {
                        if (memcmp(Info->Kind, "bond", sizeof("bond")) != 0)
                            return;
                        // Each bond setting is read only when its attribute has the setting's size.
                        ForEachAttr(Data, Len, [&](uint16_t BType, const uint8_t *BData, size_t BLen) {
                            if (BType == IFLA_BOND_MODE && BLen == 1)
                                Info->Data.Bond.Mode = BData[0];
                            else if (BType == IFLA_BOND_PRIMARY && BLen == 4)
                                memcpy(&Info->Data.Bond.Primary, BData, 4);
                            else if (BType == IFLA_BOND_XMIT_HASH_POLICY && BLen == 1)
                                Info->Data.Bond.XmitPolicy = BData[0];
                            else if (BType == IFLA_BOND_AD_LACP_RATE && BLen == 1)
                                Info->Data.Bond.LacpRate = BData[0];
                        });
                    } else {
                        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Unknown linkinfo attribute: %d\n", Type);
                    }
                });
}
