// Small shared pieces of the engine core: its intrusive lists, the directed-flow word, the
// time stamp that is never 0, the engine and split-TCP flags and the engine-wide tunables.
// Nothing here allocates or locks: one thread runs each engine.
#ifndef ORVEX_ENGINE_INTERNAL_H
#define ORVEX_ENGINE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "engine/platform/orvbase.h"
#include "tessel/common/opaque_packet.h"

// A circular doubly linked list through a sentinel head. An empty list points to itself; a node
// on no list has both links null (nodes start zeroed and every removal clears them).
typedef struct _ORV_LIST {
    struct _ORV_LIST *Next;
    struct _ORV_LIST *Prev;
} ORV_LIST;

static inline ORV_LIST *ORV_ListInit(ORV_LIST *List)
{
    List->Next = List->Prev = List;
    return List;
}
static inline BOOL ORV_ListIsEmpty(const ORV_LIST *List)
{
    return List->Next == List;
}
static inline BOOL ORV_ListIsNodeLinked(const ORV_LIST *Node)
{
    return Node->Next != nullptr;
}
static inline BOOL ORV_ListIsTheOnlyNode(const ORV_LIST *Node)
{
    return Node->Next == Node->Prev;
}

static inline void _ORV_ListInsertBetween(ORV_LIST *Node, ORV_LIST *Prev, ORV_LIST *Next)
{
    Node->Prev = Prev;
    Node->Next = Next;
    Prev->Next = Node;
    Next->Prev = Node;
}
static inline void ORV_ListInsertHeadNode(ORV_LIST *List, ORV_LIST *Node)
{
    _ORV_ListInsertBetween(Node, List, List->Next);
}
static inline void ORV_ListInsertTailNode(ORV_LIST *List, ORV_LIST *Node)
{
    _ORV_ListInsertBetween(Node, List->Prev, List);
}
static inline void ORV_ListRemoveNode(ORV_LIST *Node)
{
    Node->Prev->Next = Node->Next;
    Node->Next->Prev = Node->Prev;
    Node->Next = Node->Prev = nullptr;
}
static inline ORV_LIST *ORV_ListRemoveHeadNode(ORV_LIST *List)
{
    ORV_LIST *node = List->Next;
    ORV_ListRemoveNode(node);
    return node;
}
static inline ORV_LIST *ORV_ListRemoveTailNode(ORV_LIST *List)
{
    ORV_LIST *node = List->Prev;
    ORV_ListRemoveNode(node);
    return node;
}
// Re-seats the sentinel just before Node: Node becomes the first element, the cyclic order of the
// elements stays.
static inline void ORV_ListMoveHeadBeforeNode(ORV_LIST *List, ORV_LIST *Node)
{
    if (Node == List || List->Next == Node)
        return;
    List->Prev->Next = List->Next; // take the sentinel out of the cycle
    List->Next->Prev = List->Prev;
    _ORV_ListInsertBetween(List, Node->Prev, Node);
}
// Source's elements, in their order, go in front of Target's first element; Source is left empty.
static inline void ORV_ListJoin(ORV_LIST *Target, ORV_LIST *Source)
{
    if (ORV_ListIsEmpty(Source))
        return;
    ORV_LIST *first = Source->Next, *last = Source->Prev;
    last->Next = Target->Next;
    Target->Next->Prev = last;
    Target->Next = first;
    first->Prev = Target;
    ORV_ListInit(Source);
}

// One running enumeration of flows: Item is the list node of the flow it visits next.
typedef struct _ORV_FLOW_ENUM {
    uint32_t FlowType;
    ORV_LIST ListNode; // on the engine's list of running enumerations
    ORV_LIST *Item;
} ORV_FLOW_ENUM;

// Unlinks Node from a list that enumerations may be walking: any enumeration about to visit it
// moves on to its successor first (the sentinel ends that enumeration).
static inline void ORV_EFlowUpdateEnumsAndRemoveItemNode(ORV_LIST *EnumList, ORV_LIST *Node)
{
    for (ORV_LIST *e = EnumList->Next; e != EnumList; e = e->Next) {
        ORV_FLOW_ENUM *fe = QN_CONTAINER_OF(e, ORV_FLOW_ENUM, ListNode);
        if (fe->Item == Node)
            fe->Item = Node->Next;
    }
    ORV_ListRemoveNode(Node);
}

// A list known by its first node, circular without sentinel (null when empty): hash buckets.
typedef ORV_LIST *ORV_SH_LIST;

static inline void ORV_ShListInit(ORV_SH_LIST *List)
{
    *List = nullptr;
}
static inline BOOL ORV_ShListIsEmpty(const ORV_SH_LIST *List)
{
    return *List == nullptr;
}
static inline void ORV_ShListInsertTailNode(ORV_SH_LIST *List, ORV_LIST *Node)
{
    if (!*List) {
        Node->Next = Node->Prev = Node;
        *List = Node;
        return;
    }
    _ORV_ListInsertBetween(Node, (*List)->Prev, *List);
}
static inline void ORV_ShListInsertHeadNode(ORV_SH_LIST *List, ORV_LIST *Node)
{
    ORV_ShListInsertTailNode(List, Node);
    *List = Node;
}
static inline void ORV_ShListRemoveNode(ORV_SH_LIST *List, ORV_LIST *Node)
{
    if (Node->Next == Node) {
        *List = nullptr;
    } else {
        if (*List == Node)
            *List = Node->Next;
        Node->Prev->Next = Node->Next;
        Node->Next->Prev = Node->Prev;
    }
    Node->Next = Node->Prev = nullptr;
}

// A flow pointer whose bit 0 carries the direction (1: WAN to LAN); flows are 2-byte aligned.
typedef uintptr_t ORV_DFLOW;
static inline ORV_DFLOW _ORV_DFlowFromFlow(const void *Flow, int IsWanToLan)
{
    return reinterpret_cast<uintptr_t>(Flow) | (IsWanToLan ? 1u : 0u);
}
static inline void *_ORV_DFlowToFlow(ORV_DFLOW DFlow)
{
    return reinterpret_cast<void *>(DFlow & ~static_cast<uintptr_t>(1));
}
static inline BOOL _ORV_DFlowIsLanToWan(ORV_DFLOW DFlow)
{
    return (DFlow & 1u) == 0;
}

// Stored time stamps use 0 for "not set": a time that happens to be 0 is stored as 1.
static inline int32_t ORV_ETimeNZ(int32_t TimeMS)
{
    return TimeMS ? TimeMS : 1;
}

// One tunable: read and written whole without a lock (relaxed: no other memory is ordered by it).
template <typename T>
class ORV_CFG_VALUE {
public:
    constexpr ORV_CFG_VALUE(T Default) : m_Value(Default) {}
    ORV_CFG_VALUE(const ORV_CFG_VALUE &) = delete;
    ORV_CFG_VALUE &operator=(const ORV_CFG_VALUE &) = delete;
    operator T() const { return m_Value.load(std::memory_order_relaxed); }
    ORV_CFG_VALUE &operator=(T Value)
    {
        m_Value.store(Value, std::memory_order_relaxed);
        return *this;
    }

private:
    std::atomic<T> m_Value;
};

// Engine flags (ORV_ENGINE_FLAGS) and split-TCP flags (ORV_ETCP_FLAGS).
typedef uint32_t ORV_ENGINE_FLAGS;
#define ORV_ENGINE_FLAG_NONE 0u
#define ORV_ENGINE_FLAG_VOIP_FIRST 0x1u
#define ORV_ENGINE_FLAG_DOWN_CTRL 0x2u
#define ORV_ENGINE_FLAG_FLOW_CTRL 0x4u
#define ORV_ENGINE_FLAG_DATA_COMP 0x8u
#define ORV_ENGINE_FLAG_SPC_ACK 0x10u
#define ORV_ENGINE_FLAG_SHAPER 0x20u
#define ORV_ENGINE_FLAG_ACC_SUBNET 0x40u
#define ORV_ENGINE_FLAG_HOST_FAIR 0x80u
#define ORV_ENGINE_FLAG_SHAPER_AUTO 0x100u
#define ORV_ENGINE_FLAG_NO_IP_REAS 0x200u
#define ORV_ENGINE_FLAG_COMP_HTTP 0x400u
#define ORV_ENGINE_FLAG_NO_LOSS_RAD 0x800u
#define ORV_ENGINE_FLAG_TRACK_LOSS 0x1000u
#define ORV_ENGINE_FLAG_BYTE_CACHE 0x2000u
#define ORV_ENGINE_FLAG_MAX_TX 0x4000u
#define ORV_ENGINE_FLAG_CONSERV 0x8000u
#define ORV_ENGINE_FLAG_PING_RTT 0x10000u
#define ORV_ENGINE_FLAG_BYPASS_OVFL 0x20000u
// Flags under which packets take the flow path at all.
#define ORV_ENGINE_FLAGS_FLOW_PATH 0xb5u
typedef uint32_t ORV_ETCP_FLAGS;
#define ORV_ETCP_FLAG_NONE 0u
#define ORV_ETCP_FLAG_LAN_SYND 0x1u
#define ORV_ETCP_FLAG_LAN_SYND_RST 0x2u
#define ORV_ETCP_FLAG_WAN_SYND 0x4u
#define ORV_ETCP_FLAG_WAN_SYND_RST 0x8u
#define ORV_ETCP_FLAG_POOL_LOW_ACC 0x10u
#define ORV_ETCP_FLAG_BACK_2_BACK 0x20u
#define ORV_ETCP_FLAG_LAN_EARLY_FIN 0x40u
#define ORV_ETCP_FLAG_WAN_EARLY_FIN 0x80u
#define ORV_ETCP_FLAG_LONG_LATENCY 0x100u
#define ORV_ETCP_FLAG_NO_SUBNET_PMTU 0x200u
#define ORV_ETCP_FLAG_HTTP_TRACE 0x400u
#define ORV_ETCP_FLAG_SAFE_BYPASS 0x800u
#define ORV_ETCP_FLAG_BYPASS_NOSACK 0x1000u
#define ORV_ETCP_FLAG_NO_PROBE 0x2000u
#define ORV_ETCP_FLAG_CONSERV2 0x4000u
#define ORV_ETCP_FLAG_NO_ACK_RETRAN 0x8000u
#define ORV_ETCP_FLAG_HTTP_TRACE_LOG 0x10000u
#define ORV_ETCP_FLAG_NO_TIMESTAMPS 0x20000u
#define ORV_ETCP_FLAG_LTT_V1 0x40000u
#define ORV_ETCP_FLAG_LTT_V2 0x80000u
#define ORV_ETCP_FLAG_LTT_DELAY_OPT 0x100000u
#define ORV_ETCP_FLAG_LTT_LISTEN 0x200000u
#define ORV_ETCP_FLAG_LTT_CLIENT 0x400000u
#define ORV_ETCP_FLAG_LTT_ONLY 0x800000u
#define ORV_ETCP_FLAG_FIN_TIMEOUT 0x1000000u
#define ORV_ETCP_FLAG_NO_PROBE_LTT 0x2000000u
#define ORV_ETCP_FLAG_LTT_HASH_PEER 0x4000000u
#define ORV_ETCP_FLAG_0_WIN_PROBE_1 0x80000000u

// The engine-wide tunables, one instance (ORV_ECfg) shared by every engine. Written by the
// configuration paths while engine threads read them: every field is a relaxed atomic, so a
// change is seen whole by the next read.
typedef struct _ORV_ENGINE_CONFIG {
    ORV_CFG_VALUE<uint16_t> MaxMss{1460u};
    ORV_CFG_VALUE<uint16_t> MaxQuickAcks{128u};
    ORV_CFG_VALUE<uint16_t> RecoveryQuickAcks{16u};
    ORV_CFG_VALUE<uint16_t> DelayedAckMS{0u};
    ORV_CFG_VALUE<uint8_t> DelayedAckWinDivShift{3u};
    ORV_CFG_VALUE<uint32_t> DelayedAckIdleMS{5000u};
    ORV_CFG_VALUE<uint16_t> RetranNumDupAckLan{2u};
    ORV_CFG_VALUE<uint16_t> RetranNumDupAckWan{0u};
    ORV_CFG_VALUE<uint16_t> RetranWaitListMS{32u};
    ORV_CFG_VALUE<uint16_t> ReseqPacketCnt{3u};
    ORV_CFG_VALUE<uint32_t> InitialCwndLan{32u};
    ORV_CFG_VALUE<uint32_t> InitialCwndWan{18u};
    ORV_CFG_VALUE<uint32_t> MaxCwndLan{16384u};
    ORV_CFG_VALUE<uint32_t> MaxCwndWan{1073741824u};
    ORV_CFG_VALUE<uint8_t> SRttThresh{0u};
    ORV_CFG_VALUE<uint32_t> InitialAdvWinWan{16u};
    ORV_CFG_VALUE<uint32_t> MaxAdvWinWan{0u};
    ORV_CFG_VALUE<uint32_t> DefaultSsThreshLan{8192u};
    ORV_CFG_VALUE<uint32_t> DefaultSsThreshWan{1048576u};
    ORV_CFG_VALUE<uint32_t> MinSsThreshLow{8u};
    ORV_CFG_VALUE<uint32_t> MinSsThreshHigh{24u};
    ORV_CFG_VALUE<uint32_t> MaxTxMinSsThresh{1048576u};
    ORV_CFG_VALUE<uint32_t> MaxTxMinAdvWinWan{1048576u};
    ORV_CFG_VALUE<uint32_t> MaxTxEffectiveMS{0u};
    ORV_CFG_VALUE<uint32_t> MaxAccFlowTxBpms{0u};
    ORV_CFG_VALUE<uint32_t> HalfCwndLowLimit{65536u};
    ORV_CFG_VALUE<int32_t> HalfCwndMinSRtt{500};
    ORV_CFG_VALUE<uint8_t> HalfCwndLossRateShift{3u};
    ORV_CFG_VALUE<uint8_t> RandomLossThreshShift{6u};
    ORV_CFG_VALUE<uint32_t> LossRateResetMS{10000u};
    ORV_CFG_VALUE<uint8_t> MaxRtoBackOffCnt{6u};
    ORV_CFG_VALUE<uint16_t> InitialRto{3000u};
    ORV_CFG_VALUE<uint32_t> MinRtoLan{300u};
    ORV_CFG_VALUE<uint32_t> MinRtoWan{300u};
    ORV_CFG_VALUE<uint32_t> MaxRtoMS{0u};
    ORV_CFG_VALUE<uint32_t> ZeroWinUpdateMS{300u};
    ORV_CFG_VALUE<uint32_t> WanSchdLatency{512u};
    ORV_CFG_VALUE<uint16_t> LanMaxBuff{16u};
    ORV_CFG_VALUE<uint16_t> ShortRttMS{15u};
    ORV_CFG_VALUE<uint16_t> L2WLinkLimitMin{256u};
    ORV_CFG_VALUE<uint16_t> L2WLinkLimitMax{2048u};
    ORV_CFG_VALUE<uint16_t> W2LLinkLimitMin{256u};
    ORV_CFG_VALUE<uint16_t> W2LLinkLimitMax{2048u};
    ORV_CFG_VALUE<uint16_t> L2WLinkLimitMinBL{256u};
    ORV_CFG_VALUE<uint16_t> L2WLinkLimitMaxBL{2048u};
    ORV_CFG_VALUE<uint16_t> W2LLinkLimitMinBL{256u};
    ORV_CFG_VALUE<uint16_t> W2LLinkLimitMaxBL{2048u};
    ORV_CFG_VALUE<int32_t> LowInitRttThreshMS{80};
    ORV_CFG_VALUE<uint32_t> HttpLogLenThresh{512000u};
    ORV_CFG_VALUE<uint16_t> SlowFlowRateThresh{100u};
    ORV_CFG_VALUE<uint8_t> SlowFlowTimeThresh{20u};
    ORV_CFG_VALUE<uint8_t> SlowFlowDropProb{0u};
    ORV_CFG_VALUE<uint32_t> SmBurstMS{0u};
    ORV_CFG_VALUE<uint32_t> SmBurstMin{16000u};
    ORV_CFG_VALUE<uint32_t> SmBurstTolerance{32768u};
    ORV_CFG_VALUE<uint32_t> SmMinBpms{64u};
    ORV_CFG_VALUE<uint32_t> DbcMinInFlight{0u};
    ORV_CFG_VALUE<uint16_t> DbcRttThreshLowMS{400u};
    ORV_CFG_VALUE<uint16_t> DbcRttThreshMS{1000u};
    ORV_CFG_VALUE<uint16_t> DbcMinDeltaSeq{16384u};
    ORV_CFG_VALUE<uint8_t> DbcCWndGrowth{6u};
    ORV_CFG_VALUE<uint8_t> DbcSRttIncLimit{4u};
    ORV_CFG_VALUE<uint32_t> TcpFlags{0u};
    ORV_CFG_VALUE<uint32_t> PmtuTimeoutMS{600000u};
    ORV_CFG_VALUE<uint32_t> PmtuRegrowMS{600000u};
    ORV_CFG_VALUE<uint8_t> PmtuMaxBHRetranCnt{255u};
    ORV_CFG_VALUE<uint8_t> RtoScale{1u};
    ORV_CFG_VALUE<uint16_t> SynRetranMS{0u};
    ORV_CFG_VALUE<uint32_t> UltraBoostWin{0u};
    ORV_CFG_VALUE<uint32_t> MaxNumOfFlows{100000u};
    ORV_CFG_VALUE<uint32_t> MaxNumOfAccFlows{1024u};
    ORV_CFG_VALUE<uint32_t> MaxNumOfCompFlows{16u};
    ORV_CFG_VALUE<uint8_t> DLDupAckMostCnt{3u};
    ORV_CFG_VALUE<uint8_t> DLDupAckMoreCnt{3u};
    ORV_CFG_VALUE<uint16_t> FlowShortTimeoutCnt{150u};
    ORV_CFG_VALUE<int32_t> SchdMinDeltaUS{50};
    ORV_CFG_VALUE<int32_t> SchdMaxDelayMS{10000};
    ORV_CFG_VALUE<uint16_t> MaxReasL4Size{3940u};
    ORV_CFG_VALUE<uint16_t> LttPort{18000u};
    ORV_CFG_VALUE<uint16_t> LttSynRetryMS{1000u};
    ORV_CFG_VALUE<uint16_t> LttMaxSynRetries{15u};
    ORV_CFG_VALUE<uint16_t> LttMaxSynPending{16u};
    ORV_CFG_VALUE<uint16_t> LttMaxFailWaitSec{60u};
    ORV_CFG_VALUE<uint16_t> LttMaxFailRetries{100u};
    ORV_CFG_VALUE<uint16_t> LttMaxTDelayMS{0u};
    ORV_CFG_VALUE<uint16_t> LttMaxUDelayMS{0u};
    ORV_CFG_VALUE<uint16_t> LttNatTimeoutCnt{0u};
    ORV_CFG_VALUE<uint16_t> LttIdleTimeoutCnt{6000u};
    ORV_CFG_VALUE<uint16_t> LttSipPort{5060u};
    // A tunnel that acknowledged every segment sent its peer one frame back for each it received,
    // twice what the hosts' own TCP sends, and spent both ends' packet threads on them; a
    // millisecond lets one acknowledgement cover what arrived in it. Gaps, the first segments
    // and those after a filled hole are still acknowledged at once (quick acknowledgements).
    ORV_CFG_VALUE<uint16_t> LttDelayedAckMS{1u};
    ORV_CFG_VALUE<uint16_t> LttL2WTLinkLimitMin{512u};
    ORV_CFG_VALUE<uint16_t> LttL2WTLinkLimitMax{8192u};
    ORV_CFG_VALUE<uint16_t> LttW2LTLinkLimitMin{512u};
    ORV_CFG_VALUE<uint16_t> LttW2LTLinkLimitMax{8192u};
    ORV_CFG_VALUE<uint16_t> LttL2WULinkLimitMin{512u};
    ORV_CFG_VALUE<uint16_t> LttL2WULinkLimitMax{8192u};
    ORV_CFG_VALUE<uint16_t> LttW2LULinkLimitMin{512u};
    ORV_CFG_VALUE<uint16_t> LttW2LULinkLimitMax{8192u};
    ORV_CFG_VALUE<uint32_t> LttMinRtoWan{1000u};
    ORV_CFG_VALUE<uint32_t> LttPmtuRegrowMS{3600000u};
    ORV_CFG_VALUE<uint32_t> LttNotifyPmtuIgnMS{3000u};
    ORV_CFG_VALUE<uint8_t> LttNotifyPmtuIgnCnt{10u};
    ORV_CFG_VALUE<uint8_t> LttInnerAckWinDivShift{2u};
    ORV_CFG_VALUE<uint8_t> ClsfVoipSpecialPacketsNum{17u};
    ORV_CFG_VALUE<uint8_t> ClsfVoipBigPacketRange{5u};
    ORV_CFG_VALUE<uint16_t> ClsfVoipMonitorPacketNum{68u};
    ORV_CFG_VALUE<uint16_t> ClsfVoipMinSize{2u};
    ORV_CFG_VALUE<uint16_t> ClsfVoipMaxSize{350u};
    ORV_CFG_VALUE<uint16_t> ClsfVoipMonitorTime{1000u};
    ORV_CFG_VALUE<uint16_t> ClsfVoipMaxAverageRate{80u};
    ORV_CFG_VALUE<uint16_t> ClsfVoipMinAverageRate{4u};
    ORV_CFG_VALUE<uint32_t> ClsfHostFairMaxTcpAccSess{2000u};
    ORV_CFG_VALUE<uint32_t> ClsfHostFairMaxTcpActiveSess{5000u};
    ORV_CFG_VALUE<uint32_t> ClsfHostFairMaxUdpSess{5000u};
    ORV_CFG_VALUE<uint32_t> ClsfHostFairUdpBurst{16000u};
    ORV_CFG_VALUE<uint32_t> ClsfWanAutoInStartRate{512u};
    ORV_CFG_VALUE<uint32_t> ClsfWanAutoInAdaptRate{1600u};
    ORV_CFG_VALUE<uint32_t> ClsfWanAutoOutStartRate{112u};
    ORV_CFG_VALUE<uint32_t> ClsfWanAutoOutAdaptRate{800u};
    ORV_CFG_VALUE<uint8_t> ClsfWanAutoInRateReductFactor{32u};
    ORV_CFG_VALUE<uint8_t> ClsfWanAutoOutRateReductFactor{8u};
    ORV_CFG_VALUE<uint8_t> ClsfWanAutoInRateDiscount{16u};
    ORV_CFG_VALUE<uint32_t> ClsfP2PFlowNumLowUdp{300u};
    ORV_CFG_VALUE<uint32_t> ClsfP2PFlowNumHighUdp{500u};
    ORV_CFG_VALUE<uint32_t> ClsfP2PFlowNumLowTcp{300u};
    ORV_CFG_VALUE<uint32_t> ClsfP2PFlowNumHighTcp{500u};
    ORV_CFG_VALUE<uint8_t> ClsfL7Priorities{15u};
    ORV_CFG_VALUE<uint8_t> ClsfRateLimitTokenLevel{0u};
    ORV_CFG_VALUE<uint32_t> ClsfWanAutoOutNonConservDelay{8000u};
    ORV_CFG_VALUE<uint32_t> ClsfWanAutoInNonConservDelay{8000u};
} ORV_ENGINE_CONFIG;

// Engine counters. Traffic arrays are [direction][kind] as the sending rule fills them.
typedef struct _ORV_BASIC_TRAFFIC {
    uint64_t TotalBytes[2][2];
    uint64_t TotalPackets[2][2];
} ORV_BASIC_TRAFFIC;

typedef struct _ORV_GEN_STATISTICS {
    ORV_BASIC_TRAFFIC Traffic;
    uint32_t NumOfFlows, NumOfTcpFlows, NumOfAccFlows, NumOfActFlows;
    uint32_t RecvFragments, ReasPackets, ReasDiscards, ReasBadFragDiscards, ReasBadPacketDiscards;
    uint32_t ReasBadChksumDiscards, ReasNoResources, ReasTimeouts, MalformedDiscards;
} ORV_GEN_STATISTICS;

typedef struct _ORV_L2_STATISTICS {
    ORV_BASIC_TRAFFIC Traffic;
    uint32_t UntunneledDiscards;
} ORV_L2_STATISTICS;

typedef struct _ORV_TCP_STATISTICS {
    uint64_t TransmitBytes, TransmitPackets, RetransmitPackets;
} ORV_TCP_STATISTICS;

typedef struct _ORV_TCP_TRAFFIC {
    uint32_t IntfLanOutDiscards, IntfWanOutDiscards, ClsfRecvDiscards, ClsfSendDiscards;
    uint32_t PacketPoolLowDiscards, PacketBasePoolLowDiscards, MssDiscards, BadAckDiscards, BadPacketDiscards;
    uint32_t FlowNullDiscards, FlowDropDiscards, FlowDestroyDiscards, FlowDestroyAckDiscards;
    uint32_t SchdQueueFullDiscards, SchdAckQueueFullDiscards, SchdAckMergeDiscards, SchdAckOverLimits;
    uint32_t SchdAckCreates, AccClsfNoSends, AccClsfSendDiscards, AccPacketPoolLowDiscards, AccPacketMemLowDiscards;
} ORV_TCP_TRAFFIC;

typedef struct _ORV_UDP_TRAFFIC {
    uint32_t IntfLanOutDiscards, IntfWanOutDiscards, ClsfRecvDiscards, ClsfSendDiscards;
    uint32_t PacketPoolLowDiscards, PacketBasePoolLowDiscards, FlowNullDiscards, FlowDropDiscards;
    uint32_t FlowDestroyDiscards, SchdQueueFullDiscards;
} ORV_UDP_TRAFFIC;

typedef struct _ORV_MISC_TRAFFIC {
    ORV_UDP_TRAFFIC Udp;
    uint32_t PacketConsumes;
} ORV_MISC_TRAFFIC;

typedef struct _ORV_INOUT_STATS {
    uint64_t InBytes, InPackets, OutBytes, OutPackets;
} ORV_INOUT_STATS;

typedef struct _ORV_LTT_TRAFFIC {
    uint32_t NumOfV1Tunnels, NumOfV2Tunnels, AvailPackets, TunnelLimitFails, TunnelNatSipFails;
    ORV_INOUT_STATS TunnelT, TunnelU;
    uint64_t TunnelNoRouteDiscards, TunnelMtuDiscards, TunnelFullDiscards, TunnelResDiscards, TunnelNatDiscards;
    uint64_t NoTunnelDiscards, ConflictFlowDiscards, L2HeaderTooBigDiscards, FragPackets, FragCreates;
    uint64_t CryptEncapFailDiscards, CryptEncapMtuDiscards, CryptDecapFailDiscards, CryptNoFlowDiscards;
    uint64_t TunnelInnerResets;  // connections reset toward their hosts because their tunnel went
    uint64_t TunnelInnerWaits;   // connections that lost nothing when their tunnel went, kept for one made anew
    uint64_t TunnelInnerResumes; // kept connections that went on in a tunnel made anew
} ORV_LTT_TRAFFIC;

typedef struct _ORV_ENGINE_STATISTICS {
    ORV_GEN_STATISTICS V4, V6;
    ORV_L2_STATISTICS L2;
    uint64_t AcquirePackets, ReleasePackets, AcquirePacketFails;
    uint64_t AcquireOpaquePacketFails, CloneOpaquePacketFails;
    uint64_t TcpPacketLimitFails;
    uint64_t CreateFlows, FlowOutdates, CreateFlowFails;
    uint64_t CreateTcpFlows, DestroyTcpFlows, CreateTcpFlowFails;
    uint64_t CreateCompLinks, DestroyCompLinks, CreateCompLinkFails, BypassCompLinks, BadComps;
    uint32_t ByteCacheEdgeFails, ByteCacheEdgeResets, NumOfCompLinks, NumOfEdges;
    uint64_t CompBytes[2][2], CompBytesL4[2][2];
    uint32_t Rtt;
    int32_t RttVar;
    ORV_TCP_STATISTICS TcpUp, TcpDown;
    uint32_t WanIfCongests;
    uint32_t AvailPackets, AvailPacketBases;
    uint32_t AcquirePacketBaseFails;
    ORV_TCP_TRAFFIC Tcp;
    ORV_UDP_TRAFFIC Udp;
    ORV_MISC_TRAFFIC Misc;
    ORV_LTT_TRAFFIC Ltt;
    uint32_t CorruptedPackets, NoSchedulerDiscards;
} ORV_ENGINE_STATISTICS;

struct _ORV_OPAQUE_ENGINE;
struct _ORV_FLOW;
struct _ORV_FLOW_MGR;
struct _ORV_SCHEDULER;
struct _ORV_SCHD_AGGR;

// LTT SYN types a packet can carry.
#define ORV_LTT_SYN_TYPE_NONE 0
#define ORV_LTT_SYN_TYPE_V1 1
#define ORV_LTT_SYN_TYPE_V2 2

// TCP fields of an engine packet; the overlays belong to the split-TCP and tunnel code.
typedef struct _ORV_PACKET_TCP {
    int32_t Time; // receive or send time, ms
    int32_t OrderNum;
    int32_t Seq; // host order
    int32_t Ack;
    uint8_t Flags; // TCP control bits
    uint8_t HdrLen;
    uint8_t TsOffset, SendCnt, PmtuBHSendCnt, DupAckCnt, ProbeCnt, FlowControlFlags;
    uint32_t InFlightBytes;
    int32_t Ltt; // time in tunnel, delay or LTT SYN type
    alignas(8) uint8_t ListOverlay[40];
} ORV_PACKET_TCP;

// An engine packet: an opaque packet with its parsed header positions.
typedef struct _ORV_PACKET {
    ORV_DFLOW DFlow;
    uint8_t *Head;     // the opaque packet's buffer
    uint8_t L2HLen;    // layer-2 header bytes
    uint8_t L3HLen;    // IP header bytes, IPv6 extension headers included
    uint16_t L4Offset; // from Head
    uint16_t L4Len;    // layer-4 bytes, TCP header included
    uint8_t Actions;   // ORV_PACKET_ACTION_*
    uint8_t PoolIndex;
    ORV_PACKET_TCP Tcp;
    QN_OPAQUE_PACKET *OpaquePacket;
    struct _ORV_PACKET *Next;
    struct _ORV_PACKET *Prev;
} ORV_PACKET;
#define ORV_PACKET_ACTION_ADD_HEADERS 0x1u
#define ORV_PACKET_ACTION_SET_DF 0x40u

typedef struct _ORV_PACKET_POOL {
    uint32_t PoolSize;
    uint32_t PoolLowProtect;
    uint32_t PoolLowThreshold;
    uint32_t PoolHighThreshold;
    uint32_t NumAvailable;
    BOOL IsPoolLow;
    ORV_PACKET *FreeStack;
    ORV_PACKET *PacketArray;
} ORV_PACKET_POOL;

// A scheduler queue entry.
typedef struct _ORV_PACKET_BASE {
    union {
        ORV_DFLOW DFlow;
        ORV_TRANSIT Transit;
        uint8_t Overlay[40];
    };
    struct _ORV_ENGINE *Engine;
    QN_OPAQUE_PACKET *OpaquePacket;
    ORV_LIST ListNode;
} ORV_PACKET_BASE;

typedef struct _ORV_PACKET_BASE_POOL {
    uint32_t PoolSize;
    uint32_t NumAvailable;
    uint32_t FairShare;
    ORV_LIST FreeStack; // free entries; taken from and returned to the head
    ORV_PACKET_BASE *PacketBaseArray;
} ORV_PACKET_BASE_POOL;

// What the engine object sees of the split-TCP state.
typedef struct _ORV_TCP_ENGINE {
    uint32_t SCalendarCnt; // nodes on the S calendar
    int32_t NextSCalTimeoutTime;
    int32_t NextTimeoutTime;
    uint32_t AccFlowCnt;
    ORV_LIST AccFlowList;
    struct _ORV_TCP_ENGINE_X *X; // lists and calendars of the split-TCP code
} ORV_TCP_ENGINE;

#define ORV_RATE_LIMIT_BUCKETS 256

// The rate-limit manager: one entry per throttled rate-limit id (orvexEngineRateLimit.h).
typedef struct _ORV_RATE_LIMIT_MGR {
    ORV_LIST ThrottleList; // entries waiting for their next poll, earliest first
    uint32_t RateLimitCnt;
    ORV_SH_LIST Bucket[ORV_RATE_LIMIT_BUCKETS]; // by id & 0xff
} ORV_RATE_LIMIT_MGR;

// The classifier's state; only the profile list acts here, the rest is carried.
typedef struct _ORV_CLSF_ENGINE {
    uint16_t ConfigID;
    struct _ORV_CLSF_PROFILE *Profiles; // newest first
    uint32_t Cnt;
    uint32_t WanStartRate[2];
    uint32_t WanAdaptedRate[2]; // x 8192; 0 outbound, 1 inbound
} ORV_CLSF_ENGINE;

#define ORV_MAX_SHAPERS 128

// Drop reasons recorded while one packet goes through the flow layer.
enum {
    ORV_DROP_NO_FLOW_MEM = 1,
    ORV_DROP_NO_FLOW = 2,
    ORV_DROP_PKT_BASE = 4,
    ORV_DROP_PKT_POOL = 5,
    ORV_DROP_FLOW_DROP = 6,
    ORV_DROP_MALFORMED = 15,
    ORV_DROP_ICMP_PMTU = 16,
    ORV_DROP_LTT_V1_UDP = 20,
    ORV_DROP_INTERNAL_NO_TUNNEL = 21,
    ORV_DROP_TUNNEL_NOT_ESTABLISHED = 22,
    ORV_DROP_LTT_CONFLICT = 23,
    ORV_DROP_TUNNEL_NO_ACC = 24,
    ORV_DROP_NO_REAS = 25,
    ORV_DROP_CLSF = 26,
    ORV_DROP_DISCARD_MARK = 27,
    ORV_DROP_NO_SCHEDULER = 28,
};

// The engine object. One thread runs it, so it has no locks.
typedef struct _ORV_ENGINE {
    struct _ORV_OPAQUE_ENGINE *OpaqueEngine;
    uint32_t InUse;         // nesting of the event step; 0 outside it
    int32_t CurTime;        // millisecond tick cached at each stage of a step
    int32_t CurTimeNonZero; // CurTime, or 1 when it is 0
    uint32_t SchdQueueSize;
    ORV_ENGINE_FLAGS Flags;
    ORV_ENGINE_FLAGS PrevFlags;
    ORV_PACKET_POOL PacketPool[2]; // 0: ordinary flows, 1: flows of LTT tunnels
    ORV_PACKET_BASE_POOL PacketBasePool;
    void *IpReas;
    void *Pmtud;
    struct _ORV_FLOW_MGR *FlowMgr;
    void *LttMgr;
    uint32_t LttHashSize;
    ORV_LIST SchedulerList;
    struct _ORV_SCHEDULER *Scheduler[ORV_MAX_SHAPERS];
    ORV_TCP_ENGINE Tcp;
    ORV_RATE_LIMIT_MGR RateLimitMgr;
    uint16_t Ip4Id; // next IPv4 identification of packets the engine builds
    uint8_t IsBypassNewFlows : 1;
    uint8_t IsFast : 1;
    uint32_t AggrCnt;
    int32_t RttPingTimeMS, RttProbeTimeMS, RttUpdateTimeMS;
    uint32_t MaxFlowCnt, MaxAccFlowCnt, MaxLTTv2TunnelCnt, MaxCompFlowCnt, MaxReasPacketCnt;
    ORV_CLSF_ENGINE Clsf;
    void *TcpFlowCallbackFn;
    uint16_t DropReason; // of the packet in the flow layer
    BOOL DropMarker;
    ORV_ENGINE_STATISTICS Statistics;
} ORV_ENGINE;

extern ORV_ENGINE_CONFIG ORV_ECfg;

ORV_STATUS ORV_EngineGetEngineFlags(ORV_ENGINE *Engine, ORV_ENGINE_FLAGS *Flags);
// Takes effect from the next step.
ORV_STATUS ORV_EngineSetEngineFlags(ORV_ENGINE *Engine, ORV_ENGINE_FLAGS Flags);
void ORV_ECacheCurrentTime(ORV_ENGINE *Engine);
// RFC 1071 checksum (complemented, as stored) of Bytes / 2 words of an even-aligned buffer; a
// trailing odd byte is not counted.
uint16_t ORV_EAlignedNetOrderUINT16Checksum(const void *Buffer, uint32_t Bytes);

// Platform packets for the engine; a failure answers null and is counted in the statistics.
// FlowCtxType: the flow context's type, negative for none.
QN_OPAQUE_PACKET *ORV_EAllocOpaquePacket(ORV_ENGINE *Engine, int FlowCtxType, BOOL IsToLan, uint32_t L3Size);
QN_OPAQUE_PACKET *ORV_EAllocOpaquePacketByTmpl(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Tmpl, uint32_t L3Size);
QN_OPAQUE_PACKET *ORV_EAllocOpaquePacketReversed(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Tmpl, uint32_t L3Size);
QN_OPAQUE_PACKET *ORV_ECloneOpaquePacket(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Packet);
// L2Len = the layer-3 length plus the layer-2 header; answers it.
uint16_t ORV_ESetOpaquePacketL2Len(QN_OPAQUE_PACKET *Packet, uint32_t L3Len);

// Engine life: creation builds everything (a failing step undoes the others and answers its
// status; the out pointer is written only on success); start and stop go through the platform.
ORV_STATUS ORV_EngineCreateEngine(const ORV_ENGINE_PARAMS *Params, struct _ORV_OPAQUE_ENGINE *OpaqueEngine,
                                  ORV_ENGINE **Engine);
void ORV_EngineDestroyEngine(ORV_ENGINE *Engine);
ORV_STATUS ORV_EngineStartEngine(ORV_ENGINE *Engine);
ORV_STATUS ORV_EngineStopEngine(ORV_ENGINE *Engine);
ORV_STATUS ORV_EngineBypassNewFlows(ORV_ENGINE *Engine, BOOL Bypass);
ORV_STATUS ORV_EngineSetMaxNumOfFlows(ORV_ENGINE *Engine, uint32_t Count);
ORV_STATUS ORV_EngineSetMaxNumOfAccFlows(ORV_ENGINE *Engine, uint32_t Count);
ORV_STATUS ORV_EngineSetMaxNumOfCompFlows(ORV_ENGINE *Engine, uint32_t Count);
// A copy with the read-time fields (free pool entries) filled.
ORV_STATUS ORV_EngineGetEngineStatistics(ORV_ENGINE *Engine, ORV_ENGINE_STATISTICS *Out);
ORV_STATUS ORV_EngineResetEngineStatistics(ORV_ENGINE *Engine);

// Shaper-addressed settings: ORV_STATUS_NOTREADY when no scheduler has the shaper id. Directions
// is a mask of ORV_INBOUND (1) and ORV_OUTBOUND (2); a getter's Direction picks one.
struct _ORV_PRIORITY_BW;
ORV_STATUS ORV_EngineSetWanIfBandwidth(ORV_ENGINE *Engine, uint8_t ShaperId, uint32_t Directions, uint32_t Bpms);
ORV_STATUS ORV_EngineSetMaxBandwidth(ORV_ENGINE *Engine, uint8_t ShaperId, uint32_t Directions, uint32_t Bpms);
ORV_STATUS ORV_EngineSetWanIfBurstMS(ORV_ENGINE *Engine, uint8_t ShaperId, uint32_t InMS, uint32_t OutMS);
ORV_STATUS ORV_EngineSetWanIfBurst(ORV_ENGINE *Engine, uint8_t ShaperId, uint32_t Directions, uint32_t Bytes);
ORV_STATUS ORV_EngineSetWanIfMaxBurst(ORV_ENGINE *Engine, uint8_t ShaperId, uint32_t Directions, uint32_t Bytes);
ORV_STATUS ORV_EngineGetWanIfBandwidth(ORV_ENGINE *Engine, uint8_t ShaperId, uint32_t Direction, uint32_t *Bpms);
ORV_STATUS ORV_EngineGetMaxBandwidth(ORV_ENGINE *Engine, uint8_t ShaperId, uint32_t Direction, uint32_t *Bpms);
ORV_STATUS ORV_EngineGetWanIfBurstMS(ORV_ENGINE *Engine, uint8_t ShaperId, uint32_t Direction, uint32_t *MS);
ORV_STATUS ORV_EngineGetWanIfBurst(ORV_ENGINE *Engine, uint8_t ShaperId, uint32_t Direction, uint32_t *Bytes);
ORV_STATUS ORV_EngineGetWanIfMaxBurst(ORV_ENGINE *Engine, uint8_t ShaperId, uint32_t Direction, uint32_t *Bytes);
// At most 8 entries of priorities up to 6.
ORV_STATUS ORV_EngineSetBandwidthGuarantees(ORV_ENGINE *Engine, uint8_t ShaperId, const struct _ORV_PRIORITY_BW *Table,
                                            uint32_t Count);
// The full table of 8 priorities is built from the entries given (priorities up to 7).
ORV_STATUS ORV_EngineSetBandwidthLimits(ORV_ENGINE *Engine, uint8_t ShaperId, const struct _ORV_PRIORITY_BW *Table,
                                        uint32_t Count, uint8_t SharedPriority);
ORV_STATUS ORV_EngineSetBandwidthDistribution(ORV_ENGINE *Engine, uint8_t ShaperId, const uint8_t *Percent);
// Automatic WAN shaping rates (index 0 outbound, 1 inbound), bytes per millisecond.
uint32_t ORV_EngineGetRadAdaptedBandwidth(ORV_ENGINE *Engine, uint32_t Direction);
ORV_STATUS ORV_EngineSetRadAdaptedBandwidth(ORV_ENGINE *Engine, uint32_t Directions, uint32_t Bpms);
ORV_STATUS ORV_EngineResetRad(ORV_ENGINE *Engine, BOOL Deep);
ORV_ENGINE_STATISTICS *ORV_EngineStatistics(ORV_ENGINE *Engine);
// Answers the callback it replaced.
void *ORV_EngineSetTcpFlowCallback(ORV_ENGINE *Engine, void *Callback);

// Memory-pool sizes the engine's flows need.
typedef uint32_t ORV_MPOOL_TYPE;
#define ORV_MPOOL_TYPE_FLOW 0u
#define ORV_MPOOL_TYPE_FLOW_EXT 1u
#define ORV_MPOOL_TYPE_FLOW_TCP_EXT 2u
#define ORV_MPOOL_TYPE_ACK_DIFF 3u
#define ORV_MPOOL_TYPE_ACK_DIFF_LTTV2 4u
#define ORV_MPOOL_TYPE_CNT 5u
typedef struct _ORV_ENGINE_MPOOL_INFO {
    ORV_MPOOL_TYPE Type;
    size_t EntrySize;
    size_t EntryCnt;
} ORV_ENGINE_MPOOL_INFO;
typedef struct _ORV_ENGINE_MPOOL_PARAMS {
    uint16_t MaxFlowCtxSize;
    uint32_t MaxNumOfFlows;
    uint32_t MaxNumOfAccFlows;
    uint32_t MaxNumOfLTTv2Tunnels;
} ORV_ENGINE_MPOOL_PARAMS;
ORV_STATUS ORV_EngineQueryPoolInfo(ORV_ENGINE_MPOOL_INFO *Out, uint32_t Count, const ORV_ENGINE_MPOOL_PARAMS *Params);
BOOL ORV_EIsPacketPoolLow(ORV_ENGINE *Engine, uint32_t PoolIndex);

// The single entry through which the host runs an engine: one packet (with its transit) or none,
// then every due timer. Answers the milliseconds until the engine wants to run again, at least 1.
int32_t ORV_EngineProcessEvents(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit);

// Packet pools. PoolIndex 0 serves ordinary flows, 1 the flows of LTT tunnels.
ORV_STATUS _ORV_EInitPacketPool(ORV_ENGINE *Engine, uint32_t PoolIndex, uint32_t Size, uint32_t Low, uint32_t High);
void _ORV_EUninitPacketPool(ORV_ENGINE *Engine, uint32_t PoolIndex);
ORV_PACKET *_ORV_EAllocPacket(ORV_ENGINE *Engine, uint32_t PoolIndex);
void _ORV_EFreePacket(ORV_ENGINE *Engine, ORV_PACKET *Packet);
uint32_t ORV_EGetNumOfAvailablePackets(ORV_ENGINE *Engine, uint32_t PoolIndex);
BOOL ORV_EIsPacketPoolLowProtect(ORV_ENGINE *Engine, uint32_t PoolIndex);
ORV_STATUS _ORV_EInitPacketBasePool(ORV_ENGINE *Engine, uint32_t Size);
void _ORV_EUninitPacketBasePool(ORV_ENGINE *Engine);
ORV_PACKET_BASE *ORV_EAcquireRawPacketBase(ORV_ENGINE *Engine);
void ORV_EReleaseRawPacketBase(ORV_PACKET_BASE *PacketBase);
void ORV_EOnAggrUpdate(ORV_ENGINE *Engine, uint32_t AggrCnt);

// Sends with traffic accounting; the platform takes the packet.
ORV_STATUS ORV_ESendPacket(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit);
// An ICMP (IPv4) or ICMPv6 unreachable for Offending, which is left as it is. CodeOrMtu of 256 or
// more is a next-hop MTU (fragmentation needed, packet too big).
void ORV_ESendIcmpUnreachNoFlow(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Offending, uint32_t CodeOrMtu,
                                uint32_t PolicyId);
// Destination unreachable toward the sender of an IPv4 Offending: its header and 8 bytes behind
// it quoted, code CodeMtu or, for 256 and more, fragmentation needed with that next-hop MTU. It
// leaves toward the flow's side (into the flow's tunnel when it goes back into one), or by the
// platform's route with PolicyId when there is no flow. Nothing is sent when no packet is had.
void ORV_ESendIcmp4Unreach(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Offending, struct _ORV_FLOW *Flow,
                           uint32_t CodeMtu, uint32_t PolicyId);
// The same for IPv6: packet too big for CodeMtu of 256 and more, else unreachable with that code;
// the offending packet quoted up to 1232 bytes.
void ORV_ESendIcmp6Unreach(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Offending, struct _ORV_FLOW *Flow,
                           uint32_t CodeMtu, uint32_t PolicyId);

#endif
