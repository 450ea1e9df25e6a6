#include "service/ctrl_sock.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "service/agent_forward.h"
#include "service/mem_info.h"
#include "tessel/common/qn_log_ratelimit.h"
#include "tessel/linux-uspace/qn_log_file.h"

QN_BASE_CFG_UDS _QN_BaseCfgUds = {0, 0, 0, -1, -1, 0, {}, nullptr, nullptr, nullptr};

namespace {

// A serving result that ends the owning loop.
constexpr int kStop = -32768;
// A serving result that closes the connection without a log line.
constexpr int kClose = -1;
constexpr uint32_t kRxGrowBelow = 512;
constexpr uint32_t kRxMax = QN_CFG_TLV_FRAME_MAX;

const char *const kUdsName[QN_UDS_ID_MAX] = {_QN_UDS_PATH_DATAPATH, _QN_UDS_PATH_MONITOR};

// Lines that a local user can cause at will (refusals, full slots) are rate-limited: a connect
// storm must not rotate the log's history away.
constexpr int32_t kLogWindowSec = 5;
constexpr int32_t kLogBurst = 5;
QN_RATELIMIT_STATE_S s_RefuseLog = {kLogWindowSec, kLogBurst, 0, 0, {0, 0}, 0};

// The text a command handler leaves for its client (QN_BaseCfgSockReplyText).
std::string s_ReplyText;

uint64_t NowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000U + static_cast<uint64_t>(ts.tv_nsec) / 1000000U;
}

// The abstract address of a control socket: a zero byte, then the name without its terminator.
socklen_t UdsAddr(int Id, struct sockaddr_un *Addr)
{
    if (Id < 0 || Id >= QN_UDS_ID_MAX) {
        // Only the two ids exist; anything else is a programming error.
        QN_FileLog("<Error>invalid control socket id %d\n", Id);
        abort();
    }
    memset(Addr, 0, sizeof(*Addr));
    Addr->sun_family = AF_UNIX;
    size_t len = strlen(kUdsName[Id]);
    memcpy(Addr->sun_path + 1, kUdsName[Id], len);
    return static_cast<socklen_t>(sizeof(Addr->sun_family) + 1 + len);
}

void ConnInit(QN_BASE_CFG_UDS_SVR_CONN *c)
{
    c->Conn.Sock = -1;
    c->Conn.RxBuf = nullptr;
    c->Conn.RxCapacity = 0;
    c->Conn.RxLen = 0;
    c->Conn.Eof = FALSE;
    c->CredClass = QN_UDS_CRED_CLASS_NONE;
    c->PeerUid = static_cast<uid_t>(-1);
    c->DiscCmd = nullptr;
    c->LastMs = 0;
}

void ConnClose(QN_BASE_CFG_UDS_SVR_CONN *c)
{
    if (c->Conn.Sock >= 0)
        close(c->Conn.Sock);
    free(c->Conn.RxBuf);
    free(c->DiscCmd);
    ConnInit(c);
}

// One read into the connection's buffer: 0, or a positive errno value.
int ConnRead(QN_BASE_CFG_UDS_CONN *c)
{
    uint32_t free_ = c->RxCapacity - c->RxLen;
    if (free_ < kRxGrowBelow && c->RxCapacity < kRxMax) {
        uint32_t cap = c->RxCapacity == 0 ? 1024 : (c->RxCapacity <= 8192 ? c->RxCapacity * 2 : kRxMax);
        if (cap > kRxMax)
            cap = kRxMax;
        void *p = realloc(c->RxBuf, cap);
        if (p != nullptr) {
            c->RxBuf = static_cast<uint8_t *>(p);
            c->RxCapacity = cap;
        }
    }
    if (c->RxLen >= c->RxCapacity)
        return 0;
    for (;;) {
        ssize_t n = recv(c->Sock, c->RxBuf + c->RxLen, c->RxCapacity - c->RxLen, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        if (n < 0) {
            int err = errno;
            if (QN_LogRatelimit(&s_RefuseLog, "control socket"))
                QN_FileLog("<Error>Socket read error:%s %d\n", strerror(err), err);
            return err;
        }
        if (n == 0)
            c->Eof = TRUE;
        c->RxLen += static_cast<uint32_t>(n);
        return 0;
    }
}

void ConnDropFrame(QN_BASE_CFG_UDS_CONN *c, size_t Len)
{
    memmove(c->RxBuf, c->RxBuf + Len, c->RxLen - Len);
    c->RxLen -= static_cast<uint32_t>(Len);
}

// Writes all of Len bytes: 0, or a positive errno value (5 for a write of nothing).
int WriteAll(int Sock, const uint8_t *Data, size_t Len)
{
    size_t done = 0;
    while (done < Len) {
        ssize_t n = send(Sock, Data + done, Len - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// A server's reply goes out whole at once or not at all: the serving loop never waits for a
// peer. 0, or EAGAIN when the peer does not read (its connection is then dropped).
int SendReply(int Sock, const uint8_t *Data, size_t Len)
{
    ssize_t n;
    do {
        n = send(Sock, Data, Len, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno == EWOULDBLOCK ? EAGAIN : errno;
    return static_cast<size_t>(n) == Len ? 0 : EAGAIN;
}

int WriteResult(int Sock, int32_t Result)
{
    uint8_t frame[QN_CFG_TLV_HDR_LEN + sizeof(int32_t)];
    QN_CfgTlvPutHdr(frame, 0, QN_CFG_TLV_TYPE_RESULT, sizeof(int32_t));
    memcpy(frame + QN_CFG_TLV_HDR_LEN, &Result, sizeof(Result));
    return SendReply(Sock, frame, sizeof(frame));
}

// The text left by the handler, whole, in as many text frames as it takes: the client joins the
// text frames that come before the result (an agent's dump reaches 64 KiB, four frames).
int WriteReplyText(int Sock)
{
    int ret = 0;
    for (size_t at = 0; ret == 0 && at < s_ReplyText.size(); at += QN_CFG_TLV_PAYLOAD_MAX) {
        const size_t len = std::min<size_t>(s_ReplyText.size() - at, QN_CFG_TLV_PAYLOAD_MAX);
        std::vector<uint8_t> frame(QN_CFG_TLV_HDR_LEN + len);
        QN_CfgTlvPutHdr(frame.data(), 0, QN_CFG_TLV_TYPE_STRING, static_cast<uint16_t>(len));
        memcpy(frame.data() + QN_CFG_TLV_HDR_LEN, s_ReplyText.data() + at, len);
        ret = SendReply(Sock, frame.data(), frame.size());
    }
    s_ReplyText.clear();
    return ret;
}

bool PeerAllowed(uid_t Uid, int CredClass)
{
    if (_QN_BaseCfgUds.Id == QN_UDS_ID_DATAPATH)
        return Uid == 0;
    return CredClass >= QN_UDS_CRED_CLASS_GROUP;
}

// A text command from the connection's peer; its result for the reply, or kStop (no reply) for
// "quit".
int _QN_BaseCfgUdsServerRequest_STRING(const QN_BASE_CFG_UDS_SVR_CONN *Conn, const uint8_t *Payload, size_t Len)
{
    if (memchr(Payload, '\0', Len) != nullptr)
        return EINVAL;
    std::string text(reinterpret_cast<const char *>(Payload), Len);
    size_t eq = text.find('=');
    std::string name = text.substr(0, eq);
    if (name.size() > QN_BASE_CFG_UDS_CMD_NAME_MAX)
        return EINVAL;
    if (name.empty() || name == "/" || name == "!")
        return 0;
    if (name == _QN_UDS_CMD_QUIT)
        return kStop;
    if (name == _QN_UDS_CMD_MEMINFO) {
        QN_MemInfoShow();
        return 0;
    }
    if (name.find(_QN_UDS_CMD_AGENT_CMD) != std::string::npos) {
        // The whole text goes on: values after "=" belong to the agent's command. The agent's
        // answer goes back to the requester; with no agent to take it the command failed.
        // A user other than root may only read the agent's state.
        std::string answer;
        const int ret = QN_ParseCmdSendToAgent(text.c_str(), &answer, Conn->PeerUid != 0);
        if (!answer.empty())
            QN_BaseCfgSockReplyText("%s", answer.c_str());
        return ret == -ESRCH || ret == -EACCES ? -ret : 0;
    }
    if (_QN_BaseCfgUds.CmdHandler == nullptr)
        return 0;
    // The handler gets the whole text: a start text keeps tokens that contain "=".
    // A failure (a start that could not run) is answered; the server goes on serving.
    int ret = _QN_BaseCfgUds.CmdHandler(text.c_str(), _QN_BaseCfgUds.CmdHandlerArg);
    return ret < 0 ? -ret : ret;
}

// Serves one connection after poll reported input: 0 to keep it, kClose or a positive errno
// value to close it, kStop to end the loop.
int _QN_BaseCfgUdsServerProcessSvrConn(QN_BASE_CFG_UDS_SVR_CONN *c)
{
    int ret = ConnRead(&c->Conn);
    if (ret != 0)
        return ret;

    bool keepOpen = false;
    size_t frameLen = 0;
    QN_CFG_TLV_CHECK check;
    while ((check = QN_CfgTlvCheck(c->Conn.RxBuf, c->Conn.RxLen, &frameLen)) == QN_CFG_TLV_COMPLETE) {
        const uint8_t *frame = c->Conn.RxBuf;
        uint8_t flags = frame[0], type = frame[1];
        int32_t result = 0;
        c->LastMs = NowMs();
        if (flags & QN_CFG_TLV_FLAG_REQUEST) {
            keepOpen = (flags & QN_CFG_TLV_FLAG_KEEP_OPEN) != 0;
            if (type == QN_CFG_TLV_TYPE_STRING) {
                s_ReplyText.clear();
                result =
                    _QN_BaseCfgUdsServerRequest_STRING(c, frame + QN_CFG_TLV_HDR_LEN, frameLen - QN_CFG_TLV_HDR_LEN);
                if (result == kStop)
                    return kStop;
                // The handler may have taken long: the connection was not idle.
                c->LastMs = NowMs();
                ret = WriteReplyText(c->Conn.Sock);
                if (ret != 0)
                    return ret;
            } else if (type == QN_CFG_TLV_TYPE_IOCTL) {
                result = 0;
            } else {
                result = EINVAL;
            }
        } else if (flags == 0 && type == 0 && frameLen == QN_CFG_TLV_HDR_LEN) {
            // The reset frame.
            free(c->DiscCmd);
            c->DiscCmd = nullptr;
            keepOpen = false;
        } else {
            result = EINVAL;
        }
        ret = WriteResult(c->Conn.Sock, result);
        if (ret != 0)
            return ret;
        ConnDropFrame(&c->Conn, frameLen);
    }
    if (check == QN_CFG_TLV_TOO_LONG)
        return EMSGSIZE;
    if (check == QN_CFG_TLV_PARTIAL)
        keepOpen = true;
    if (c->Conn.Eof) {
        if (c->DiscCmd != nullptr && _QN_BaseCfgUds.DiscCallback != nullptr)
            _QN_BaseCfgUds.DiscCallback(1, c->DiscCmd);
        if (check == QN_CFG_TLV_PARTIAL)
            return EIO;
        keepOpen = false;
    }
    return keepOpen ? 0 : kClose;
}

void LogRefused(const char *Text, uid_t Uid)
{
    if (QN_LogRatelimit(&s_RefuseLog, "control socket"))
        QN_FileLog("<Warn>control socket '%s': %s (peer uid %d).\n", kUdsName[_QN_BaseCfgUds.Id], Text,
                   static_cast<int>(Uid));
}

// Closes the connections that have not completed a request within the idle time-out (an idle
// or half-sent one holds a slot for nothing); keeps the others in order.
void ExpireIdle(void)
{
    uint64_t now = NowMs();
    uint32_t out = 0;
    for (uint32_t i = 0; i < _QN_BaseCfgUds.ConnNum; i++) {
        QN_BASE_CFG_UDS_SVR_CONN *c = &_QN_BaseCfgUds.Conns[i];
        if (now - c->LastMs >= QN_BASE_CFG_UDS_IDLE_MS) {
            LogRefused("idle connection closed", c->PeerUid);
            ConnClose(c);
            continue;
        }
        if (out != i)
            _QN_BaseCfgUds.Conns[out] = *c;
        out++;
    }
    for (uint32_t i = out; i < _QN_BaseCfgUds.ConnNum; i++)
        ConnInit(&_QN_BaseCfgUds.Conns[i]);
    _QN_BaseCfgUds.ConnNum = out;
}

void AcceptOne(void)
{
    int sock;
    for (;;) {
        sock = accept4(_QN_BaseCfgUds.ListenSock, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (sock >= 0 || errno != EINTR)
            break;
    }
    if (sock < 0) {
        int err = errno;
        if (err != EAGAIN && err != EWOULDBLOCK && QN_LogRatelimit(&s_RefuseLog, "control socket"))
            QN_FileLog("<Error>failed to accept configuration connection: %s (%d).\n", strerror(err), err);
        return;
    }
    uid_t uid = static_cast<uid_t>(-1);
    int credClass = QN_UDS_CRED_CLASS_NONE;
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred)) {
        uid = cred.uid;
        credClass = QN_BaseCfgUdsCredClass(cred.uid, cred.gid, _QN_BaseCfgUds.OwnerUid, _QN_BaseCfgUds.OwnerGid);
    }
    // A peer that may not use this socket never holds a slot.
    if (!PeerAllowed(uid, credClass)) {
        LogRefused("peer refused", uid);
        WriteResult(sock, EACCES);
        close(sock);
        return;
    }
    // The last slot is root's: whoever else fills the others cannot lock root out.
    uint32_t room = uid == 0 ? QN_BASE_CFG_UDS_CONN_MAX : QN_BASE_CFG_UDS_CONN_MAX - 1;
    if (_QN_BaseCfgUds.ConnNum >= room) {
        shutdown(sock, SHUT_RDWR);
        close(sock);
        LogRefused("too many configuration connections", uid);
        return;
    }
    QN_BASE_CFG_UDS_SVR_CONN *c = &_QN_BaseCfgUds.Conns[_QN_BaseCfgUds.ConnNum++];
    ConnInit(c);
    c->Conn.Sock = sock;
    c->PeerUid = uid;
    c->CredClass = credClass;
    c->LastMs = NowMs();
}

} // namespace

int QN_BaseCfgUdsCredClass(uid_t PeerUid, gid_t PeerGid, uid_t OwnerUid, gid_t OwnerGid)
{
    if (PeerUid == 0 || PeerGid == 0 || PeerUid == OwnerUid)
        return QN_UDS_CRED_CLASS_OWNER;
    if (PeerGid == OwnerGid)
        return QN_UDS_CRED_CLASS_GROUP;
    // A member of the owner group by the group database.
    std::vector<char> buf(16384);
    struct passwd pw, *pwp = nullptr;
    if (getpwuid_r(PeerUid, &pw, buf.data(), buf.size(), &pwp) != 0 || pwp == nullptr)
        return QN_UDS_CRED_CLASS_NONE;
    std::string user = pw.pw_name;
    struct group gr, *grp = nullptr;
    if (getgrgid_r(OwnerGid, &gr, buf.data(), buf.size(), &grp) != 0 || grp == nullptr)
        return QN_UDS_CRED_CLASS_NONE;
    for (char **m = gr.gr_mem; m != nullptr && *m != nullptr; m++)
        if (user == *m)
            return QN_UDS_CRED_CLASS_GROUP;
    return QN_UDS_CRED_CLASS_NONE;
}

int QN_BaseCfgSockServerCreate(int Id)
{
    struct sockaddr_un addr;
    socklen_t addrLen = UdsAddr(Id, &addr);
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return errno;
    if (bind(sock, reinterpret_cast<struct sockaddr *>(&addr), addrLen) != 0 || listen(sock, 4) != 0) {
        int err = errno;
        close(sock);
        return err;
    }
    for (auto &c : _QN_BaseCfgUds.Conns)
        ConnInit(&c);
    _QN_BaseCfgUds.ConnNum = 0;
    _QN_BaseCfgUds.ListenSock = sock;
    _QN_BaseCfgUds.Id = Id;
    return 0;
}

void QN_BaseCfgSockServerDestroy(void)
{
    _QN_BaseCfgUds.DiscCallback = nullptr;
    _QN_BaseCfgUds.CmdHandler = nullptr;
    _QN_BaseCfgUds.CmdHandlerArg = nullptr;
    if (_QN_BaseCfgUds.ListenSock >= 0)
        close(_QN_BaseCfgUds.ListenSock);
    _QN_BaseCfgUds.ListenSock = -1;
    _QN_BaseCfgUds.Id = -1;
    for (uint32_t i = 0; i < _QN_BaseCfgUds.ConnNum; i++)
        ConnClose(&_QN_BaseCfgUds.Conns[i]);
    _QN_BaseCfgUds.ConnNum = 0;
}

void QN_BaseCfgSockServerCloseListen(void)
{
    if (_QN_BaseCfgUds.ListenSock >= 0)
        close(_QN_BaseCfgUds.ListenSock);
    _QN_BaseCfgUds.ListenSock = -1;
}

void QN_BaseCfgSockServerSetOwner(uid_t Uid, gid_t Gid, uint32_t Mode)
{
    if (Uid != static_cast<uid_t>(-1))
        _QN_BaseCfgUds.OwnerUid = Uid;
    if (Gid != static_cast<gid_t>(-1))
        _QN_BaseCfgUds.OwnerGid = Gid;
    if (Mode != static_cast<uint32_t>(-1))
        _QN_BaseCfgUds.OwnerMode = Mode;
}

void QN_BaseCfgSockServerSetCallback(QN_BaseCfgUdsDiscCallback Callback)
{
    _QN_BaseCfgUds.DiscCallback = Callback;
}

void QN_BaseCfgSockServerSetCmdHandler(QN_BaseCfgUdsCmdHandler Handler, void *Arg)
{
    _QN_BaseCfgUds.CmdHandler = Handler;
    _QN_BaseCfgUds.CmdHandlerArg = Arg;
}

int QN_BaseCfgSockInitPollFds(struct pollfd *Fds, int Room)
{
    if (_QN_BaseCfgUds.ListenSock >= 0)
        ExpireIdle();
    if (Fds == nullptr || Room <= 0 || static_cast<int>(_QN_BaseCfgUds.ConnNum) >= Room)
        return 0;
    Fds[0] = {_QN_BaseCfgUds.ListenSock, POLLIN, 0};
    for (uint32_t i = 0; i < _QN_BaseCfgUds.ConnNum; i++)
        Fds[i + 1] = {_QN_BaseCfgUds.Conns[i].Conn.Sock, POLLIN, 0};
    return static_cast<int>(_QN_BaseCfgUds.ConnNum) + 1;
}

int QN_BaseCfgSockPollTimeoutMs(int Max)
{
    if (_QN_BaseCfgUds.ConnNum == 0)
        return Max;
    uint64_t now = NowMs();
    uint64_t first = UINT64_MAX;
    for (uint32_t i = 0; i < _QN_BaseCfgUds.ConnNum; i++)
        if (_QN_BaseCfgUds.Conns[i].LastMs < first)
            first = _QN_BaseCfgUds.Conns[i].LastMs;
    uint64_t due = first + QN_BASE_CFG_UDS_IDLE_MS;
    // A few milliseconds late, so the expiry finds the connection past its time.
    int ms = due <= now ? 0 : static_cast<int>(due - now) + 5;
    return Max < 0 || ms < Max ? ms : Max;
}

void QN_BaseCfgSockReplyText(const char *Format, ...)
{
    va_list ap, again;
    va_start(ap, Format);
    va_copy(again, ap);
    const int n = vsnprintf(nullptr, 0, Format, ap);
    va_end(ap);
    if (n > 0) {
        const size_t at = s_ReplyText.size();
        s_ReplyText.resize(at + static_cast<size_t>(n) + 1);
        vsnprintf(&s_ReplyText[at], static_cast<size_t>(n) + 1, Format, again);
        s_ReplyText.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

const char *QN_BaseCfgSockName(int Id)
{
    return Id >= 0 && Id < QN_UDS_ID_MAX ? kUdsName[Id] : "";
}

int QN_BaseCfgSockHolder(int Id, uid_t *Uid)
{
    struct sockaddr_un addr;
    socklen_t addrLen = UdsAddr(Id, &addr);
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return errno;
    int ret = 0;
    if (connect(sock, reinterpret_cast<struct sockaddr *>(&addr), addrLen) != 0) {
        ret = errno;
    } else if (Uid != nullptr) {
        struct ucred cred;
        socklen_t len = sizeof(cred);
        *Uid = getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred)
                   ? cred.uid
                   : static_cast<uid_t>(-1);
    }
    close(sock);
    return ret;
}

int QN_BaseCfgSockProcessPollFds(struct pollfd *Fds, int Num, int Ready)
{
    if (Ready <= 0 || Num <= 0 || Fds == nullptr || Num > static_cast<int>(_QN_BaseCfgUds.ConnNum) + 1)
        return Ready;
    // The connections present when the entries were built; a new one is not in the entries.
    uint32_t known = static_cast<uint32_t>(Num - 1);
    if (Fds[0].revents != 0) {
        if (Fds[0].revents & POLLIN)
            AcceptOne();
        Ready--;
    }
    bool closed[QN_BASE_CFG_UDS_CONN_MAX] = {};
    for (uint32_t i = 0; i < known && Ready > 0; i++) {
        short ev = Fds[i + 1].revents;
        if (ev == 0)
            continue;
        Ready--;
        QN_BASE_CFG_UDS_SVR_CONN *c = &_QN_BaseCfgUds.Conns[i];
        int ret = (ev & POLLIN) ? _QN_BaseCfgUdsServerProcessSvrConn(c) : EIO;
        if (ret == kStop)
            return -1;
        if (ret == 0)
            continue;
        if (ret == EAGAIN)
            LogRefused("peer does not read its replies, dropped", c->PeerUid);
        else if (ret > 0 && QN_LogRatelimit(&s_RefuseLog, "control socket"))
            QN_FileLog("<Error>_QN_BaseCfgUdsServerProcessSvrConn: %s (%d).\n", strerror(ret), ret);
        ConnClose(c);
        closed[i] = true;
    }
    // Remove the closed ones, keeping the order of the others.
    uint32_t out = 0;
    for (uint32_t i = 0; i < _QN_BaseCfgUds.ConnNum; i++) {
        if (i < QN_BASE_CFG_UDS_CONN_MAX && closed[i])
            continue;
        if (out != i)
            _QN_BaseCfgUds.Conns[out] = _QN_BaseCfgUds.Conns[i];
        out++;
    }
    for (uint32_t i = out; i < _QN_BaseCfgUds.ConnNum; i++)
        ConnInit(&_QN_BaseCfgUds.Conns[i]);
    _QN_BaseCfgUds.ConnNum = out;
    return Ready;
}

namespace {

// The client's connection, closed at the end of its scope.
struct ClientConn {
    int Sock = -1;
    std::vector<uint8_t> Buf;
    size_t Held = 0;
    ~ClientConn()
    {
        if (Sock >= 0)
            close(Sock);
    }
};

int ClientConnect(int Id, int TimeoutMs, ClientConn *cc)
{
    struct sockaddr_un addr;
    socklen_t addrLen = UdsAddr(Id, &addr);
    cc->Sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (cc->Sock < 0)
        return errno;
    if (TimeoutMs > 0) {
        struct timeval tv = {TimeoutMs / 1000, (TimeoutMs % 1000) * 1000};
        if (setsockopt(cc->Sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0 ||
            setsockopt(cc->Sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
            return errno;
    }
    if (connect(cc->Sock, reinterpret_cast<struct sockaddr *>(&addr), addrLen) != 0) {
        int err = errno;
        QN_FileLog("<Error>connect failed: %s\n", strerror(err));
        return err;
    }
    // Anyone may bind an abstract name first: commands (the start text carries the login token)
    // go only to a server run by root or by this very user.
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(cc->Sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
        return errno != 0 ? errno : EACCES;
    if (cred.uid != 0 && cred.uid != geteuid()) {
        QN_FileLog("<Error>control socket '%s' is served by uid %u, not root: refused.\n", kUdsName[Id],
                   static_cast<unsigned>(cred.uid));
        return EACCES;
    }
    return 0;
}

// Reads and consumes the replies to one command: 0 once everything received has been consumed
// (or the server closed between frames), else the error or the server's nonzero code.
int ClientReadReplies(ClientConn *cc, int OutFd, std::string *Reply, bool *Closed)
{
    // Text frames come before the result: the reply is complete only with its result frame.
    bool gotResult = false;
    for (;;) {
        ssize_t n;
        do {
            n = recv(cc->Sock, cc->Buf.data() + cc->Held, cc->Buf.size() - cc->Held, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            int err = (errno == EWOULDBLOCK) ? EAGAIN : errno;
            QN_FileLog("<Error>_QN_BaseCfgUdsConnRead failed: %d\n", err);
            return err;
        }
        if (n == 0) {
            *Closed = true;
            return cc->Held == 0 ? 0 : EIO;
        }
        cc->Held += static_cast<size_t>(n);
        size_t frameLen;
        QN_CFG_TLV_CHECK check;
        while ((check = QN_CfgTlvCheck(cc->Buf.data(), cc->Held, &frameLen)) == QN_CFG_TLV_COMPLETE) {
            const uint8_t *f = cc->Buf.data();
            size_t payloadLen = frameLen - QN_CFG_TLV_HDR_LEN;
            if (f[1] == QN_CFG_TLV_TYPE_RESULT) {
                if (payloadLen != sizeof(int32_t))
                    return EMSGSIZE;
                int32_t code;
                memcpy(&code, f + QN_CFG_TLV_HDR_LEN, sizeof(code));
                if (code != 0)
                    return code;
                gotResult = true;
            } else if (f[1] == QN_CFG_TLV_TYPE_STRING) {
                if (OutFd >= 0) {
                    int err = WriteAll(OutFd, f + QN_CFG_TLV_HDR_LEN, payloadLen);
                    // Not a socket: fall back to write().
                    if (err == ENOTSOCK) {
                        size_t done = 0;
                        err = 0;
                        while (done < payloadLen) {
                            ssize_t w = write(OutFd, f + QN_CFG_TLV_HDR_LEN + done, payloadLen - done);
                            if (w < 0 && errno == EINTR)
                                continue;
                            if (w <= 0) {
                                err = w < 0 ? errno : EIO;
                                break;
                            }
                            done += static_cast<size_t>(w);
                        }
                    }
                    if (err != 0)
                        return err;
                }
                if (Reply != nullptr)
                    Reply->append(reinterpret_cast<const char *>(f + QN_CFG_TLV_HDR_LEN), payloadLen);
            } else {
                return ENOMSG;
            }
            memmove(cc->Buf.data(), cc->Buf.data() + frameLen, cc->Held - frameLen);
            cc->Held -= frameLen;
        }
        if (check == QN_CFG_TLV_TOO_LONG)
            return EMSGSIZE;
        if (cc->Held == 0 && gotResult)
            return 0;
    }
}

} // namespace

int QN_BaseCfgSockCommand(int Id, int Count, const char *const *Cmds, int TimeoutMs, int OutFd, char **Reply)
{
    if (Reply != nullptr)
        *Reply = nullptr;
    if (Count < 0 || (Count > 0 && Cmds == nullptr))
        return EINVAL;
    ClientConn cc;
    cc.Buf.resize(QN_CFG_TLV_FRAME_MAX);
    std::string collected;
    int ret = 0;
    bool closed = false;
    for (int i = 0; i < Count && ret == 0; i++) {
        const char *cmd = Cmds[i] != nullptr ? Cmds[i] : "";
        size_t len = strlen(cmd);
        if (len > QN_CFG_TLV_PAYLOAD_MAX) {
            ret = EINVAL;
            break;
        }
        if (cc.Sock < 0) {
            ret = ClientConnect(Id, TimeoutMs, &cc);
            if (ret != 0)
                break;
        }
        if (closed) {
            // The server ended the connection after the previous command.
            ret = EPIPE;
            break;
        }
        std::vector<uint8_t> frame(QN_CFG_TLV_HDR_LEN + len);
        QN_CfgTlvPutHdr(frame.data(), QN_CFG_TLV_FLAG_REQUEST | QN_CFG_TLV_FLAG_KEEP_OPEN, QN_CFG_TLV_TYPE_STRING,
                        static_cast<uint16_t>(len));
        memcpy(frame.data() + QN_CFG_TLV_HDR_LEN, cmd, len);
        ret = WriteAll(cc.Sock, frame.data(), frame.size());
        if (ret == EPIPE || ret == ECONNRESET) {
            // A server that refuses a peer answers and closes before reading: its code tells why.
            int code = ClientReadReplies(&cc, OutFd, Reply != nullptr ? &collected : nullptr, &closed);
            if (code != 0 && code != EPIPE && code != ECONNRESET && code != EIO)
                ret = code;
        }
        if (ret != 0) {
            if (ret == EWOULDBLOCK)
                ret = EAGAIN;
            QN_FileLog("<Error>_QN_BaseCfgUdsConnWriteTlv failed: %s\n", strerror(ret));
            break;
        }
        ret = ClientReadReplies(&cc, OutFd, Reply != nullptr ? &collected : nullptr, &closed);
    }
    if (Reply != nullptr && !collected.empty())
        *Reply = strdup(collected.c_str());
    return ret;
}

int QN_IssueUdsCommand(int Id, const char *const *Cmds, int Count, char **Reply)
{
    int ret = QN_BaseCfgSockCommand(Id, Count, Cmds, 10000, 1, Reply);
    return (ret == EINPROGRESS || ret == ETIMEDOUT) ? EAGAIN : ret;
}
