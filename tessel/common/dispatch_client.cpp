#include "tessel/common/dispatch_client.h"

#include <errno.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tessel/linux-uspace/channel_sock.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/linux-uspace/sock_peer_uid.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_time.h"
#include "tessel/common/qn_log.h"

QN_SOCKET g_DispatchConfigSock = -1;
// Static, so a request made before the start or after the stop meets a valid lock.
QN_MUTEX_T g_ConfigMutexLock = QN_MUTEX_INITIALIZER;
QN_DISPATCH_NOTIFY_ENTRY g_DispatchNotify = {-1, {}};
QN_DISPATCH_FUNC g_DispatchClientFunc[QN_DISPATCH_MOD_MAX];

namespace {

const char kLoopback[] = "127.0.0.1";
// Set by clients that run as another user: any user may bind a loopback port first.
BOOL s_RequireRootServer = FALSE;
constexpr int kConnectTries = 5;
constexpr int kConnectWaitMs = 2000;
constexpr auto kReconnectPause = std::chrono::seconds(2);
constexpr uint64_t kSlowMs = 2000;

BOOL s_DispatchClientInited = FALSE;
int32_t s_ClientMemModId = -1;
// Serialises start and stop.
QN_MUTEX_T s_ClientLock = QN_MUTEX_INITIALIZER;

// Guards the notify socket: the receiver replaces it, replies are sent on it from other
// threads and the stop shuts it down. The stop also wakes the receiver's reconnect pause.
std::mutex s_NotifyLock;
std::condition_variable s_NotifyWake;

bool NotifyStopping(void)
{
    return __atomic_load_n(&g_DispatchNotify.Thread.IsStop, __ATOMIC_ACQUIRE) != FALSE;
}

void ReleaseMemModule(void)
{
    if (s_ClientMemModId < 0)
        return;
    QN_MemModUnRegister(s_ClientMemModId);
    int32_t mine = s_ClientMemModId;
    __atomic_compare_exchange_n(&g_MemModId, &mine, -1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    s_ClientMemModId = -1;
}

// Reconnects the notify connection, every 2 s, until it succeeds or the client stops.
void ReconnectNotify(void)
{
    {
        std::lock_guard<std::mutex> guard(s_NotifyLock);
        if (g_DispatchNotify.Sock >= 0)
            QN_SocketClose(g_DispatchNotify.Sock);
        g_DispatchNotify.Sock = -1;
    }
    while (!NotifyStopping()) {
        uint16_t notifyPort = 0;
        QN_DispatchGetServerPort(nullptr, &notifyPort);
        QN_SOCKET sock = -1;
        if (_QN_DispatchConnect(kLoopback, notifyPort, &sock) == 0) {
            std::lock_guard<std::mutex> guard(s_NotifyLock);
            if (NotifyStopping()) {
                QN_SocketClose(sock);
                return;
            }
            g_DispatchNotify.Sock = sock;
            return;
        }
        std::unique_lock<std::mutex> lock(s_NotifyLock);
        s_NotifyWake.wait_for(lock, kReconnectPause, [] { return NotifyStopping(); });
    }
}

void *NotifyThread(void *Arg)
{
    (void)Arg;
    QN_DISPATCH_DESC *desc = _QN_DispatchAllocDescIn(s_ClientMemModId, QN_DISPATCH_DEFAULT_BUF_SIZE);
    if (desc == nullptr)
        QN_FILE_LOG_AT(ERROR, "Fail to allocate memory\n");
    while (desc != nullptr && !QN_ThreadShouldStop(g_DispatchNotify.Thread)) {
        // Only this thread replaces or closes the socket, so it reads it without the lock.
        const QN_SOCKET sock = g_DispatchNotify.Sock;
        int ret = -EBADF;
        if (sock >= 0) {
            memset(desc->Buff, 0, desc->Size);
            ret = QN_DispatchRecv(sock, desc, FALSE);
        }
        if (ret == 0) {
            QN_DISPATCH_FUNC func = QN_DispatchClientGetModuleFunc(QN_DispatchHeader(desc)->Module);
            if (func != nullptr)
                (void)func(desc);
            continue;
        }
        if (ret == QN_ERR_COMMON_PEER_SOCKET_CLOSED)
            QN_FILE_LOG_AT(INFO, "Peer sokect is closed\n");
        else
            QN_FILE_LOG_AT(INFO, "Fail to receive notify messages, maybe socket is closed! retcode=%d\n", ret);
        ReconnectNotify();
    }
    QN_DispatchFreeDesc(desc);
    std::lock_guard<std::mutex> guard(s_NotifyLock);
    if (g_DispatchNotify.Sock >= 0)
        QN_SocketClose(g_DispatchNotify.Sock);
    g_DispatchNotify.Sock = -1;
    return nullptr;
}

void CloseConfigSock(void)
{
    QN_MutexGuard guard(&g_ConfigMutexLock);
    if (g_DispatchConfigSock >= 0)
        QN_SocketClose(g_DispatchConfigSock);
    g_DispatchConfigSock = -1;
}

// Ends the receiver: marks it stopping, ends its current receive and its pause, and waits.
void StopNotifyThread(void)
{
    if (g_DispatchNotify.Thread.Tid == 0)
        return;
    {
        std::lock_guard<std::mutex> guard(s_NotifyLock);
        QN_ThreadSetStop(&g_DispatchNotify.Thread);
        if (g_DispatchNotify.Sock >= 0)
            shutdown(g_DispatchNotify.Sock, SHUT_RDWR);
    }
    s_NotifyWake.notify_all();
    pthread_join(g_DispatchNotify.Thread.Tid, nullptr);
    g_DispatchNotify.Thread.Tid = 0;
}

int ClientStart(bool WithNotify, const char *Func)
{
    QN_MutexGuard guard(&s_ClientLock);
    if (s_DispatchClientInited) {
        QN_FileLog("<QNLog:Info:Dispatch Client already inited!\n");
        return 0;
    }
    int ret = QN_MemModRegister("dispatch_client", sizeof("dispatch_client") - 1);
    if (ret < 0) {
        QN_FILE_LOG_FROM(ERROR, Func, "failed to register dispatch memory! retcode=%d\n", ret);
        return ret;
    }
    s_ClientMemModId = ret;
    __atomic_store_n(&g_MemModId, ret, __ATOMIC_RELEASE);

    uint16_t configPort = 0, notifyPort = 0;
    QN_DispatchGetServerPort(&configPort, &notifyPort);
    {
        QN_MutexGuard config(&g_ConfigMutexLock);
        ret = _QN_DispatchConnect(kLoopback, configPort, &g_DispatchConfigSock);
    }
    if (ret != 0) {
        QN_FILE_LOG_FROM(ERROR, Func, "Fail to connect to server! retcode=%d\n", ret);
        goto fail;
    }
    if (WithNotify) {
        QN_SOCKET sock = -1;
        ret = _QN_DispatchConnect(kLoopback, notifyPort, &sock);
        if (ret != 0) {
            QN_FILE_LOG_FROM(ERROR, Func, "failed to connect notify server! retcode=%d\n", ret);
            goto fail;
        }
        {
            std::lock_guard<std::mutex> notify(s_NotifyLock);
            g_DispatchNotify.Sock = sock;
        }
        ret = QN_ThreadRun(&g_DispatchNotify.Thread, nullptr, NotifyThread, &g_DispatchNotify, "NotifyClient");
        if (ret != 0) {
            g_DispatchNotify.Thread.Tid = 0;
            QN_FILE_LOG_FROM(ERROR, Func, "failed to create notify server! retcode=%d\n", ret);
            std::lock_guard<std::mutex> notify(s_NotifyLock);
            QN_SocketClose(g_DispatchNotify.Sock);
            g_DispatchNotify.Sock = -1;
            goto fail;
        }
    }
    s_DispatchClientInited = TRUE;
    QN_FileLog("<QNLog:Info:Dispath Client loaded!\n");
    return 0;

fail:
    CloseConfigSock();
    ReleaseMemModule();
    return ret;
}

} // namespace

int _QN_DispatchConnect(const char *IpAddr, uint16_t Port, QN_SOCKET *Sock)
{
    QN_SOCKET sock = -1;
    int ret = QN_Socket(AF_INET, SOCK_STREAM, 0, &sock);
    if (ret != 0) {
        QN_FILE_LOG_AT(ERROR, "Fail to create socket! retcode=%d\n", ret);
        return ret;
    }
    ret = QN_ChannelSetTimeouts(sock);
    if (ret != 0) {
        QN_SocketClose(sock);
        return ret;
    }
    QN_DispatchSetSockKeepalive(sock);

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(Port);
    if (IpAddr == nullptr || inet_pton(AF_INET, IpAddr, &addr.sin_addr) != 1) {
        QN_FILE_LOG_AT(ERROR, "Fail to convert ip address!\n");
        QN_SocketClose(sock);
        return -EINVAL;
    }

    char peer[64];
    snprintf(peer, sizeof(peer), "%s:%u", IpAddr, Port);
    ret = QN_ChannelConnect(sock, &addr, kConnectWaitMs, kConnectTries, peer);
    if (ret != 0) {
        QN_SocketClose(sock);
        return ret;
    }
    if (__atomic_load_n(&s_RequireRootServer, __ATOMIC_ACQUIRE) && QN_SockServerIsRoot(sock, kConnectWaitMs) != 0) {
        QN_FILE_LOG_AT(ERROR, "Dispatch server %s is not root's\n", peer);
        QN_SocketClose(sock);
        return -EACCES;
    }
    *Sock = sock;
    return 0;
}

void QN_DispatchClientRequireRootServer(BOOL Require)
{
    __atomic_store_n(&s_RequireRootServer, Require, __ATOMIC_RELEASE);
}

int QN_DispatchClientInit(void)
{
    return ClientStart(true, __func__);
}

int QN_DispatchClientInitNoNotify(void)
{
    return ClientStart(false, __func__);
}

void QN_DispatchClientExit(void)
{
    QN_MutexGuard guard(&s_ClientLock);
    StopNotifyThread();
    CloseConfigSock();
    ReleaseMemModule();
    s_DispatchClientInited = FALSE;
    QN_FileLog("<QNLog:Info:Dispath Client unloaded!\n");
}

BOOL QN_DispatchClientIsInited(void)
{
    return __atomic_load_n(&s_DispatchClientInited, __ATOMIC_ACQUIRE);
}

int QN_DispatchConfigure(QN_DISPATCH_DESC *Desc)
{
    if (Desc == nullptr || Desc->Buff == nullptr)
        return -EINVAL;
    const unsigned module = QN_DispatchHeader(Desc)->Module;
    const unsigned type = QN_DispatchHeader(Desc)->Type;

    const uint64_t lockStart = QN_GetCurrentUsecs();
    QN_MutexGuard guard(&g_ConfigMutexLock);
    const uint64_t locked = QN_GetCurrentUsecs();
    uint64_t sendUs = 0, recvUs = 0;

    uint16_t configPort = 0;
    QN_DispatchGetServerPort(&configPort, nullptr);
    int ret = 0;
    if (g_DispatchConfigSock < 0)
        ret = _QN_DispatchConnect(kLoopback, configPort, &g_DispatchConfigSock);
    if (ret == 0) {
        const uint64_t sendStart = QN_GetCurrentUsecs();
        ret = QN_DispatchSend(g_DispatchConfigSock, Desc);
        const uint64_t sent = QN_GetCurrentUsecs();
        sendUs = sent - sendStart;
        if (ret == 0) {
            memset(Desc->Buff, 0, Desc->Size);
            ret = QN_DispatchRecvReply(g_DispatchConfigSock, Desc);
            recvUs = QN_GetCurrentUsecs() - sent;
        }
    }
    const uint64_t lockMs = (locked - lockStart) / 1000, sendMs = sendUs / 1000, recvMs = recvUs / 1000;
    if (lockMs > kSlowMs || sendMs > kSlowMs || recvMs > kSlowMs)
        QN_FILE_LOG_AT(WARN,
                       "QN_DispatchConfigure: timeout! module=%u, type=%u, [lock=%ums, send=%ums, "
                       "recv=%ums]\n",
                       module, type, static_cast<unsigned>(lockMs), static_cast<unsigned>(sendMs),
                       static_cast<unsigned>(recvMs));
    if (ret < 0 && g_DispatchConfigSock >= 0) {
        QN_SocketClose(g_DispatchConfigSock);
        g_DispatchConfigSock = -1;
    }
    return ret;
}

void QN_DispatchNotifyReply(uint8_t Module, uint16_t Type, const void *Info, uint32_t Size)
{
    std::lock_guard<std::mutex> guard(s_NotifyLock);
    if (g_DispatchNotify.Sock < 0)
        return;
    if (Size > QN_DISPATCH_FRAME_MAX - QN_DISPATCH_HDR_LEN)
        return;
    QN_DISPATCH_DESC *desc = _QN_DispatchAllocDescIn(s_ClientMemModId, Size + QN_DISPATCH_HDR_LEN);
    if (desc == nullptr) {
        QN_FILE_LOG_AT(ERROR, "Fail to allocate memory\n");
        return;
    }
    QN_DispatchInitHdr(desc, Module, Type);
    // Sent under the lock, so two replies never interleave on the connection.
    if (QN_DispatchPut(desc, Info, Size) == 0)
        (void)QN_DispatchSend(g_DispatchNotify.Sock, desc);
    QN_DispatchFreeDesc(desc);
}

int QN_DispatchClientAddModuleFunc(uint8_t Module, QN_DISPATCH_FUNC ModNotifyFunc)
{
    if (Module >= QN_DISPATCH_MOD_MAX)
        return -EINVAL;
    QN_DISPATCH_FUNC expected = nullptr;
    if (__atomic_compare_exchange_n(&g_DispatchClientFunc[Module], &expected, ModNotifyFunc, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return 0;
    return -EBADE;
}

void QN_DispatchClientDelModuleFunc(uint8_t Module, QN_DISPATCH_FUNC ModNotifyFunc)
{
    if (Module >= QN_DISPATCH_MOD_MAX)
        return;
    QN_DISPATCH_FUNC expected = ModNotifyFunc;
    (void)__atomic_compare_exchange_n(&g_DispatchClientFunc[Module], &expected, nullptr, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE);
}

QN_DISPATCH_FUNC QN_DispatchClientGetModuleFunc(uint8_t Module)
{
    if (Module >= QN_DISPATCH_MOD_MAX)
        return nullptr;
    return __atomic_load_n(&g_DispatchClientFunc[Module], __ATOMIC_ACQUIRE);
}
