// The datapath command client in its least form: the policy rules the agent adds by text are
// recorded. The set operations are the real
// ones (linuxRtcIpset.h). Replaced when the command client lands.
#ifndef QN_DP_COMMAND_H
#define QN_DP_COMMAND_H

#include <stdint.h>

#include "librtc/linuxRtcIpset.h"
#include "tessel/include/dpconf/qn_conf_rule.h"
#include "tessel/linux-uspace/qn_list.h"

// Asks the datapath to revalidate its flows against the policy tables: 0 or a negative code.
int QN_RTCPolicyTblVersionUpdate(void);

// Adds one rule in the text rule syntax: 0 or a negative code.
int QN_RTCPolicyConfigAddByStr(const char *RuleStr, uint32_t Len);

// One rule's statistics in the list of QN_RtcRulePolicyGetAll; a node taken out of the list is
// freed with QN_LibrtcMemFree.
typedef struct _QN_RTCRuleListNode {
    QN_LIST_HEAD list;
    QN_CONF_RULE_STATS RuleStats;
} QN_RTCRuleListNode;

// The statistics of every rule (IMC module 4, operation 4) as a list the caller owns, with its
// count stored through PolicyCount (may be NULL); NULL on failure.
QN_LIST_HEAD *QN_RtcRulePolicyGetAll(int32_t *PolicyCount);
// Frees every node of the list, then the head.
void QN_RTCRuleNodeListRelease(QN_LIST_HEAD *Head);

#endif
