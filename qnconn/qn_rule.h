// The rule engine as the flow table and the pipeline use it: classification of a packet without
// a flow (which creates and inserts its dual flow), the revalidation version and the
// revalidation and correction of a flow, the rule entries a flow names, and their rate limits.
// Until the rule engine is built, rule_standin.cpp serves these with the built-in policies.
#ifndef QN_RULE_H
#define QN_RULE_H

#include <stdint.h>

#include <atomic>

#include "tessel/common/opaque_packet.h"

struct _QN_DP_KEY;
struct _QN_FLOW;
struct _QN_RL_STATUS;

#define QN_RULE_TBL_NUM 6

// Rule entry flag bits the flow table reads.
#define QN_RULE_ENTRY_F_INVALID 0x2U
#define QN_RULE_ENTRY_F_UNAVAILABLE 0x4U
#define QN_RULE_ENTRY_F_EXCLUSIVE 0x8U

typedef struct _QN_RULE_ENTRY {
    uint32_t Flags;
    int32_t Version;
    uint32_t CustomerId;
    uint32_t PolicyId; // bit 31: a local rule
    uint32_t RateLimitId[2];
    std::atomic<int64_t> ActiveFlows;
    std::atomic<uint64_t> Packets[2]; // by the flow's direction bit
    std::atomic<uint64_t> Bytes[2];
} QN_RULE_ENTRY;

// > 0 with *Flow referenced (the dual flow is in the table), 0 no match, < 0 an error.
int QN_RuleTableLookup(struct _QN_DP_KEY *Key, uint8_t MatchType, uint8_t MatchMode, QN_OPAQUE_PACKET *Packet,
                       uint32_t PacketLen, struct _QN_FLOW **Flow);
QN_RULE_ENTRY *QN_GetRuleEntry(uint8_t Table, uint16_t Index);
int32_t QN_GetRevalidateVersion(void);
void QN_UpdateRevalidateVersion(void);
// Take over the reference on *Flow: > 0 a (new) flow in *Flow; < 0 with *Flow null: none left;
// 0: go on with *Flow.
int QN_RuleTableRevalidateFlowForPolicy(struct _QN_DP_KEY *Key, uint8_t MatchType, QN_OPAQUE_PACKET *Packet,
                                        uint32_t PacketLen, struct _QN_FLOW **Flow);
int QN_RuleTableRevalidateFlowForAllRules(struct _QN_DP_KEY *Key, uint8_t MatchType, QN_OPAQUE_PACKET *Packet,
                                          uint32_t PacketLen, struct _QN_FLOW **Flow);
void QN_RuleTableRevalidateRevFlowForPolicy(struct _QN_DP_KEY *Key, struct _QN_FLOW *RevFlow, QN_RULE_ENTRY *Entry);
void QN_RuleTableCorrectFlow(struct _QN_DP_KEY *Key, uint8_t MatchType, struct _QN_FLOW *Flow);
uint32_t QN_GetNameserverIpsetId(void);
// Entry 0 of Status gets the rule's customer and rate-limiter id for Side; -22 without entry.
int QN_GetRateLimitInfoFromRuleEntry(uint8_t Table, uint16_t Index, uint8_t Side, struct _QN_RL_STATUS *Status);
bool QN_RuleHasRateLimit(uint8_t Table, uint16_t Index);

#endif
