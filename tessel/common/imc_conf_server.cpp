#include "tessel/common/imc_conf_server.h"

#include <errno.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <mutex>

#include "tessel/common/imc_report_client.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/common/qn_log_ratelimit.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/sock_peer_uid.h"
#include "tessel/common/qn_log.h"

namespace {

QN_IMC_CONF_ENTRY_TABLE sg_ImcConfServer;
QN_DPCONF_FUNC sg_DpConfCommFunc[QN_IMC_MOD_LAST];

std::once_flag s_ConnLockInit;
// Serialises start and release.
QN_MUTEX_T s_ServerLock = QN_MUTEX_INITIALIZER;
bool s_ServerRunning = false;
bool s_HoldsFlexMsgRef = false;
// A connection thread that has finished and waits to be joined; atomic access.
bool s_ConnEnded[QN_IMC_CONF_MAX_CONN];
QN_RATELIMIT_STATE_S s_RefuseLogLimit = {5, 10, 0, 0, {0, 0}, 0};

const char kThreadName[] = "QN_DpConf";

void InitConnLock(void)
{
    std::call_once(s_ConnLockInit, [] { QN_SpinlockInit(&sg_ImcConfServer.ConnLock); });
}

void ResetEntry(QN_IMC_CONF_ENTRY *Entry)
{
    Entry->Sock = -1;
    Entry->Port = 0;
    Entry->Task.Tid = 0;
    Entry->Task.IsStop = TRUE;
}

// Only root configures the datapath.
bool PeerAllowed(QN_SOCKET Sock, uint32_t PeerAddr, uint16_t PeerPort)
{
    uint32_t uid = 0;
    int ret = QN_SockPeerUid(Sock, &uid);
    if (ret == 0 && uid == 0)
        return true;
    if (QN_LogRatelimit(&s_RefuseLogLimit, __func__)) {
        if (ret != 0)
            QN_FILE_LOG_AT(WARN, "Refuse config socket, peer 0x%x:%d: its user is unknown(%d)\n", PeerAddr, PeerPort,
                           ret);
        else
            QN_FILE_LOG_AT(WARN, "Refuse config socket, peer 0x%x:%d of uid %u\n", PeerAddr, PeerPort, uid);
    }
    return false;
}

QN_SOCKET _QN_ImcConfServerGetListenSock(uint16_t Port)
{
    QN_SOCKET sock = -1;
    int ret = QN_Socket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock);
    if (ret != 0) {
        QN_FileLog("<QNLog:Error:Fail to create listening socket :%d", ret);
        return -1;
    }
    int on = 1;
    ret = QN_SetSockOpt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (ret != 0)
        QN_FileLog("<QNLog:Info:Fail to set SO_REUSEADDR on socket: %d", ret);

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(Port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct timeval tv = {0, 500000};
    if (QN_Bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        QN_FileLog("<QNLog:Error:Fail to bind to port %d", Port);
    } else if (QN_SetSockOpt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        QN_FileLog("<QNLog:Error:Fail to _QN_ImcConfServerSetSocketTimeout");
    } else {
        QN_ImcSetSockKeepalive(sock);
        if (QN_Listen(sock, 3) == 0)
            return sock;
        QN_FileLog("<QNLog:Error:Fail to listen on port %d", Port);
    }
    QN_SocketClose(sock);
    return -1;
}

// Frees a connection entry and closes its socket (the close outside the lock).
void _QN_ImcConfServerPutFreeEntryId(QN_IMC_CONF_ENTRY *Entry)
{
    QN_SOCKET sock;
    {
        QN_SpinGuard guard(&sg_ImcConfServer.ConnLock);
        sock = Entry->Sock;
        Entry->Sock = -1;
        Entry->Port = 0;
    }
    if (sock >= 0)
        QN_SocketClose(sock);
}

// Receives exactly Len bytes; the half-second receive time-outs are where a stop is noticed.
int _QN_ImcRecvAllAndCheckStop(QN_IMC_CONF_ENTRY *Entry, QN_FLEXIBLE_MSG *FlexMsg, size_t Len)
{
    if (!QN_FlexMsgDataMaybePull(FlexMsg, Len))
        return -ENOMEM;
    size_t got = 0;
    while (got < Len) {
        QN_LEN_ERR_T n = QN_Recv(Entry->Sock, FlexMsg->FlexBuf + FlexMsg->Pos + got, Len - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            return -121;
        if (n != -EAGAIN && n != -4)
            return n;
        if (QN_ThreadShouldStop(Entry->Task))
            return -3;
    }
    FlexMsg->Pos += Len;
    return 0;
}

bool QuietEnd(int Ret)
{
    return Ret == -121 || Ret == -ECONNRESET || Ret == -3;
}

// Sends the reply; blocked sends are retried until the stop flag is seen.
int SendReply(QN_IMC_CONF_ENTRY *Entry, const QN_FLEXIBLE_MSG *FlexMsg)
{
    size_t off = 0;
    while (off < FlexMsg->Pos) {
        QN_LEN_ERR_T n = QN_Send(Entry->Sock, FlexMsg->FlexBuf + off, FlexMsg->Pos - off, 0);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            return -121;
        if (n != -EAGAIN && n != -4)
            return n;
        if (QN_ThreadShouldStop(Entry->Task))
            return -3;
    }
    return 0;
}

void *_QN_ImcConfServerClientThread(void *Arg)
{
    auto *entry = static_cast<QN_IMC_CONF_ENTRY *>(Arg);
    const int index = static_cast<int>(entry - sg_ImcConfServer.ConnCtx);
    const uint16_t peerPort = entry->Port;
    QN_FileLog("<QNLog:Info:_QN_ImcConfServerClientThread start\n");
    QN_RcuRegisterThread();
    QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
    if (msg == nullptr)
        QN_FILE_LOG_AT(ERROR, "Alloc memory failed, abort connection with peer port %u\n", peerPort);
    while (msg != nullptr && !QN_ThreadShouldStop(entry->Task)) {
        if (msg->FlexBuf == nullptr && QN_FlexMsgAllocData(msg) == nullptr)
            break;
        QN_FlexMsgResetDataLen(msg);
        int ret = _QN_ImcConfServerRecv(entry, msg);
        if (ret != 0) {
            // Whatever was refused, the rest of its frame is still in the stream: reading on
            // would take payload bytes for headers. The connection ends; the client reconnects.
            if (QuietEnd(ret))
                QN_FILE_LOG_AT(WARN, "Recv failed, the peer (port %u) is closed\n", peerPort);
            else
                QN_FILE_LOG_AT(WARN,
                               "Close the connection with peer (port %u) after a refused request: "
                               "%d\n",
                               peerPort, ret);
            break;
        }
        ret = _QN_ImcConfServerDispatch(msg);
        if (msg->FlexBuf == nullptr && (ret != -ENOMEM || QN_FlexMsgAllocData(msg) == nullptr))
            break;
        if (msg->FlexBuf == nullptr || msg->Pos < QN_IMC_HDR_LEN)
            QN_ImcReplyInitHdr(msg, ret <= 0 ? ret : -EINVAL);
        ret = SendReply(entry, msg);
        if (ret == -3 || ret == -121)
            break;
        if (ret != 0)
            QN_FILE_LOG_AT(ERROR, "Send reply to peer(port %u) failed : %s\n", peerPort, strerror(-ret));
    }
    QN_RcuUnregisterThread();
    _QN_ImcConfServerPutFreeEntryId(entry);
    QN_FlexMsgFree(msg);
    __atomic_store_n(&s_ConnEnded[index], true, __ATOMIC_RELEASE);
    return nullptr;
}

// Joins the threads of entries that have ended, so their entries can be taken again.
void ReapEntries(void)
{
    for (int i = 0; i < QN_IMC_CONF_MAX_CONN; i++) {
        QN_IMC_CONF_ENTRY *e = &sg_ImcConfServer.ConnCtx[i];
        if (e->Task.Tid != 0 && __atomic_load_n(&s_ConnEnded[i], __ATOMIC_ACQUIRE)) {
            pthread_join(e->Task.Tid, nullptr);
            e->Task.Tid = 0;
            e->Task.IsStop = TRUE;
            __atomic_store_n(&s_ConnEnded[i], false, __ATOMIC_RELAXED);
        }
    }
}

QN_IMC_CONF_ENTRY *TakeEntry(QN_SOCKET Sock, uint16_t Port)
{
    QN_SpinGuard guard(&sg_ImcConfServer.ConnLock);
    for (auto &e : sg_ImcConfServer.ConnCtx) {
        if (e.Sock < 0 && e.Task.Tid == 0) {
            e.Sock = Sock;
            e.Port = Port;
            return &e;
        }
    }
    return nullptr;
}

void *_QN_ImcConfServerConfigThread(void *Arg)
{
    auto *listen = static_cast<QN_IMC_CONF_ENTRY *>(Arg);
    QN_FileLog("<QNLog:Info:_QN_ImcConfServerConfigThread start\n");
    while (!QN_ThreadShouldStop(listen->Task)) {
        struct sockaddr_in peer;
        socklen_t peerLen = sizeof(peer);
        memset(&peer, 0, sizeof(peer));
        QN_SOCKET sock = -1;
        int ret = QN_Accept(listen->Sock, reinterpret_cast<struct sockaddr *>(&peer), &peerLen, &sock);
        if (ret != 0) {
            // Anything but the half-second time-out would repeat at once: pause first.
            if (ret != -EAGAIN && ret != -4)
                (void)poll(nullptr, 0, 100);
            continue;
        }
        const uint32_t peerAddr = ntohl(peer.sin_addr.s_addr);
        const uint16_t peerPort = ntohs(peer.sin_port);
        QN_FILE_LOG_AT(INFO, "Config Accept config socket, peer 0x%x:%d\n", peerAddr, peerPort);
        if (!PeerAllowed(sock, peerAddr, peerPort)) {
            QN_SocketClose(sock);
            continue;
        }
        ReapEntries();
        QN_IMC_CONF_ENTRY *entry = TakeEntry(sock, peerPort);
        if (entry == nullptr) {
            QN_SocketClose(sock);
            continue;
        }
        struct timeval tv = {0, 500000};
        ret = QN_SetSockOpt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        if (ret != 0) {
            QN_FileLog("<QNLog:Info:Fail to set config socket receive timeout %d", ret);
            _QN_ImcConfServerPutFreeEntryId(entry);
            continue;
        }
        // Sends time out too, so a reply blocked by a client that does not read still lets the
        // thread see a stop.
        (void)QN_SetSockOpt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        const int index = static_cast<int>(entry - sg_ImcConfServer.ConnCtx);
        QN_FileLog("<QNLog:Info:_QN_CreateImcConfServerTask start\n");
        char name[QN_THREAD_NAME_MAX + 1];
        snprintf(name, sizeof(name), "%s%d", kThreadName, index);
        QN_FileLog("<QNLog:Debug:add a task id : %d\n", index);
        ret = QN_ThreadRun(&entry->Task, nullptr, _QN_ImcConfServerClientThread, entry, name);
        if (ret != 0) {
            QN_FileLog("<QNLog:Error:Fail to QN_ThreadRun %s\n", name);
            entry->Task.Tid = 0;
            entry->Task.IsStop = TRUE;
            _QN_ImcConfServerPutFreeEntryId(entry);
        }
    }
    // The release closes the listening socket after joining this thread (see StopThreads).
    return nullptr;
}

// Stops the listener and every connection thread and waits for them all.
void StopThreads(void)
{
    QN_IMC_CONF_ENTRY *listen = &sg_ImcConfServer.ListenCtx;
    if (listen->Task.Tid != 0) {
        // The shutdown ends a waiting accept at once; the socket is closed only after the join,
        // so the number stays the listener's while its thread may still use it.
        QN_ThreadSetStop(&listen->Task);
        shutdown(listen->Sock, SHUT_RDWR);
        pthread_join(listen->Task.Tid, nullptr);
    }
    if (listen->Sock >= 0)
        QN_SocketClose(listen->Sock);
    ResetEntry(listen);

    // Every connection socket times out its receives and sends each half second, when its
    // thread tests the stop flag: the joins below wait at most that long.
    for (auto &e : sg_ImcConfServer.ConnCtx) {
        if (e.Task.Tid != 0)
            QN_ThreadSetStop(&e.Task);
    }
    for (int i = 0; i < QN_IMC_CONF_MAX_CONN; i++) {
        QN_IMC_CONF_ENTRY *e = &sg_ImcConfServer.ConnCtx[i];
        if (e->Task.Tid != 0)
            pthread_join(e->Task.Tid, nullptr);
        e->Task.Tid = 0;
        e->Task.IsStop = TRUE;
        __atomic_store_n(&s_ConnEnded[i], false, __ATOMIC_RELAXED);
    }
}

} // namespace

int _QN_ImcConfServerRecv(QN_IMC_CONF_ENTRY *Entry, QN_FLEXIBLE_MSG *FlexMsg)
{
    int ret = _QN_ImcRecvAllAndCheckStop(Entry, FlexMsg, QN_IMC_HDR_LEN);
    if (ret != 0) {
        if (!QuietEnd(ret))
            QN_FILE_LOG_AT(ERROR, "Fail to receive config messages from peer (port %u): %s\n", Entry->Port,
                           strerror(-ret));
        return ret;
    }
    QN_IMC_REQ_HDR hdr;
    memcpy(&hdr, FlexMsg->FlexBuf, sizeof(hdr));
    if (!QN_ImcCheckReqHdr(&hdr)) {
        QN_FILE_LOG_AT(ERROR, "QN_ConfCheckCommHdr failed, the configurations is invaild from peer(port %u)\n",
                       Entry->Port);
        return -EINVAL;
    }
    if (hdr.PayloadBytes > QN_IMC_PAYLOAD_MAX) {
        QN_FILE_LOG_AT(ERROR,
                       "Refuse a request of %llu bytes from peer(port %u), mod: %d, action : %d, the "
                       "limit is %llu\n",
                       static_cast<unsigned long long>(hdr.PayloadBytes), Entry->Port, hdr.Mod, hdr.OpType,
                       static_cast<unsigned long long>(QN_IMC_PAYLOAD_MAX));
        return -EMSGSIZE;
    }
    if (hdr.PayloadBytes == 0)
        return 0;
    ret = _QN_ImcRecvAllAndCheckStop(Entry, FlexMsg, static_cast<size_t>(hdr.PayloadBytes));
    if (ret != 0 && !QuietEnd(ret))
        QN_FILE_LOG_AT(ERROR,
                       "Socket(peer port %u) receive a config failed, mod: %d, action : %d, length : "
                       "%zd, failed :%s\n",
                       Entry->Port, hdr.Mod, hdr.OpType, static_cast<ssize_t>(hdr.PayloadBytes), strerror(-ret));
    return ret;
}

int QN_ImcConfServerInit(void)
{
    QN_MutexGuard guard(&s_ServerLock);
    if (s_ServerRunning) {
        QN_FileLog("<QNLog:Info:IMC server run %s.\n", "already");
        return 0;
    }
    int ret = QN_FlexMsgInit();
    if (ret != 0) {
        QN_FileLog("<QNLog:Error:Failed to QN_FlexMsgInit\n");
        return ret;
    }
    s_HoldsFlexMsgRef = true;

    InitConnLock();
    ResetEntry(&sg_ImcConfServer.ListenCtx);
    for (auto &e : sg_ImcConfServer.ConnCtx)
        ResetEntry(&e);

    uint16_t configPort = 0;
    QN_ImcGetServerPort(&configPort, nullptr);
    QN_SOCKET sock = _QN_ImcConfServerGetListenSock(configPort);
    if (sock < 0) {
        QN_FileLog("<QNLog:Error:failed to create config listen sock!\n");
        ret = -EINVAL;
        goto fail;
    }
    sg_ImcConfServer.ListenCtx.Sock = sock;
    sg_ImcConfServer.ListenCtx.Port = configPort;

    ret = QN_ImcConfRegister(QN_IMC_MOD_CTRL, QN_ImcConfCtrlHandler);
    if (ret != 0) {
        QN_FileLog("<QNLog:Error:failed to QN_ImcConfRegister!\n");
        goto fail;
    }
    ret = QN_ThreadRun(&sg_ImcConfServer.ListenCtx.Task, nullptr, _QN_ImcConfServerConfigThread,
                       &sg_ImcConfServer.ListenCtx, kThreadName);
    if (ret != 0) {
        sg_ImcConfServer.ListenCtx.Task.Tid = 0;
        QN_FileLog("<QNLog:Error:failed to QN_ThreadRun!\n");
        goto fail;
    }
    s_ServerRunning = true;
    QN_FileLog("<QNLog:Info:IMC server run %s.\n", "successfully");
    return 0;

fail:
    s_ServerRunning = true; // so that the release below undoes every step
    QN_ImcConfServerRelease();
    return ret;
}

void QN_ImcConfServerRelease(void)
{
    QN_MutexGuard guard(&s_ServerLock);
    if (!s_ServerRunning)
        return;
    InitConnLock();
    StopThreads();
    QN_ImcConfUnregister(QN_IMC_MOD_CTRL);
    if (s_HoldsFlexMsgRef) {
        QN_FlexMsgRelease();
        s_HoldsFlexMsgRef = false;
    }
    s_ServerRunning = false;
    QN_FileLog("<QNLog:Warn:IMC server stop.");
}

int QN_ImcConfRegister(uint8_t Module, QN_DPCONF_FUNC Func)
{
    if (Module >= QN_IMC_MOD_LAST)
        return -EINVAL;
    __atomic_store_n(&sg_DpConfCommFunc[Module], Func, __ATOMIC_RELEASE);
    return 0;
}

void QN_ImcConfUnregister(uint8_t Module)
{
    if (Module >= QN_IMC_MOD_LAST)
        return;
    __atomic_store_n(&sg_DpConfCommFunc[Module], static_cast<QN_DPCONF_FUNC>(nullptr), __ATOMIC_RELEASE);
}

QN_DPCONF_FUNC _QN_ImcConfModuleFunc(uint8_t Module)
{
    if (Module >= QN_IMC_MOD_LAST)
        return nullptr;
    return __atomic_load_n(&sg_DpConfCommFunc[Module], __ATOMIC_ACQUIRE);
}

QN_ERR_T _QN_ImcConfServerDispatch(QN_FLEXIBLE_MSG *FlexMsg)
{
    if (FlexMsg == nullptr || FlexMsg->FlexBuf == nullptr || FlexMsg->Pos < QN_IMC_HDR_LEN)
        return -EINVAL;
    QN_DPCONF_FUNC func = _QN_ImcConfModuleFunc(QN_ImcRequestHdr(FlexMsg)->Mod);
    if (func == nullptr) {
        QN_ImcReplyInitHdr(FlexMsg, -38);
        return -38;
    }
    return func(FlexMsg);
}

QN_ERR_T QN_ImcConfCtrlHandler(QN_FLEXIBLE_MSG *FlexMsg)
{
    const uint16_t opType = QN_ImcRequestHdr(FlexMsg)->OpType;
    QN_ERR_T ret;
    switch (opType) {
    case QN_IMC_CONF_CTRL_OPTYPE_REPORT_INIT:
        ret = QN_ImcReportClientInit();
        break;
    case QN_IMC_CONF_CTRL_OPTYPE_REPORT_RELEASE:
        QN_ImcReportClientRelease();
        ret = 0;
        break;
    case QN_IMC_CONF_CTRL_OPTYPE_STOP_CONF_SERVER:
        ret = 0;
        break;
    default:
        ret = -EINVAL;
        break;
    }
    if (ret > 0)
        ret = -ret;
    QN_ImcReplyInitHdr(FlexMsg, ret);
    return ret;
}
