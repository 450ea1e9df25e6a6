#include "tessel/linux-uspace/channel_sock.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/time.h>
#include <sys/socket.h>

#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/sock_peer_uid.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

// How long a server may take to accept before its user can be known.
constexpr int kServerCheckMs = 2000;

// The outcome of a connect that was still in progress.
int WaitConnected(QN_SOCKET Sock, int WaitMs)
{
    struct pollfd pfd = {Sock, POLLOUT, 0};
    int ret = QN_Poll(&pfd, 1, WaitMs);
    if (ret == 0)
        return -ETIMEDOUT;
    if (ret < 0)
        return ret;
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(Sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    return -err;
}

} // namespace

int QN_ChannelSetTimeouts(QN_SOCKET Sock)
{
    struct timeval tv = {1, 0};
    int ret = QN_SetSockOpt(Sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (ret != 0) {
        QN_FILE_LOG_AT(ERROR, "Set send timeout failed: %s(%d)\n", strerror(-ret), ret);
        return ret;
    }
    ret = QN_SetSockOpt(Sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (ret != 0)
        QN_FILE_LOG_AT(ERROR, "Set recv timeout failed: %s(%d)\n", strerror(-ret), ret);
    return ret;
}

int QN_ChannelConnect(QN_SOCKET Sock, const struct sockaddr_in *Addr, int WaitMs, int MaxTries, const char *Peer)
{
    int tries = 0;
    for (;;) {
        int ret = QN_Connect(Sock, reinterpret_cast<const struct sockaddr *>(Addr), sizeof(*Addr));
        // An attempt still in progress is waited for once; its failure is final.
        const bool waited = ret == -EINPROGRESS || ret == -EALREADY;
        if (waited)
            ret = WaitConnected(Sock, WaitMs);
        if (ret == 0 || ret == -EISCONN)
            break;
        if (!waited && (ret == -ETIMEDOUT || ret == -EINTR)) {
            if (++tries < MaxTries)
                continue;
            QN_FILE_LOG_AT(ERROR, "Try connect to server %s failed with %d times!\n", Peer, tries);
            return ret;
        }
        QN_FILE_LOG_AT(ERROR, "Fail to connect to server %s! retcode=%d\n", Peer, ret);
        return ret;
    }
    // Anyone may bind a loopback port before the service does: nothing is sent to a server
    // that is not root.
    int ret = QN_SockServerIsRoot(Sock, kServerCheckMs);
    if (ret != 0) {
        QN_FILE_LOG_AT(ERROR, "Refuse server %s: %s(%d)\n", Peer,
                       ret == -EACCES ? "it is not run by root" : "its user is unknown", ret);
        return ret;
    }
    QN_FILE_LOG_AT(INFO, "Success to connect to server %s!\n", Peer);
    return 0;
}

int QN_ChannelSendAll(QN_SOCKET Sock, const char *Buf, size_t Len, int MaxTries, const char *Func)
{
    size_t off = 0;
    int count = 0;
    while (off < Len) {
        QN_LEN_ERR_T n = QN_Send(Sock, Buf + off, Len - off, 0);
        if (n >= 0 && static_cast<size_t>(n) == Len - off)
            return 0;
        count++;
        int ret = -EAGAIN;
        if (n >= 0)
            off += static_cast<size_t>(n);
        else
            ret = n;
        if ((ret == -EAGAIN || ret == -EINTR) && count < MaxTries)
            continue;
        QN_FILE_LOG_FROM(ERROR, Func, "Try write failed ret %d with %d times!\n", ret, count);
        return ret;
    }
    return 0;
}

void QN_ChannelRecvBegin(QN_CHANNEL_RECV *Recv)
{
    Recv->BeginMs = QN_GetCurrentMsecs();
    Recv->FirstByteMs = 0;
}

int QN_ChannelRecvAll(QN_SOCKET Sock, char *Buf, size_t Len, QN_CHANNEL_RECV *Recv)
{
    size_t got = 0;
    return QN_ChannelRecvSome(Sock, Buf, Len, Len, &got, Recv);
}

int QN_ChannelRecvSome(QN_SOCKET Sock, char *Buf, size_t Min, size_t Max, size_t *Got, QN_CHANNEL_RECV *Recv)
{
    size_t &got = *Got;
    got = 0;
    if (Max < Min)
        return -EINVAL;
    while (got < Min) {
        if (got == 0 && Recv->FirstByteMs == 0 && Recv->IdleMs == 0 && Recv->MaxWaits == 0 && Recv->Task != nullptr) {
            // A served peer that may stay idle: sleep until it sends rather than wake at each
            // receive time-out. The server's stop shuts the connection down, which ends the wait.
            struct pollfd pfd = {Sock, POLLIN, 0};
            if (poll(&pfd, 1, -1) < 0 && errno == EINTR)
                continue;
        }
        QN_LEN_ERR_T n = QN_Recv(Sock, Buf + got, Max - got, 0);
        if (n > 0) {
            if (Recv->FirstByteMs == 0)
                Recv->FirstByteMs = QN_GetCurrentMsecs();
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            return Recv->ClosedCode;
        if (n == -EINTR)
            continue;
        if (n != -EAGAIN)
            return n;
        if (Recv->Task != nullptr && QN_ThreadShouldStop(*Recv->Task))
            return -ESRCH;
        const uint64_t now = QN_GetCurrentMsecs();
        if (Recv->FirstByteMs == 0 ? (Recv->IdleMs != 0 && now - Recv->BeginMs >= Recv->IdleMs)
                                   : (Recv->FrameMs != 0 && now - Recv->FirstByteMs >= Recv->FrameMs))
            return -ETIMEDOUT;
        if (Recv->MaxWaits != 0 && ++Recv->Waits >= Recv->MaxWaits) {
            QN_FILE_LOG_FROM(ERROR, Recv->Func != nullptr ? Recv->Func : __func__, "Try read failed with %d times!\n",
                             Recv->Waits);
            return -ETIMEDOUT;
        }
    }
    return 0;
}
