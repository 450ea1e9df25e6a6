// The controller's SNAT and DNAT items as rules of the datapath's SNAT and DNAT tables, the
// agent's own NAT rules, and the NAT application-gateway switches (datapath global arguments
// 16, 17 and 18). Results are 0 or a negative errno value.
#ifndef QN_AGENT_NAT_H
#define QN_AGENT_NAT_H

#include <stdint.h>

#include "quiltnetMsg.pb-c.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/dpconf/qn_conf_rule.h"
#include "tessel/include/qn_types.h"

typedef enum _QN_CONF_SNAT_ZONE {
    QN_CONF_SNAT_ZONE_LOCAL = 0,
    QN_CONF_SNAT_ZONE_REMOTE = 1,
    QN_CONF_SNAT_ZONE_DEFAULT = 2,
} QN_CONF_SNAT_ZONE;

typedef enum _QN_CONF_DNAT_ZONE {
    QN_CONF_DNAT_ZONE_LOCAL = 0,
    QN_CONF_DNAT_ZONE_REMOTE = 1,
    QN_CONF_DNAT_ZONE_DEFAULT = 2,
} QN_CONF_DNAT_ZONE;

typedef enum _QN_SNAT_TBL_ZONE0_RULE_ID {
    QN_SNAT_TBL_ZONE0_RULE_ID_PROXY = 2,
    QN_SNAT_TBL_ZONE0_RULE_ID_HA_START = 3,
    QN_SNAT_TBL_ZONE0_RULE_ID_HA_MAX = 7,
    QN_SNAT_TBL_ZONE0_RULE_ID_AUTH_SERVER = 10,
    QN_SNAT_TBL_ZONE0_RULE_ID_DCPE_DEFAULT = 11,
} QN_SNAT_TBL_ZONE0_RULE_ID;

typedef enum _QN_DNAT_TBL_ZONE0_RULE_ID {
    QN_DNAT_TBL_ZONE0_RULE_ID_PROXY = 2,
    QN_DNAT_TBL_ZONE0_RULE_ID_DNSMASQ = 3,
    QN_DNAT_TBL_ZONE0_RULE_ID_AUTH_HTTP = 10,
    QN_DNAT_TBL_ZONE0_RULE_ID_AUTH_HTTPS = 11,
} QN_DNAT_TBL_ZONE0_RULE_ID;

typedef enum _QN_CONF_NAT_ALG {
    QN_CONF_NAT_UNUSED = 0,
    QN_CONF_NAT_SIP = 1,
    QN_CONF_NAT_FTP = 2,
    QN_CONF_NAT_H323 = 3,
    QN_CONF_NAT_MAX = 4,
} QN_CONF_NAT_ALG;

// Category 11, 12 and 42 handlers.
QN_ERR_T QN_ConfigSnat(SnatItem *Item, uint32_t Method);
QN_ERR_T QN_ConfigDnat(DnatItem *Item, uint32_t Method);
QN_ERR_T _QN_ConfigAddSnat(const SnatItem *Item);
QN_ERR_T _QN_ConfigAddDnat(const DnatItem *Item);
QN_ERR_T QN_ConfigNatAlg(NatSwitchItem *Item);
QN_ERR_T QN_PbToConfNatAlg(uint32_t Type, uint32_t Enable, QN_GLOBAL_ARG *Arg);
QN_ERR_T QN_NatAlgConfSet(const QN_GLOBAL_ARG *Arg);

// Conversions into a zeroed record; the caller guarantees forwardParams, match and action.
QN_ERR_T QN_PbToConfSnatRule(const SnatItem *SnatPb, QN_CONF_RULE *RuleConf);
QN_ERR_T QN_PbToConfDnatRule(const DnatItem *DnatPb, QN_CONF_RULE *RuleConf);
int32_t QN_PbToConfRuleNatMatch(const NatMatch *NatPb, QN_CONF_RULE_MATCH *MatchConf);
QN_ERR_T _QN_PbToConfRuleSnatAction(const SnatAction *ActionPb, QN_CONF_RULE_ACTIONS *ActionConf);
QN_ERR_T _QN_PbToConfRuleDnatAction(const DnatAction *ActionPb, QN_CONF_RULE_ACTIONS *ActionConf);
QN_ERR_T _QN_PbToConfRuleActionPort(const Range *PortRangPb, QN_CONF_RULE_ACTION_NAT *NatConf);
uint8_t _QN_PbToConfRuleNatMode(uint32_t NatModePb);
uint8_t _QN_PbToConfRuleNatIpMode(uint32_t NatIpModePb);

// The agent's own NAT rules (zone 0, agent-local).
BOOL _QN_IsHASnatId(uint32_t Id);
QN_ERR_T QN_AddHASnat(uint32_t SnatId, uint32_t SrcIp, uint32_t SnatIp);
QN_ERR_T QN_DelHASnat(uint32_t SnatId);
QN_ERR_T QN_AddDefaultProxySnatRule(uint32_t SrcIP, uint32_t SnatIP, uint32_t WanID);
QN_ERR_T QN_DelDefaultProxySnatRule(void);
QN_ERR_T QN_AddDefaultProxyDnatRule(uint32_t DstIP, uint32_t DnatIP, uint32_t WanID);
QN_ERR_T QN_DelDefaultProxyDnatRule(void);

#endif
