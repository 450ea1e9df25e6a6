// The gateway registry and the payload NAT entry. Gateways (helpers) register a handler for the
// server side of a connection (source port, protocol and address of the reply direction); the
// first packet of each dual flow after a switch change looks the helper up once and caches it in
// the dual flow. The entry then runs the handler on every translated packet of the connection and
// completes what the handler changed: IP total length, UDP length, TCP sequence numbers.
//
// Locks: the registry is read inside RCU read sections; writers (registration, removal, exit)
// hold the registry mutex and free after a grace period. The switches change under their own
// mutex; the version counter is atomic and moves on after the change it announces.
#ifndef QN_PAYLOAD_NAT_H
#define QN_PAYLOAD_NAT_H

#include <stddef.h>
#include <stdint.h>

#include "qnconn/flow/qn_flow.h"

typedef enum _QN_NAT_HELPER_TYPE {
    QN_NAT_HELPER_TYPE_SIP = 1,
    QN_NAT_HELPER_TYPE_FTP = 2,
    QN_NAT_HELPER_TYPE_H323_RAS = 3,
    QN_NAT_HELPER_TYPE_H323_Q931 = 4,
    QN_NAT_HELPER_TYPE_H245 = 5,
} QN_NAT_HELPER_TYPE;

#define QN_NAT_SIP_PORT 5060
#define QN_NAT_H323_RAS_PORT 1719
#define QN_NAT_H323_Q931_PORT 1720
#define QN_NAT_FTP_PORT_MAX 32
#define QN_NAT_MEDIA_SLOTS 8

// The TCP sequence adjustment of one direction: segments up to and including lastPos move by
// offBefore, later ones by offAfter.
typedef struct _QN_SEQ_ADJUST {
    uint32_t lastPos;
    int32_t offBefore;
    int32_t offAfter;
} QN_SEQ_ADJUST;

// What the gateways keep in each direction of a dual flow (QN_FLOW.NatData).
typedef struct _QN_FLOW_NAT_DATA {
    QN_SEQ_ADJUST SeqAdjust;
    uint16_t H323TpktLen;
    uint16_t H323SigPort; // host order
    uint16_t MediaPort[QN_NAT_MEDIA_SLOTS];
} QN_FLOW_NAT_DATA;
static_assert(sizeof(QN_FLOW_NAT_DATA) <= QN_FLOW_NAT_DATA_LEN, "the gateway state fits the flow's NAT data");
static_assert(offsetof(QN_FLOW_NAT_DATA, MediaPort) == offsetof(QN_FLOW_NAT_DATA, H323SigPort) + 2,
              "the media slots follow the H.323 words");

static inline QN_FLOW_NAT_DATA *QN_FlowNatData(QN_FLOW *Flow)
{
    return reinterpret_cast<QN_FLOW_NAT_DATA *>(Flow->NatData);
}
static inline const QN_FLOW_NAT_DATA *QN_FlowNatData(const QN_FLOW *Flow)
{
    return reinterpret_cast<const QN_FLOW_NAT_DATA *>(Flow->NatData);
}

// Switches (0 or 1) and the version that every setter call moves on (never 0 after the first).
uint32_t QN_GetDpNatAlgFeature(void);
uint32_t QN_GetDpNatAlgSip(void);
uint32_t QN_GetDpNatAlgFtp(void);
uint32_t QN_GetDpNatAlgH323(void);
void QN_SetDpNatAlgFeature(uint32_t On);
void QN_SetDpNatAlgSip(uint32_t On);
void QN_SetDpNatAlgFtp(uint32_t On);
void QN_SetDpNatAlgH323(uint32_t On);
uint32_t QN_GetNatAlgVersion(void);
uint32_t QN_UpdateNatAlgVersion(void);
uint32_t _QN_IsNatAlgEnabledByType(uint32_t Type);

// Registry start and stop (after the expected-flow table, which opens the memory module).
int QN_PayLoadNatInit(void);
void QN_PayLoadNatExit(void);

// The payload entry: the bound helper's result, or 0 when none ran.
int QN_PayLoadNatHandle(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow);

// Per-call H.245 helpers of the H.323 gateway.
int QN_H245RegistNatHelper(QN_FLOW *Flow, uint32_t Addr, uint16_t Port);
void QN_H245UnregistNatHelperforDualFlow(QN_FLOW *Flow);
void QN_H245UnregistNatHelperforFlow(QN_FLOW *Flow);

// The active helpers as text ("SIP FTP(21) ..."): characters written, the text NUL-ended.
int QN_NatHelperPrintf(char *Buf, size_t Size);

// TCP sequence adjustment.
bool SequenceBefore(uint32_t A, uint32_t B);
void QN_SeqAdjustSet(QN_FLOW *Flow, uint32_t Seq, int32_t Delta);
void QN_SeqAdjustReset(QN_FLOW *Flow);
// Tcp points at the TCP header; sets *NeedSum when it changed a number.
void QN_SeqAdjustDo(QN_FLOW *Flow, uint8_t *Tcp, uint32_t *NeedSum);

// The gateway handlers the registry binds.
int QN_SipPayLoadNatHandle(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow);
int QN_FtpPayLoadNatHandle(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow);
int QN_H323PayLoadNatRASHandle(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow);
int QN_H323PayLoadNatQ931Handle(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow);
int QN_H323PayLoadNatH245Handle(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow);

// The dual flow's idle time-out, at most 600 s (SIP Expires, H.323).
void QN_NatModifyDualFlowTimeOut(QN_FLOW *Flow, uint64_t Secs);

#endif
