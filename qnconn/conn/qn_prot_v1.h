// Version 1 of the tunnel protocol: the 8-byte header, the link messages (request, reply and
// their dummy forms) and the connection messages (probes, keepalive, path change), with the
// receive path that switches, forwards or delivers them. Version 1 runs over IPv4 links only.
#ifndef QN_PROT_V1_H
#define QN_PROT_V1_H

#include <stdint.h>

#include <atomic>

#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_peer.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_prot_v2.h"
#include "tessel/common/opaque_packet.h"

#define QN_QNC_HDR_LEN_V1 8U
#define QN_QNC_V1_CTRL_COMMON_LEN 16U
#define QN_QNC_V1_LINK_MSG_LEN 28U
#define QN_QNC_V1_PATH_MSG_LEN 44U
#define QN_QNC_V1_SHORT_MSG_LEN 24U

enum {
    QN_V1_CMD_LINK_REQUEST = 0,
    QN_V1_CMD_LINK_REPLY = 1,
    QN_V1_CMD_PROBE_REQUEST = 2,
    QN_V1_CMD_PROBE_REPLY = 3,
    QN_V1_CMD_KEEPALIVE = 4,
    QN_V1_CMD_PATHCHG_REQUEST = 5,
    QN_V1_CMD_PATHCHG_REPLY = 6,
    QN_V1_CMD_LINK_DUMMY_REQUEST = 7,
    QN_V1_CMD_LINK_DUMMY_REPLY = 8,
    QN_V1_CMD_PING_REQUEST = 9,
    QN_V1_CMD_PING_REPLY = 10,
};

extern const char *g_CtlCmdStr[11];

// Drops of the version-1 receive path that the tunnel counters do not name.
typedef struct _QN_PROT_V1_STATS {
    std::atomic<uint64_t> rx_v1_not_ipv4_drop; // outer header not IPv4
    std::atomic<uint64_t> rx_inval_curlnk_drop;
    std::atomic<uint64_t> rx_update_label_drop;
    std::atomic<uint64_t> tx_no_lsw_entry_drop;
    std::atomic<uint64_t> tx_conn_no_mem_drop;
} QN_PROT_V1_STATS;
extern QN_PROT_V1_STATS g_ProtV1Stats;

int QN_QncHdrLen_V1(void);
uint32_t QNCon_HdrPktId(const uint8_t *Hdr);
// Prepends the 8-byte header (the packet's length grows by 8).
void QN_ConnHdrConstruct_V1(QN_CONN *Conn, QN_OPAQUE_PACKET *Pkt, uint32_t PktId, uint32_t Ctrl);

int QN_ConnProbeRequestSend_V1(QN_CONN *Conn);
int QN_ConnKeepaliveSend_V1(QN_CONN *Conn, uint8_t SubType, uint64_t TimeStamp);
int QN_ConnPathChangeRequestSend_V1(QN_CONN *Conn);
// Counted: the message counts in the connection's sent packets. A passive end's answer its peer
// will not take does not (an echo of a keep-alive it believed for nothing, the answer to a path
// change it already took): its peer refuses it, so its loss sample would read it as lost.
// Seal: how it is sealed (QN_CTL_SEAL, qn_probe.h); a request of this build always carries the trailer, behind
// the message's HdrLen words.
struct _QN_CTL_SEAL;
int _QN_ConnSendCtrlCmd_V1(QN_CONN *Conn, uint8_t Cmd, uint8_t SubType, uint64_t TimeStamp, uint32_t Extra,
                           bool Counted = true, const struct _QN_CTL_SEAL *Seal = nullptr);
void _QN_ConnUpdateCtrlHdr(QN_CONN *Conn, uint8_t *Buf, uint8_t Cmd, uint8_t SubType, uint64_t TimeStamp);
// The kind (QN_CTL_KIND) of a version-1 connection message by its command and sender; 0 for
// another command.
uint8_t QN_CtlKindOfV1(uint8_t Cmd, bool FromPassive);
// Msg holds a whole message of its command's form (checked by the receive path); Rx: what the
// connection's rule (qn_conn_peer.h) believes a keep-alive or path message for, and how its answer
// is sealed. False for a message refused before its handler, which is counted and changes
// nothing. Received: the message was taken (an echo or keep-alive believed, a probe or path change
// its handler took), so that it counts as received from the peer; nothing refused does.
bool _QN_ConnCtrlHandler(QN_CONN *Conn, const uint8_t *Msg, const QN_CONN_RX_OUT *Rx, bool *Received);
// The measurement of a keep-alive; SentMs: at an active end, when the keep-alive it echoes left.
void _QNCon_UpdateStats(QN_CONN *Conn, const uint8_t *Msg, uint32_t SentMs);

int QN_LinkRequestSend_V1(QN_LINK *Link, uint8_t SubType, uint64_t TimeStamp);
int QN_LinkSimuRequestSend_V1(QN_LINK *Link, uint64_t TimeStamp, bool Counted = true);
int _QN_LinkSendCtrlCmd_V1(QN_LINK *Link, uint8_t Cmd, uint8_t SubType, uint64_t TimeStamp, uint32_t Extra);
void _QN_LinkUpdateCtrlHdr(QN_LINK *Link, uint8_t *Buf, uint8_t Cmd, uint8_t SubType, uint64_t TimeStamp);
void _QN_LinkUpdateHdr_V1(QN_LINK *Link, uint8_t *Hdr);
void QN_LinkCtrlHandler_V1(QN_OPAQUE_PACKET *Pkt, uint8_t NetId, const uint8_t *Msg, const QN_QNC_RX_INFO *Info);

// The data starts at the version-1 header; consumes the packet.
void QN_QncPktRx_V1(QN_OPAQUE_PACKET *Pkt, QN_QNC_RX_INFO *Info);

#endif
