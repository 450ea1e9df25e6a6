// The rule engine's revalidation of existing flows and its interface-state notification in
// their least form: a flow keeps its actions when its rules change, and the notification hook
// only records its start.
#include "qnconn/base/module_standin.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/rule/qn_rule.h"

QN_MODULE_STANDIN(QN_RuleIfStateNotifyInit, QN_RuleIfStateNotifyExit)

int QN_RuleTableRevalidateFlowForPolicy(QN_DP_KEY *Key, uint8_t MatchType, QN_OPAQUE_PACKET *Packet, uint32_t PacketLen,
                                        QN_FLOW **Flow)
{
    (void)Key;
    (void)MatchType;
    (void)Packet;
    (void)PacketLen;
    (void)Flow;
    return 0;
}

int QN_RuleTableRevalidateFlowForAllRules(QN_DP_KEY *Key, uint8_t MatchType, QN_OPAQUE_PACKET *Packet,
                                          uint32_t PacketLen, QN_FLOW **Flow)
{
    return QN_RuleTableRevalidateFlowForPolicy(Key, MatchType, Packet, PacketLen, Flow);
}

void QN_RuleTableRevalidateRevFlowForPolicy(QN_DP_KEY *Key, QN_FLOW *RevFlow, QN_RULE_ENTRY *Entry)
{
    (void)Key;
    (void)RevFlow;
    (void)Entry;
}

void QN_RuleTableCorrectFlow(QN_DP_KEY *Key, uint8_t MatchType, QN_FLOW *Flow)
{
    (void)Key;
    (void)MatchType;
    (void)Flow;
}

// The rules' output check on the report tick: the outputs are not watched yet.
void QN_RuleTableCheckOutput(void) {}
