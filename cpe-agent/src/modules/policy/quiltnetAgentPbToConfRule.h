// Conversion of the controller's policy and DNS-policy items into the rule record the datapath
// reads. Pure: reads the message, writes the record the caller zeroed, creates and sends
// nothing. Every operation returns 0 or a negative errno value; on failure the record is partly
// written and must be dropped.
#ifndef QN_AGENT_PB_TO_CONF_RULE_H
#define QN_AGENT_PB_TO_CONF_RULE_H

#include <stddef.h>
#include <stdint.h>

#include "quiltnetMsg.pb-c.h"
#include "tessel/include/dpconf/qn_conf_rule.h"
#include "tessel/include/qn_types.h"

// Id of a tunnel connection as rules carry it: label in bits 0-20, VNI in bits 21-23.
uint32_t QN_PbToConfRuleConnId(const Connectivity *Conn);

// A policy item: head, rule flags, match, actions and rate limits. The three indications are
// set only when the corresponding set name is produced (a null pointer is not written).
QN_ERR_T QN_PbToConfPolicyRule(const PolicyItem *RulePb, QN_CONF_RULE *RuleConf, BOOL *IsSuperDstIpset,
                               BOOL *IsSuperSrcSiteIpset, BOOL *IsSuperDstSiteIpset);
// A DNS policy item: head, bypass, match and actions.
QN_ERR_T QN_PbToConfDnsPolicyRule(const DnsPolicyItem *DnsRulePb, QN_CONF_RULE *RuleConf);

QN_ERR_T _QN_PbToConfRuleBase(const BaseForward *Base, QN_CONF_RULE *Rule);
QN_ERR_T _QN_PbToConfRulePolicyMatch(uint32_t VpnId, uint32_t PolicyId, const PolicyMatch *MatchPb,
                                     QN_CONF_RULE_MATCH *MatchConf, BOOL *IsSuperDstIpset, BOOL *IsSuperSrcSiteIpset,
                                     BOOL *IsSuperDstSiteIpset);
QN_ERR_T _QN_PbToConfRuleMatchDstIpset(uint32_t VpnId, const PolicyMatch *MatchPb, QN_CONF_RULE_MATCH *MatchConf,
                                       BOOL *IsSuperDstIpset);
QN_ERR_T _QN_PbToConfRuleMatchFiveTuple(const FiveTuple *FiveTupleParam, QN_CONF_RULE_MATCH *MatchConf);
QN_ERR_T _QN_PbToConfRuleMatchPort(const Range *PortRangePb, QN_CONF_RULE_MATCH_KEY_TRANSPORT_RANGE *PortRangeConf);
QN_ERR_T _QN_PbToConfRuleMatchInPort(const PolicyMatch *MatchPb, QN_CONF_RULE_MATCH *MatchConf);
QN_ERR_T _QN_PbToConfRuleMatchSrcIpset(const PolicyMatch *MatchPb, QN_CONF_RULE_MATCH *MatchConf);

QN_ERR_T _QN_PbToConfRuleAction(const PolicyAction *ActionPb, QN_CONF_RULE_ACTIONS *ActionConf);
QN_ERR_T _QN_PbToConfPolicyOutput(PolicyOutput *const *PolicyOutputPb, size_t PolicyOutputNum,
                                  QN_CONF_RULE_ACTIONS *ActionConf);
QN_ERR_T _QN_PbToConfRuleActionOutputLan(PolicyLan *const *LansPb, size_t LansPbSize, QN_CONF_RULE_ACTIONS *ActionConf);
QN_ERR_T _QN_PbToConfRuleActionOutputWan(PolicyWan *const *WansPb, size_t WansPbSize, QN_CONF_RULE_ACTIONS *ActionConf);

// The rule key of a policy item: its id and the agent's own customer id; always 0.
QN_ERR_T QN_PbToConfGetRuleKeyFromRulePb(const PolicyItem *RulePb, uint32_t *CustomerId, uint32_t *RuleId);
typedef enum _QN_SECURITY_FEATURE_TYPE {
    QN_SECURITY_FEATURE_TYPE_NONE = 0,
    QN_SECURITY_FEATURE_TYPE_ATK = 1,
    QN_SECURITY_FEATURE_TYPE_IPS = 2,
    QN_SECURITY_FEATURE_TYPE_MAX = 3,
} QN_SECURITY_FEATURE_TYPE;
// The id of the policy's first security feature of the type, copied into ExtId: 0 (nothing
// copied when the policy has no action), -2 when it has none of the type, -75 when the id does
// not fit.
QN_ERR_T QN_PbToConfGetExtIdFromRulePb(const PolicyItem *RulePb, QN_SECURITY_FEATURE_TYPE ExtType, char *ExtId,
                                       uint32_t ExtIdIdSize);
// Extension hooks around a policy's add and delete; nothing to do in this system.
QN_ERR_T QN_ConfigAddPolicyExt(const PolicyItem *PolicyPb, QN_CONF_RULE *RuleConf);
QN_ERR_T QN_ConfigDelPolicyExt(const PolicyItem *PolicyPb);

// Names of the sets a rule refers to, bounded by their 64-byte field: 0, or -75 when the name
// does not fit (the field is then left empty).
QN_ERR_T QN_PolicyLocalSiteSuperIpsetName(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, char *Name,
                                          size_t NameSize);
QN_ERR_T QN_PolicyPeerSiteSuperIpsetName(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, char *Name,
                                         size_t NameSize);
// IpType 0 uses Ipv4, 1 the 16 bytes of Ipv6; -22 for any other type.
QN_ERR_T QN_PolicyBgpNeighIpsetName(uint32_t VpnId, uint8_t IpType, uint32_t Ipv4, const QN_IN6_ADDR *Ipv6, char *Name,
                                    size_t NameSize);
// Direction "src" or "dst".
QN_ERR_T QN_PolicySuperSiteIpsetName(uint32_t VpnId, const char *Direction, uint32_t PolicyId, char *Name,
                                     size_t NameSize);

#endif
