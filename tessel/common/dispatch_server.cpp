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

#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/common/qn_log_ratelimit.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/sock_peer_uid.h"
#include "tessel/common/qn_log.h"

QN_DISPATCH_CONFIG_CTX g_DispatchConfigCtx = {-1, {-1, -1, -1}, {0, 0, 0}, {}, {}};
QN_DISPATCH_NOTIFY_CTX g_DispatchNotifyCtx = {-1, {-1, -1, -1}, {0, 0, 0}, {}, {}};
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
QN_RATELIMIT_STATE_S s_RefuseLogLimit = {5, 10, 0, 0, {0, 0}, 0};

// What a connection slot needs besides the fields of the context. Lock serialises everything
// that writes to or closes the slot's socket: a notification's send, the slot thread's close
// and the stop's shutdown. So two notifications never interleave on one connection, and a
// descriptor number that was closed and reused elsewhere is never written to.
struct Slot {
    QN_MUTEX_T Lock = QN_MUTEX_INITIALIZER;
    bool Ended = false; // the slot's thread has finished and waits to be joined; atomic access
};

struct Port {
    QN_DISPATCH_CONFIG_CTX *Ctx;
    bool IsConfig;
    const char *Kind; // "config" or "notify"
    Slot Slots[QN_DISPATCH_MAX_CONN];
    struct ConnArg {
        Port *Owner;
        int Index;
    } Args[QN_DISPATCH_MAX_CONN];
};

Port s_ConfigPort = {&g_DispatchConfigCtx, true, "config", {}, {}};
Port s_NotifyPort = {&g_DispatchNotifyCtx, false, "notify", {}, {}};

bool PeerAllowed(QN_SOCKET Sock, const Port *P, const char *Addr, uint16_t PeerPort)
{
    uint32_t uid = 0;
    int ret = QN_SockPeerUid(Sock, &uid);
    const uid_t owner = __atomic_load_n(&s_OwnerUid, __ATOMIC_RELAXED);
    if (ret == 0 && (uid == 0 || (owner != QN_DISPATCH_NO_OWNER && uid == owner)))
        return true;
    if (QN_LogRatelimit(&s_RefuseLogLimit, __func__)) {
        if (ret != 0)
            QN_FILE_LOG_AT(WARN, "Refuse %s socket, peer %s:%u: its user is unknown(%d)\n", P->Kind, Addr, PeerPort,
                           ret);
        else
            QN_FILE_LOG_AT(WARN, "Refuse %s socket, peer %s:%u of uid %u\n", P->Kind, Addr, PeerPort, uid);
    }
    return false;
}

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
    // A waiting accept returns every half second, so the listener sees its stop flag.
    struct timeval tv = {0, 500000};
    ret = QN_SetSockOpt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (ret != 0)
        QN_FILE_LOG_AT(INFO, "Fail to set SO_RCVTIMEO! retcode=%d\n", ret);
    QN_DispatchSetSockKeepalive(sock);
    ret = QN_Listen(sock, 5);
    if (ret != 0) {
        QN_FILE_LOG_AT(ERROR, "Fail to listen on port %d! retcode=%d\n", ListenPort, ret);
        QN_SocketClose(sock);
        return -1;
    }
    return sock;
}

void CloseSlot(Port *P, int I)
{
    QN_MutexGuard guard(&P->Slots[I].Lock);
    if (P->Ctx->ConnSock[I] >= 0)
        QN_SocketClose(P->Ctx->ConnSock[I]);
    // Read without the lock by QN_DispatchNotify's quick test for clients.
    __atomic_store_n(&P->Ctx->ConnSock[I], -1, __ATOMIC_RELAXED);
    P->Ctx->ConnPort[I] = 0;
}

// Joins the threads of slots that have ended, so their slots can be taken again.
void ReapSlots(Port *P)
{
    for (int i = 0; i < QN_DISPATCH_MAX_CONN; i++) {
        if (P->Ctx->ConnTask[i].Tid != 0 && __atomic_load_n(&P->Slots[i].Ended, __ATOMIC_ACQUIRE)) {
            pthread_join(P->Ctx->ConnTask[i].Tid, nullptr);
            P->Ctx->ConnTask[i].Tid = 0;
            __atomic_store_n(&P->Slots[i].Ended, false, __ATOMIC_RELAXED);
        }
    }
}

void *ConnThread(void *Arg)
{
    auto *arg = static_cast<Port::ConnArg *>(Arg);
    Port *p = arg->Owner;
    const int i = arg->Index;
    QN_DISPATCH_CONFIG_CTX *ctx = p->Ctx;
    const QN_SOCKET sock = ctx->ConnSock[i];
    const uint16_t peerPort = ctx->ConnPort[i];

    QN_AtomicInc(&s_QN_DispatchServerThreadNum);
    QN_RcuRegisterThread();
    QN_DISPATCH_DESC *desc = _QN_DispatchAllocDescIn(s_ServerMemModId, QN_DISPATCH_DEFAULT_BUF_SIZE);
    if (desc == nullptr) {
        if (p->IsConfig)
            QN_FILE_LOG_AT(ERROR, "Fail to allocate memory, abort connection with peer port %u\n", peerPort);
        else
            QN_FILE_LOG_AT(ERROR, "Fail to allocate memory abort connection with peer port %u\n", peerPort);
    }
    while (desc != nullptr && !(p->IsConfig && QN_ThreadShouldStop(ctx->ConnTask[i]))) {
        memset(desc->Buff, 0, desc->Size);
        int ret = QN_DispatchRecv(sock, desc, FALSE);
        if (ret != 0) {
            if (ret == QN_ERR_COMMON_PEER_SOCKET_CLOSED)
                QN_FILE_LOG_AT(INFO, "Peer sokect is closed, peer port %u\n", peerPort);
            else
                QN_FILE_LOG_AT(INFO,
                               "Fail to receive %s messages, maybe socket is closed! peer port %u "
                               "retcode=%d\n",
                               p->Kind, peerPort, ret);
            break;
        }
        QN_DISPATCH_FUNC func = QN_DispatchGetModuleFunc(QN_DispatchHeader(desc)->Module);
        if (!p->IsConfig) {
            // Notify connections only take frames; the handler's result is the next buffer.
            if (func != nullptr) {
                QN_DISPATCH_DESC *next = func(desc);
                if (next != nullptr)
                    desc = next;
            }
            continue;
        }
        QN_DISPATCH_DESC *reply = desc;
        if (func != nullptr)
            reply = func(desc);
        else
            QN_DispatchSetRetCode(desc, -1);
        if (reply != nullptr)
            desc = reply;
        ret = reply != nullptr ? QN_DispatchSend(sock, desc) : -EINVAL;
        if (ret != 0) {
            QN_FILE_LOG_AT(INFO,
                           "Fail to send config messages, maybe socket is closed! peer port %u "
                           "retcode=%d\n",
                           peerPort, ret);
            break;
        }
    }
    QN_DispatchFreeDesc(desc);
    CloseSlot(p, i);
    QN_RcuUnregisterThread();
    QN_AtomicDec(&s_QN_DispatchServerThreadNum);
    __atomic_store_n(&p->Slots[i].Ended, true, __ATOMIC_RELEASE);
    return nullptr;
}

void *ListenThread(void *Arg)
{
    auto *p = static_cast<Port *>(Arg);
    QN_DISPATCH_CONFIG_CTX *ctx = p->Ctx;
    if (p->IsConfig)
        QN_AtomicInc(&s_QN_DispatchServerThreadNum);
    for (;;) {
        struct sockaddr_in peer;
        socklen_t peerLen = sizeof(peer);
        memset(&peer, 0, sizeof(peer));
        QN_SOCKET sock = -1;
        int ret = QN_Accept(ctx->ListenSock, reinterpret_cast<struct sockaddr *>(&peer), &peerLen, &sock);
        if (QN_ThreadShouldStop(ctx->ListenTask)) {
            if (ret == 0)
                QN_SocketClose(sock);
            break;
        }
        if (ret != 0) {
            // A failure that is not the half-second time-out (out of descriptors, say) would
            // repeat at once: pause before the next try.
            if (ret != -EAGAIN && ret != -4)
                (void)poll(nullptr, 0, 100);
            continue;
        }
        char addr[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof(addr));
        const uint16_t peerPort = ntohs(peer.sin_port);
        if (p->IsConfig)
            QN_FileLog("<QNLog:Info:Accept config socket, peer %s:%u\n", addr, peerPort);
        else
            QN_FileLog("<QNLog:Info:Accept notify socket, peer %s:%u\n", addr, peerPort);
        if (!PeerAllowed(sock, p, addr, peerPort)) {
            QN_SocketClose(sock);
            continue;
        }

        ReapSlots(p);
        int slot = -1;
        for (int i = 0; i < QN_DISPATCH_MAX_CONN && slot < 0; i++) {
            if (ctx->ConnTask[i].Tid == 0 && ctx->ConnSock[i] < 0)
                slot = i;
        }
        if (slot < 0) {
            QN_SocketClose(sock);
            continue;
        }
        if (!p->IsConfig) {
            // A client that stops reading must not hold a notification (and the thread that
            // sends it) forever: five blocked seconds fail the send.
            struct timeval tv = {1, 0};
            (void)QN_SetSockOpt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        }
        {
            QN_MutexGuard guard(&p->Slots[slot].Lock);
            __atomic_store_n(&ctx->ConnSock[slot], sock, __ATOMIC_RELAXED);
            ctx->ConnPort[slot] = peerPort;
        }
        char name[16];
        snprintf(name, sizeof(name), p->IsConfig ? "config%u" : "Notify%u", static_cast<unsigned>(peerPort));
        ret = QN_ThreadRun(&ctx->ConnTask[slot], nullptr, ConnThread, &p->Args[slot], name);
        if (ret != 0) {
            ctx->ConnTask[slot].Tid = 0;
            CloseSlot(p, slot);
        }
    }
    // The listening socket is closed by the stop, after this thread has been joined: the stop
    // shuts it down to end a waiting accept at once, which needs the number still valid.
    if (p->IsConfig)
        QN_AtomicDec(&s_QN_DispatchServerThreadNum);
    return nullptr;
}

// Stops the listeners, then ends every connection and joins its thread. Nothing of the server
// runs afterwards, so its memory can go.
void StopPorts(void)
{
    Port *ports[] = {&s_NotifyPort, &s_ConfigPort};
    for (Port *p : ports) {
        if (p->Ctx->ListenTask.Tid != 0) {
            QN_ThreadSetStop(&p->Ctx->ListenTask);
            shutdown(p->Ctx->ListenSock, SHUT_RDWR);
        }
    }
    for (Port *p : ports) {
        if (p->Ctx->ListenTask.Tid != 0) {
            pthread_join(p->Ctx->ListenTask.Tid, nullptr);
            p->Ctx->ListenTask.Tid = 0;
        }
        if (p->Ctx->ListenSock >= 0) {
            QN_SocketClose(p->Ctx->ListenSock);
            p->Ctx->ListenSock = -1;
        }
    }
    for (Port *p : ports) {
        for (int i = 0; i < QN_DISPATCH_MAX_CONN; i++) {
            QN_MutexGuard guard(&p->Slots[i].Lock);
            if (p->Ctx->ConnTask[i].Tid != 0)
                QN_ThreadSetStop(&p->Ctx->ConnTask[i]);
            if (p->Ctx->ConnSock[i] >= 0)
                shutdown(p->Ctx->ConnSock[i], SHUT_RDWR);
        }
    }
    for (Port *p : ports) {
        for (int i = 0; i < QN_DISPATCH_MAX_CONN; i++) {
            if (p->Ctx->ConnTask[i].Tid != 0) {
                pthread_join(p->Ctx->ConnTask[i].Tid, nullptr);
                p->Ctx->ConnTask[i].Tid = 0;
            }
            __atomic_store_n(&p->Slots[i].Ended, false, __ATOMIC_RELAXED);
        }
    }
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

int StartListener(Port *P, uint16_t ListenPort, const char *ThreadName)
{
    QN_DISPATCH_CONFIG_CTX *ctx = P->Ctx;
    ctx->ListenSock = _QN_DispatchCreateListenSock(ListenPort);
    if (ctx->ListenSock < 0) {
        if (P->IsConfig)
            QN_FILE_LOG_AT(ERROR, "failed to create config listen sock!\n");
        else
            QN_FILE_LOG_AT(ERROR, "failed to create notify listen sock! retcode=%d\n", ctx->ListenSock);
        return -EINVAL;
    }
    for (int i = 0; i < QN_DISPATCH_MAX_CONN; i++) {
        ctx->ConnSock[i] = -1;
        ctx->ConnPort[i] = 0;
        ctx->ConnTask[i].Tid = 0;
        P->Args[i] = {P, i};
    }
    int ret = QN_ThreadRun(&ctx->ListenTask, nullptr, ListenThread, P, ThreadName);
    if (ret != 0) {
        ctx->ListenTask.Tid = 0;
        QN_FILE_LOG_AT(ERROR, "failed to create %s listen thread! retcode=%d\n", P->Kind, ret);
        QN_SocketClose(ctx->ListenSock);
        ctx->ListenSock = -1;
        return -3;
    }
    return 0;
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
    ret = StartListener(&s_ConfigPort, configPort, "configListen");
    if (ret == 0)
        ret = StartListener(&s_NotifyPort, notifyPort, "notifyListen");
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

int QN_DispatchNotify(uint8_t Module, uint16_t Type, const void *Info, uint32_t Size)
{
    QN_AtomicInc(&s_QN_DispatchNotifyRefNum);
    int result = 0;
    QN_DISPATCH_DESC *desc = nullptr;
    bool anyClient = false;
    for (int i = 0; i < QN_DISPATCH_MAX_CONN; i++)
        anyClient = anyClient || __atomic_load_n(&g_DispatchNotifyCtx.ConnSock[i], __ATOMIC_RELAXED) >= 0;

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
    for (int i = 0; i < QN_DISPATCH_MAX_CONN; i++) {
        Slot *slot = &s_NotifyPort.Slots[i];
        QN_MutexGuard guard(&slot->Lock);
        const QN_SOCKET sock = g_DispatchNotifyCtx.ConnSock[i];
        if (sock < 0)
            continue;
        result = QN_DispatchSend(sock, desc);
        if (result != 0) {
            QN_FILE_LOG_AT(INFO, "Fail to send notify to socket[%d]! retcode=%d\n", i, result);
            // Part of the frame may have gone out: the stream cannot carry another frame. Ending
            // the connection makes the client reconnect instead of reading garbage.
            shutdown(sock, SHUT_RDWR);
        }
    }
out:
    QN_DispatchFreeDesc(desc);
    QN_AtomicDec(&s_QN_DispatchNotifyRefNum);
    return result;
}

void QN_DispatchServerSetOwner(uid_t Uid)
{
    __atomic_store_n(&s_OwnerUid, Uid, __ATOMIC_RELAXED);
}

uid_t QN_DispatchServerGetOwner(void)
{
    return __atomic_load_n(&s_OwnerUid, __ATOMIC_RELAXED);
}
