// The controller's policies and DNS policies as rules of the datapath's Policy and DNS tables,
// the datapath's policy-state notices, and the rules the agent installs for itself (all with
// bit 31 of their id set, never stored).
#ifndef QN_AGENT_POLICY_H
#define QN_AGENT_POLICY_H

#include <stddef.h>
#include <stdint.h>

#include "quiltnetMsg.pb-c.h"
#include "cpe-agent/src/Client/comm_conn.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/include/dpconf/qn_conf_rule.h"
#include "tessel/include/qn_types.h"
#include "tessel/linux-uspace/qn_list.h"

// Policy-table zones and the agent's own rule ids.
typedef enum _QN_POLICY_TBL_ZONE_ID {
    QN_POLICY_TBL_ZONE_ID_LAN_TO_LOCAL = 0,
    QN_POLICY_TBL_ZONE_ID_SERVICE = 2,
    QN_POLICY_TBL_ZONE_ID_IPSECV2 = 9,
    QN_POLICY_TBL_ZONE_ID_MAX = 10,
} QN_POLICY_TBL_ZONE_ID;

typedef enum _QN_POLICY_TBL_ZONE0_RULE_ID {
    QN_POLICY_TBL_ZONE0_RULE_ID_ICMP = 100,
    QN_POLICY_TBL_ZONE0_RULE_ID_HTTP = 101,
    QN_POLICY_TBL_ZONE0_RULE_ID_DHCP = 102,
    QN_POLICY_TBL_ZONE0_RULE_ID_AUTH_HTTPS = 103,
    QN_POLICY_TBL_ZONE0_RULE_ID_MAX = 104,
} QN_POLICY_TBL_ZONE0_RULE_ID;

typedef enum _QN_POLICY_TBL_ZONE0_WAN_RULE_ID {
    QN_POLICY_TBL_ZONE0_WAN_RULE_ID_ICMP = 11,
    QN_POLICY_TBL_ZONE0_WAN_RULE_ID_HTTP = 12,
    QN_POLICY_TBL_ZONE0_WAN_RULE_ID_DHCP = 13,
    QN_POLICY_TBL_ZONE0_WAN_RULE_ID_MAX = 14,
} QN_POLICY_TBL_ZONE0_WAN_RULE_ID;

typedef enum _QN_AGENT_DEFAULT_RULE {
    QN_AGENT_ICMP_RULE = 0,
    QN_AGENT_HTTP_RULE = 1,
    QN_AGENT_DHCP_RULE = 2,
    QN_AGENT_RULE_MAX = 3,
} QN_AGENT_DEFAULT_RULE;

typedef enum _QN_POLICY_TBL_ZONE2_RULE_ID {
    QN_POLICY_TBL_ZONE2_RULE_ID_COMM_SVR = 1,
    QN_POLICY_TBL_ZONE2_RULE_ID_IP_DETECT = 2,
    QN_POLICY_TBL_ZONE2_RULE_ID_HA = 3,
    QN_POLICY_TBL_ZONE2_RULE_ID_MOBILE_UI = 4,
    QN_POLICY_TBL_ZONE2_RULE_ID_SSH_PROXY = 5,
    QN_POLICY_TBL_ZONE2_RULE_ID_TEST_COMMUSRV_REACHABLE = 6,
    QN_POLICY_TBL_ZONE2_RULE_ID_DHCLIENT6 = 7,
    QN_POLICY_TBL_ZONE2_RULE_ID_HA_UNICAST = 8,
    QN_POLICY_TBL_ZONE2_RULE_ID_HA_PROXY = 9,
    QN_POLICY_TBL_ZONE2_RULE_ID_OSPFV2_LOCAL2NEIGH = 50,
    QN_POLICY_TBL_ZONE2_RULE_ID_OSPFV2_LAN2LOCAL = 51,
    QN_POLICY_TBL_ZONE2_RULE_ID_OSPFV2_WAN2LOCAL = 52,
    QN_POLICY_TBL_ZONE2_RULE_ID_OSPFV3_LOCAL2NEIGH = 53,
    QN_POLICY_TBL_ZONE2_RULE_ID_OSPFV3_LAN2LOCAL = 54,
    QN_POLICY_TBL_ZONE2_RULE_ID_OSPFV3_WAN2LOCAL = 55,
    QN_POLICY_TBL_ZONE2_RULE_ID_BGP_LOCAL2NEIGH = 56,
    QN_POLICY_TBL_ZONE2_RULE_ID_BGP_LAN2LOCAL = 57,
    QN_POLICY_TBL_ZONE2_RULE_ID_BGP_WAN2LOCAL = 58,
    QN_POLICY_TBL_ZONE2_RULE_ID_CONFIG_TOOL = 59,
    QN_POLICY_TBL_ZONE2_RULE_ID_IPSEC_LOCAL2WAN = 60,
    QN_POLICY_TBL_ZONE2_RULE_ID_IPSECV2_MIN = 10000,
    QN_POLICY_TBL_ZONE2_RULE_ID_IPSECV2_MAX = 11001,
} QN_POLICY_TBL_ZONE2_RULE_ID;

// Category 13 and 43 handlers: methods 1 (add) and 2 (edit) install, 3 removes, others -22.
QN_ERR_T QN_ConfigPolicy(PolicyItem *Policy, uint32_t Method);
QN_ERR_T QN_ConfigDnsPolicy(DnsPolicyItem *Policy, uint32_t Method);
QN_ERR_T _QN_ConfigAddPolicy(const PolicyItem *Policy);
QN_ERR_T _QN_ConfigDelPolicy(const PolicyItem *Policy);
QN_ERR_T _QN_ConfigAddDnsPolicy(const DnsPolicyItem *Policy);
QN_ERR_T _QN_ConfigDelDnsPolicy(const DnsPolicyItem *Policy);
// Creates a policy's destination super set (initial size 64); a BGP neighbour set
// (IsSuperIpset FALSE) is kept elsewhere and not created. An existing set counts as success.
QN_ERR_T QN_ConfPolicyDstIpsetCreate(uint32_t VpnId, BOOL IsSuperIpset, const char *DstIpset, size_t DstIpsetSize);
// Hands a policy-state notice to the peer-site worker: State 1 unavailable, anything else
// available. Never fails towards its caller.
void QN_PolicyStateNotify(uint32_t VpnId, uint32_t CustomerId, uint32_t PolicyId, uint8_t ZoneId, uint8_t State);

QN_ERR_T QN_AddTestCommuServerReachablePolicy(const QN_CLIENT_IP_ADDR *SrcAddr, const QN_CLIENT_IP_ADDR *DstAddr);
QN_ERR_T QN_DelTestCommuServerReachablePolicy(void);
QN_ERR_T QN_DelWanToLocalDefaultPolicy(void);
// The rules that let IKE out of the IPsec service's address (zone 2, rule 60) and of one IPsec
// connection (zone 2, rule 10000 plus its rule id, 1 to 1000).
QN_ERR_T QN_AddIpsecServicePolicy(const IpsecConfig *IpsecPb);
QN_ERR_T QN_DelIpsecServicePolicy(void);
QN_ERR_T QN_AddIpsecV2ServicePolicy(const IpsecConfigV2 *IpsecV2Pb, uint32_t Ruleid);
QN_ERR_T QN_DelIpsecV2ServicePolicy(uint32_t Ruleid);
// One rule of the older JSON rule document ("zone", "id", "preid", "dualflag", "match" with
// "outport", "actions"), installed as a controller rule of the Policy table.
QN_ERR_T QN_RuleConfigAddByJsonObj(struct json_object *Obj);
QN_ERR_T _QN_PolicyJsonToStruct(struct json_object *Obj, QN_CONF_RULE *Rule);
// The comm-server rule: the WANs that may carry the controller connection, the current one and
// the comm server's port. Built at agent start from the datapath's WANs with Orch set (those
// with MinUsage or BackupFlag last), revalidated before every connect, released at exit.
typedef struct _QN_COMMU_SERVER_RULE_OUTPUT {
    uint32_t WanId;
    char IfName[QN_CONF_IF_NAME_LEN];
    BOOL Valid;
    QN_LIST_HEAD List;
} QN_COMMU_SERVER_RULE_OUTPUT;

typedef struct _QN_COMMU_SERVER_RULE {
    uint8_t OutputNum;
    QN_COMMU_SERVER_RULE_OUTPUT *CurOutput;
    QN_LIST_HEAD OutputIdHead;
    uint16_t DstPort;
} QN_COMMU_SERVER_RULE;

QN_ERR_T _QN_InitCommuServerRule(void);
// Construction from a WAN list (nodes QN_RTCWanListNode) the caller owns.
QN_ERR_T _QN_InitCommuServerRuleFromWans(QN_LIST_HEAD *WanList);
QN_ERR_T QN_ReleaseCommuServerRule(void);
// Places the rule into the datapath; the state lives in the agent only, so nothing is sent.
QN_ERR_T _QN_SetCommuServerPolicy(uint8_t OutputCnt, uint16_t Port, uint32_t OutputId);
QN_ERR_T QN_AddCommuServerRuleOutput(uint32_t WanId);
QN_ERR_T QN_UpdateCommuServerRuleOutput(uint32_t WanId);
QN_ERR_T QN_DelCommuServerRuleOutput(uint32_t WanId);
QN_ERR_T QN_SwitchCommuServerRuleOutput(void);
BOOL QN_IsCommuServerRuleSingleOutput(void);
void QN_GetCurrentCommuServerRuleOutputId(uint32_t *WanId);
void QN_SetCurrentCommuServerSrcIp(void);
// A copy of the state for inspection: the outputs in list order (at most Max) and their count;
// FALSE while the state is not built.
BOOL _QN_CommuServerRuleSnapshot(QN_COMMU_SERVER_RULE *Rule, QN_COMMU_SERVER_RULE_OUTPUT *Outputs, uint32_t Max);

// The operator's default policy file, read at agent start before the built-in rules.
#define QN_AGENT_POLICY_CONF_PATH "/etc/zovorivu/policy.conf"
// Installs every entry of the file's "policies" array, in order, as an agent-local rule of the
// Policy table: 0 (also when the file cannot be read), -22 for a file that is not JSON or has no
// entry, else the first failing entry's result; entries installed before it stay.
QN_ERR_T QN_SetPolicyByFile(const char *ConfPath);
// The LAN-to-local record of one batch index (0 ICMP, 1 HTTP, 2 DHCP) into a zeroed Rule.
void _QN_LanToLocalRuleFill(uint32_t Index, QN_CONF_RULE *Rule);
// The access-name bypass record into a zeroed Rule: -75 for a name of 64 characters or more.
QN_ERR_T _QN_AccessunitByPassRuleFill(uint32_t VpnId, const char *AcesName, uint32_t PolicyId, QN_CONF_RULE *Rule);
// The reachability-test record into a zeroed Rule.
void _QN_TestCommuServerRuleFill(const QN_CLIENT_IP_ADDR *SrcAddr, const QN_CLIENT_IP_ADDR *DstAddr,
                                 QN_CONF_RULE *Rule);

#endif
