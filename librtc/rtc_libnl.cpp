#include "librtc/rtc_libnl.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <netlink/addr.h>
#include <netlink/errno.h>
#include <netlink/handlers.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include "librtc/agent_log.h"
#include "tessel/common/qn_safe_str.h"

int QN_RTCLibNlSockAlloc(struct nl_sock **nlSock)
{
    struct nl_sock *sock = nl_socket_alloc();
    if (sock == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "nl_socket_alloc failed(ret = %d).\n", -ENOMEM);
        return -ENOMEM;
    }
    int nlRet = nl_connect(sock, NETLINK_ROUTE);
    if (nlRet < 0) {
        QN_ERR_T rc = QN_RTCTranslateNlError(nlRet);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "nl_connect failed(qnRet = %d nlRet = %d(%s))\n", rc, nlRet,
                     nl_geterror(nlRet));
        nl_socket_free(sock);
        return rc;
    }
    int fd = nl_socket_get_fd(sock);
    if (fd < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "nl_socket_get_fd failed(fd = %d).\n", fd);
        nl_socket_free(sock);
        return -EINVAL;
    }
    struct timeval tv = {1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        int err = errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "setsockopt(SO_RCVTIMEO) failed(error = %d(%s)).\n", err, strerror(err));
        nl_socket_free(sock);
        return -err;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
        int err = errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "setsockopt(SO_SNDTIMEO) failed(error = %d(%s)).\n", err, strerror(err));
        nl_socket_free(sock);
        return -err;
    }
    *nlSock = sock;
    return 0;
}

void QN_RTCLibNlSockFree(struct nl_sock *nlSock)
{
    if (nlSock != nullptr)
        nl_socket_free(nlSock);
}

QN_ERR_T QN_RTCTranslateNlError(int NlError)
{
    // Indexed by libnl's code (absolute value); 0 marks a code without an errno equivalent.
    static const int16_t kTable[] = {
        0,          0,       -EINTR,           -EBADF,    -EAGAIN,          -ENOMEM,
        -EEXIST,    -EINVAL, -ERANGE,          -EMSGSIZE, -EOPNOTSUPP,      -EAFNOSUPPORT,
        -ENOENT,    -EINVAL, -EINVAL,          -EINVAL,   -EINVAL,          -EOVERFLOW,
        -EOVERFLOW, -ENOENT, -EPROTONOSUPPORT, -EINVAL,   -EPROTONOSUPPORT, -EINVAL,
        -ENODATA,   -EBUSY,  -EPROTONOSUPPORT, -EACCES,   -EPERM,           0,
        0,          -ENODEV,
    };
    // The absolute value in unsigned arithmetic: INT_MIN has no positive int.
    unsigned code = NlError < 0 ? 0U - static_cast<unsigned>(NlError) : static_cast<unsigned>(NlError);
    if (code >= sizeof(kTable) / sizeof(kTable[0]) || kTable[code] == 0)
        return QN_RTC_NL_ERR_UNKNOWN;
    return kTable[code];
}

int QN_RTCLibNlRouteTableId2Str(uint32_t TableId, char *Buf, size_t Size)
{
    uint32_t cnt = Size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(Size);
    uint32_t len;
    if (TableId == 254)
        len = QN_SNPrintf(Buf, cnt, "main");
    else if (TableId == 255)
        len = QN_SNPrintf(Buf, cnt, "local");
    else if (TableId == 253)
        len = QN_SNPrintf(Buf, cnt, "default");
    else
        len = QN_SNPrintf(Buf, cnt, "%u", TableId);
    if (len >= Size) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "route table id string overflow(TableId = %u len = %zu Size = %zu).\n",
                     TableId, static_cast<size_t>(len), Size);
        return -EOVERFLOW;
    }
    return 0;
}

struct nl_addr *QN_RTCLibNlAddrBuild(int Family, const void *Addr, size_t Size, uint8_t Mask)
{
    struct nl_addr *addr = nl_addr_build(Family, Addr, Size);
    if (addr == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "nl_addr_build failed.\n");
        return nullptr;
    }
    nl_addr_set_family(addr, Family);
    nl_addr_set_prefixlen(addr, Mask);
    return addr;
}

int QN_RtcLibNlDump(int MsgType, const void *Hdr, size_t HdrLen, int (*Callback)(struct nl_msg *, void *), void *Arg)
{
    struct nl_sock *sock = nullptr;
    int rc = QN_RTCLibNlSockAlloc(&sock);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, " QN_RTCLibNlSockAlloc failed(qnRet = %d).\n", rc);
        return rc;
    }
    nl_socket_disable_seq_check(sock);
    int nlRet = nl_socket_modify_cb(sock, NL_CB_VALID, NL_CB_CUSTOM, Callback, Arg);
    if (nlRet < 0) {
        rc = QN_RTCTranslateNlError(nlRet);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "nl_socket_modify_cb failed(qnRet = %d nlRet = %d(%s))\n", rc, nlRet,
                     nl_geterror(nlRet));
    } else if ((nlRet = nl_send_simple(sock, MsgType, NLM_F_DUMP, const_cast<void *>(Hdr), HdrLen)) < 0) {
        rc = QN_RTCTranslateNlError(nlRet);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "nl_send_simple failed(qnRet = %d nlRet = %d(%s))\n", rc, nlRet,
                     nl_geterror(nlRet));
    } else if ((nlRet = nl_recvmsgs_default(sock)) < 0) {
        rc = QN_RTCTranslateNlError(nlRet);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "nl_recvmsgs_default failed(qnRet = %d nlRet = %d(%s))\n", rc, nlRet,
                     nl_geterror(nlRet));
    }
    QN_RTCLibNlSockFree(sock);
    return rc;
}
