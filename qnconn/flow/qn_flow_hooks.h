// What the flow table asks of the layers above it, as records of functions those layers fill
// at start: the rule engine's entries, revalidation and correction (QN_FLOW_RULE_OPS), and the
// tunnel connection layer, the engines and rate limiter, the gateways and the outputs
// (QN_FLOW_HOOKS). The flow table never names a function of a layer above it. Also the records
// those calls carry.
#ifndef QN_FLOW_HOOKS_H
#define QN_FLOW_HOOKS_H

#include <stdint.h>

#include <atomic>

#include "tessel/common/opaque_packet.h"
#include "tessel/include/dpconf/qn_conf_rule.h"
#include "tessel/linux-uspace/qn_lock.h"

struct _QN_DP_KEY;
struct _QN_FLOW;
struct _QN_DUAL_FLOW;

#define QN_RULE_TBL_NUM 6

// Rule entry flag bits: the first flag byte in bits 0-7, the second in bits 8-15.
#define QN_RULE_ENTRY_F_DUAL 0x1U
#define QN_RULE_ENTRY_F_INVALID 0x2U
#define QN_RULE_ENTRY_F_UNAVAILABLE 0x4U
#define QN_RULE_ENTRY_F_EXCLUSIVE 0x8U
#define QN_RULE_ENTRY_F_RELATED 0x10U
#define QN_RULE_ENTRY_F_L2 0x20U
#define QN_RULE_ENTRY_F_L3 0x40U
#define QN_RULE_ENTRY_F_CTRL_FLOW 0x100U
#define QN_RULE_ENTRY_F_NO_GEN_FLOW 0x200U
#define QN_RULE_ENTRY_F_OFFLOAD 0x400U
#define QN_RULE_ENTRY_F_PROBE 0x800U
#define QN_RULE_ENTRY_F_CONTINUE 0x1000U
#define QN_RULE_ENTRY_F_TRANSIT 0x2000U

struct _QN_RULE_CLS;
struct _QN_RULE_ACTIONS;

// One rule of a rule table. The rule tables keep these in blocks addressed by a 16-bit index;
// an entry is empty while CustomerId and PolicyId (the rule id) are both 0.
typedef struct _QN_RULE_ENTRY {
    uint32_t Flags; // QN_RULE_ENTRY_F_*
    // The record's RuleVer. Stored (release) after the classifier and actions it goes with; a
    // packet thread loads it (acquire) before it reads them and stamps a flow with what it
    // loaded, so that a flow never carries a version newer than the rule it was built from.
    std::atomic<int32_t> Version;
    uint32_t CustomerId;
    uint32_t PolicyId; // the rule id; bit 31: a local rule
    uint32_t RateLimitId[2];
    uint32_t VpnId; // 0xFFFFFFFF: any VPN
    uint32_t DstCustomerId;
    uint32_t DstClientId;
    uint8_t ProxyProtocol;
    uint64_t UnavailTime;
    uint64_t TimeStamp;
    // Guards the fields above and the swap of the two pointers below.
    QN_SPINLOCK_T Lock;
    // Published with RCU; readers dereference them inside a read section.
    struct _QN_RULE_CLS *Cls;
    struct _QN_RULE_ACTIONS *Actions;
    std::atomic<uint64_t> Flows[2]; // n_flows, n_revflows
    std::atomic<int64_t> ActiveFlows;
    std::atomic<uint64_t> Packets[2]; // by the flow's direction bit
    std::atomic<uint64_t> Bytes[2];
    std::atomic<uint64_t> PacketsSend; // really sent, while that count is switched on
    std::atomic<uint64_t> BytesSend;
} QN_RULE_ENTRY;

#define QN_RL_STATUS_NUM 9
#define QN_FLOW_RL_DATA_LEN 72

typedef struct _QN_RL_STATUS_ENTRY {
    uint32_t CustomerId;
    uint32_t RateLimitId;
    uint32_t Counter;
    uint8_t Val0;
    uint8_t Val1;
} QN_RL_STATUS_ENTRY;

typedef struct _QN_RL_STATUS {
    QN_RL_STATUS_ENTRY Entry[QN_RL_STATUS_NUM];
} QN_RL_STATUS;

typedef enum _QN_CONF_DP_IF_STATUS {
    QN_CONF_DP_IF_STATUS_UP = 0,
    QN_CONF_DP_IF_STATUS_DOWN = 1,
    QN_CONF_DP_IF_STATUS_NOT_EXIST = 2,
} QN_CONF_DP_IF_STATUS;

typedef struct _QN_FLOW_RULE_OPS {
    QN_RULE_ENTRY *(*GetRuleEntry)(uint8_t Table, uint16_t Index);
    int32_t (*GetRevalidateVersion)(void);
    int32_t (*UpdateRevalidateVersion)(void);
    // Take over the reference on *Flow: > 0 a (new) flow in *Flow; < 0 with *Flow null: none
    // left; 0: go on with *Flow.
    int (*RevalidateFlowForPolicy)(struct _QN_DP_KEY *Key, uint8_t MatchType, QN_OPAQUE_PACKET *Packet,
                                   uint32_t PacketLen, struct _QN_FLOW **Flow);
    int (*RevalidateFlowForAllRules)(struct _QN_DP_KEY *Key, uint8_t MatchType, QN_OPAQUE_PACKET *Packet,
                                     uint32_t PacketLen, struct _QN_FLOW **Flow);
    void (*RevalidateRevFlowForPolicy)(struct _QN_DP_KEY *Key, struct _QN_FLOW *RevFlow, QN_RULE_ENTRY *Entry);
    int (*CorrectFlow)(struct _QN_DP_KEY *Key, uint8_t MatchType, struct _QN_FLOW *Flow);
    // Entry 0 of Status gets the rule's customer and rate-limiter id for Side; -22 without entry.
    int (*GetRateLimitInfoFromRuleEntry)(uint8_t Table, uint16_t Index, uint8_t Side, QN_RL_STATUS *Status);
} QN_FLOW_RULE_OPS;

// Stored by pointer (the record outlives the flow table); filled by the rule layer.
void QN_FlowRuleOpsSet(const QN_FLOW_RULE_OPS *Ops);
// The record; a call before it is set is a bug and aborts with one line.
const QN_FLOW_RULE_OPS *QN_FlowRuleOps(void);

typedef struct _QN_FLOW_HOOKS {
    // The tunnel connection layer.
    int (*ConnGetLttIndexAndEngineIdByHashIdx)(uint32_t ConnId, uint32_t HashIdx, uint8_t Acce, uint16_t *LttIndex,
                                               uint8_t *EngineId);
    int (*ConnGetDistRatelimit)(uint32_t CustomerId, uint32_t ConnId, uint8_t Outbound, QN_RL_STATUS *Status);
    bool (*ConnIsL2Conn)(uint32_t ConnId);
    int (*ConnIsRawConn)(uint32_t ConnId);
    uint32_t (*ConnRawCntGet)(void);
    // The engines and the rate limiter.
    uint8_t (*EngineNum)(void);
    void (*FlowDataThrottleCntToRLStatus)(const uint8_t *FlowData, QN_RL_STATUS *Status);
    uint32_t (*RateLimitFlowThrottle)(QN_RL_STATUS *Status);
    // The gateways.
    uint32_t (*GetDpNatAlgFeature)(void);
    uint32_t (*GetDpNatAlgH323)(void);
    void (*SetExpectPortUnused)(struct _QN_DUAL_FLOW *DualFlow);
    void (*H245UnregistNatHelperforFlow)(struct _QN_FLOW *Flow);
    // Removes the per-call H.245 helpers of the call whose dual flow Flow belongs to.
    void (*H245UnregistNatHelperforDualFlow)(struct _QN_FLOW *Flow);
    // The outputs.
    int (*GetDpIfStatus)(uint32_t VpnId, uint8_t Type, uint32_t Id);
    bool (*GetDpIfIsMinUsage)(uint8_t Type, uint32_t Id);
    bool (*GetDpIfIsBackup)(uint8_t Type, uint32_t Id);
    bool (*GetDpIfIsExclusive)(uint8_t Type, uint32_t Id);
    // The flow audit's WAN of a tunnel connection (negative without the connection), and the
    // report tick's calls of the rate limiter, the shapers and the rule engine.
    int (*ConnWanIdGet)(uint32_t ConnId);
    void (*RateLimitReport)(void);
    void (*ShaperBandWidthUsedCalculate)(void);
    int (*RuleTableCheckOutput)(void);
} QN_FLOW_HOOKS;

// Stored by pointer; filled at start by the datapath.
void QN_FlowHooksSet(const QN_FLOW_HOOKS *Hooks);
// The record; a call before it is set is a bug and aborts with one line.
const QN_FLOW_HOOKS *QN_FlowHooks(void);

#endif
