// Rules pushed to and removed from the datapath's six rule tables (IMC module 4), their text
// dump in the agent log and the stored copies of the controller's rules.
#ifndef QN_RTC_RULE_H
#define QN_RTC_RULE_H

#include <stdint.h>

#include "librtc/rtc_sqlite.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_rule.h"
#include "tessel/include/qn_types.h"

// Sends the whole record with operation OpType (table << 8 | action); bit 31 of Policy->Id is
// set for a local rule and cleared otherwise. -57 (placed at the end of the zone) counts as 0.
// A controller rule is stored after the datapath took it; a store failure is only logged.
int QN_RtcRuleConfAdd(QN_CONF_RULE *Policy, uint16_t OpType, BOOL IsLocalRule);
// Removes the rule (Zone, Id, CustomerId) of OpType's table; -2 (no such rule) counts as 0.
// The stored copy of a controller rule goes whatever the datapath answered.
int QN_RtcRuleConfDel(uint8_t Zone, uint32_t Id, uint32_t CustomerId, uint16_t OpType, BOOL IsLocalRule);
// Adds the destination prefixes of a zone-7 rule to its VPN's LPM policy set: the result of
// the last command batch, 0 when nothing was sent.
int QN_RTCLPMPolicyIpsetEntryAddForIpsecService(const QN_CONF_RULE *Policy);

// The one-line text of a rule (the add dump) and of a removal, into Msg.
int _QN_RtcConfRuleText(const QN_CONF_RULE *ConfRule, QN_FLEXIBLE_MSG *Msg);
int _QN_RtcConfRuleOpsText(uint8_t Zone, uint32_t Id, uint32_t CustomerId, uint16_t OpType, QN_FLEXIBLE_MSG *Msg);
// Writes the text into the thread's flex log and the agent log: 0, -22 or -12.
int _QN_RtcConfDumpRule(const QN_CONF_RULE *ConfRule);
int _QN_RtcConfDumpRuleOps(uint8_t Zone, uint32_t Id, uint32_t CustomerId, uint16_t OpType);
// Appends the label of a port or output type: -22 for a type without label.
int _QN_RtcConfDumpItfType(QN_FLEXIBLE_MSG *dumpBuf, uint8_t Type);

// Stored copies: -22 for an operation of a table that is not stored (DNS proxy, AUTH, the
// statistics and flush operations).
int QN_RtcRuleAddPersistentConf(const QN_CONF_RULE *Rule, uint16_t OpType);
int QN_RtcRuleUpdatePersistentConf(const QN_CONF_RULE *Rule, uint16_t OpType);
int QN_RtcRuleDelPersistentconf(const QN_CONF_RULE *Rule, uint16_t OpType);
int _QN_RtcRuleOpTypeToConfTble(uint16_t OpType, QN_SQL_CONF_TBL *ConfTable);

#endif
