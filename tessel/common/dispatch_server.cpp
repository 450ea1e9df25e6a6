#include "tessel/common/dispatch_server.h"

#include <errno.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "tessel/common/dispatch_access.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/common/qn_log_ratelimit.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_time.h"
#include "tessel/common/qn_log.h"

static_assert(QN_DISPATCH_MAX_CONN <= QN_CHANNEL_CONN_ROOM, "a dispatch port's slots");

QN_DISPATCH_CONFIG_CTX g_DispatchConfigCtx;
QN_DISPATCH_NOTIFY_CTX g_DispatchNotifyCtx;
QN_DISPATCH_FUNC g_DispatchFunc[QN_DISPATCH_MOD_MAX];

namespace {

QN_ATOMIC_T s_QN_DispatchServerIsStoping = QN_ATOMIC_INIT(0);
QN_ATOMIC_T s_QN_DispatchNotifyRefNum = QN_ATOMIC_INIT(0);
QN_ATOMIC_T s_QN_DispatchServerThreadNum = QN_ATOMIC_INIT(0);

uid_t s_OwnerUid = QN_DISPATCH_NO_OWNER;
int32_t s_ServerMemModId = -1;
// Serialises start and stop.
QN_MUTEX_T s_ServerLock = QN_MUTEX_INITIALIZER;
bool s_ServerRunning = false;

QN_SOCKET _QN_DispatchCreateListenSock(uint16_t ListenPort)
{
    QN_SOCKET sock = -1;
    int ret = QN_Socket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock);
    if (ret != 0) {
        QN_FILE_LOG_AT(ERROR, "Fail to create listening socket! retcode=%d\n", ret);
        return -1;
    }
    int on = 1;
    (void)QN_SetSockOpt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    ret = QN_SetSockOpt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (ret != 0)
        QN_FILE_LOG_AT(INFO, "Fail to set SO_REUSEADDR on socket! retcode=%d\n", ret);

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ListenPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ret = QN_Bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
    if (ret != 0) {
        QN_FILE_LOG_AT(ERROR, "Fail to bind to port %d! retcode=%d\n", ListenPort, ret);
        QN_SocketClose(sock);
        return -1;
    }
    // No time-out on accept: the listener sleeps until a peer connects, and its stop shuts the
    // socket down, which ends a waiting accept at once.
    QN_DispatchSetSockKeepalive(sock);
    ret = QN_Listen(sock, 5);
    if (ret != 0) {
        QN_FILE_LOG_AT(ERROR, "Fail to listen on port %d! retcode=%d\n", ListenPort, ret);
        QN_SocketClose(sock);
        return -1;
    }
    return sock;
}

// The owner reads, dumps and switches captures; root does everything.
thread_local uint32_t t_RequestUid = 0;

bool OwnerMayConnect(uint32_t Uid)
{
    const uid_t owner = __atomic_load_n(&s_OwnerUid, __ATOMIC_RELAXED);
    return owner != QN_DISPATCH_NO_OWNER && Uid == owner;
}

void LogAcceptConfig(const struct sockaddr_in *Peer)
{
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &Peer->sin_addr, addr, sizeof(addr));
    QN_FileLog("<QNLog:Info:Accept config socket, peer %s:%u\n", addr, ntohs(Peer->sin_port));
}

void LogAcceptNotify(const struct sockaddr_in *Peer)
{
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &Peer->sin_addr, addr, sizeof(addr));
    QN_FileLog("<QNLog:Info:Accept notify socket, peer %s:%u\n", addr, ntohs(Peer->sin_port));
}

void NameConfig(int Index, uint16_t PeerPort, char *Buf, size_t Len)
{
    (void)Index;
    snprintf(Buf, Len, "config%u", static_cast<unsigned>(PeerPort));
}

void NameNotify(int Index, uint16_t PeerPort, char *Buf, size_t Len)
{
    (void)Index;
    snprintf(Buf, Len, "Notify%u", static_cast<unsigned>(PeerPort));
}

// A descriptor grown for a large request goes back to the usual size before the next one: it
// would otherwise be held, and cleared whole, for every later request on the connection.
QN_DISPATCH_DESC *RenewDesc(QN_DISPATCH_DESC *Desc)
{
    if (Desc->Size <= QN_DISPATCH_DEFAULT_BUF_SIZE)
        return Desc;
    QN_DISPATCH_DESC *fresh = _QN_DispatchAllocDescIn(s_ServerMemModId, QN_DISPATCH_DEFAULT_BUF_SIZE);
    if (fresh == nullptr)
        return Desc;
    QN_DispatchFreeDesc(Desc);
    return fresh;
}

// A request from the owner that would change datapath state is not handed to its module.
bool Refused(const QN_CHANNEL_CONN *Conn, const QN_DISPATCH_DESC *Desc)
{
    const QN_DISPATCH_HDR *hdr = QN_DispatchHeader(Desc);
    if (Conn->Uid == 0 || QN_DispatchOwnerMayRequest(Desc))
        return false;
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_WARN, "Refuse dispatch request %u/%u of uid %u, peer port %u\n",
           hdr->Module, hdr->Type, Conn->Uid, Conn->Port);
    return true;
}

void LogRecvEnd(QN_CHANNEL_CONN *Conn, const char *Kind, int Ret)
{
    if (Ret == QN_ERR_COMMON_PEER_SOCKET_CLOSED)
        QN_FILE_LOG_AT(INFO, "Peer sokect is closed, peer port %u\n", Conn->Port);
    else
        QN_FILE_LOG_AT(INFO, "Fail to receive %s messages, maybe socket is closed! peer port %u retcode=%d\n", Kind,
                       Conn->Port, Ret);
}

// One connection of either port. Config connections answer each request; notify connections
// only take frames, and a handler's result is the buffer of the next receive.
void ServeConn(QN_CHANNEL_CONN *Conn, bool IsConfig)
{
    QN_AtomicInc(&s_QN_DispatchServerThreadNum);
    QN_RcuRegisterThread();
    t_RequestUid = Conn->Uid;
    QN_DISPATCH_DESC *desc = _QN_DispatchAllocDescIn(s_ServerMemModId, QN_DISPATCH_DEFAULT_BUF_SIZE);
    if (desc == nullptr) {
        if (IsConfig)
            QN_FILE_LOG_AT(ERROR, "Fail to allocate memory, abort connection with peer port %u\n", Conn->Port);
        else
            QN_FILE_LOG_AT(ERROR, "Fail to allocate memory abort connection with peer port %u\n", Conn->Port);
    }
    while (desc != nullptr && !QN_ThreadShouldStop(Conn->Task)) {
        desc = RenewDesc(desc);
        memset(desc->Buff, 0, desc->Size);
        QN_CHANNEL_RECV recv;
        QN_ChannelServerRecvLimits(Conn, &recv, QN_ERR_COMMON_PEER_SOCKET_CLOSED);
        int ret = _QN_DispatchRecvWith(Conn->Sock, desc, &recv);
        if (ret != 0) {
            LogRecvEnd(Conn, IsConfig ? "config" : "notify", ret);
            break;
        }
        const bool refused = Refused(Conn, desc);
        QN_DISPATCH_FUNC func = refused ? nullptr : QN_DispatchGetModuleFunc(QN_DispatchHeader(desc)->Module);
        if (!IsConfig) {
            if (func != nullptr) {
                QN_DISPATCH_DESC *next = func(desc);
                if (next != nullptr)
                    desc = next;
            }
            continue;
        }
        QN_DISPATCH_DESC *reply = desc;
        if (refused)
            QN_DispatchSetRetCode(desc, -EACCES);
        else if (func != nullptr)
            reply = func(desc);
        else
            QN_DispatchSetRetCode(desc, -1);
        if (reply != nullptr)
            desc = reply;
        ret = reply != nullptr ? QN_DispatchSend(Conn->Sock, desc) : -EINVAL;
        if (ret != 0) {
            QN_FILE_LOG_AT(INFO, "Fail to send config messages, maybe socket is closed! peer port %u retcode=%d\n",
                           Conn->Port, ret);
            break;
        }
    }
    QN_DispatchFreeDesc(desc);
    QN_RcuUnregisterThread();
    QN_AtomicDec(&s_QN_DispatchServerThreadNum);
}

void ServeConfig(QN_CHANNEL_CONN *Conn)
{
    ServeConn(Conn, true);
}

// What waits to go out to one notify client. The threads that notify only append to it, so a
// client that reads slowly or not at all never holds them (the datapath's timer thread among
// them); the client's own sender thread waits on its socket instead. A client that takes nothing
// is dropped once too much waits for it: it reconnects and reads from there on.
struct NotifyOut {
    std::mutex Lock;
    std::condition_variable Ready;
    bool Open = false;    // the slot holds a client
    bool Dropped = false; // it took too little: nothing more is queued for it
    bool Stop = false;    // its connection ends: the sender leaves
    QN_SOCKET Sock = -1;  // valid while Open: CloseNotify comes before the close
    uint32_t Uid = 0;
    uint16_t Port = 0;
    std::deque<std::shared_ptr<QN_DISPATCH_DESC>> Frames; // the first one is being sent
    size_t Bytes = 0;
    std::atomic<uint64_t> StallSinceMs{0}; // when the send that moves nothing began, 0 while sends move
    QN_THREAD_T Sender = {0, TRUE};
};

NotifyOut s_NotifyOut[QN_CHANNEL_CONN_ROOM];

// A client that has taken nothing for a frame's time-out while more than this waits for it is
// dropped; so is one for which more than the largest frame waits, however recently it read. A
// client that reads keeps far below either: the datapath's bursts are reports of a few megabytes.
constexpr size_t kNotifyStalledMax = 4U << 20;
constexpr size_t kNotifyBacklogMax = QN_DISPATCH_FRAME_MAX;

uint32_t FrameLen(const QN_DISPATCH_DESC *Desc)
{
    return QN_DispatchHeader(Desc)->Length;
}

// Sends one whole frame; the half-second send time-out of the connection lets a stop through.
int SendNotifyFrame(NotifyOut *Out, const QN_DISPATCH_DESC *Desc)
{
    const uint32_t len = FrameLen(Desc);
    uint32_t off = 0;
    while (off < len) {
        const uint64_t begin = QN_GetCurrentMsecs();
        QN_LEN_ERR_T n = QN_Send(Out->Sock, Desc->Buff + off, len - off, 0);
        if (n > 0) {
            off += static_cast<uint32_t>(n);
            Out->StallSinceMs.store(0, std::memory_order_relaxed);
            continue;
        }
        if (n != -EAGAIN && n != -EINTR)
            return n == 0 ? -EPIPE : static_cast<int>(n);
        uint64_t none = 0;
        if (n == -EAGAIN)
            Out->StallSinceMs.compare_exchange_strong(none, begin, std::memory_order_relaxed);
        std::lock_guard<std::mutex> g(Out->Lock);
        if (Out->Stop)
            return -ESRCH;
    }
    return 0;
}

void *NotifySender(void *Arg)
{
    auto *out = static_cast<NotifyOut *>(Arg);
    const int slot = static_cast<int>(out - s_NotifyOut);
    for (;;) {
        std::shared_ptr<QN_DISPATCH_DESC> frame;
        {
            std::unique_lock<std::mutex> l(out->Lock);
            out->Ready.wait(l, [out] { return out->Stop || !out->Frames.empty(); });
            if (out->Stop)
                return nullptr;
            frame = out->Frames.front();
        }
        int ret = SendNotifyFrame(out, frame.get());
        std::lock_guard<std::mutex> g(out->Lock);
        if (!out->Frames.empty() && out->Frames.front() == frame) {
            out->Bytes -= FrameLen(frame.get());
            out->Frames.pop_front();
        }
        if (ret == -ESRCH || out->Stop)
            return nullptr;
        if (ret != 0) {
            if (!out->Dropped)
                QN_FILE_LOG_AT(INFO, "Fail to send notify to socket[%d]! retcode=%d\n", slot, ret);
            // Part of the frame may have gone out: the stream cannot carry another frame. Ending
            // the connection makes the client reconnect instead of reading garbage.
            shutdown(out->Sock, SHUT_RDWR);
            out->Dropped = true;
            out->Frames.clear();
            out->Bytes = 0;
            return nullptr;
        }
    }
}

// The slot's queue opens with the connection, before it counts: a notice sent from then on
// reaches the client even if its threads have not started yet.
void OpenNotify(QN_CHANNEL_CONN *Conn, QN_SOCKET Sock)
{
    NotifyOut &out = s_NotifyOut[Conn - g_DispatchNotifyCtx.Conn];
    std::lock_guard<std::mutex> g(out.Lock);
    out.Sock = Sock;
    out.Uid = Conn->Uid;
    out.Port = Conn->Port;
    out.Open = true;
    out.Dropped = false;
    out.Stop = false;
    out.Frames.clear();
    out.Bytes = 0;
    out.StallSinceMs.store(0, std::memory_order_relaxed);
}

// Before the socket is closed: nothing more is queued, and nothing waits.
void CloseNotify(QN_CHANNEL_CONN *Conn)
{
    NotifyOut &out = s_NotifyOut[Conn - g_DispatchNotifyCtx.Conn];
    std::lock_guard<std::mutex> g(out.Lock);
    out.Open = false;
    out.Stop = true;
    out.Frames.clear();
    out.Bytes = 0;
}

void ServeNotify(QN_CHANNEL_CONN *Conn)
{
    NotifyOut *out = &s_NotifyOut[Conn - g_DispatchNotifyCtx.Conn];
    char name[QN_THREAD_NAME_MAX + 1];
    snprintf(name, sizeof(name), "NtfSend%u", static_cast<unsigned>(Conn->Port));
    if (QN_ThreadRun(&out->Sender, nullptr, NotifySender, out, name) != 0) {
        QN_FileLog("<QNLog:Error:Fail to QN_ThreadRun %s\n", name);
        return;
    }
    ServeConn(Conn, false);
    {
        std::lock_guard<std::mutex> g(out->Lock);
        out->Stop = true;
        // A send still waiting on a client that does not read ends at once.
        shutdown(out->Sock, SHUT_RDWR);
    }
    out->Ready.notify_all();
    pthread_join(out->Sender.Tid, nullptr);
    out->Sender.Tid = 0;
}

// Queues a frame for one client, or drops the client when it has left too much unread.
void QueueNotify(int Slot, const std::shared_ptr<QN_DISPATCH_DESC> &Frame, bool RootOnly)
{
    NotifyOut &out = s_NotifyOut[Slot];
    const size_t len = FrameLen(Frame.get());
    {
        std::lock_guard<std::mutex> g(out.Lock);
        if (!out.Open || out.Dropped || out.Stop || (RootOnly && out.Uid != 0))
            return;
        const size_t after = out.Bytes + len;
        const uint64_t stall = out.StallSinceMs.load(std::memory_order_relaxed);
        const bool stalled = stall != 0 && QN_GetCurrentMsecs() - stall >= QN_ChannelServerFrameMs();
        if (out.Bytes == 0 || (after <= kNotifyBacklogMax && (after <= kNotifyStalledMax || !stalled))) {
            out.Frames.push_back(Frame);
            out.Bytes = after;
        } else {
            QN_FILE_LOG_AT(WARN, "Drop notify client[%d], peer port %u: %zu bytes of notices wait for it unread\n",
                           Slot, out.Port, out.Bytes);
            shutdown(out.Sock, SHUT_RDWR);
            out.Dropped = true;
            out.Frames.clear();
            out.Bytes = 0;
            return;
        }
    }
    out.Ready.notify_one();
}

void ReleaseMemModule(void)
{
    if (s_ServerMemModId < 0)
        return;
    QN_MemModUnRegister(s_ServerMemModId);
    int32_t mine = s_ServerMemModId;
    __atomic_compare_exchange_n(&g_MemModId, &mine, -1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    s_ServerMemModId = -1;
}

int StartListener(QN_CHANNEL_SERVER *S, bool IsConfig, uint16_t ListenPort)
{
    QN_SOCKET sock = _QN_DispatchCreateListenSock(ListenPort);
    if (sock < 0) {
        if (IsConfig)
            QN_FILE_LOG_AT(ERROR, "failed to create config listen sock!\n");
        else
            QN_FILE_LOG_AT(ERROR, "failed to create notify listen sock! retcode=%d\n", sock);
        return -EINVAL;
    }
    S->Kind = IsConfig ? "config" : "notify";
    S->PeerAllowed = OwnerMayConnect;
    S->LogAccept = IsConfig ? LogAcceptConfig : LogAcceptNotify;
    S->Serve = IsConfig ? ServeConfig : ServeNotify;
    S->Opened = IsConfig ? nullptr : OpenNotify;
    S->Closing = IsConfig ? nullptr : CloseNotify;
    S->ThreadName = IsConfig ? NameConfig : NameNotify;
    // A notify client waits for what the datapath pushes: silence is its normal state.
    S->NoIdleLimit = !IsConfig;
    S->MaxConn = QN_DISPATCH_MAX_CONN;
    S->UserConns = QN_DISPATCH_USER_CONNS;
    int ret = QN_ChannelServerStart(S, sock, IsConfig ? "configListen" : "notifyListen");
    if (ret != 0) {
        QN_FILE_LOG_AT(ERROR, "failed to create %s listen thread! retcode=%d\n", S->Kind, ret);
        return -ESRCH;
    }
    return 0;
}

void StopPorts(void)
{
    QN_ChannelServerStop(&g_DispatchNotifyCtx);
    QN_ChannelServerStop(&g_DispatchConfigCtx);
}

} // namespace

int QN_DispatchServerInit(uint32_t BigBufCnt, uint32_t BigBufSize)
{
    (void)BigBufCnt;
    (void)BigBufSize;
    QN_MutexGuard guard(&s_ServerLock);
    if (s_ServerRunning) {
        QN_FileLog("<QNLog:Info:Dispath Server already loaded!\n");
        return 0;
    }
    QN_AtomicSet(&s_QN_DispatchServerIsStoping, 0);
    QN_AtomicSet(&s_QN_DispatchServerThreadNum, 0);

    int mod = QN_MemModRegister("dispatch_server", sizeof("dispatch_server") - 1);
    if (mod < 0) {
        QN_FILE_LOG_AT(ERROR, "failed to register dispatch memory! retcode=%d\n", mod);
        return mod;
    }
    s_ServerMemModId = mod;
    __atomic_store_n(&g_MemModId, mod, __ATOMIC_RELEASE);

    int ret = QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_DISPATCH, _QN_DispatchModFunc);
    if (ret != 0 && QN_DispatchGetModuleFunc(QN_DISPATCH_MOD_DISPATCH) != _QN_DispatchModFunc) {
        QN_FILE_LOG_AT(ERROR, "failed to add dispatch module function! retcode=%d\n", ret);
        ReleaseMemModule();
        return ret;
    }

    uint16_t configPort = 0, notifyPort = 0;
    QN_DispatchGetServerPort(&configPort, &notifyPort);
    ret = StartListener(&g_DispatchConfigCtx, true, configPort);
    if (ret == 0)
        ret = StartListener(&g_DispatchNotifyCtx, false, notifyPort);
    if (ret != 0) {
        StopPorts();
        QN_DispatchDelModuleFunc(QN_DISPATCH_MOD_DISPATCH, _QN_DispatchModFunc);
        ReleaseMemModule();
        return ret;
    }
    s_ServerRunning = true;
    QN_FileLog("<QNLog:Info:Dispath Server loaded!\n");
    return 0;
}

void QN_DispatchServerExit(void)
{
    QN_MutexGuard guard(&s_ServerLock);
    QN_AtomicSet(&s_QN_DispatchServerIsStoping, 1);

    int waits = 0;
    while (QN_AtomicRead(&s_QN_DispatchNotifyRefNum) != 0 && waits < 100) {
        usleep(20000);
        waits++;
    }
    if (QN_AtomicRead(&s_QN_DispatchNotifyRefNum) != 0)
        QN_FileLog("<%s%s>%s Sleep more than 2 seconds, a deadlock may exist. s_QN_DispatchNotifyRefNum:%d.\n",
                   "QNLog:Error", "", "", QN_AtomicRead(&s_QN_DispatchNotifyRefNum));

    StopPorts();
    if (QN_AtomicRead(&s_QN_DispatchServerThreadNum) != 0)
        QN_FileLog("<%s%s>%s Sleep more than 2 seconds, a deadlock may exist. s_QN_DispatchServerThreadNum:%d.\n",
                   "QNLog:Error", "", "", QN_AtomicRead(&s_QN_DispatchServerThreadNum));

    // Every slot is closed now, so a notification that outlived the wait above ends quickly;
    // its frame belongs to the memory module, which must outlive it.
    for (waits = 0; QN_AtomicRead(&s_QN_DispatchNotifyRefNum) != 0 && waits < 500; waits++)
        usleep(20000);
    QN_DispatchDelModuleFunc(QN_DISPATCH_MOD_DISPATCH, _QN_DispatchModFunc);
    if (QN_AtomicRead(&s_QN_DispatchNotifyRefNum) == 0)
        ReleaseMemModule();
    s_ServerRunning = false;
    QN_FileLog("<QNLog:Info:Dispath Server unloaded!\n");
}

int QN_DispatchAddModuleFunc(uint8_t Module, QN_DISPATCH_FUNC ModNotifyFunc)
{
    if (Module >= QN_DISPATCH_MOD_MAX)
        return -EINVAL;
    QN_DISPATCH_FUNC expected = nullptr;
    if (__atomic_compare_exchange_n(&g_DispatchFunc[Module], &expected, ModNotifyFunc, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return 0;
    return -EBADE;
}

void QN_DispatchDelModuleFunc(uint8_t Module, QN_DISPATCH_FUNC ModNotifyFunc)
{
    if (Module >= QN_DISPATCH_MOD_MAX)
        return;
    QN_DISPATCH_FUNC expected = ModNotifyFunc;
    (void)__atomic_compare_exchange_n(&g_DispatchFunc[Module], &expected, nullptr, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE);
}

QN_DISPATCH_FUNC QN_DispatchGetModuleFunc(uint8_t Module)
{
    if (Module >= QN_DISPATCH_MOD_MAX)
        return nullptr;
    return __atomic_load_n(&g_DispatchFunc[Module], __ATOMIC_ACQUIRE);
}

namespace {

// RootOnly: the frame carries secrets and goes to root's clients only, never to the owner's.
int DispatchNotifyTo(uint8_t Module, uint16_t Type, const void *Info, uint32_t Size, bool RootOnly)
{
    QN_AtomicInc(&s_QN_DispatchNotifyRefNum);
    int result = 0;
    QN_DISPATCH_DESC *desc = nullptr;
    const bool anyClient = QN_ChannelServerConnCount(&g_DispatchNotifyCtx) > 0;

    if (QN_AtomicRead(&s_QN_DispatchServerIsStoping) != 0 || !anyClient)
        goto out;
    if (Size > QN_DISPATCH_FRAME_MAX - QN_DISPATCH_HDR_LEN) {
        QN_FILE_LOG_AT(ERROR, "Refuse notification of %u bytes, the limit is %u\n", Size,
                       QN_DISPATCH_FRAME_MAX - QN_DISPATCH_HDR_LEN);
        result = -EMSGSIZE;
        goto out;
    }
    desc = _QN_DispatchAllocDescIn(s_ServerMemModId, Size + QN_DISPATCH_HDR_LEN);
    if (desc == nullptr) {
        QN_FILE_LOG_AT(ERROR, "Fail to allocate memory!\n");
        result = -ENOMEM;
        goto out;
    }
    QN_DispatchInitHdr(desc, Module, Type);
    result = QN_DispatchPut(desc, Info, Size);
    if (result != 0) {
        QN_FILE_LOG_AT(ERROR, "Fail to put info! retcode=%d\n", result);
        goto out;
    }
    {
        // Every client's sender holds the frame until it has gone out; the last one frees it.
        const std::shared_ptr<QN_DISPATCH_DESC> frame(desc, QN_DispatchFreeDesc);
        desc = nullptr;
        for (int i = 0; i < QN_CHANNEL_CONN_ROOM; i++)
            QueueNotify(i, frame, RootOnly);
    }
out:
    QN_DispatchFreeDesc(desc);
    QN_AtomicDec(&s_QN_DispatchNotifyRefNum);
    return result;
}

} // namespace

int QN_DispatchNotify(uint8_t Module, uint16_t Type, const void *Info, uint32_t Size)
{
    return DispatchNotifyTo(Module, Type, Info, Size, false);
}

int QN_DispatchNotifyRoot(uint8_t Module, uint16_t Type, const void *Info, uint32_t Size)
{
    return DispatchNotifyTo(Module, Type, Info, Size, true);
}

void QN_DispatchServerSetOwner(uid_t Uid)
{
    __atomic_store_n(&s_OwnerUid, Uid, __ATOMIC_RELAXED);
}

uint32_t QN_DispatchRequestUid(void)
{
    return t_RequestUid;
}

uid_t QN_DispatchServerGetOwner(void)
{
    return __atomic_load_n(&s_OwnerUid, __ATOMIC_RELAXED);
}
