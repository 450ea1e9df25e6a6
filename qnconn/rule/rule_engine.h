// What packet I/O's tables use of the rule engine: the rule-offload lookups for LANs and WANs
// (with the rest of the offload: the in-port test, the re-check of all offload rules and the
// offload actions), the text rule command and the rule configuration call; the rule record is the one the agent
// sends (tessel/include/dpconf/qn_conf_rule.h). Packet I/O reaches these through its upcalls
// (qnconn/netio/netio_upcalls.h), which also hold the offload record.
#ifndef QN_RULE_ENGINE_H
#define QN_RULE_ENGINE_H

#include <stdint.h>

#include "qnconn/flow/qn_flow_hooks.h"
#include "qnconn/netio/netio_upcalls.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/include/dpconf/qn_conf_rule.h"

// 0; Num 0 when no offload rule applies. The first valid offload rule of Policy zones 3 and 4
// whose in-ports name the port (each zone searched up to its first rule without a "continue"
// output). Configuration side, not the packet path.
int QN_RuleOffloadPolicyTableLookup(const QN_CONF_RULE_MATCH_KEY_IFPORT *Port, QN_RULE_OFFLOAD_INFO *Info);
int QN_RuleOffloadRevalidateByLanId(uint16_t LanId, QN_RULE_OFFLOAD_INFO *Info);
int QN_RuleOffloadRevalidateByWanId(uint16_t WanId, QN_RULE_OFFLOAD_INFO *Info);
// 1 when the rule's in-port field lists exactly that port, else 0. RCU read side held.
int QN_ClsMatchAtkInport(QN_RULE_ENTRY *Entry, const QN_CONF_RULE_MATCH_KEY_IFPORT *Port);
// Updates every offload rule's attack zone and its unavailable mark from it: 0.
int QN_RuleOffloadPolicyRevalidate(void);
// The extension actions of the LAN's or WAN's offload rule on a packet: 1 (continue) unless a
// treatment decides otherwise; none exists in this system.
int QN_DoRuleOffloadActions(QN_OPAQUE_PACKET *Packet, const QN_CONF_RULE_MATCH_KEY_IFPORT *Port);
int QN_DoRuleOffloadActionsOne(QN_OPAQUE_PACKET *Packet, uint8_t Table, uint16_t Index, uint32_t RuleId);
// One text command of the rule syntax (insert or delete): 0 or negative.
int QN_PolicyRuleCmdConfig(const char *Cmd);
// Applies one rule record (rule_config.cpp): operation 2 deletes, 3 reorders, any other below 6
// inserts or updates; 0, -57 (placed without its pre-rule: success for the caller) or negative.
int QN_RuleConfig(const QN_CONF_RULE *Rule, uint8_t OpType, uint8_t Table);

#endif
