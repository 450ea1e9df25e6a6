// The expected-flow table: connections a gateway learnt from a control connection's payload
// (FTP data, SIP media, H.323 channels), each waiting in the slot of the NAT port the gateway
// wrote into the payload. Ports 50000-52047 belong to this table alone. The match step hands out
// a copy of the expectation that a first packet meets, and builds its dual flow from it.
//
// Locks: one read-write lock per slot (the dump reads, everything else writes; two slots are
// taken high port first), and the free-port list's spin lock, always taken after a slot lock,
// never before one.
#ifndef QN_EXP_FLOW_H
#define QN_EXP_FLOW_H

#include <stdint.h>

#include <atomic>

#include "qnconn/flow/qn_flow.h"
#include "tessel/linux-uspace/qn_list.h"
#include "tessel/linux-uspace/qn_lock.h"

#define QN_EXP_FLOW_PORT_MIN 50000U
#define QN_EXP_FLOW_NUM 2048U
#define QN_EXP_FLOW_PORT_MAX (QN_EXP_FLOW_PORT_MIN + QN_EXP_FLOW_NUM - 1)
#define QN_EXP_FLOW_POOL_NUM 1024U
#define QN_EXP_FLOW_DEFAULT_TIMEOUT 240U
#define QN_EXP_FLOW_MAX_TIMEOUT 600U

typedef enum _QN_EXP_FLOW_CLASS {
    QN_EXP_FLOW_CLASS_DEFAULT = 0,
    QN_EXP_FLOW_CLASS_SIP_RTP = 1,
    QN_EXP_FLOW_CLASS_SIP_RTCP = 2,
    QN_EXP_FLOW_CLASS_FTP = 3,
    QN_EXP_FLOW_CLASS_H323_RAS = 4,
    QN_EXP_FLOW_CLASS_H323_Q931 = 5,
    QN_EXP_FLOW_CLASS_H323_H245 = 6,
    QN_EXP_FLOW_CLASS_H323_T120 = 7,
    QN_EXP_FLOW_CLASS_H323_CALLFORWARDING = 8,
    QN_EXP_FLOW_CLASS_H323_RTP = 9,
    QN_EXP_FLOW_CLASS_H323_RTCP = 10,
} QN_EXP_FLOW_CLASS;

struct _QN_EXP_FLOW;
// Builds the dual flow of an expectation from its first packet: 0, or a negative code.
typedef int (*QN_EXP_FLOW_FN)(QN_DP_KEY *Key, struct _QN_EXP_FLOW *Exp, QN_DUAL_FLOW *DualFlow, uint32_t PacketLen);

typedef struct _QN_EXP_FLOW {
    uint32_t Class;
    QN_FLOW_KEY ExpKey;
    QN_FLOW_KEY ExpMask;
    QN_FLOW_ACTIONS LanActions;
    QN_FLOW_ACTIONS WanActions;
    QN_FLOW_ACTIONS RevLanActions;
    QN_FLOW_ACTIONS RevWanActions;
    QN_FLOW_KEY MasterKey;
    QN_FLOW_KEY MasterRevKey;
    uint16_t RuleId;
    uint32_t CustomerId;
    uint32_t PolicyId;
    uint32_t SavedSrcAddr; // network order
    uint16_t SavedSrcPort; // host order
    uint64_t StartTime;    // milliseconds of the flow clock
    uint64_t TimeOut;      // seconds
    uint32_t InUse;
    uint8_t Dir;
    uint8_t Keep;
    QN_NAT_HELPER_FN HelperFn;
    uint32_t HelperType;
    QN_EXP_FLOW_FN ExpectFn;
} QN_EXP_FLOW;

typedef struct _QN_EXP_PORT_NODE {
    QN_LIST_HEAD List;
    uint16_t Port;
    uint32_t InUse;
} QN_EXP_PORT_NODE;

typedef struct _QN_EXP_FLOW_TABLE {
    std::atomic<uint32_t> Count;
    QN_EXP_FLOW ExpFlow[QN_EXP_FLOW_NUM];
    QN_EXP_PORT_NODE PortNode[QN_EXP_FLOW_NUM];
    QN_RWLOCK_T Lock[QN_EXP_FLOW_NUM];
} QN_EXP_FLOW_TABLE;

// The live table (read it under the slot locks).
extern QN_EXP_FLOW_TABLE g_ExpFlowTable;

// Building a record: the addresses (network order) and ports (host order) given are matched in
// full; a null one matches anything.
void QN_NatExpFlowInit(QN_EXP_FLOW *Exp, uint32_t Class, const uint32_t *SrcAddr, const uint32_t *DstAddr,
                       uint8_t Proto, const uint16_t *SrcPort, const uint16_t *DstPort);

// A NAT port taken and the record inserted in its slot: the port, or 0.
uint16_t QN_ExpFLowAdjustAndInsert(QN_EXP_FLOW *Exp);
// An even/odd pair for RTP and RTCP: the even port, or 0.
uint16_t QN_ExpFLowRtpRtcpAdjustAndInsert(QN_EXP_FLOW *Rtp, QN_EXP_FLOW *Rtcp);

// Direct table operations: 0 or -1.
int QN_ExpFlowInsert(const QN_EXP_FLOW *Exp);
int QN_ExpFlowUpsert(const QN_EXP_FLOW *Exp);
int QN_ExpFlow2Insert(const QN_EXP_FLOW *A, const QN_EXP_FLOW *B);
int QN_ExpFlow2Update(const QN_EXP_FLOW *A, const QN_EXP_FLOW *B);
int QN_ExpFlow2Upsert(const QN_EXP_FLOW *A, const QN_EXP_FLOW *B);
int QN_ExpFlow2Del(const QN_EXP_FLOW *A, const QN_EXP_FLOW *B);
// min(Secs, 600).
uint64_t QN_CheckTimeOutForExpFlow(uint64_t Secs);
// 1 when the record matching Key was refreshed with min(Secs, 600), else 0.
int QN_ExpFlowSetTimeOut(const QN_FLOW_KEY *Key, uint64_t Secs);
uint32_t QN_GetExpFlowNum(void);

// The free-port list.
int QN_PopOnePortNodeFromUnusedAscendList(QN_EXP_PORT_NODE **Node);
int QN_PopTwoPortNodesFromUnusedAscendList(QN_EXP_PORT_NODE **Even, QN_EXP_PORT_NODE **Odd);
void QN_AddOnePortNodeToUnusedAscendList(QN_EXP_PORT_NODE *Node);
uint32_t QN_GetUnUsedPortNum(void);
uint32_t QN_GetUnUsedPortNumarray(void);
void QN_SetExpectPortUnused(QN_DUAL_FLOW *DualFlow);

// The match step.
void *QN_RemoveFlowClashWithExpFlow(QN_DP_KEY *Key);
int QN_GenFlowFromExpFlow(QN_DP_KEY *Key, QN_OPAQUE_PACKET *Packet, uint32_t PacketLen, void *Exp, QN_FLOW **Flow);
void QN_ExpFlowFree(void *Exp);
// The dual flow of a matched copy: 1 with *Flow, 0 when no create function, negative on failure.
int _QN_GenerateDualFlowFromExpFlow(QN_DP_KEY *Key, QN_OPAQUE_PACKET *Packet, uint32_t PacketLen, QN_EXP_FLOW *Exp,
                                    QN_FLOW **Flow);
int QN_ExpFlow2DualFlowFollowMaster(QN_DP_KEY *Key, QN_EXP_FLOW *Exp, QN_DUAL_FLOW *DualFlow, uint32_t PacketLen);

// One aging pass (the periodic timer runs it every second).
void _QN_ExpFlowTimerFunc(void);
// A per-slot consistent copy of the table into Dst (its locks are not touched).
void QN_DumpExpFlow(QN_EXP_FLOW_TABLE *Dst);

int QN_ExpFlowInit(void);
void QN_ExpFlowExit(void);
// The memory module "memmod_nat_alg" of the gateways (negative before the start).
int QN_NatAlgMemModId(void);

#endif
