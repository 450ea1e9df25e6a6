// The flow table: every connection the datapath has classified, held as one dual flow with its
// forward and reverse directions, each linked into the bucket of its RSS hash. Packets of either
// direction find the shared record with one lookup; only the first packet of a connection runs
// through the rule tables.
//
// Locks: lookups, checks and walks run in RCU read sections without bucket locks; linking and
// unlinking hold the bucket spin locks, two buckets always in ascending index order. Counters and
// the time-out change under the dual flow's spin lock; flag bytes that more than one thread
// writes change by atomic bit operations. A dual flow is freed after an RCU grace period since
// its unlinking, once its last reference is dropped.
#ifndef QN_FLOW_H
#define QN_FLOW_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "qnconn/flow/qn_flow_hooks.h"
#include "qnconn/flow/qn_flow_key.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/linux-uspace/qn_list.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_rcu.h"

#define QN_FLOW_HASH_BITS_DEFAULT 16
#define QN_FLOW_HASH_BITS_MIN 7
#define QN_FLOW_HASH_BITS_MAX 31
#define QN_DUAL_FLOW_POOL_BLOCKS 32768
#define QN_FLOW_DOMAIN_LEN 256
#define QN_FLOW_BUF_LEN 2048
#define QN_FLOW_BUF_BLOCKS 8
#define QN_MIN_SYS_MEM_GUARANTEE_KB 40960
#define QN_FLOW_ERR_NO_RULE (-126)
#define QN_FLOW_ERR_DIFF_RULE (-129)

typedef enum _QN_FLOW_GENERATE_TYPE {
    QN_FLOW_GENERATE_NORMAL = 0,
    QN_FLOW_GENERATE_REVALIDATE = 1,
    QN_FLOW_GENERATE_CORRECT = 2,
    QN_FLOW_GENERATE_RESUBMIT = 3,
    QN_FLOW_GENERATE_EXP_FLOW = 4,
} QN_FLOW_GENERATE_TYPE;

// QN_FLOW_ACTIONS.Flags
#define QN_FLOW_ACT_F_L2 0x01U
#define QN_FLOW_ACT_F_LEARN_ASYM 0x02U
#define QN_FLOW_ACT_F_SET_DSCP 0x04U
#define QN_FLOW_ACT_F_SET_VPNID 0x08U
#define QN_FLOW_ACT_F_SET_POLICYID 0x10U
#define QN_FLOW_ACT_F_SNAT 0x20U
#define QN_FLOW_ACT_F_DNAT 0x40U
#define QN_FLOW_ACT_F_HIGH_PRIO 0x80U
// QN_FLOW_ACTIONS.Flags2
#define QN_FLOW_ACT_F2_ACCE 0x01U
#define QN_FLOW_ACT_F2_RESUBMIT 0x02U
#define QN_FLOW_ACT_F2_CLEAR_DF 0x04U
#define QN_FLOW_ACT_F2_L2_CONN 0x08U
#define QN_FLOW_ACT_F2_ACCE_TBD 0x10U
#define QN_FLOW_ACT_F2_REV_REVALIDATED 0x20U

typedef struct _QN_FLOW_ACTIONS {
    uint32_t OutputId;
    uint32_t OutputPhyIfIndex;
    uint8_t OutputIdType;
    uint8_t Flags;
    uint8_t Flags2; // written by the engine's threads too: atomic bit operations
    uint8_t Proxy;
    uint8_t Dscp;
    uint8_t Rsvd[3];
    uint32_t SetPolicyId;
} QN_FLOW_ACTIONS;

typedef struct _QN_FLOW_STATS {
    uint64_t Packets;
    uint64_t Bytes;
    uint64_t IcmpErrPackets;
    uint64_t IcmpErrBytes;
    uint64_t LanMatchPackets;
    uint64_t LanMatchBytes;
    uint64_t LanMatchIcmpErrPackets;
    uint64_t LanMatchIcmpErrBytes;
    uint64_t WanMatchPackets;
    uint64_t WanMatchBytes;
    uint64_t WanMatchIcmpErrPackets;
    uint64_t WanMatchIcmpErrBytes;
} QN_FLOW_STATS;

// QN_FLOW.Flags1
#define QN_FLOW_F1_DIR 0x01U
#define QN_FLOW_F1_IS_REV 0x02U
#define QN_FLOW_F1_URL_AUDIT 0x04U
#define QN_FLOW_F1_PASS_ID 0x08U
#define QN_FLOW_F1_ASYM_ROUTING 0x10U
#define QN_FLOW_F1_EXPECT 0x20U
#define QN_FLOW_F1_CONTROL 0x40U
#define QN_FLOW_F1_RESUBMIT 0x80U
// QN_FLOW.Flags2
#define QN_FLOW_F2_PROBE 0x01U
#define QN_FLOW_F2_POLICY_PROBE 0x02U
#define QN_FLOW_F2_SYN 0x04U
#define QN_FLOW_F2_FIN 0x08U
#define QN_FLOW_F2_RST 0x10U
#define QN_FLOW_F2_ZERO_WIN 0x20U
#define QN_FLOW_F2_NOT_LEARN_ACTION 0x40U
#define QN_FLOW_F2_NOT_LEARN_AGED 0x80U
// QN_FLOW.Flags3
#define QN_FLOW_F3_LAN_IP_ADD 0x01U
#define QN_FLOW_F3_RELATED 0x04U
#define QN_FLOW_F3_AUTH_SET 0x08U
#define QN_FLOW_F3_AUTH_PENDING 0x10U
#define QN_FLOW_F3_PMTU_IGNORED 0x20U
#define QN_FLOW_F3_LAN_ONLINE_IP 0x40U

#define QN_FLOW_NAT_DATA_LEN 64

typedef struct _QN_FLOW {
    QN_HLIST_NODE Node;
    QN_FLOW_KEY Key;
    uint8_t RuleTblType;
    uint8_t Flags1;
    uint8_t Flags2;
    uint8_t Flags3;
    QN_FLOW_STATS Stats;
    QN_FLOW_ACTIONS Acts[2];
    int32_t RevalVer;
    int32_t PolicyVer;
    uint32_t HashIdxWord; // the flag in the top bit, the RSS hash in the low 31 bits
    uint32_t CustomerId;
    uint32_t FlowId;
    uint16_t AcsNameId;
    uint16_t RuleIdx;
    uint32_t DstIpSetId;
    uint32_t AuthedSetId;
    uint32_t PolicyId;
    uint32_t DnsProxyId;
    uint32_t SnatId;
    uint32_t DnatId;
    uint32_t OrchDomainSetId;
    uint32_t OrchIpSetId;
    uint32_t OrchAppId;
    uint8_t EngineId;
    uint16_t LttIndex;
    alignas(8) uint8_t NatData[QN_FLOW_NAT_DATA_LEN]; // the gateways' per-direction state
    uint8_t RateLimitData[QN_FLOW_RL_DATA_LEN];
    uint8_t Gtp;
    uint32_t OuterIpType;
    uint8_t OuterSrcIp[16];
    uint8_t OuterDstIp[16];
    uint16_t OuterSrcPort;
    uint16_t OuterDstPort;
} QN_FLOW;

// QN_DUAL_FLOW.Flags
#define QN_DUAL_FLOW_F_DNS 0x01U
#define QN_DUAL_FLOW_F_ANSWERED 0x02U
#define QN_DUAL_FLOW_F_AUDITED 0x04U
#define QN_DUAL_FLOW_F_REPORTED 0x08U
#define QN_DUAL_FLOW_F_REVALIDATED 0x10U
#define QN_DUAL_FLOW_F_DNS_TTL_EXPIRED 0x20U
#define QN_DUAL_FLOW_F_H245_HELPERS 0x40U // an H.323 call that registered per-call H.245 helpers

// A gateway's payload handler (0, or a negative errno value).
typedef int (*QN_NAT_HELPER_FN)(QN_OPAQUE_PACKET *Packet, struct _QN_FLOW *Flow);

typedef struct _QN_DUAL_FLOW {
    std::atomic<int32_t> RefCnt;
    QN_SPINLOCK_T Lock;
    std::atomic<uint64_t> LastUsedTime; // monotonic milliseconds
    uint64_t SynTime;
    uint64_t SynAckTime;
    std::atomic<uint64_t> RevalidateTime;
    uint64_t SynRtt;               // milliseconds
    uint64_t CreateTime;           // wall-clock seconds
    std::atomic<uint64_t> TimeOut; // seconds
    uint8_t Flags;
    uint8_t GenerateType;
    QN_FLOW Flow[2];
    uint32_t ExpId;
    uint64_t ExpData;
    void *Url;
    QN_RCU_HEAD RcuHead;
    void *EnumPos;
    uint32_t EnumGen;
    char *Domain;
    // The gateway bound to the connection (under Lock), the gateway version seen at the last
    // lookup, and the H.245 address (network order) and port of an H.323 call.
    QN_NAT_HELPER_FN NatHelperFn;
    uint32_t NatHelpType;
    uint32_t NatAlgVersion;
    uint32_t H245Addr;
    uint16_t H245Port;
    // A TCP connection's segment size in the low 16 bits: the smaller MSS option of its SYN and
    // SYN-ACK (0 unknown); the bits above record how much of its opening has been seen, so that
    // only the opening teaches it (one word: both directions may run on different workers).
    std::atomic<uint32_t> TcpMss;
} QN_DUAL_FLOW;

// Flag bytes are changed by atomic bit operations: several threads set and clear their bits.
static inline void QN_FlagSet(uint8_t *Byte, uint8_t Mask)
{
    __atomic_fetch_or(Byte, Mask, __ATOMIC_RELAXED);
}
static inline void QN_FlagClear(uint8_t *Byte, uint8_t Mask)
{
    __atomic_fetch_and(Byte, static_cast<uint8_t>(~Mask), __ATOMIC_RELAXED);
}
static inline void QN_FlagAssign(uint8_t *Byte, uint8_t Mask, bool On)
{
    if (On)
        QN_FlagSet(Byte, Mask);
    else
        QN_FlagClear(Byte, Mask);
}
static inline bool QN_FlagTest(const uint8_t *Byte, uint8_t Mask)
{
    return (__atomic_load_n(Byte, __ATOMIC_RELAXED) & Mask) != 0;
}

static inline bool QN_FlowIsRev(const QN_FLOW *Flow)
{
    return QN_FlagTest(&Flow->Flags1, QN_FLOW_F1_IS_REV);
}
static inline QN_DUAL_FLOW *QN_Flow2DualFlow(const QN_FLOW *Flow)
{
    const QN_FLOW *first = QN_FlowIsRev(Flow) ? Flow - 1 : Flow;
    return const_cast<QN_DUAL_FLOW *>(
        reinterpret_cast<const QN_DUAL_FLOW *>(reinterpret_cast<const char *>(first) - offsetof(QN_DUAL_FLOW, Flow)));
}
static inline QN_FLOW *QN_Flow2RevFlow(const QN_FLOW *Flow)
{
    return const_cast<QN_FLOW *>(QN_FlowIsRev(Flow) ? Flow - 1 : Flow + 1);
}
static inline bool QN_FlowHasHashIdx(const QN_FLOW *Flow)
{
    return (__atomic_load_n(&Flow->HashIdxWord, __ATOMIC_RELAXED) & QN_OPAQUE_PACKET_HASH_IDX_FLAG) != 0;
}
static inline uint32_t QN_FlowHashIdx(const QN_FLOW *Flow)
{
    return __atomic_load_n(&Flow->HashIdxWord, __ATOMIC_RELAXED) & QN_OPAQUE_PACKET_HASH_IDX_MASK;
}
static inline void QN_FlowSetHashIdx(QN_FLOW *Flow, uint32_t Hash)
{
    __atomic_store_n(&Flow->HashIdxWord, QN_OPAQUE_PACKET_HASH_IDX_FLAG | (Hash & QN_OPAQUE_PACKET_HASH_IDX_MASK),
                     __ATOMIC_RELAXED);
}

typedef struct _QN_FLOW_BUCKET {
    QN_HLIST_HEAD Head;
    QN_SPINLOCK_T Lock;
} QN_FLOW_BUCKET;

// Available memory in KiB below which no new flow is allocated (a global argument sets it).
extern std::atomic<uint32_t> g_MinSysMemGuaranteeKB;

// Module (flow table, time-outs, aging timer).
int QN_FlowInit(void);
void QN_FlowExit(void);
// Hash bits used at the next start (7 to 31; anything else fails the start).
void QN_SetFlowTableHashBits(uint32_t Bits);

QN_DUAL_FLOW *QN_DualFlowAlloc(void);
void QN_DualFlowInitFromKey(const QN_DP_KEY *Key, QN_DUAL_FLOW *DualFlow);
int QN_FlowDelete(const QN_DP_KEY *Key, uint8_t FiveTuple);
void QN_DualFlowUnref(QN_DUAL_FLOW *DualFlow);
void QN_FlowUnref(QN_FLOW *Flow);
void QN_DualFlowRef(QN_DUAL_FLOW *DualFlow);
void QN_DualFlowScheduleDestroy(QN_DUAL_FLOW *DualFlow);
void QN_FlowScheduleDestroy(QN_FLOW *Flow);
int32_t QN_GetFlowNum(void);
uint32_t QN_GetFlowTableSize(void);
uint32_t QN_GetFlowTableHashBits(void);
QN_HLIST_HEAD *QN_GetFlowTableHlist(uint32_t Index);
QN_FLOW_BUCKET *QN_GetFlowTableBucket(uint32_t Index);
void QN_FlowTableAccessLock(void);
void QN_FlowTableAccessUnlock(void);
char *QN_FlowBufMemPoolAlloc(void);
int QN_FlowBufMemPoolFree(char *Buf);
char *QN_FlowDomainMemPoolAlloc(void);
void QN_FlowDomainMemPoolFree(char *Buf);
uint64_t QN_MemAvailable(void);
uint32_t _QN_FlowHash(const QN_FLOW_KEY *Key, uint8_t FiveTuple);
uint32_t _QN_FlowGetFlowHashIdxFromRssHashIdx(uint32_t Hash);

// Insertion and the checks before generating a flow.
int QN_DualFlowInsert(const QN_DP_KEY *Key, QN_DUAL_FLOW *DualFlow, const QN_OPAQUE_PACKET *Packet, QN_FLOW **Out,
                      uint8_t Replace, uint8_t Merge);
int QN_FlowCheckGenerate(const QN_DP_KEY *Key, uint8_t Take, uint8_t FiveTuple);
int QN_FlowCheckResubmitted(const QN_DP_KEY *Key, uint32_t PolicyId, uint8_t FiveTuple);

// Lookup.
int QN_FlowTableLookup(QN_DP_KEY *Key, uint8_t MatchType, QN_OPAQUE_PACKET *Packet, uint32_t PacketLen, uint8_t Count,
                       uint8_t Partner, QN_FLOW **Out);
int QN_FlowKeyCheckConsistency(const QN_DUAL_FLOW *A, const QN_DUAL_FLOW *B);
int QN_FlowActionsNeedCheckConsistency(uint8_t MatchType, const QN_DUAL_FLOW *DualFlow);
int QN_FlowActionsCheckConsistency(const QN_DUAL_FLOW *A, const QN_DUAL_FLOW *B);

// Time-outs, TCP state and aging.
uint32_t QN_GetFlowDefaultTimeOut(void);
void QN_SetFlowDefaultTimeOut(uint32_t Secs);
uint32_t QN_GetFlowDefaultTcpTimeOut(void);
void QN_SetFlowDefaultTcpTimeOut(uint32_t Secs);
uint32_t QN_GetFlowDefaultTcpSynTimeOut(void);
void QN_SetFlowDefaultTcpSynTimeOut(uint32_t Secs);
uint32_t QN_GetFlowDefaultTcpFinTimeOut(void);
void QN_SetFlowDefaultTcpFinTimeOut(uint32_t Secs);
uint32_t QN_GetFlowTcpSynRttThreshold(void);
void QN_SetFlowTcpSynRttThreshold(uint32_t Msecs);
uint32_t QN_GetFlowRevalidateInterval(void);
void QN_SetFlowRevalidateInterval(uint32_t Secs);
uint32_t QN_GetFlowRevalidate(void);
void QN_SetFlowRevalidate(void);
void QN_ResetFlowRevalidate(void);
uint32_t QN_GetFlowDefaultTimeOutFromKey(const QN_DP_KEY *Key);
// One tick of the aging walk (the periodic timer runs it every second).
void _QN_FlowTimerFunc(void);
// The monotonic clock in milliseconds that time-outs and aging read; tests drive their own.
typedef uint64_t (*QN_FLOW_CLOCK_FUNC)(void);
void QN_FlowClockSet(QN_FLOW_CLOCK_FUNC Func);
uint64_t QN_FlowNow(void);

// Hooks for the engine and the rate limiter, by (flow id, RSS hash).
uint32_t QN_FlowThrottle(uint32_t FlowId, uint32_t HashIdx);
void QN_FlowSetForceFragFlag(uint32_t FlowId, uint32_t HashIdx);
void QN_FlowPmtuIgnoredSet(uint32_t FlowId, uint32_t HashIdx);

// Text form, enumeration and the flow IMC module (qn_flow_conf.cpp).
typedef struct _QN_DUAL_FLOW_ENUM {
    uint32_t Bucket;
    uint32_t Slot;
    uint32_t Gen;
    uint32_t Count;
    QN_DUAL_FLOW *Current;
    QN_FLOW *Pos;
    uint8_t Moved;
} QN_DUAL_FLOW_ENUM;

QN_DUAL_FLOW_ENUM *QN_DualFlowEnumAlloc(void);
int QN_DualFlowEnumNext(QN_DUAL_FLOW_ENUM *Enum);
uint32_t QN_DualFlowEnumCnt(const QN_DUAL_FLOW_ENUM *Enum);
QN_DUAL_FLOW *QN_DualFlowEnumCurrent(const QN_DUAL_FLOW_ENUM *Enum);
void QN_DualFlowEnumReset(QN_DUAL_FLOW_ENUM *Enum);
void QN_DualFlowEnumFree(QN_DUAL_FLOW_ENUM *Enum);
// Under both bucket locks of the dual flow being unlinked.
void _QN_DualFlowMoveEnum_NL(QN_DUAL_FLOW *DualFlow);
uint32_t QN_FlowTblInfoPrintf(char *Buf, uint32_t Size);
uint32_t QN_DualFlowPrintf(char *Buf, uint32_t Size, const QN_DUAL_FLOW *DualFlow, uint32_t Number);
uint32_t _QN_FlowPrintf(char *Buf, uint32_t Size, const QN_FLOW *Flow, uint32_t Number);
uint32_t QN_FlowKeySrcIpPrintf(char *Buf, uint32_t Size, const QN_DP_KEY *Key);
uint32_t QN_FlowKeyDstIpPrintf(char *Buf, uint32_t Size, const QN_DP_KEY *Key);
void QN_FlowKeyErrLog(const char *Func, size_t Line, int ErrCode, const char *Msg, const QN_DP_KEY *CurKey,
                      const QN_DP_KEY *PktKey);
void _QN_DualFlowWarnLog(const QN_DUAL_FLOW *DualFlow);
int QN_FlowDeleteDualFlowById(uint32_t Id);
// The agent's records of a dual flow and its parts; the caller is inside an RCU read section.
struct _QN_CONF_FLOW_KEY;
struct _QN_CONF_FLOW_STATS;
struct _QN_CONF_FLOW_ACTIONS;
struct _QN_CONF_FLOW;
struct _QN_CONF_DUAL_FLOW;
void QN_FlowKeyDumpToConf_RCU(struct _QN_CONF_FLOW_KEY *Dst, const QN_FLOW_KEY *Src);
void QN_FlowStatsDumpToConf_RCU(struct _QN_CONF_FLOW_STATS *Dst, const QN_FLOW_STATS *Src);
void QN_FlowActionsDumpToConf_RCU(struct _QN_CONF_FLOW_ACTIONS *Dst, const QN_FLOW_ACTIONS *Src);
void QN_FlowDumpToConf_RCU(struct _QN_CONF_FLOW *Dst, const QN_FLOW *Src);
void QN_DualFlowDumpToConf_RCU(struct _QN_CONF_DUAL_FLOW *Dst, const QN_DUAL_FLOW *Src);
struct _QN_FLEXIBLE_MSG;
// The query of IMC module 11 and the module's handler; both answer in the message.
int QN_FlowImcConfGetDualFlowArray(struct _QN_FLEXIBLE_MSG *Msg);
int _QN_FlowImcConfFunc(struct _QN_FLEXIBLE_MSG *Msg);
int QN_FlowImcConfInit(void);
void QN_FlowImcConfExit(void);

#endif
