// Probes and path changes of version-2 connections (next headers 49 to 52), the connection
// keepalive sender, and the version switch through which the state machine sends them.
#ifndef QN_PROBE_H
#define QN_PROBE_H

#include <stdint.h>

#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_prot_v2.h"

#define QN_QNC_PROBE_HDR_LEN 40U
#define QN_QNC_NH_PROBE_REPLY 50
#define QN_QNC_NH_PATHCHG_REQUEST 51

#define QN_ERR_RX_PROBE_REQ_ON_NOPASSIVE (-11209)
#define QN_ERR_RX_PROBE_REPLY_ON_PASSIVE (-11210)
#define QN_ERR_RX_PROBE_REQ_ON_ERR_CONN_STATE (-11211)
#define QN_ERR_UNEXPECT_PROBE_REQ (-11212)
#define QN_ERR_OLD_CTRL_PKT (-11213)
#define QN_ERR_PATH_CHANGE_STATE (-11214)
// A path message over a link its connection's peer does not come by.
#define QN_ERR_RX_PROBE_NOT_FROM_PEER (-11215)

// The version switch: each sends by the connection's protocol version (only 2 is served).
int QN_ConnProbeRequestSend(QN_CONN *Conn);
int QN_ConnPathChangeRequestSend(QN_CONN *Conn);
int QN_ConnKeepaliveSend(QN_CONN *Conn);
int QN_ConnPingRequestSend(QN_CONN *Conn);

// The cookie of a connection's keep-alives (qn_asks.h), in both versions: bytes 12-15 of a version
// 2 control header, bytes 4-7 of a version 1 message, 0 in what earlier builds send. What this end
// puts into one it sends: a passive end its cookie, an active end the one of the last echo it
// believed. Takes SlaLock.
uint32_t QN_ConnKaCookieOut(QN_CONN *Conn);
// A passive end's connection came up: its peer may have started anew and carries no cookie until
// it believes an echo again.
void QN_ConnKaCookieRestart(QN_CONN *Conn);
// An active end's request that a challenge answered, or whose echo says it was not taken: its peer
// took it for nothing, so it is taken back from the sent counts of the connection and, where the
// path is that one link, of the link it went out on, which its peer's received counts read
// against.
void QN_ConnRequestUnheard(QN_CONN *Conn);

// How a control message this end sends is sealed (qn_ctl_auth.h): a request of this build always
// carries the trailer; an answer carries one only when what it answers did (Trailer), with the
// count of that request (Answers; 0 in a challenge, which answers none), and whether that request
// was answered without being taken (Untaken: the answer says so, and counts at neither end). Null:
// an answer without.
typedef struct _QN_CTL_SEAL {
    bool Trailer;
    uint32_t Answers;
    bool Untaken;
} QN_CTL_SEAL;
// The kind (QN_CTL_KIND) of a version-2 connection control message by its next header and whether
// the passive end sent it; 0 for another next header.
uint8_t QN_CtlKindOf(uint8_t NextHdr, bool FromPassive);
// Seals a version-2 control message whose header chain (the tunnel header first) is the packet's
// data: the trailer goes behind the chain, where earlier builds read nothing.
void QN_ConnSealV2(QN_CONN *Conn, QN_OPAQUE_PACKET *Pkt, uint8_t Kind, const QN_CTL_SEAL *Seal);
// Reads the trailer behind a received version-2 header chain (Hdr, the tunnel header; Info's total
// header length and datagram length) into M, with the chain's canonical form in Canon
// (QN_CTL_MSG_MAX bytes); M->HasTrailer stays false when there is none.
struct _QN_CONN_MSG;
void QN_ConnMsgTrailerV2(const uint8_t *Hdr, const QN_QNC_RX_INFO *Info, struct _QN_CONN_MSG *M, uint8_t *Canon);

int QN_ProbeReqSend_V2(QN_CONN *Conn);
int QN_ProbePathChangeReqSend_V2(QN_CONN *Conn);
int _QN_ProbeReplySend(QN_CONN *Conn, uint8_t Seq, uint64_t TimeStamp, const QN_CTL_SEAL *Seal = nullptr,
                       bool Counted = true);
// Counted: as in _QN_ConnSendCtrlCmd_V1.
int _QN_ProbePathChangeReplySend(QN_CONN *Conn, uint8_t Seq, uint64_t TimeStamp, bool Counted = true,
                                 const QN_CTL_SEAL *Seal = nullptr);
int _QN_ProbeSend(QN_CONN *Conn, uint8_t NextHdr, uint8_t Seq, uint64_t TimeStamp, uint32_t ExtraLen,
                  bool Counted = true, const QN_CTL_SEAL *Seal = nullptr);
// The connection keepalive (next header 65) on the connection's first link.
int QN_ProtQncKeepaliveSend_V2(QN_CONN *Conn, uint8_t Seq, uint64_t TimeStamp);
// The same; Counted: it counts in the connection's sent packets. A passive end's echo of a
// keep-alive it believed for nothing does not: its peer did not send that keep-alive (or cannot
// be told from a third party), and refuses the echo or gets it outside its loss sample's count.
int _QN_ProtQncKeepaliveSend(QN_CONN *Conn, uint8_t Seq, uint64_t TimeStamp, bool Counted,
                             const QN_CTL_SEAL *Seal = nullptr);
// An active end asks again for the echo of its keep-alive (at NowMs, the connection clock): a
// keep-alive of sequence 0 with a stamp of its own.
int QN_ConnKeepaliveAskAgainSend(QN_CONN *Conn, uint64_t NowMs);

// An IKE message (next header 67) on the connection's first link: its 4-byte head (the length,
// head included, in bits 15-4 of a little-endian word) and Length bytes of Msg. 0, -22 for a
// message the head cannot describe, QN_ERR_QNCONN_NO_MEM_FAILED, QN_ERR_NOLINK or
// QN_ERR_CRYPTO_IKE_SEND_FAILED. The IKE service that would send them is absent: nothing calls
// it in this program.
#define QN_QNC_IKE_HDR_LEN 4U
#define QN_QNC_IKE_MSG_MAX 0xFFFU
#define QN_ERR_CRYPTO_IKE_SEND_FAILED (-11313)
int QN_ProtIkeMsgSend(QN_CONN *Conn, const uint8_t *Msg, uint32_t Length);

// Next headers 49 to 52 of the receive table.
void _QN_ProtQncProbeHandle(QN_OPAQUE_PACKET *Pkt, uint8_t *Hdr, uint8_t *Ext, QN_QNC_RX_INFO *Info);
// The last hop's handlers, inside a read section: 0 or a negative code.
// A request's answer is sealed by Seal (null: without a trailer).
int _QN_ProbeReqHandle(QN_CONN *Conn, uint8_t Seq, uint16_t Mtu, uint8_t LinkNum, const uint32_t *Path,
                       uint64_t TimeStamp, const QN_CTL_SEAL *Seal = nullptr);
int _QN_ProbeReplyHandle(QN_CONN *Conn, uint16_t Mtu, uint64_t TimeStamp);
int _QN_ProbePathChangeReqHandle(QN_CONN *Conn, uint8_t Seq, uint16_t Mtu, uint8_t LinkNum, const uint32_t *Path,
                                 uint64_t TimeStamp, const QN_CTL_SEAL *Seal = nullptr);
int _QN_ProbePathChangeReplyHandle(QN_CONN *Conn, uint16_t Mtu, uint8_t LinkNum, const uint32_t *Path,
                                   uint64_t TimeStamp);
// Whether the last hop's end takes a message of that next header, direction bit and time stamp,
// come in over the link LinkId, at all (its role, state, stamp and the link its peer may use):
// 0, or the code its handler would give (QN_ERR_RX_PROBE_NOT_FROM_PEER for the link).
int _QN_ProbeAccepted(QN_CONN *Conn, uint8_t NextHdr, uint8_t Direction, uint64_t TimeStamp, uint32_t LinkId);

// What a request that its end takes asks for. A probe request while the passive end is CONNECTED
// (its reply was lost), or a path-change request naming the path and stamp the passive end took,
// asks for nothing it does not have: it is answered again and nothing of it is taken (its MTU, its
// parameters). A path-change request of that stamp naming another path is nobody's: an active end
// names one path under a stamp. Path: as the wire has it (network order, the first hop first).
typedef enum { QN_PROBE_NEW, QN_PROBE_REPEAT, QN_PROBE_CONFLICT } QN_PROBE_NEWNESS;
QN_PROBE_NEWNESS QN_ProbeRequestNewness(const QN_CONN *Conn, uint8_t NextHdr, uint64_t TimeStamp, uint8_t LinkNum,
                                        const uint32_t *Path);

// Sends a connection's control message on the link toward its peer. Counted: it counts in the
// link's sent packets too; an answer the peer is not to take (qn_conn_peer.h) does not, or the loss
// sample of the peer's link would read it as lost. Takes the packet; 0 or a negative code.
int QN_ConnXmit(QN_OPAQUE_PACKET *Pkt, QN_LINK *Link, uint8_t Tos, uint8_t Ttl, bool Counted);

// Sends a tunnel packet unchanged on another link of net NetId; takes the packet.
void QN_ConnPopForward(QN_OPAQUE_PACKET *Pkt, uint8_t NetId, uint32_t LinkId);

#endif
