// A rule's decoded actions as the packet path reads them (published with RCU from the rule
// entry), and the choice of one output out of a rule's output list. The output checks live in
// the pipeline layer above; they reach the rule engine through QN_RULE_OUTPUT_OPS, filled at
// start.
#ifndef QN_RULE_ACTIONS_H
#define QN_RULE_ACTIONS_H

#include <stdint.h>

#include <atomic>

#include "qnconn/flow/qn_flow_key.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/include/dpconf/qn_conf_rule.h"
#include "tessel/linux-uspace/qn_rcu.h"

// Flags: the record's first action byte (QN_CONF_RULE_ACTION_*); Flags2 as below.
#define QN_RULE_ACTIONS_F2_RESUBMIT 0x01U
#define QN_RULE_ACTIONS_F2_REV_OUT_FORCE 0x02U
// Strategy byte: low four bits the strategy, high four bits the load-sharing algorithm.
#define QN_RULE_ACTIONS_STRATEGY_MASK 0x0FU
#define QN_RULE_ACTIONS_LS_ALGO_SHIFT 4
#define QN_RULE_ACTIONS_LS_ALGO_ROUND_ROBIN 1U
// Output flags: bit 0 high priority; in a chosen output bit 1 the reverse output is forced.
#define QN_RULE_OUTPUT_F_PRIORITY 0x01U
#define QN_RULE_OUTPUT_F_REV_OUT_FORCE 0x02U
// An output with this id (and not a tunnel connection) stands for any output of its type.
#define QN_RULE_OUTPUT_WILDCARD_ID 0xFFFFU

typedef struct _QN_RULE_ACTION_OUTPUT {
    uint32_t Id;
    uint8_t Type;  // QN_CONF_DP_IF_TYPE
    uint8_t Flags; // QN_RULE_OUTPUT_F_PRIORITY
    // Times chosen, wrapping; steers balancing only, so relaxed updates serve.
    std::atomic<uint16_t> HitCnt;
} QN_RULE_ACTION_OUTPUT;

// A NAT rule's addresses (network order): one allocation, a head and its entries.
typedef struct _QN_RULE_NAT_ADDR {
    QN_INET_ADDR Addr;  // SINGLE and MASK; RANGE: the lower bound
    QN_INET_ADDR Upper; // RANGE only
    uint8_t Prefix;     // MASK only
} QN_RULE_NAT_ADDR;

typedef struct _QN_RULE_NAT_ADDRS {
    uint8_t NatIpMode; // QN_CONF_RULE_NAT_IP_MODE
    uint8_t Num;
    uint8_t Family; // 0 IPv4, 1 IPv6
    uint8_t Pad;
    QN_RULE_NAT_ADDR Entry[];
} QN_RULE_NAT_ADDRS;

// Decoded action extensions. No attack-zone table exists, so the zone stays unresolved.
#define QN_RULE_ACTIONS_EXT_NAME_LEN 32
typedef struct _QN_RULE_ACTIONS_EXT {
    void *AtkZone; // read under RCU; none while unresolved
    char AtkZoneName[QN_RULE_ACTIONS_EXT_NAME_LEN];
    uint32_t AtkZoneState;
    int32_t AppProfileId; // -1: none
} QN_RULE_ACTIONS_EXT;

// The output chosen for a flow.
typedef struct _QN_RULE_OUTPUT {
    uint32_t Id;
    uint8_t Type;
    uint8_t Flags; // QN_RULE_OUTPUT_F_*
} QN_RULE_OUTPUT;

typedef struct _QN_RULE_ACTIONS {
    QN_RCU_HEAD Rcu;
    uint8_t Flags;
    uint8_t Flags2;
    uint8_t OutputNum; // at most QN_CONF_RULE_LIST_MAX
    uint8_t Strategy;
    uint8_t SetDscpValue;
    uint32_t SetRegValue;
    uint32_t SetVpnId;
    uint32_t SetPolicyId;
    uint32_t InboundRateLimitId;
    uint32_t InboundRateLimitIdx;
    uint32_t OutboundRateLimitId;
    uint32_t OutboundRateLimitIdx;
    uint16_t NatPortLow;
    uint16_t NatPortHigh;
    uint8_t NatMode;
    std::atomic<uint8_t> RrPos; // where round robin tries first
    QN_RULE_ACTION_OUTPUT Output[QN_CONF_RULE_LIST_MAX];
    struct _QN_RULE_NAT_ADDRS *NatAddrs; // published with RCU; none without NAT addresses
    QN_RULE_ACTIONS_EXT Ext;
} QN_RULE_ACTIONS;

// The output checks of the pipeline layer.
typedef struct _QN_RULE_OUTPUT_OPS {
    int (*GetDpIfStatus)(uint32_t VpnId, uint8_t Type, uint32_t Id); // 0: up
    bool (*CheckDpIfVpnId)(uint32_t VpnId, uint8_t Type, uint32_t Id);
    int32_t (*GetDpIfVpnId)(uint8_t Type, uint32_t Id); // -1: none
    bool (*GetDpIfIsMinUsage)(uint8_t Type, uint32_t Id);
    bool (*GetDpIfIsBackup)(uint8_t Type, uint32_t Id);
    int (*GetDpIfPriorityBandWidth)(uint8_t Type, uint32_t Id, uint8_t Priority, uint8_t Direction, uint64_t *Limit,
                                    uint64_t *Remaining);
    uint64_t (*GetLoadShareThreshold)(void);
    int (*GetOutputInfo)(uint32_t CtxId, QN_BE32 Src, QN_BE32 Dst, uint8_t InType, uint32_t InId, uint8_t *OutType,
                         int32_t *OutId);
    int (*GetOutputInfoIp6)(uint32_t CtxId, const uint8_t *Src, const uint8_t *Dst, uint8_t InType, uint32_t InId,
                            uint8_t *OutType, int32_t *OutId);
} QN_RULE_OUTPUT_OPS;

// Stored by pointer; a use before it is set is a bug and aborts with one line.
void QN_RuleOutputOpsSet(const QN_RULE_OUTPUT_OPS *Ops);

// Chooses the flow's output by the rule's strategy: 0, -2 when no output is usable (Chosen
// cleared), -22 without actions. The caller clears Chosen and presets *OutVpn.
int QN_RuleActionsGetOutput(const QN_DP_KEY *Key, QN_RULE_ACTIONS *Actions, uint32_t *OutVpn, QN_RULE_OUTPUT *Chosen);
// The strategies behind it, and the system-route shortcut for the device's own DNS queries.
int _QN_RuleActionsGetOutputForFailover(const QN_DP_KEY *Key, QN_RULE_ACTIONS *Actions, uint32_t *OutVpn,
                                        QN_RULE_OUTPUT *Chosen);
int _QN_RuleActionsGetOutputForAvailable(const QN_DP_KEY *Key, QN_RULE_ACTIONS *Actions, uint32_t *OutVpn,
                                         QN_RULE_OUTPUT *Chosen);
int _QN_RuleActionsGetOutputForLoadSharing(const QN_DP_KEY *Key, QN_RULE_ACTIONS *Actions, uint32_t *OutVpn,
                                           QN_RULE_OUTPUT *Chosen);
int _QN_RuleActionsGetOutputForLoadSharingByRoundRobin(const QN_DP_KEY *Key, QN_RULE_ACTIONS *Actions, uint32_t *OutVpn,
                                                       QN_RULE_OUTPUT *Chosen);
int _QN_RuleActionsGetOutputForLoadSharingByRemainBandwidth(const QN_DP_KEY *Key, QN_RULE_ACTIONS *Actions,
                                                            uint32_t *OutVpn, QN_RULE_OUTPUT *Chosen);
int _QN_RuleActionsGetOutputForRevalidateLoadSharing(const QN_DP_KEY *Key, QN_RULE_ACTIONS *Actions, uint32_t *OutVpn,
                                                     QN_RULE_OUTPUT *Chosen);
int _QN_RuleActionsCheckAndUseDefaultRoute(const QN_DP_KEY *Key, QN_RULE_ACTIONS *Actions, uint32_t *OutVpn,
                                           QN_RULE_OUTPUT *Chosen);
// The out VPN of an output chosen elsewhere: the key's VPN (SetVpnId when set), or the
// output's own when that VPN is not one of its VPNs and it has one. 0, or -22.
int QN_RuleActionsGetOutVpnIdFromOutput(const QN_DP_KEY *Key, const QN_RULE_ACTIONS *Actions,
                                        const QN_RULE_OUTPUT *Chosen, uint32_t *OutVpn);
// The first output that is up in its own VPN (a zone's default action): 0, -2 none, -22.
int QN_RuleActionsGetOutputWithOutVpn_RCU(const QN_RULE_ACTIONS *Actions, uint32_t *OutVpn, uint8_t *Type,
                                          uint32_t *Id);
// Decodes a record's actions part (the record's first output may be rewritten to "continue"
// for a NAT rule without outputs): 0 with new actions, -22 or -12 and none. *HasContinue is set
// to 1 when an output is "continue".
int QN_RuleActionsDecode(uint32_t CustomerId, QN_CONF_RULE_ACTIONS *Conf, QN_RULE_ACTIONS **Actions, int *HasContinue);
void QN_RuleActionsFree(QN_RULE_ACTIONS *Actions);
void QN_RuleActionsFree_RCU(QN_RULE_ACTIONS *Actions);
int QN_RuleActionsHasRateLimit_RCU(const QN_RULE_ACTIONS *Actions);
int QN_RuleActionsExtDecode(const QN_CONF_RULE_ACTION_EXT *Conf, QN_RULE_ACTIONS_EXT *Ext);
int QN_RuleIsExtUnavail(const QN_RULE_ACTIONS_EXT *Ext, int *Unavail);
int QN_RuleActionsExtUpdateAtk(QN_RULE_ACTIONS_EXT *Ext);
// Characters written, at most Size.
int QN_RuleActionsExtPrintf(char *Buf, int Size, const QN_RULE_ACTIONS_EXT *Ext);
// Hooks of the action extensions: 1 (continue).
int QN_DoRuleOffloadActionsExt(const QN_RULE_ACTIONS *Actions, QN_OPAQUE_PACKET *Packet);
int QN_DoRuleActionsExt(void);
// The first output of type 3 that is up in VpnId and is a raw connection: 0, -2 (Chosen
// cleared) or -22 without actions.
int QN_RuleActionsGetRawConnOutput(uint32_t VpnId, const QN_RULE_ACTIONS *Actions, QN_RULE_OUTPUT *Chosen);

// 1 when the rule names an output of that type (and id, for types that have one).
int QN_RuleActionsTestOutput(const QN_RULE_ACTIONS *Actions, uint8_t Type, uint32_t Id);
// 1 when some output is a wildcard or usable in the rule's VPN (SetVpnId when set).
int QN_RuleActionsHasAvailableOutput(uint32_t VpnId, const QN_RULE_ACTIONS *Actions);

#endif
