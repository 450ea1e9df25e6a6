// The rule engine as the flow table and the pipeline use it: classification of a packet without
// a flow (which creates and inserts its dual flow), the revalidation version and the
// revalidation and correction of a flow, the rule entries a flow names, and their rate limits.
// Until the rule engine is built, rule_standin.cpp serves these with the built-in policies. The
// flow table reaches them through QN_FLOW_RULE_OPS (qnconn/flow/qn_flow_hooks.h, which also holds
// the rule entry record).
#ifndef QN_RULE_H
#define QN_RULE_H

#include <stddef.h>
#include <stdint.h>

#include "qnconn/flow/qn_flow_hooks.h"
#include "tessel/common/opaque_packet.h"

struct _QN_DP_KEY;
struct _QN_FLOW;
struct _QN_RL_STATUS;

// > 0 with *Flow referenced (the dual flow is in the table), 0 no match, < 0 an error.
int QN_RuleTableLookup(struct _QN_DP_KEY *Key, uint8_t MatchType, uint8_t MatchMode, QN_OPAQUE_PACKET *Packet,
                       uint32_t PacketLen, struct _QN_FLOW **Flow);
QN_RULE_ENTRY *QN_GetRuleEntry(uint8_t Table, uint16_t Index);
int32_t QN_GetRevalidateVersion(void);
// Bumps the version and returns the new value, never 0.
int32_t QN_UpdateRevalidateVersion(void);
// The rule engine's start sets it to 0.
void _QN_RuleRevalidateVersionSet(uint32_t Version);
// Take over the reference on *Flow: > 0 a (new) flow in *Flow; < 0 with *Flow null: none left;
// 0: go on with *Flow.
int QN_RuleTableRevalidateFlowForPolicy(struct _QN_DP_KEY *Key, uint8_t MatchType, QN_OPAQUE_PACKET *Packet,
                                        uint32_t PacketLen, struct _QN_FLOW **Flow);
int QN_RuleTableRevalidateFlowForAllRules(struct _QN_DP_KEY *Key, uint8_t MatchType, QN_OPAQUE_PACKET *Packet,
                                          uint32_t PacketLen, struct _QN_FLOW **Flow);
void QN_RuleTableRevalidateRevFlowForPolicy(struct _QN_DP_KEY *Key, struct _QN_FLOW *RevFlow, QN_RULE_ENTRY *Entry);
// Corrects a reply-direction flow in place from the Policy rule its own direction matches,
// keeping its translations: 0, -22 for a forward flow, -2 no rule, -126 a rule entry gone, -12.
int QN_RuleTableCorrectFlow(struct _QN_DP_KEY *Key, uint8_t MatchType, struct _QN_FLOW *Flow);
uint32_t QN_GetNameserverIpsetId(void);
// Clears the unavailable mark of the DNS and Policy rules that may send to the output (a tunnel
// connection that came up), announcing each Policy rule, and moves the revalidation version so
// that the flows of every rule naming the output decide again: the new version when a rule
// names it, else 0.
int32_t QN_RuleTableResetFlags(uint8_t OutType, uint32_t OutId);
// Marks the DNS and Policy rules without a usable output unavailable (the report tick),
// announcing each Policy rule: the number of tables walked.
int QN_RuleTableCheckOutput(void);
// Entry 0 of Status gets the rule's customer and rate-limiter id for Side; -22 without entry.
int QN_GetRateLimitInfoFromRuleEntry(uint8_t Table, uint16_t Index, uint8_t Side, struct _QN_RL_STATUS *Status);
bool QN_RuleHasRateLimit(uint8_t Table, uint16_t Index);

// The rule engine's memory module "memmod_rule" (registered at its start, or at the first ask),
// from which the classifiers, the NAT address lists and the full-configuration maps come:
// zeroed blocks without allocation tracing, each freed once through QN_RuleMemFree (null
// ignored).
int QN_GetRuleMemModId(void);
void *QN_RuleMemZeroAlloc(size_t Size, uint32_t Flags);
void QN_RuleMemFree(void *Ptr);
// The NAT audit hook of the SNAT and DNAT lookups: this program keeps no NAT audit, so it does
// nothing and returns 0.
struct _QN_DP_KEY;
struct _QN_RULE_ENTRY;
int QN_NatAuditRecordGenerate(const struct _QN_DP_KEY *Key, const struct _QN_RULE_ENTRY *Rule);

// Module starts and stops (the datapath's module start-up runs them).
int QN_RuleInit(void);
void QN_RuleExit(void);
int QN_RuleImcConfInit(void);
void QN_RuleImcConfExit(void);
int QN_RuleIfStateNotifyInit(void);
void QN_RuleIfStateNotifyExit(void);
// The policy probe table and its IMC module 23.
int QN_PolicyProbeInit(void);
void QN_PolicyProbeExit(void);
int QN_PolicyProbeImcConfInit(void);
void QN_PolicyProbeImcConfExit(void);

#endif
