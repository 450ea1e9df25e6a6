// The policy family of the datapath command client: rule writes, policy statistics, LAN IP
// statistics, rate limits, SNAT and DNAT information, the NAT gateway switch and flow
// revalidation. Each facade asks the back-end switch (QN_RTCisSocketConfig) on every call and
// takes the dispatch back end (linuxRtcConfigPolicy.h) when it answers TRUE, the /proc back end
// (linuxRtcProcPolicy.h) otherwise. Results: 0 (or what the back end says) or a negative code.
#ifndef QN_LINUX_RTC_POLICY_H
#define QN_LINUX_RTC_POLICY_H

#include <stdint.h>

#include "librtc/librtc.h"
#include "tessel/include/dpconf/qn_conf_rule.h"
#include "tessel/include/qn_types.h"
#include "tessel/linux-uspace/qn_list.h"

#define QN_RTC_POLICY_GROUP_MAX 64
#define QN_RTC_POLICY_NAME_LEN 32
#define QN_RTC_POLICY_OUTPUT_MAX 8
// Bit 31 of a rule id marks a rule of the agent's own.
#define QN_RTC_POLICY_LOCAL_RULE_BIT 0x80000000U

typedef struct _QN_RTCPolicyIpGroup {
    uint32_t Num;
    uint32_t Ip[QN_RTC_POLICY_GROUP_MAX];  // host order, first octet in the top byte
    uint8_t Mask[QN_RTC_POLICY_GROUP_MAX]; // prefix length; 0 means 32
} QN_RTCPolicyIpGroup;

typedef struct _QN_RTCPolicyPortGroup {
    uint32_t Num;
    uint32_t LowerPort[QN_RTC_POLICY_GROUP_MAX];
    uint32_t UpperPort[QN_RTC_POLICY_GROUP_MAX]; // 0 for a single port
} QN_RTCPolicyPortGroup;

typedef struct _QN_RTCPolicyPortMapGroup {
    uint32_t Num;
    uint32_t PortId[QN_RTC_POLICY_GROUP_MAX]; // 0 for none
    uint32_t PortType[QN_RTC_POLICY_GROUP_MAX];
} QN_RTCPolicyPortMapGroup;

typedef struct _QN_RTCPolicyDscpGroup {
    uint32_t Num;
    uint32_t Dscp[QN_RTC_POLICY_GROUP_MAX];
} QN_RTCPolicyDscpGroup;

typedef struct _QN_RTCPolicyEthTypeGroup {
    uint32_t Num;
    uint32_t EthType[QN_RTC_POLICY_GROUP_MAX];
} QN_RTCPolicyEthTypeGroup;

typedef struct _QN_RTCPolicyProtoGroup {
    uint32_t Num;
    uint32_t Proto[QN_RTC_POLICY_GROUP_MAX];
} QN_RTCPolicyProtoGroup;

typedef struct _QN_RTCPolicyTransactionIdGroup {
    uint32_t Num;
    uint32_t TransactionId[QN_RTC_POLICY_GROUP_MAX];
} QN_RTCPolicyTransactionIdGroup;

typedef struct _QN_RTCPolicyConfigMatch {
    QN_RTCPolicyIpGroup SrcIp;
    QN_RTCPolicyIpGroup DstIp;
    QN_RTCPolicyPortGroup SrcPort;
    QN_RTCPolicyPortGroup DstPort;
    char SrcIpset[QN_RTC_POLICY_NAME_LEN];
    char DstIpset[QN_RTC_POLICY_NAME_LEN];
    char DstAcsName[QN_RTC_POLICY_NAME_LEN];
    QN_RTCPolicyDscpGroup DscpGroup;
    QN_RTCPolicyEthTypeGroup EthTypeGroup;
    QN_RTCPolicyProtoGroup ProtoGroup;
    QN_RTCPolicyTransactionIdGroup TransactionIdGroup;
    QN_RTCPolicyPortMapGroup InPort;
    QN_RTCPolicyPortMapGroup OutPort;
} QN_RTCPolicyConfigMatch;

typedef struct _QN_RTCPolicyWanParam {
    uint8_t IsSet;
    uint8_t Priority;
    uint8_t Acce;
} QN_RTCPolicyWanParam;

typedef struct _QN_RTCPolicyLanParam {
    uint8_t IsSet;
    uint8_t Priority;
    uint8_t Acce;
} QN_RTCPolicyLanParam;

typedef struct _QN_RTCPolicyLocalParam {
    uint8_t IsSet;
    uint8_t Priority;
} QN_RTCPolicyLocalParam;

typedef struct _QN_RTCPolicyDnat {
    uint8_t IsSet;
    uint32_t Ip; // host order
    uint32_t Port;
} QN_RTCPolicyDnat;

typedef struct _QN_RTCPolicySnat {
    uint8_t IsSet;
    uint32_t Ip; // host order
    uint32_t LowerPort;
    uint32_t UpperPort;
} QN_RTCPolicySnat;

typedef struct _QN_RTCPolicyConfigAction {
    uint8_t OutputNum; // 1 to 8 for a policy or DNS rule
    uint8_t OutputStrategy;
    uint32_t OutputId[QN_RTC_POLICY_OUTPUT_MAX];
    uint32_t OutputType;
    uint32_t InboundRatelimitId;  // 0 for none
    uint32_t OutboundRatelimitId; // 0 for none
    QN_RTCPolicyWanParam WanParam;
    QN_RTCPolicyLanParam LanParam;
    QN_RTCPolicyLocalParam LocalParam;
    QN_RTCPolicyDnat Dnat;
    QN_RTCPolicySnat Snat;
} QN_RTCPolicyConfigAction;

// One rule as the command client's callers describe it; the operations only read it (the
// policy facade sets or clears bit 31 of Id from IsLocalRule).
typedef struct _QN_RTCPolicyConfig {
    uint8_t Zone;
    uint32_t Id;
    uint32_t PreId;
    uint8_t DualFlag;
    uint8_t InvalidFlag;
    uint64_t Timestamp;
    uint8_t ExcluFlag;
    uint8_t RevalFlag;
    BOOL IsLocalRule;
    QN_RTCPolicyConfigMatch Match;
    QN_RTCPolicyConfigAction Action;
} QN_RTCPolicyConfig;

// The record of the rate-limit commands.
typedef struct _QN_RTCRatelimitConfig {
    uint32_t Id;
    uint32_t BandWidth;
    uint64_t CommitBurstSize;
    uint64_t ExcessBurstSize;
    uint32_t ReportInterval;
} QN_RTCRatelimitConfig;

typedef enum _QN_RTC_NAT_SWITCH_TYPE {
    QN_RTC_NAT_SIP = 0,
    QN_RTC_NAT_FTP = 1,
    QN_RTC_NAT_H323 = 2,
    QN_RTC_NAT_MAX = 3,
} QN_RTC_NAT_SWITCH_TYPE;

// One policy rule's statistics; fields a back end does not read stay 0.
typedef struct _QN_RTCPolicyStatInfo {
    QN_LIST_HEAD List;
    uint32_t ZoneId;
    uint32_t VpnId;
    uint32_t Id;
    uint32_t ActiveFlows;
    uint64_t TxBytes;
    uint64_t RxBytes;
    uint64_t TxPackets;
    uint64_t RxPackets;
    uint8_t ExcluFlag;
} QN_RTCPolicyStatInfo;

// One SNAT or DNAT rule.
typedef struct _QN_RTCPolicyNatInfo {
    QN_LIST_HEAD List;
    uint32_t ZoneId;
    uint32_t Id;
} QN_RTCPolicyNatInfo;

// Facades.
int32_t QN_RTCPolicyStatGet(QN_LIST_HEAD **Head, int32_t *PolicyCount);
QN_ERR_T QN_RTCLanIpStatGet(uint32_t *LanIpNum);
QN_ERR_T QN_RTCLanIpStatFlush(void);
QN_ERR_T QN_RTCPolicyConfigAdd(QN_RTCPolicyConfig *Policy);
int32_t QN_RTCPolicyConfigAddByStr(const char *Policy, uint32_t PolicySize);
int32_t QN_RTCRatelimitUpdate(QN_RTCRatelimitConfig *Ratelimit);
int32_t QN_RTCRatelimitAdd(QN_RTCRatelimitConfig *Ratelimit);
int32_t QN_RTCRatelimitConf(QN_RTCRatelimitConfig *Ratelimit);
int32_t QN_RTCRatelimitDelById(uint32_t Id);
int32_t QN_RTCPolicySnatGet(QN_LIST_HEAD **Head);
int32_t QN_RTCPolicyDnatGet(QN_LIST_HEAD **Head);
int32_t QN_RTCNATEnable(uint32_t NatSwitchType, BOOL Enable);
int32_t QN_RTCPolicyTblVersionUpdate(void);

// Release of the lists the reads return: every record, then the head; a null head is ignored.
void QN_RTCPolicyStatRelease(QN_LIST_HEAD *Head);
void QN_RTCPolicyInfoRelease(QN_LIST_HEAD *Head);
void QN_RTCPolicySnatRelease(QN_LIST_HEAD *Head);
void QN_RTCPolicyDnatRelease(QN_LIST_HEAD *Head);

// One rule's statistics in the list of QN_RtcRulePolicyGetAll; a node taken out of the list is
// freed with QN_LibrtcMemFree.
typedef struct _QN_RTCRuleListNode {
    QN_LIST_HEAD list;
    QN_CONF_RULE_STATS RuleStats;
} QN_RTCRuleListNode;

// The argument of the reply handler: the list being built and its length so far.
typedef struct _QN_RtcRuleListCount {
    QN_LIST_HEAD *Head;
    int32_t Count;
} QN_RtcRuleListCount;

// The statistics of every rule (IMC module 4, operation 4) as a list the caller owns, with its
// count stored through PolicyCount (may be NULL); NULL on failure, with nothing stored.
QN_LIST_HEAD *QN_RtcRulePolicyGetAll(int32_t *PolicyCount);
// Frees every node of the list, then the head (which must not be NULL).
void QN_RTCRuleNodeListRelease(QN_LIST_HEAD *Head);
// The reply handler: appends one node per whole 72-byte record of the answer (Args is a
// QN_RtcRuleListCount); 0, or -12 when a node cannot be had.
QN_ERR_T _QN_PolicyGetAllProcess(const void *Reply, size_t ReplyBytes, void *Args);

#endif
