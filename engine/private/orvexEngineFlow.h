// The engine's flows: one record per connection, found through a hash of its LAN-oriented key,
// kept alive by a calendar of 6000 bins of 200 ms, with a table of four operations (the default
// one forwards, follows TCP state, clamps the MSS and throttles plain TCP by its window). The
// receive path finds or creates the flow of each packet and hands the packet to it.
#ifndef ORVEX_ENGINE_FLOW_H
#define ORVEX_ENGINE_FLOW_H

#include <stdint.h>

#include "engine/private/orvexEngineInternal.h"

// An IPv4 address as a host-order word in the first four bytes, or 16 IPv6 bytes in network order.
typedef union _ORV_IP_ADDR {
    uint32_t V4;
    uint8_t V6[16];
} ORV_IP_ADDR;

// The key held in a flow, oriented from the LAN side: Src is the LAN endpoint.
typedef struct _ORV_FLOW_KEY_I {
    ORV_IP_ADDR SrcIp;
    ORV_IP_ADDR DstIp;
    uint16_t SrcPort; // host order
    uint16_t DstPort;
    uint8_t Protocol;
    uint8_t IsV6 : 1;
    uint8_t Unused : 1;
    uint8_t Dscp : 6;
    uint8_t L2WPriority;
    uint8_t W2LPriority;
    uint32_t TunnelId;
    uint32_t Viid;
} ORV_FLOW_KEY_I;
typedef ORV_FLOW_KEY_I ORV_FLOW_KEY; // the public form; its priority bytes are unused

void ORV_EFlowKeyFromFlowKeyI(ORV_FLOW_KEY *Key, const ORV_FLOW_KEY_I *KeyI);

// One direction's rate-limit record of a TCP flow.
typedef struct _ORV_QN_FLOW_RATE {
    uint32_t RateLimitId; // valid while throttled
    uint8_t IsThrottle : 1;
    uint8_t IsW2L : 1;
    ORV_LIST ListNode; // in its rate limit's flow list while waiting
} ORV_QN_FLOW_RATE;

// The flow context kept to build packets for the flow later.
typedef struct _ORV_OPAQUE_FCTX {
    uint8_t CtxType;
    uint8_t CtxSize;
} ORV_OPAQUE_FCTX;
#define ORV_FCTX_TYPE_INVALID 0
#define ORV_FCTX_TYPE_L2 1
#define ORV_FCTX_TYPE_LTTV2 1
#define ORV_FCTX_TYPE_L3 130
#define ORV_FCTX_TYPE_LTTV1 134

void _ORV_LinuxFlowCtxInit(ORV_OPAQUE_FCTX *Ctx, uint8_t CtxType);
uint8_t _ORV_LinuxFlowCtxGetSize(uint8_t CtxType);
void _ORV_LinuxFlowCtxCopy(ORV_OPAQUE_FCTX *Dst, const ORV_OPAQUE_FCTX *Src);
void _ORV_LinuxFlowCtxUninit(ORV_OPAQUE_FCTX *Ctx);
void _ORV_LinuxFlowCtxUpdate(ORV_OPAQUE_FCTX *Ctx, const QN_OPAQUE_PACKET *Packet);
// The packet takes the context's type when a context is given; 0.
int _ORV_LinuxSetOpaquePacketFlowCtx(const ORV_OPAQUE_FCTX *Ctx, QN_OPAQUE_PACKET *Packet);
// Initial window metrics of a flow context: 0 for all (callers use their configured defaults).
#define ORV_FCTX_METRIC_INITCWND 0u
#define ORV_FCTX_METRIC_INITRWND 1u
uint32_t _ORV_LinuxFlowCtxMetric(struct _ORV_OPAQUE_ENGINE *OpaqueEngine, const ORV_OPAQUE_FCTX *Ctx, uint32_t Metric);

typedef struct _ORV_FLOW_BASE_TCP_EXT {
    int32_t LastSentAck;
    int32_t LastQueuedAck;
    int32_t PmtuIgnStuckSeq;
    uint8_t IsAcc : 1;
    uint8_t IsReset : 1;
    uint8_t HasSentAck : 1;
    uint8_t HasSendSeq : 1;
    uint8_t HasRecvSeq : 1;
    uint8_t IsZeroWin : 1;
    ORV_QN_FLOW_RATE L2W;
    ORV_QN_FLOW_RATE W2L;
    ORV_OPAQUE_FCTX *FlowCtx; // stored after the extension
} ORV_FLOW_BASE_TCP_EXT;

typedef struct _ORV_TCP_INFO_NA {
    int32_t NextSeq;
    int32_t NetAck; // as found on the wire
    uint16_t NetWin;
    uint16_t NetIp4Id;
} ORV_TCP_INFO_NA;

// Extension of a TCP flow that is not accelerated.
typedef struct _ORV_FLOW_TCP_EXT_NA {
    ORV_FLOW_BASE_TCP_EXT Base;
    struct _ORV_FLOW *Flow;
    int32_t NextSendSeq;
    int32_t NextRecvSeq;
    uint16_t AdvancedAckDiff;
    ORV_TCP_INFO_NA L2WTcp;
    ORV_TCP_INFO_NA W2LTcp;
} ORV_FLOW_TCP_EXT_NA;

// Extension sizes of the two pool types.
#define ORV_FLOW_EXT_NA_SIZE 120u
#define ORV_FLOW_TCP_EXT_SIZE 1408u
static_assert(sizeof(ORV_FLOW_TCP_EXT_NA) <= ORV_FLOW_EXT_NA_SIZE, "non-accelerated extension");

typedef struct _ORV_FLOW_VTABLE {
    ORV_STATUS (*OnReceive)(ORV_PACKET *Packet);
    void (*OnDestroy)(struct _ORV_FLOW *Flow);
    void (*OnPriority)(struct _ORV_FLOW *Flow, uint8_t L2WPriority, uint8_t W2LPriority);
    void (*OnScheduler)(struct _ORV_FLOW *Flow, struct _ORV_SCHD_AGGR *Aggr, uint8_t ShaperId);
} ORV_FLOW_VTABLE;

extern const ORV_FLOW_VTABLE _ORV_EFlowDefaultVTable;

// Flow Flags.
#define ORV_FLOW_FLAG_LONGEVITY 0x001u
#define ORV_FLOW_FLAG_DOWNGRADE 0x002u
#define ORV_FLOW_FLAG_SHORT 0x004u
#define ORV_FLOW_FLAG_DESTROY 0x008u
#define ORV_FLOW_FLAG_DROP 0x010u
#define ORV_FLOW_FLAG_L2W_SYN 0x020u
#define ORV_FLOW_FLAG_W2L_SYN 0x040u
#define ORV_FLOW_FLAG_L2W_FIN 0x080u
#define ORV_FLOW_FLAG_W2L_FIN 0x100u
#define ORV_FLOW_FLAG_PEER_ACC 0x400u
// Flow Actions.
#define ORV_FLOW_ACTION_ACC 0x1u
#define ORV_FLOW_ACTION_COMP 0x2u
#define ORV_FLOW_ACTION_BYTE_CACHE 0x4u
#define ORV_FLOW_ACTION_LTT_V1 0x8u
#define ORV_FLOW_ACTION_LAN_THROTTLE 0x20u
#define ORV_FLOW_ACTION_WAN_THROTTLE 0x40u

typedef struct _ORV_FLOW_QN {
    uint32_t PolicyId;
    uint32_t L2WFlowId;
    uint32_t L2WHashIdx;
    uint32_t W2LHashIdx;
} ORV_FLOW_QN;

typedef struct _ORV_FLOW {
    const ORV_FLOW_VTABLE *VTable;
    void *Ext;
    ORV_ENGINE *Engine;
    struct _ORV_FLOW *Next; // hash chain; Prev is null for the chain head
    struct _ORV_FLOW *Prev;
    ORV_LIST CalendarListNode;
    uint16_t IsZombie : 1;
    uint16_t IsV1Tunnel : 1;
    uint16_t IsV2Tunnel : 1;
    uint16_t IsB2BLan : 1;
    uint16_t Flags : 12;
    uint16_t Actions;
    uint8_t ShaperId;
    ORV_FLOW_KEY_I Key;
    ORV_FLOW_QN QN;
    uint16_t AckCnt, TxCnt;
    uint32_t TxByteCnt;
    uint32_t LanIfIndex, WanIfIndex;
    struct _ORV_SCHD_AGGR *SchdAggr;
    ORV_LIST AckNode, TxNode, AckQueue, TxQueue, SchdFlowNode;
    ORV_PACKET *CrucialCache;
    uint32_t RefCnt;
    struct {
        int32_t GraceTimeNZ;
        uint8_t PmtuIcmpCnt;
        uint16_t CurrentPmtu;
    } PmtuIgn;
} ORV_FLOW;

#define ORV_FLOW_CALENDAR_BINS 6000u
#define ORV_FLOW_CALENDAR_MS 200
#define ORV_FLOW_TYPE_TCP_ACC 0u
#define ORV_FLOW_TYPE_CNT 1u
#define ORV_MAX_FLOW_ENUMS 4u

typedef struct _ORV_FLOW_MGR {
    ORV_LIST CalendarQueue[ORV_FLOW_CALENDAR_BINS];
    uint16_t CurCalendar;
    int32_t NextTimeoutTime;
    uint32_t FlowEnumCnt;
    ORV_LIST FlowEnumList[ORV_FLOW_TYPE_CNT];
    uint32_t FlowCnt;
    uint32_t FlowHashMask;
    ORV_FLOW *FlowHashTable[1]; // FlowHashMask + 1 chains
} ORV_FLOW_MGR;

typedef struct _ORV_FLOW_INFO {
    ORV_FLOW_KEY Key;
    uint32_t PolicyId;
    uint8_t Priority;
    uint8_t ShaperId;
    uint8_t IsV1Tunnel : 1;
    uint8_t IsV2Tunnel : 1;
} ORV_FLOW_INFO;
typedef struct _ORV_FLOW_STATS_TCP_ACC {
    ORV_FLOW_INFO Flow;
    uint8_t TcpAcc[256]; // filled by the split-TCP code
} ORV_FLOW_STATS_TCP_ACC;

#define ORV_FLOW_CHR_NONE 0u
#define ORV_FLOW_CHR_ACC 1u
#define ORV_FLOW_CHR_SLOW 2u

uint32_t ORV_ESizeToMask(uint32_t Size);
ORV_STATUS ORV_EFlowCreateEngineFlowMgr(ORV_ENGINE *Engine, uint32_t HashSize);
void ORV_EFlowDestroyEngineFlowMgr(ORV_ENGINE *Engine);
uint32_t _ORV_EFlowHash(const ORV_FLOW_MGR *Mgr, const ORV_FLOW_KEY_I *Key);
// The receive path: the packet is always consumed; answers the first packet's status.
ORV_STATUS ORV_EFlowProcessOpaquePacket(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit);
void ORV_EFlowProcessTimeout(ORV_ENGINE *Engine);
// Answers a TCP segment that belongs to a configured tunnel but has no flow with RST|ACK, back
// the way it came; Offending is left as it is.
void _ORV_EFlowReplyRst(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Offending);
void ORV_EFlowForceDestroyFlow(ORV_FLOW *Flow);
void ORV_EFlowDestroyAllProtocolFlows(ORV_ENGINE *Engine, uint8_t Protocol);
void ORV_EFlowDestroyAllIfFlows(ORV_ENGINE *Engine, uint32_t IfIndex0, uint32_t IfIndex1);
void ORV_EFlowSetLongevity(ORV_FLOW *Flow, BOOL IsLongLived);
void ORV_EFlowDowngrade(ORV_FLOW *Flow, uint32_t NewFlags);
ORV_STATUS ORV_EFlowDowngradeSend(ORV_PACKET *Packet);
ORV_STATUS ORV_EFlowSendIntoTunnel(ORV_FLOW *Flow, ORV_PACKET *Packet);
// The crucial cache: an engine packet parked on its flow while its opaque packet is away (the
// opaque packet is detached and returned); Pop takes back the most recent one, or null.
QN_OPAQUE_PACKET *ORV_EFlowCrucialPacketPush(ORV_FLOW *Flow, ORV_PACKET *Packet);
ORV_PACKET *ORV_EFlowCrucialPacketPop(ORV_FLOW *Flow);
// References that keep a destroyed flow's record (a zombie) until the last one goes.
void ORV_EFlowRef(ORV_FLOW *Flow);
void ORV_EFlowDeref(ORV_FLOW *Flow);
void ORV_EFlowLttRefresh(ORV_FLOW *Flow);
ORV_STATUS ORV_EFlowCreateRaw(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit,
                              ORV_FLOW **Flow);
void *ORV_EFlowCreateBaseTcpExt(ORV_ENGINE *Engine, uint32_t PoolType, const QN_OPAQUE_PACKET *Packet);
void ORV_EFlowDestroyBaseTcpExt(ORV_ENGINE *Engine, uint32_t PoolType, void *Ext);
ORV_FLOW *ORV_EFlowFindFlowByKey(ORV_FLOW_MGR *Mgr, const ORV_FLOW_KEY *Key, BOOL AccOnly);
void ORV_EFlowOnRateLimitUnthrottle(ORV_FLOW_TCP_EXT_NA *Ext, BOOL IsW2L);
uint32_t ORV_EFlowGetCharacteristics(const ORV_FLOW *Flow);
ORV_FLOW_ENUM *ORV_EngineCreateFlowEnum(ORV_ENGINE *Engine, uint32_t FlowType);
void ORV_EngineDestroyFlowEnum(ORV_ENGINE *Engine, ORV_FLOW_ENUM *Enum);
uint32_t ORV_EngineEnumTcpAccFlows(ORV_ENGINE *Engine, ORV_FLOW_ENUM *Enum, ORV_FLOW_STATS_TCP_ACC *Out,
                                   void *OutInternal, uint32_t Count);
// The MSS of a SYN clamped to the engine's limit; TRUE when it was lowered.
BOOL _ORV_EFlowTcpClampMss(ORV_FLOW *Flow, ORV_PACKET *Packet);
BOOL ORV_EFlowIsAccelerated(const ORV_FLOW *Flow);
// The path MTU known for the flow's destination; 0xFFFF when none.
uint16_t ORV_EFlowLookupDstPmtu(ORV_ENGINE *Engine, const ORV_FLOW *Flow);
// ORV_STATUS_NOTEXIST unless the key names an accelerated flow.
ORV_STATUS ORV_EngineGetFlowStats(ORV_ENGINE *Engine, const ORV_FLOW_KEY *Key, void *Stats, void *StatsInternal);
// Writes the key's DSCP into an IPv4 packet's TOS byte (the ECN bits kept).
void ORV_EMarkPacketDscp(ORV_FLOW *Flow, QN_OPAQUE_PACKET *Packet);

// Packets of a flow (the engine packet layer).
ORV_PACKET *ORV_EOpaquePacketToEnginePacket(ORV_FLOW *Flow, QN_OPAQUE_PACKET *Packet);
void ORV_EPopulatePacket(ORV_FLOW *Flow, ORV_PACKET *Packet);
ORV_PACKET *ORV_EAcquirePacketTcp(ORV_DFLOW DFlow, uint32_t L3Size);
void ORV_EReleasePacket(ORV_PACKET *Packet);
QN_OPAQUE_PACKET *ORV_EDetachOpaquePacket(ORV_PACKET *Packet);
void ORV_EReleasePacketList(ORV_PACKET *First);
void ORV_EUpdatePacket(ORV_PACKET *Packet);
ORV_STATUS ORV_ESendFlowPacketLan(ORV_FLOW *Flow, QN_OPAQUE_PACKET *Packet);
ORV_STATUS ORV_ESendFlowPacketWan(ORV_FLOW *Flow, QN_OPAQUE_PACKET *Packet);
ORV_PACKET_BASE *ORV_EOpaquePacketToPacketBase(ORV_DFLOW DFlow, QN_OPAQUE_PACKET *Packet, struct _ORV_SCHD_AGGR *Aggr);
void ORV_EReleasePacketBase(ORV_PACKET_BASE *PacketBase, struct _ORV_SCHD_AGGR *Aggr);
QN_OPAQUE_PACKET *ORV_EAllocReplyOpaquePacket(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *RepliedTo,
                                              const ORV_FLOW *Flow, uint32_t L3Size);
void ORV_ESendIcmpUnreachFlow(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Offending, ORV_FLOW *Flow,
                              uint32_t CodeOrMtu);

#endif
