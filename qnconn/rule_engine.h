// What packet I/O's tables use of the rule engine: the rule-offload lookups for LANs and WANs,
// the text rule command and the rule configuration call with the members of the rule record
// that the datapath itself fills.
#ifndef QN_RULE_ENGINE_H
#define QN_RULE_ENGINE_H

#include <stdint.h>

#include "qnconn/qn_datapath_output.h"
#include "tessel/common/qn_conf_netio.h"

// The offload rule that applies to a LAN or a WAN: none (Num 0) or one.
typedef struct _QN_RULE_OFFLOAD_INFO {
    uint16_t Num;
    struct {
        uint8_t Table;
        uint16_t Index;
        uint32_t RuleId;
    } Entry[1];
} QN_RULE_OFFLOAD_INFO;

// Rule tables.
#define QN_RULE_TABLE_POLICY 0
#define QN_RULE_TABLE_SNAT 1
#define QN_RULE_TABLE_DNAT 2

// Port and output types of rules: QN_CONF_DP_IF_TYPE (qn_datapath_output.h).

// Flag bits of a rule.
#define QN_CONF_RULE_FLAG_REVAL 0x01U
#define QN_CONF_RULE_FLAG_L2 0x02U
#define QN_CONF_RULE_FLAG_L3 0x04U

#define QN_CONF_RULE_PORT_MAX 4
#define QN_CONF_RULE_IP_MAX 4

typedef struct _QN_CONF_RULE_MATCH_KEY_IFPORT {
    uint8_t Type; // QN_CONF_DP_IF_TYPE_*
    uint32_t Id;
} QN_CONF_RULE_MATCH_KEY_IFPORT;

typedef struct _QN_CONF_RULE_MATCH {
    uint16_t InPortNum;
    QN_CONF_RULE_MATCH_KEY_IFPORT InPort[QN_CONF_RULE_PORT_MAX];
    uint16_t OutPortNum;
    QN_CONF_RULE_MATCH_KEY_IFPORT OutPort[QN_CONF_RULE_PORT_MAX];
    uint16_t DstIpNum;
    QN_CONF_IP_MASK DstIp[QN_CONF_RULE_IP_MAX];
} QN_CONF_RULE_MATCH;

typedef struct _QN_CONF_RULE_ACTION_NAT {
    uint8_t NatMode;   // 0 normal
    uint8_t NatIpMode; // 0 single
    uint8_t IpType;    // 0 IPv4, 1 IPv6
    uint16_t IpNum;
    union {
        uint32_t Ip; // host byte order
        QN_IN6_ADDR Ip6;
    } Addr[1];
    struct {
        uint16_t Min, Max;
    } PortRange;
} QN_CONF_RULE_ACTION_NAT;

typedef struct _QN_CONF_RULE_ACTIONS {
    uint8_t SnatFlag;
    uint8_t DnatFlag;
    QN_CONF_RULE_ACTION_NAT NatInfo;
} QN_CONF_RULE_ACTIONS;

typedef struct _QN_CONF_RULE {
    uint8_t OpType;
    uint8_t Table;
    uint8_t Zone;
    uint8_t Flags; // QN_CONF_RULE_FLAG_*
    uint32_t VpnId;
    uint32_t Id;
    uint32_t PreId;
    uint32_t CustomerId;
    uint32_t RuleVer;
    uint64_t TimeStamp; // seconds
    QN_CONF_RULE_MATCH Match;
    QN_CONF_RULE_ACTIONS Actions;
} QN_CONF_RULE;

// Locally made rules carry this bit in their id.
#define QN_RULE_ID_LOCAL_BIT 0x80000000U

// 0; Num 0 when no offload rule applies.
int QN_RuleOffloadRevalidateByLanId(uint16_t LanId, QN_RULE_OFFLOAD_INFO *Info);
int QN_RuleOffloadRevalidateByWanId(uint16_t WanId, QN_RULE_OFFLOAD_INFO *Info);
// One text command of the rule syntax (insert or delete): 0 or negative.
int QN_PolicyRuleCmdConfig(const char *Cmd);
// Operation 0 inserts (or replaces the rule with the same keys), 2 deletes, 3 reorders;
// a table or operation of 6 or more gives -22.
int QN_RuleConfig(const QN_CONF_RULE *Rule, uint8_t OpType, uint8_t Table);

#endif
