#include "cpe-agent/src/core/cmd_line_sock.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "cpe-agent/src/base/agent_mem.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_log_ratelimit.h"

namespace {

constexpr const char kCmdLineName[] = "UNIX.domain";
constexpr uint32_t kOpsPerModule = AGENT_CMD_LINE_CMD_MAX;

QN_CMD_LINE_FUNC sg_CmdLineOpFunctions[AGENT_CMD_LINE_MOD_MAX * kOpsPerModule];
int32_t sg_CmdLineClientSocket[QN_CMD_LINE_CLIENT_MAX] = {-1, -1, -1, -1, -1};
int32_t sg_CmdLineServerSocket = -1;
// The periodic timer (a timerfd on the loop) of a server whose name another user held at its
// start; -1 otherwise.
int32_t sg_CmdLineRetryTimer = -1;
constexpr time_t kRetrySeconds = 3;
std::atomic<int32_t> sg_CmdLineSocket{-1};
thread_local QN_CMD_LINE_OUT_FUNC t_OutFunc = nullptr;
thread_local void *t_OutArg = nullptr;

void CmdLineAddr(struct sockaddr_un *Addr)
{
    memset(Addr, 0, sizeof(*Addr));
    Addr->sun_family = AF_UNIX;
    memcpy(Addr->sun_path + 1, kCmdLineName, sizeof(kCmdLineName) - 1);
}

void SetTimeouts(int Sock, bool Print)
{
    struct timeval tv = {3, 0};
    if (setsockopt(Sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
        if (Print)
            QN_CmdLineClientPrint("Set send timeout failed\n");
        else
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Set send timeout failed: %s(%d)\n", strerror(errno), -errno);
    }
    if (setsockopt(Sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        if (Print)
            QN_CmdLineClientPrint("Set recv timeout failed\n");
        else
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Set recv timeout failed: %s(%d)\n", strerror(errno), -errno);
    }
}

// Only root may use the agent's command line: its operations stop and crash the agent and
// change what it logs.
bool PeerIsRoot(int Sock, uint32_t *Uid)
{
    struct ucred cred = {};
    socklen_t len = sizeof(cred);
    if (getsockopt(Sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
        return false;
    *Uid = cred.uid;
    return cred.uid == 0;
}

void LogRefusedPeer(uint32_t Uid)
{
    static QN_RATELIMIT_STATE_S rl;
    static std::once_flag once;
    std::call_once(once, [] { QN_LogRatelimitInit(&rl, 5, 10); });
    if (QN_LogRatelimit(&rl, __func__))
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Command line peer uid %u refused, only root may use it\n", Uid);
}

void LogRecvFailure(QN_ERR_T Rc)
{
    if (Rc == -EREMOTEIO)
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Peer closed\n");
    else if (Rc == -EAGAIN)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Recv timeout %d\n", EAGAIN);
    else
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Recv failed %d\n", Rc);
}

void FreeClientSlot(int32_t Sock)
{
    for (int32_t &slot : sg_CmdLineClientSocket) {
        if (slot == Sock) {
            slot = -1;
            return;
        }
    }
}

void _QN_CmdLineAccept(evutil_socket_t Fd, short, void *Arg)
{
    auto *loop = static_cast<QN_EVENT_T *>(Arg);
    int sock = accept4(Fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0)
        return;
    uint32_t uid = UINT32_MAX;
    if (!PeerIsRoot(sock, &uid)) {
        LogRefusedPeer(uid);
        close(sock);
        return;
    }
    SetTimeouts(sock, false);
    int32_t *slot = nullptr;
    for (int32_t &s : sg_CmdLineClientSocket) {
        if (s < 0) {
            slot = &s;
            break;
        }
    }
    if (slot == nullptr) {
        close(sock);
        return;
    }
    *slot = sock;
    QN_ERR_T rc = QN_EventPersistReadAdd(loop, sock, _QN_CmdLineRead, loop, nullptr);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Fail to add read event %d\n", rc);
        *slot = -1;
        close(sock);
    }
}

// The listening socket, or -1 with *BindErr the errno of a failed bind (0 when another step
// failed). Quiet: nothing is logged (the retries while the name is held).
int CreateListenSocket(bool Quiet, int *BindErr)
{
    *BindErr = 0;
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        if (!Quiet)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Fail to create listening socket %d %s\n", -errno, strerror(errno));
        return -1;
    }
    int one = 1;
    struct sockaddr_un addr;
    CmdLineAddr(&addr);
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        if (!Quiet)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Fail to set SO_REUSEADDR on socket: %d %s\n", -errno, strerror(errno));
    } else if (bind(sock, reinterpret_cast<struct sockaddr *>(&addr), QN_CMD_LINE_ADDR_LEN) != 0) {
        *BindErr = errno;
        if (!Quiet)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Fail to bind %d %s\n", -errno, strerror(errno));
    } else if (listen(sock, 5) != 0) {
        if (!Quiet)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Fail to listen %d %s\n", -errno, strerror(errno));
    } else {
        return sock;
    }
    close(sock);
    return -1;
}

// Who listens on the name, learnt without waiting (a non-blocking connect to an abstract name
// is answered at once): 0 with *Uid; or the negative errno of the connect, -111 for a socket
// bound to the name that does not listen and -11 for one whose queue is full.
int NameHolder(uint32_t *Uid)
{
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0)
        return -errno;
    struct sockaddr_un addr;
    CmdLineAddr(&addr);
    int rc = 0;
    struct ucred cred = {};
    socklen_t len = sizeof(cred);
    if (connect(sock, reinterpret_cast<struct sockaddr *>(&addr), QN_CMD_LINE_ADDR_LEN) != 0)
        rc = -errno;
    else if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
        rc = -EIO;
    else
        *Uid = cred.uid;
    close(sock);
    return rc;
}

QN_ERR_T Serve(QN_EVENT_T *Event, int Sock)
{
    QN_ERR_T rc = QN_EventPersistReadAdd(Event, Sock, _QN_CmdLineAccept, Event, nullptr);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Fail to add accept event %d\n", rc);
        close(Sock);
        QN_CmdLineServerRelease(Event);
        return rc;
    }
    sg_CmdLineServerSocket = Sock;
    return 0;
}

void StopRetry(QN_EVENT_T *Event)
{
    if (sg_CmdLineRetryTimer < 0)
        return;
    QN_EventDel(Event, sg_CmdLineRetryTimer);
    close(sg_CmdLineRetryTimer);
    sg_CmdLineRetryTimer = -1;
}

// The retry timer (on the loop's thread, Arg the loop): the name is taken once it is free.
void RetryBind(evutil_socket_t Fd, short, void *Arg)
{
    auto *loop = static_cast<QN_EVENT_T *>(Arg);
    uint64_t expirations;
    if (read(Fd, &expirations, sizeof(expirations)) < 0 && errno != EAGAIN)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Command line retry timer read failed %d\n", -errno);
    int bindErr = 0;
    int sock = CreateListenSocket(true, &bindErr);
    if (sock < 0)
        return;
    StopRetry(loop);
    if (Serve(loop, sock) == 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Command line name is free, command line on\n");
}

// Start-up while another user holds the name: the agent goes on without its command line and
// tries the name again every few seconds. 0, or the negative errno when the timer cannot be set.
QN_ERR_T StartRetry(QN_EVENT_T *Event, int HolderRc, uint32_t Uid)
{
    int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (tfd < 0) {
        QN_ERR_T rc = -errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Fail to create command line retry timer %d\n", rc);
        return rc;
    }
    struct itimerspec every = {{kRetrySeconds, 0}, {kRetrySeconds, 0}};
    QN_ERR_T rc = 0;
    if (timerfd_settime(tfd, 0, &every, nullptr) != 0)
        rc = -errno;
    else
        rc = QN_EventPersistReadAdd(Event, tfd, RetryBind, Event, nullptr);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Fail to add command line retry timer %d\n", rc);
        close(tfd);
        return rc;
    }
    sg_CmdLineRetryTimer = tfd;
    if (HolderRc == 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN,
                     "Command line name is held by uid %u, command line off until the name is free\n", Uid);
    else
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN,
                     "Command line name is held by a socket that takes no connection (%d), command line off "
                     "until the name is free\n",
                     HolderRc);
    return 0;
}

} // namespace

void _QN_CmdLineRead(evutil_socket_t Fd, short, void *Arg)
{
    auto *loop = static_cast<QN_EVENT_T *>(Arg);
    QN_CMD_LINE_REQ_HDR hdr = {};
    QN_CMD_LINE_MSG *msg = nullptr;
    QN_ERR_T rc = QN_CmdLineMsgRecv(Fd, &hdr, sizeof(hdr));
    if (rc != 0) {
        LogRecvFailure(rc);
    } else if (hdr.Module < AGENT_CMD_LINE_MOD_MAX && hdr.Cmd < AGENT_CMD_LINE_CMD_MAX) {
        msg = static_cast<QN_CMD_LINE_MSG *>(QN_AgentMemZeroAlloc(sizeof(QN_CMD_LINE_MSG) + hdr.Len + 8u));
        if (msg == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Alloc memory failed\n");
        } else if (hdr.Len != 0 && (rc = QN_CmdLineMsgRecv(Fd, msg->Buff, hdr.Len)) != 0) {
            LogRecvFailure(rc);
        } else {
            msg->Fd = Fd;
            msg->Len = hdr.Len;
            QN_CMD_LINE_FUNC op = sg_CmdLineOpFunctions[hdr.Module * kOpsPerModule + hdr.Cmd];
            if (op != nullptr)
                op(msg);
        }
    }
    QN_AgentMemFree(msg);
    FreeClientSlot(Fd);
    QN_EventDel(loop, Fd);
    close(Fd);
}

QN_ERR_T QN_CmdLineMsgRecv(int32_t Sock, void *Buff, size_t Size)
{
    auto *p = static_cast<uint8_t *>(Buff);
    size_t got = 0;
    while (got < Size) {
        ssize_t n = recv(Sock, p + got, Size - got, 0);
        if (n == 0)
            return -EREMOTEIO;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EWOULDBLOCK ? -EAGAIN : -errno;
        }
        got += static_cast<size_t>(n);
    }
    return 0;
}

QN_ERR_T QN_CmdLineMsgSend(int32_t Sock, const void *Buff, size_t Size)
{
    const auto *p = static_cast<const uint8_t *>(Buff);
    size_t sent = 0;
    while (sent < Size) {
        ssize_t n = send(Sock, p + sent, Size - sent, MSG_NOSIGNAL);
        if (n == 0)
            return -EREMOTEIO;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        sent += static_cast<size_t>(n);
    }
    return 0;
}

void QN_CmdLineSocketInit(void)
{
    sg_CmdLineServerSocket = -1;
    for (int32_t &s : sg_CmdLineClientSocket)
        s = -1;
}

QN_ERR_T QN_CmdLineServerInit(QN_EVENT_T *Event)
{
    QN_CmdLineSocketInit();
    int bindErr = 0;
    int sock = CreateListenSocket(false, &bindErr);
    if (sock < 0 && bindErr == EADDRINUSE) {
        // Any local user may bind an abstract name first. Only a root holder (another agent)
        // stops the start; one that takes no connection cannot be told apart from a user's.
        uint32_t uid = UINT32_MAX;
        int holderRc = NameHolder(&uid);
        if (holderRc != 0 || uid != 0)
            return StartRetry(Event, holderRc, uid);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Command line name is held by root\n");
    }
    if (sock < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to create config listen sock!\n");
        return -EINVAL;
    }
    return Serve(Event, sock);
}

void QN_CmdLineServerRelease(QN_EVENT_T *Event)
{
    StopRetry(Event);
    for (int32_t &s : sg_CmdLineClientSocket) {
        if (s >= 0) {
            QN_EventDel(Event, s);
            close(s);
            s = -1;
        }
    }
    if (sg_CmdLineServerSocket >= 0) {
        QN_EventDel(Event, sg_CmdLineServerSocket);
        close(sg_CmdLineServerSocket);
        sg_CmdLineServerSocket = -1;
    }
}

QN_ERR_T QN_CmdLineSetOperations(uint16_t Module, uint16_t Cmd, QN_CMD_LINE_FUNC Func)
{
    if (Module >= AGENT_CMD_LINE_MOD_MAX || Cmd >= AGENT_CMD_LINE_CMD_MAX || Func == nullptr)
        return -EINVAL;
    sg_CmdLineOpFunctions[Module * kOpsPerModule + Cmd] = Func;
    return 0;
}

QN_ERR_T QN_CmdLineReply(int32_t Fd, int32_t RetCode, const char *Format, ...)
{
    auto *buf = static_cast<char *>(QN_AgentMemZeroAlloc(QN_CMD_LINE_REPLY_BUF_SIZE));
    if (buf == nullptr)
        return -ENOMEM;
    va_list ap;
    va_start(ap, Format);
    int n = vsnprintf(buf + sizeof(QN_CMD_LINE_REPLY_HDR), QN_CMD_LINE_REPLY_TEXT_MAX + 1, Format, ap);
    va_end(ap);
    QN_ERR_T rc;
    if (n < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "vsnprintf failed ret = %d\n", n);
        rc = n;
    } else if (static_cast<uint32_t>(n) > QN_CMD_LINE_REPLY_TEXT_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_CmdLineReply Out of memory.\n");
        rc = -ENOMEM;
    } else {
        QN_CMD_LINE_REPLY_HDR hdr = {RetCode, static_cast<uint32_t>(n)};
        memcpy(buf, &hdr, sizeof(hdr));
        rc = QN_CmdLineMsgSend(Fd, buf, sizeof(hdr) + static_cast<size_t>(n));
        if (rc != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Send failed %s\n", strerror(-rc));
    }
    QN_AgentMemFree(buf);
    return rc;
}

QN_ERR_T QN_CmdLineClientInit(void)
{
    QN_ERR_T rc = QN_AgentMemModuleRegister();
    if (rc != 0)
        return rc;
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        rc = -errno;
        QN_CmdLineClientPrint("Create socket failed : %d %s\n", rc, strerror(-rc));
        return rc;
    }
    SetTimeouts(sock, true);
    struct sockaddr_un addr;
    CmdLineAddr(&addr);
    if (connect(sock, reinterpret_cast<struct sockaddr *>(&addr), QN_CMD_LINE_ADDR_LEN) != 0) {
        rc = -errno;
        QN_CmdLineClientPrint("connect failed : %d %s\n", rc, strerror(-rc));
        close(sock);
        return rc;
    }
    // Any user may bind the abstract name before the agent does; nothing is sent to a server
    // that is not root.
    uint32_t uid = UINT32_MAX;
    if (!PeerIsRoot(sock, &uid)) {
        QN_CmdLineClientPrint("Command line server uid %d is not root, nothing sent\n", static_cast<int>(uid));
        close(sock);
        return -EACCES;
    }
    sg_CmdLineSocket.store(sock);
    return 0;
}

void QN_CmdLineClientRelease(void)
{
    QN_AgentMemModuleUnregister();
    int sock = sg_CmdLineSocket.exchange(-1);
    if (sock >= 0)
        close(sock);
}

QN_ERR_T QN_CmdLineMsgRecvAndGetReply(char *ReplyBuf)
{
    int sock = sg_CmdLineSocket.load();
    QN_CMD_LINE_REPLY_HDR hdr = {};
    QN_ERR_T rc = QN_CmdLineMsgRecv(sock, &hdr, sizeof(hdr));
    if (rc == -EREMOTEIO)
        return rc;
    if (rc != 0) {
        QN_CmdLineClientPrint("Recv failed %s\n", strerror(-rc));
        return rc;
    }
    if (hdr.RetCode != 0)
        QN_CmdLineClientPrint("Return Code: %d\n", hdr.RetCode);
    if (hdr.BuffLength == 0 || hdr.BuffLength > QN_CMD_LINE_REPLY_TEXT_MAX) {
        QN_CmdLineClientPrint("Buff length overflow\n");
        return -EINVAL;
    }
    char *text = ReplyBuf + sizeof(hdr);
    rc = QN_CmdLineMsgRecv(sock, text, hdr.BuffLength);
    if (rc == 0) {
        text[hdr.BuffLength] = '\0';
        QN_CmdLineClientPrint("%s", text);
    } else if (rc == -EREMOTEIO) {
        QN_CmdLineClientPrint("Server closed\n");
    } else {
        QN_CmdLineClientPrint("Recv failed %s\n", strerror(-rc));
    }
    return rc;
}

namespace {

QN_ERR_T SendAndMaybeReply(uint8_t Module, uint16_t Cmd, const char *Str, uint16_t Len, bool WantReply)
{
    QN_ERR_T rc;
    if (Module >= AGENT_CMD_LINE_MOD_MAX || Cmd >= AGENT_CMD_LINE_CMD_MAX || (Str != nullptr && Len == 0)) {
        rc = -EINVAL;
    } else {
        size_t size = sizeof(QN_CMD_LINE_REQ_HDR) + (Str != nullptr ? Len : 0u);
        auto *req = static_cast<uint8_t *>(QN_AgentMemZeroAlloc(size));
        if (req == nullptr) {
            QN_CmdLineClientPrint("Alloc memory failed\n");
            rc = -ENOMEM;
        } else if (Str != nullptr && strnlen(Str, Len) >= Len) {
            QN_CmdLineClientPrint("Message is over flow\n");
            rc = -EOVERFLOW;
            QN_AgentMemFree(req);
        } else {
            QN_CMD_LINE_REQ_HDR hdr = {Module, 0, Cmd, static_cast<uint16_t>(Str != nullptr ? Len : 0u)};
            memcpy(req, &hdr, sizeof(hdr));
            if (Str != nullptr)
                memcpy(req + sizeof(hdr), Str, strlen(Str) + 1);
            rc = QN_CmdLineMsgSend(sg_CmdLineSocket.load(), req, size);
            QN_AgentMemFree(req);
            if (rc != 0) {
                QN_CmdLineClientPrint("Send failed %s\n", strerror(-rc));
            } else if (WantReply) {
                auto *reply = static_cast<char *>(QN_AgentMemZeroAlloc(QN_CMD_LINE_REPLY_BUF_SIZE + 1));
                rc = reply != nullptr ? QN_CmdLineMsgRecvAndGetReply(reply) : -ENOMEM;
                QN_AgentMemFree(reply);
            }
        }
    }
    QN_CmdLineClientRelease();
    return rc;
}

} // namespace

QN_ERR_T QN_CmdLineSendAndGetReply(uint8_t Module, uint16_t Cmd)
{
    return SendAndMaybeReply(Module, Cmd, nullptr, 0, true);
}

QN_ERR_T QN_CmdLineSendStringAndGetReply(uint8_t Module, uint16_t Cmd, const char *Str, uint16_t Len)
{
    if (Str == nullptr) {
        QN_CmdLineClientRelease();
        return -EINVAL;
    }
    return SendAndMaybeReply(Module, Cmd, Str, Len, true);
}

QN_ERR_T QN_CmdLineSendWithoutReply(uint8_t Module, uint16_t Cmd)
{
    return SendAndMaybeReply(Module, Cmd, nullptr, 0, false);
}

void QN_CmdLineClientSetOutput(QN_CMD_LINE_OUT_FUNC Func, void *Arg)
{
    t_OutFunc = Func;
    t_OutArg = Arg;
}

void QN_CmdLineClientPrint(const char *Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    if (t_OutFunc == nullptr) {
        vprintf(Format, ap);
        va_end(ap);
        fflush(stdout);
        return;
    }
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, Format, ap);
    va_end(ap);
    if (n > 0) {
        std::string text(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(&text[0], text.size(), Format, again);
        text.resize(static_cast<size_t>(n));
        t_OutFunc(text.c_str(), t_OutArg);
    }
    va_end(again);
}
