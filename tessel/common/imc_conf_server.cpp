#include "tessel/common/imc_conf_server.h"

#include <errno.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include "tessel/common/imc_report_client.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/common/qn_log_ratelimit.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/common/qn_log.h"

namespace {

QN_IMC_CONF_ENTRY_TABLE sg_ImcConfServer;
QN_DPCONF_FUNC sg_DpConfCommFunc[QN_IMC_MOD_LAST];

// Serialises start and release.
QN_MUTEX_T s_ServerLock = QN_MUTEX_INITIALIZER;
bool s_ServerRunning = false;
bool s_HoldsFlexMsgRef = false;

const char kThreadName[] = "QN_DpConf";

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
    // No time-out on accept: the listener sleeps until a peer connects, and its stop shuts the
    // socket down, which ends a waiting accept at once.
    if (QN_Bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        QN_FileLog("<QNLog:Error:Fail to bind to port %d", Port);
    } else {
        QN_ImcSetSockKeepalive(sock);
        if (QN_Listen(sock, 3) == 0)
            return sock;
        QN_FileLog("<QNLog:Error:Fail to listen on port %d", Port);
    }
    QN_SocketClose(sock);
    return -1;
}

void LogAccept(const struct sockaddr_in *Peer)
{
    QN_FILE_LOG_AT(INFO, "Config Accept config socket, peer 0x%x:%d\n", ntohl(Peer->sin_addr.s_addr),
                   ntohs(Peer->sin_port));
}

void ThreadName(int Index, uint16_t PeerPort, char *Buf, size_t Len)
{
    (void)PeerPort;
    snprintf(Buf, Len, "%s%d", kThreadName, Index);
}

bool QuietEnd(int Ret)
{
    return Ret == -EREMOTEIO || Ret == -ECONNRESET || Ret == -ESRCH;
}

void _QN_ImcConfServerClientThread(QN_IMC_CONF_ENTRY *Entry)
{
    const uint16_t peerPort = Entry->Port;
    QN_FileLog("<QNLog:Info:_QN_ImcConfServerClientThread start\n");
    QN_RcuRegisterThread();
    QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
    if (msg == nullptr)
        QN_FILE_LOG_AT(ERROR, "Alloc memory failed, abort connection with peer port %u\n", peerPort);
    while (msg != nullptr && !QN_ThreadShouldStop(Entry->Task)) {
        if (msg->FlexBuf == nullptr && QN_FlexMsgAllocData(msg) == nullptr)
            break;
        QN_FlexMsgResetDataLen(msg);
        int ret = _QN_ImcConfServerRecv(Entry, msg);
        if (ret != 0) {
            // Whatever was refused, the rest of its frame is still in the stream: reading on
            // would take payload bytes for headers. The connection ends; the client reconnects.
            if (QuietEnd(ret))
                QN_FILE_LOG_AT(WARN, "Recv failed, the peer (port %u) is closed\n", peerPort);
            else
                QN_FILE_LOG_AT(WARN, "Close the connection with peer (port %u) after a refused request: %d\n", peerPort,
                               ret);
            break;
        }
        ret = _QN_ImcConfServerDispatch(msg);
        if (msg->FlexBuf == nullptr && (ret != -ENOMEM || QN_FlexMsgAllocData(msg) == nullptr))
            break;
        if (msg->FlexBuf == nullptr || msg->Pos < QN_IMC_HDR_LEN)
            QN_ImcReplyInitHdr(msg, ret <= 0 ? ret : -EINVAL);
        // A send that stays blocked fails: a client that does not read its replies is dropped.
        ret = QN_ImcSendAll(Entry->Sock, msg);
        if (ret != 0) {
            QN_FILE_LOG_AT(ERROR, "Send reply to peer(port %u) failed : %s\n", peerPort, strerror(-ret));
            break;
        }
    }
    QN_RcuUnregisterThread();
    QN_FlexMsgFree(msg);
}

} // namespace

int _QN_ImcConfServerRecv(QN_IMC_CONF_ENTRY *Entry, QN_FLEXIBLE_MSG *FlexMsg)
{
    QN_CHANNEL_RECV recv;
    QN_ChannelServerRecvLimits(Entry, &recv, -EREMOTEIO);
    int ret = QN_FlexMsgDataMaybePull(FlexMsg, QN_IMC_HDR_LEN) ? 0 : -ENOMEM;
    if (ret == 0)
        ret = QN_ChannelRecvAll(Entry->Sock, FlexMsg->FlexBuf + FlexMsg->Pos, QN_IMC_HDR_LEN, &recv);
    if (ret != 0) {
        if (!QuietEnd(ret))
            QN_FILE_LOG_AT(ERROR, "Fail to receive config messages from peer (port %u): %s\n", Entry->Port,
                           strerror(-ret));
        return ret;
    }
    FlexMsg->Pos += QN_IMC_HDR_LEN;
    QN_IMC_REQ_HDR hdr;
    memcpy(&hdr, FlexMsg->FlexBuf, sizeof(hdr));
    ret = QN_ImcReqHdrCheck(&hdr);
    if (ret == -EINVAL) {
        QN_FILE_LOG_AT(ERROR, "QN_ConfCheckCommHdr failed, the configurations is invaild from peer(port %u)\n",
                       Entry->Port);
        return -EINVAL;
    }
    if (ret != 0) {
        QN_FILE_LOG_AT(ERROR,
                       "Refuse a request of %llu bytes from peer(port %u), mod: %d, action : %d, the "
                       "limit is %llu\n",
                       static_cast<unsigned long long>(hdr.PayloadBytes), Entry->Port, hdr.Mod, hdr.OpType,
                       static_cast<unsigned long long>(QN_IMC_PAYLOAD_MAX));
        return -EMSGSIZE;
    }
    if (hdr.PayloadBytes == 0)
        return 0;
    const size_t len = static_cast<size_t>(hdr.PayloadBytes);
    ret = QN_FlexMsgDataMaybePull(FlexMsg, len) ? 0 : -ENOMEM;
    if (ret == 0)
        ret = QN_ChannelRecvAll(Entry->Sock, FlexMsg->FlexBuf + FlexMsg->Pos, len, &recv);
    if (ret == 0) {
        FlexMsg->Pos += len;
        return 0;
    }
    if (!QuietEnd(ret))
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

    uint16_t configPort = 0;
    QN_ImcGetServerPort(&configPort, nullptr);
    QN_SOCKET sock = _QN_ImcConfServerGetListenSock(configPort);
    if (sock < 0) {
        QN_FileLog("<QNLog:Error:failed to create config listen sock!\n");
        ret = -EINVAL;
        goto fail;
    }
    ret = QN_ImcConfRegister(QN_IMC_MOD_CTRL, QN_ImcConfCtrlHandler);
    if (ret != 0) {
        QN_FileLog("<QNLog:Error:failed to QN_ImcConfRegister!\n");
        QN_SocketClose(sock);
        goto fail;
    }
    // Only root configures the datapath.
    sg_ImcConfServer.Kind = "config";
    sg_ImcConfServer.LogAccept = LogAccept;
    sg_ImcConfServer.Serve = _QN_ImcConfServerClientThread;
    sg_ImcConfServer.ThreadName = ThreadName;
    QN_FileLog("<QNLog:Info:_QN_ImcConfServerConfigThread start\n");
    ret = QN_ChannelServerStart(&sg_ImcConfServer, sock, kThreadName);
    if (ret != 0) {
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
    QN_ChannelServerStop(&sg_ImcConfServer);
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
        QN_ImcReplyInitHdr(FlexMsg, -ENOSYS);
        return -ENOSYS;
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
