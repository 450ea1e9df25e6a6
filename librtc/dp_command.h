// The datapath command client as the agent includes it: the set operations (linuxRtcIpset.h),
// the policy family (linuxRtcPolicy.h) and the rule statistics list, still in its least form.
#ifndef QN_DP_COMMAND_H
#define QN_DP_COMMAND_H

#include <stdint.h>

#include "librtc/linuxRtcIpset.h"
#include "librtc/linuxRtcPolicy.h"
#include "tessel/include/dpconf/qn_conf_rule.h"
#include "tessel/linux-uspace/qn_list.h"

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
