// Version 2 of the tunnel protocol: the 12-byte header and its extension chain, the 24-byte
// control header, the receive entry with its version switch, the 68-entry handler table by next
// header, and the link-control messages with the link liveness they drive.
//
// Every read of a received packet stays inside the datagram: the header chain is checked against
// the packet's data and the outer IP length before any handler runs, and every extension,
// control header and IKE message against the chain's total length before it is read.
#ifndef QN_PROT_V2_H
#define QN_PROT_V2_H

#include <stdint.h>

#include "qnconn/conn/qn_link.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/include/qn_inet_addr.h"

#define QN_QNC_HDR_LEN 12U
#define QN_QNC_CTRL_HDR_LEN 24U
#define QN_QNC_VERSION_2 2U
#define QN_QNC_NEXT_HDR_MAX 67U

// Next headers.
#define QN_QNC_NH_NONE 0
#define QN_QNC_NH_PAYLOAD 1
#define QN_QNC_NH_PAYLOAD_ESP 2
#define QN_QNC_NH_PAYLOAD_ENCRYPTED 4
#define QN_QNC_NH_PKT_ID 17
#define QN_QNC_NH_PARAM_EXT 18
#define QN_QNC_NH_LINK_REQUEST 33
#define QN_QNC_NH_LINK_REPLY 34
#define QN_QNC_NH_LINK_DUMMY_REQUEST 35
#define QN_QNC_NH_LINK_DUMMY_REPLY 36
#define QN_QNC_NH_PROBE_REQUEST 49
#define QN_QNC_NH_PATHCHG_REPLY 52
#define QN_QNC_NH_KEEPALIVE 65
#define QN_QNC_NH_CTRL_OTHER 66
#define QN_QNC_NH_IKE 67

// The loss value that tells the peer everything is lost: both fields of a request carry it when
// the initiator considers the link down.
#define QN_LINK_LOSS_ALL 8000U

#define QN_ERR_INVAL_PROT_VER (-11208)

typedef struct _QN_QNC_RX_INFO {
    uint8_t NextHdr;
    uint32_t ConnId;
    uint32_t LinkId;
    uint32_t ForwardLinkId;
    uint32_t PktId;
    uint32_t TotalHdrLen;
    uint32_t ParsedLen;
    QN_INET_ADDR SrcIp;
    QN_INET_ADDR DstIp;
    uint16_t SrcPort; // network order
    uint16_t DstPort; // network order
    // The UDP payload's length (what the tunnel header starts): a control message of this build
    // carries its trailer after the message, inside it (qn_ctl_auth.h).
    uint32_t DgramLen;
} QN_QNC_RX_INFO;

// Header writers; Hdr has room for the header.
void QN_ProtQncHdrGenerate_V2(uint8_t *Hdr, uint32_t LinkId, uint8_t Direction, uint8_t NextHdr, uint8_t HashIdx,
                              uint32_t ConnId, uint16_t Length);
void QN_ProtQncHdrUpdateLinkId_V2(uint8_t *Hdr, uint32_t LinkId);
void QN_ProtCtrlHdrGenerate_V2(uint8_t *Hdr, uint8_t Seq, uint32_t PktCount, uint8_t LossInvalid, uint16_t CurLoss,
                               uint16_t SmoothLoss, uint16_t Mtu, uint64_t TimeStamp);

// Receive: QN_ConnRx (qn_conn_dp.h) removes the outer headers and calls the version switch.
uint8_t QN_QncPktVerGet(const QN_OPAQUE_PACKET *Pkt);
void QN_QncPktRx(QN_OPAQUE_PACKET *Pkt, QN_QNC_RX_INFO *Info);
void QN_QncPktRx_V2(QN_OPAQUE_PACKET *Pkt, QN_QNC_RX_INFO *Info);
int QN_QncProtV2Init(void);
// Runs the handler of NextHdr on the header that starts at Ext (the handlers of other files).
void QN_QncNextHdrDispatch(QN_OPAQUE_PACKET *Pkt, uint8_t *Hdr, uint8_t *Ext, QN_QNC_RX_INFO *Info, uint8_t NextHdr);
void QN_QncProtV2Exit(void);

// Link liveness: the per-second step over the links of net 0, the agent's acknowledgement of a
// link notice, and the four link-control senders.
uint8_t QN_Diff8(uint8_t A, uint8_t B);
void QN_LinkPeriodFn(void);
// The same step over the links of another net: tests that run a peer site as a second net in one
// process tick its links with it.
void QN_LinkPeriodNetFn(uint8_t NetId);
void QN_LinkStateReplyHandle(uint8_t Type, uint32_t Id, uint32_t Value);
int QN_LinkRequestSend(QN_LINK *Link, uint8_t Seq, uint64_t TimeStamp);
int QN_LinkRequestSend_V2(QN_LINK *Link, uint8_t Seq, uint64_t TimeStamp);
int QN_LinkReplySend_V2(QN_LINK *Link, uint8_t Seq, uint64_t TimeStamp);
int QN_LinkSimuRequestSend_V2(QN_LINK *Link, uint64_t TimeStamp, bool Counted = true);
// A dummy request in the link's version (a responder's challenge of its peer).
int QN_LinkSimuRequestSend(QN_LINK *Link, uint64_t TimeStamp, bool Counted = true);
int QN_LinkDummyReplySend_V2(QN_LINK *Link, uint8_t Seq, uint64_t TimeStamp);

#endif
