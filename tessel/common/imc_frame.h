// IMC frames and connections, shared by the agent's configuration client and the datapath's
// configuration server: the module numbers, building and reading the 16-byte request and reply
// headers inside a flexible message (Pos is the frame length), the connect procedure, the
// exact-length receive and send, and the process-wide port pair.
//
// Usage (a request):
//   QN_FLEXIBLE_MSG *m = QN_FlexMsgAlloc();
//   QN_ImcRequstInitHdr(m, QN_IMC_MOD_NETIO, 1);
//   QN_ImcSafeSetRequestPayload(m, &rec, sizeof(rec));
//   QN_ImcSendAll(sock, m);
#ifndef QN_IMC_FRAME_H
#define QN_IMC_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/common/imc_hdr.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_socket.h"
#include "tessel/include/qn_types.h"

// A frame announcing more payload than this is refused and its connection closed: no record
// of this system comes near it, and a bogus length must not make the receiver allocate GiBs.
#define QN_IMC_PAYLOAD_MAX (64ULL * 1024 * 1024)

typedef enum _QN_IMC_MOD {
    QN_IMC_MOD_CTRL = 0,
    QN_IMC_MOD_RESERVED = 1,
    QN_IMC_MOD_DATAPATH = 2,
    QN_IMC_MOD_QNCONN = 3,
    QN_IMC_MOD_RULE = 4,
    QN_IMC_MOD_NETIO = 5,
    QN_IMC_MOD_ACS = 6,
    QN_IMC_MOD_IPSET = 7,
    QN_IMC_MOD_ENGINE = 8,
    QN_IMC_MOD_LOG = 9,
    QN_IMC_MOD_RATELIMIT = 10,
    QN_IMC_MOD_FLOW = 11,
    QN_IMC_MOD_EXPFLOW = 12,
    QN_IMC_MOD_STATS = 13,
    QN_IMC_MOD_SECURITY = 14,
    QN_IMC_MOD_SHAPER = 15,
    QN_IMC_MOD_VPN = 16,
    QN_IMC_MOD_PROBE = 17,
    QN_IMC_MOD_ATK = 18,
    QN_IMC_MOD_IPS = 19,
    QN_IMC_MOD_AV = 20,
    QN_IMC_MOD_APP_PROFILE = 21,
    QN_IMC_MOD_ATK_ZONE = 22,
    QN_IMC_MOD_POLICY_PROBE = 23,
    QN_IMC_MOD_DP_IF = 24,
    QN_IMC_MOD_LAST = 25,
} QN_IMC_MOD;

// Frames. QN_ImcReplyInitHdr (imc_reply.h) turns a message into a reply header.
void QN_ImcRequstInitHdr(QN_FLEXIBLE_MSG *FlexMsg, uint8_t Mod, uint16_t OpType);
QN_IMC_REQ_HDR *QN_ImcRequestHdr(const QN_FLEXIBLE_MSG *FlexMsg);
// TRUE when Mod is below 25.
BOOL QN_ImcCheckReqHdr(const QN_IMC_REQ_HDR *ReqHdr);
// The checks of a received header, before anything behind it is read: 0, -22 (a request of a
// module of 25 or more) or -90 (a payload above QN_IMC_PAYLOAD_MAX).
int QN_ImcReqHdrCheck(const QN_IMC_REQ_HDR *Hdr);
int QN_ImcReplyHdrCheck(const QN_IMC_REPLY_HDR *Hdr);
// One request (Reply FALSE) or reply frame from memory, appended at Pos as a receive appends
// it, with the checks above: 0, their code, -12, -121 when Data ends inside the frame, or -71
// when anything follows a reply.
// *Used is the number of bytes the frame took.
int QN_ImcDecode(QN_FLEXIBLE_MSG *FlexMsg, BOOL Reply, const uint8_t *Data, size_t Len, size_t *Used);
// 0 or -12; adds Size to PayloadBytes.
int QN_ImcSafeSetRequestPayload(QN_FLEXIBLE_MSG *FlexMsg, const void *Data, size_t Size);
int QN_ImcSafeSetReplyPayload(QN_FLEXIBLE_MSG *FlexMsg, const void *Data, size_t Size);
QN_IMC_REPLY_HDR *QN_ImcReplyHdr(const QN_FLEXIBLE_MSG *FlexMsg);
char *QN_ImcReplyPayload(const QN_FLEXIBLE_MSG *FlexMsg);

// Connections. Addr is an IPv4 address in host order.
int QN_ImcConnect(uint32_t Addr, uint16_t Port, QN_SOCKET *Fd);
void QN_ImcSetSockKeepalive(QN_SOCKET Sock);
// Appends exactly Len received bytes at Pos: 0, -12, -90 (Len above the payload limit), -121
// (peer closed), -110 (five time-outs with Timeout) or the receive's error.
int QN_ImcRecvAll(QN_SOCKET Res, QN_FLEXIBLE_MSG *FlexMsg, size_t Len, BOOL Timeout);
// The same for at least Len bytes, taking in the same receive what else has arrived up to the
// buffer's room (*Got the count): for the answer to the one request on a connection, whose
// header and payload then come in one receive.
int QN_ImcRecvSome(QN_SOCKET Res, QN_FLEXIBLE_MSG *FlexMsg, size_t Len, size_t *Got, BOOL Timeout);
// Sends the first Pos bytes: 0 or the send's error.
int QN_ImcSendAll(QN_SOCKET Res, const QN_FLEXIBLE_MSG *FlexMsg);

// The process-wide port pair (55435 and 55436 until the service daemon sets it).
void QN_ImcSetServerPort(uint16_t ConfigPort, uint16_t ReportPort);
void QN_ImcGetServerPort(uint16_t *ConfigPort, uint16_t *ReportPort);

#endif
