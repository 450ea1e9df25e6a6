// What packet I/O's tables use of the rule engine: the rule-offload lookups for LANs and WANs,
// the text rule command and the rule configuration call; the rule record is the one the agent
// sends (tessel/include/dpconf/qn_conf_rule.h). Packet I/O reaches these through its upcalls
// (qnconn/netio/netio_upcalls.h), which also hold the offload record.
#ifndef QN_RULE_ENGINE_H
#define QN_RULE_ENGINE_H

#include <stdint.h>

#include "qnconn/netio/netio_upcalls.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/include/dpconf/qn_conf_rule.h"

// 0; Num 0 when no offload rule applies.
int QN_RuleOffloadRevalidateByLanId(uint16_t LanId, QN_RULE_OFFLOAD_INFO *Info);
int QN_RuleOffloadRevalidateByWanId(uint16_t WanId, QN_RULE_OFFLOAD_INFO *Info);
// One text command of the rule syntax (insert or delete): 0 or negative.
int QN_PolicyRuleCmdConfig(const char *Cmd);
// Applies one rule record (rule_config.cpp): operation 2 deletes, 3 reorders, any other below 6
// inserts or updates; 0, -57 (placed without its pre-rule: success for the caller) or negative.
int QN_RuleConfig(const QN_CONF_RULE *Rule, uint8_t OpType, uint8_t Table);

#endif
