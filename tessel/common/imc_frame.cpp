#include "tessel/common/imc_frame.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/time.h>

#include "tessel/linux-uspace/channel_sock.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/common/qn_log.h"

namespace {

uint16_t s_ImcConfigPort = 55435;
uint16_t s_ImcReportPort = 55436;

constexpr int kMaxTries = 5;
constexpr int kConnectWaitMs = 1000;

// Appends Size bytes and adds them to the header's PayloadBytes (request and reply alike).
int AppendPayload(QN_FLEXIBLE_MSG *FlexMsg, const void *Data, size_t Size)
{
    if (FlexMsg == nullptr || FlexMsg->FlexBuf == nullptr || FlexMsg->Pos < QN_IMC_HDR_LEN)
        return -EINVAL;
    if (Size == 0)
        return 0;
    if (QN_FlexMsgSafeSetData(FlexMsg, Data, Size) != 0)
        return -ENOMEM;
    // The append may have moved the buffer: the header is read afresh.
    uint64_t bytes;
    memcpy(&bytes, FlexMsg->FlexBuf + offsetof(QN_IMC_REQ_HDR, PayloadBytes), sizeof(bytes));
    bytes += Size;
    memcpy(FlexMsg->FlexBuf + offsetof(QN_IMC_REQ_HDR, PayloadBytes), &bytes, sizeof(bytes));
    return 0;
}

} // namespace

void QN_ImcRequstInitHdr(QN_FLEXIBLE_MSG *FlexMsg, uint8_t Mod, uint16_t OpType)
{
    if (FlexMsg == nullptr)
        return;
    if (FlexMsg->FlexBuf == nullptr && QN_FlexMsgAllocData(FlexMsg) == nullptr)
        return;
    if (FlexMsg->Size < QN_IMC_HDR_LEN && QN_FlexMsgReallocData(FlexMsg, QN_IMC_HDR_LEN) == nullptr)
        return;
    // The reserved bytes are zeroed too: nothing of the heap travels to the peer.
    QN_IMC_REQ_HDR hdr;
    memset(&hdr, 0, sizeof(hdr));
    hdr.Mod = Mod;
    hdr.OpType = OpType;
    hdr.PayloadBytes = 0;
    memcpy(FlexMsg->FlexBuf, &hdr, sizeof(hdr));
    QN_FlexMsgSetDataLen(FlexMsg, QN_IMC_HDR_LEN);
}

QN_IMC_REQ_HDR *QN_ImcRequestHdr(const QN_FLEXIBLE_MSG *FlexMsg)
{
    return reinterpret_cast<QN_IMC_REQ_HDR *>(FlexMsg->FlexBuf);
}

BOOL QN_ImcCheckReqHdr(const QN_IMC_REQ_HDR *ReqHdr)
{
    return ReqHdr != nullptr && ReqHdr->Mod < QN_IMC_MOD_LAST;
}

int QN_ImcReqHdrCheck(const QN_IMC_REQ_HDR *Hdr)
{
    if (!QN_ImcCheckReqHdr(Hdr))
        return -EINVAL;
    return Hdr->PayloadBytes > QN_IMC_PAYLOAD_MAX ? -EMSGSIZE : 0;
}

int QN_ImcReplyHdrCheck(const QN_IMC_REPLY_HDR *Hdr)
{
    return Hdr->PayloadBytes > QN_IMC_PAYLOAD_MAX ? -EMSGSIZE : 0;
}

int QN_ImcDecode(QN_FLEXIBLE_MSG *FlexMsg, BOOL Reply, const uint8_t *Data, size_t Len, size_t *Used)
{
    if (FlexMsg == nullptr || Used == nullptr)
        return -EINVAL;
    *Used = 0;
    if (Len < QN_IMC_HDR_LEN)
        return -EREMOTEIO;
    uint64_t bytes;
    int ret;
    if (Reply) {
        QN_IMC_REPLY_HDR hdr;
        memcpy(&hdr, Data, sizeof(hdr));
        ret = QN_ImcReplyHdrCheck(&hdr);
        bytes = hdr.PayloadBytes;
    } else {
        QN_IMC_REQ_HDR hdr;
        memcpy(&hdr, Data, sizeof(hdr));
        ret = QN_ImcReqHdrCheck(&hdr);
        bytes = hdr.PayloadBytes;
    }
    if (ret != 0)
        return ret;
    if (bytes > Len - QN_IMC_HDR_LEN)
        return -EREMOTEIO;
    const size_t total = QN_IMC_HDR_LEN + static_cast<size_t>(bytes);
    // A reply answers the one request on its connection: nothing may follow it.
    if (Reply && Len > total)
        return -EPROTO;
    if (!QN_FlexMsgDataMaybePull(FlexMsg, total))
        return -ENOMEM;
    memcpy(FlexMsg->FlexBuf + FlexMsg->Pos, Data, total);
    FlexMsg->Pos += total;
    *Used = total;
    return 0;
}

int QN_ImcSafeSetRequestPayload(QN_FLEXIBLE_MSG *FlexMsg, const void *Data, size_t Size)
{
    return AppendPayload(FlexMsg, Data, Size);
}

int QN_ImcSafeSetReplyPayload(QN_FLEXIBLE_MSG *FlexMsg, const void *Data, size_t Size)
{
    return AppendPayload(FlexMsg, Data, Size);
}

QN_IMC_REPLY_HDR *QN_ImcReplyHdr(const QN_FLEXIBLE_MSG *FlexMsg)
{
    return reinterpret_cast<QN_IMC_REPLY_HDR *>(FlexMsg->FlexBuf);
}

char *QN_ImcReplyPayload(const QN_FLEXIBLE_MSG *FlexMsg)
{
    return FlexMsg->FlexBuf + QN_IMC_HDR_LEN;
}

void QN_ImcSetSockKeepalive(QN_SOCKET Sock)
{
    int on = 1, idle = 30, intvl = 3, cnt = 10;
    (void)QN_SetSockOpt(Sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    (void)QN_SetSockOpt(Sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    (void)QN_SetSockOpt(Sock, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl));
    (void)QN_SetSockOpt(Sock, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof(cnt));
}

int QN_ImcConnect(uint32_t Addr, uint16_t Port, QN_SOCKET *Fd)
{
    if (Fd == nullptr)
        return -EINVAL;
    QN_SOCKET sock = -1;
    int ret = QN_Socket(AF_INET, SOCK_STREAM, 0, &sock);
    if (ret != 0) {
        QN_FileLog("<QNLog:Error:QN_Socket failed : %s\n", strerror(-ret));
        return ret;
    }
    ret = QN_ChannelSetTimeouts(sock);
    if (ret != 0) {
        QN_SocketClose(sock);
        return ret;
    }
    QN_ImcSetSockKeepalive(sock);
    QN_FileLog("<QNLog:Debug:%s connect 0x%x:%u\n", __func__, Addr, Port);

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(Port);
    addr.sin_addr.s_addr = htonl(Addr);
    char peer[32];
    snprintf(peer, sizeof(peer), "0x%x:%u", Addr, Port);
    ret = QN_ChannelConnect(sock, &addr, kConnectWaitMs, kMaxTries, peer);
    if (ret != 0) {
        QN_SocketClose(sock);
        return ret;
    }
    *Fd = sock;
    return 0;
}

namespace {

// At least Len bytes appended at Pos; with Ahead, also what else fits the buffer's room.
int RecvInto(QN_SOCKET Res, QN_FLEXIBLE_MSG *FlexMsg, size_t Len, bool Ahead, size_t *Got, BOOL Timeout)
{
    *Got = 0;
    if (FlexMsg == nullptr)
        return -EINVAL;
    if (Len > QN_IMC_PAYLOAD_MAX + QN_IMC_HDR_LEN) {
        QN_FILE_LOG_AT(ERROR, "Refuse to receive %zu bytes, the limit is %llu\n", Len,
                       static_cast<unsigned long long>(QN_IMC_PAYLOAD_MAX));
        return -EMSGSIZE;
    }
    if (!QN_FlexMsgDataMaybePull(FlexMsg, Len))
        return -ENOMEM;
    QN_CHANNEL_RECV recv;
    memset(&recv, 0, sizeof(recv));
    recv.MaxWaits = Timeout ? kMaxTries : 0;
    recv.ClosedCode = -EREMOTEIO;
    recv.Func = "QN_ImcRecvAll";
    const size_t max = Ahead ? FlexMsg->Size - FlexMsg->Pos : Len;
    int ret = QN_ChannelRecvSome(Res, FlexMsg->FlexBuf + FlexMsg->Pos, Len, max, Got, &recv);
    if (ret != 0)
        return ret;
    FlexMsg->Pos += *Got;
    return 0;
}

} // namespace

int QN_ImcRecvAll(QN_SOCKET Res, QN_FLEXIBLE_MSG *FlexMsg, size_t Len, BOOL Timeout)
{
    size_t got = 0;
    return RecvInto(Res, FlexMsg, Len, false, &got, Timeout);
}

int QN_ImcRecvSome(QN_SOCKET Res, QN_FLEXIBLE_MSG *FlexMsg, size_t Len, size_t *Got, BOOL Timeout)
{
    return RecvInto(Res, FlexMsg, Len, true, Got, Timeout);
}

int QN_ImcSendAll(QN_SOCKET Res, const QN_FLEXIBLE_MSG *FlexMsg)
{
    if (FlexMsg == nullptr || FlexMsg->FlexBuf == nullptr)
        return -EINVAL;
    return QN_ChannelSendAll(Res, FlexMsg->FlexBuf, FlexMsg->Pos, kMaxTries, __func__);
}

void QN_ImcSetServerPort(uint16_t ConfigPort, uint16_t ReportPort)
{
    __atomic_store_n(&s_ImcConfigPort, ConfigPort, __ATOMIC_RELAXED);
    __atomic_store_n(&s_ImcReportPort, ReportPort, __ATOMIC_RELAXED);
}

void QN_ImcGetServerPort(uint16_t *ConfigPort, uint16_t *ReportPort)
{
    if (ConfigPort != nullptr)
        *ConfigPort = __atomic_load_n(&s_ImcConfigPort, __ATOMIC_RELAXED);
    if (ReportPort != nullptr)
        *ReportPort = __atomic_load_n(&s_ImcReportPort, __ATOMIC_RELAXED);
}
