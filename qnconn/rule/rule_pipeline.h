// The new-flow pipeline of the rule engine: the match step of one rule, the table lookups in
// their fixed order over a private copy of the packet's key, the Policy table's walk and the
// application of the deciding rules to the new dual flow, and the flow's insertion.
#ifndef QN_RULE_PIPELINE_H
#define QN_RULE_PIPELINE_H

#include <stdint.h>

#include "qnconn/flow/qn_flow.h"
#include "qnconn/rule/qn_rule_cls.h"
#include "tessel/common/opaque_packet.h"

// Key bits the rule engine reads and writes besides those of the key's own header.
#define QN_DP_KEY_MF_PROXY_PROTOCOL 0x08U // the reverse-matched rule asks for a proxy protocol
#define QN_DP_KEY_MF_TRUSTED_SRC 0x10U
#define QN_DP_KEY_RF_RESUBMIT_REQ 0x08U // a rule asked for resubmission
#define QN_DP_KEY_RF_ACCE 0x10U         // the applied rule accelerates the flow
// Received policy id, the reverse-direction mark and the forward-direction mark.
#define QN_DP_KEY_POLICY_RECEIVED 0
#define QN_DP_KEY_POLICY_REV_MARK 1
#define QN_DP_KEY_POLICY_FWD_MARK 2

#define QN_POLICY_MATCH_FORWARD 1
#define QN_POLICY_MATCH_REVERSE 2
#define QN_POLICY_MATCH_BIDIR 3

// A rule that matched but has no usable output is not tested again for this long.
#define QN_RULE_UNAVAIL_MAX_TIME_MS 30000U

// 1 when the rule's classifier accepts the key (mode 0 plain, 1 access-name, 3 access-name with
// plain fallback). RCU read side held.
int _QN_RuleMatch(uint8_t Mode, QN_RULE_ENTRY *Entry, QN_DP_KEY *Key, QN_RULE_MATCH_RESULT *Result);
// A rule of the DNAT, SNAT or DNS-proxy table that matched the key: its output is chosen (a rule
// without one is marked unavailable and passed over), Apply runs under the entry lock and the
// rule counts the dual flow. 1 applied, 0 passed over, < 0 Apply's error.
typedef int (*QN_RULE_APPLY_FN)(QN_DP_KEY *Key, QN_RULE_ENTRY *Entry, QN_RULE_MATCH_RESULT *Result,
                                QN_DUAL_FLOW *DualFlow);
// Drops the key's cached set answers of its source, its destination or both: they were found
// for an address that a table has just rewritten.
void _QN_RuleKeySetAnswersForget(QN_DP_KEY *Key, bool Src, bool Dst);
// Policy probes, for the lookups whose rules may carry the probe flag: whether K, a packet the
// host sends while probing is on, is a live probe of the rule (its entry's sub id in *Sub); K's
// probe mark follows the answer, so that the rule's match lets it through.
bool _QN_RuleProbeMark(QN_DP_KEY *K, bool ProbeOn, uint32_t Flags, uint32_t CustomerId, uint32_t Id, uint32_t *Sub);
// The output the probe entry forces, with the VPN it leaves in, marked as forced: 0, or negative
// when the entry is gone or expired.
int _QN_RuleProbeOutput(const QN_DP_KEY *K, const QN_RULE_ACTIONS *Actions, uint32_t CustomerId, uint32_t Id,
                        uint32_t Sub, QN_RULE_MATCH_RESULT *M);
int _QN_RuleApplyMatched(QN_DP_KEY *Key, QN_RULE_ENTRY *Entry, uint32_t VpnId, uint32_t CustomerId, uint32_t Id,
                         uint16_t Index, QN_RULE_MATCH_RESULT *Result, QN_RULE_APPLY_FN Apply, QN_DUAL_FLOW *DualFlow);
// Entry locks of a rule and its reverse rule, the smaller id first.
void _QN_RuleAndRevruleLock(QN_RULE_ENTRY *Rule, QN_RULE_ENTRY *RevRule, uint32_t Id, uint32_t RevId);
void _QN_RuleAndRevruleUnlock(QN_RULE_ENTRY *Rule, QN_RULE_ENTRY *RevRule, uint32_t Id, uint32_t RevId);
// > 0 the deciding table's result, 0 no match, < 0 an error. The key is rewritten in place.
int _QN_RuleTablePipelineLookup(QN_DP_KEY *Key, uint8_t MatchType, uint8_t DnsKind, QN_DUAL_FLOW *DualFlow);
// 3 no flow made (rule's mark), 2 inserted, 1 an equal flow took the counters, else an error.
int _QN_RuleTableInsertDualFlow(QN_DP_KEY *Key, QN_DUAL_FLOW *DualFlow, uint8_t MatchKind, QN_OPAQUE_PACKET *Packet,
                                uint32_t Bytes, int InsertMode, int InsertMerge, QN_FLOW **Out);
int _QN_RuleTableNeedResubmit(const QN_DP_KEY *Before, const QN_DP_KEY *After);
int _QN_RuleTableResubmit(const QN_DP_KEY *Key, uint8_t DnsKind, QN_OPAQUE_PACKET *Packet);

// An address as the SIP proxy names it: IpType 0 IPv4 (first 4 bytes), 1 IPv6.
typedef struct _QN_RULE_IP_ADDR {
    uint8_t IpType;
    uint8_t Addr[16];
} QN_RULE_IP_ADDR;
// 1 when the rule's destination-address field holds the address (RCU read side held), else 0.
int _QN_RuleMatchDstIp_RCU(QN_RULE_ENTRY *Entry, const QN_RULE_IP_ADDR *Addr);
int QN_SIPMediaServerLookUp(QN_RULE_ENTRY *Entry, const QN_RULE_IP_ADDR *Addr);
// Position and offset of an address in the rule's first source (0) or destination (1) address
// field: QN_ClsGetIpIndexAndOffset's answer, or -22.
int QN_RuleGetIpIndexAndOffset_RCU(uint8_t Selector, QN_RULE_ENTRY *Entry, const QN_IP_TYPE_ADDR *Addr, uint16_t *Index,
                                   QN_INET_ADDR *Offset);

// The Policy table: 1, 2 or 3 (the match state applied), 0 none, < 0 an error.
int _QN_PolicyTableLookup(QN_DP_KEY *Key, uint8_t MatchType, uint8_t DnsKind, QN_DUAL_FLOW *DualFlow);
// RuleVer and RevRuleVer: the two rules' versions as the caller loaded them before it read their
// classifiers and actions; the flows record these, not what the entries hold by now.
int _QN_UpdateDualFlowFromPolicyRule_NL(QN_DP_KEY *Key, uint8_t MatchType, uint8_t Mode, uint8_t DnsKind, uint8_t State,
                                        QN_RULE_ENTRY *Rule, QN_RULE_ENTRY *RevRule, QN_RULE_MATCH_RESULT *Result,
                                        QN_RULE_MATCH_RESULT *RevResult, QN_DUAL_FLOW *DualFlow, int32_t RuleVer,
                                        int32_t RevRuleVer);
// Re-applies the rules an existing flow Old carries to a fresh dual flow New: 1 or 3 (the
// state applied), -126 a rule is gone, -129 a rule no longer matches Old's identity, -22, -2.
int _QN_UpdateDualFlowFromUpdatedPolicyRule(QN_DP_KEY *Key, uint8_t MatchType, QN_DUAL_FLOW *Old, QN_DUAL_FLOW *New);
// For a packet from a raw-mode WAN: its input becomes the raw connection of the first zone-5 or
// zone-6 rule its source's LPM entry names (1), else 0; -12 without a set-query result.
int _QN_RawConnInportLookupFromLPMPolicy_NL(QN_DP_KEY *Key);
int _QN_GET_ZONE_L3_DEFAULT_ACT(QN_DP_KEY *Key, QN_RULE_MATCH_RESULT *Result);
void _QN_PolicyStateNotify(uint32_t VpnId, uint32_t CustomerId, uint32_t PolicyId, uint8_t Zone, uint8_t State,
                           uint32_t DstCustomerId, uint32_t DstClientId);

// The other tables of the pipeline (their own files): > 0 applied, 0 none, < 0 an error.
int _QN_AuthTableLookup(QN_DP_KEY *Key, QN_DUAL_FLOW *DualFlow);
int _QN_DnsProxyTableLookup(QN_DP_KEY *Key, QN_DUAL_FLOW *DualFlow);
int _QN_DnatTableLookup(QN_DP_KEY *Key, QN_DUAL_FLOW *DualFlow);
int _QN_AcsNameLookupFromSystemPolicy(QN_DP_KEY *Key, QN_DUAL_FLOW *DualFlow);
int _QN_DnsTableLookup(QN_DP_KEY *Key, QN_DUAL_FLOW *DualFlow);
int _QN_AcsNameLookupFromUserPolicy(QN_DP_KEY *Key, QN_DUAL_FLOW *DualFlow);
// The access-name user policy's application to a query a DNS rule decided: the access name and
// controller ids recorded, and a query for the host's own resolver rerouted to the resolver of
// the rule's output. 0 (with or without rerouting) or -22. Entry lock and RCU read side held.
// RuleVer as for _QN_UpdateDualFlowFromPolicyRule_NL.
int _QN_UpdateDualFlowFromAcsNameUserPolicy_NL(QN_DP_KEY *Key, QN_RULE_ENTRY *Entry, QN_RULE_MATCH_RESULT *Result,
                                               QN_DUAL_FLOW *DualFlow, int32_t RuleVer);
int _QN_SnatTableLookup(QN_DP_KEY *Key, QN_DUAL_FLOW *DualFlow);
// The DNAT and authentication rule applications: 0 or -22 (DNAT also a static mapping's
// error). With the entry lock and the RCU read side held.
int _QN_UpdateDualFlowFromDnatRule_NL(QN_DP_KEY *Key, QN_RULE_ENTRY *Entry, QN_RULE_MATCH_RESULT *Result,
                                      QN_DUAL_FLOW *DualFlow);
// The DNS-proxy rule application: 0 (the query sent to the rule's DNS server, or dropped when
// its reply direction clashes), or -22 (also for a DNAT flag without a DNS server).
int _QN_UpdateDualFlowFromDnsProxyRule_NL(QN_DP_KEY *Key, QN_RULE_ENTRY *Entry, QN_RULE_MATCH_RESULT *Result,
                                          QN_DUAL_FLOW *DualFlow);
// The DNS rule application: 0, or -22 (a refused input and output pair, or a failed resolver
// redirection), or the source translation's error for a locally originated query. RuleVer as
// for _QN_UpdateDualFlowFromPolicyRule_NL.
int _QN_UpdateDualFlowFromDnsRule_NL(QN_DP_KEY *Key, QN_RULE_ENTRY *Entry, QN_RULE_MATCH_RESULT *Result,
                                     QN_DUAL_FLOW *DualFlow, int32_t RuleVer);
// A query for the host's own resolver sent to a real one instead: the WAN's DNS servers (or the
// WAN defaults when the query is for this host), or the tunnel connections' default servers.
// A query whose reply direction would collide with a live flow turns the output into drop.
// 0 (also when nothing is rewritten), or -22.
int _QN_UpdateDualFlowFromWanDns(QN_DP_KEY *Key, QN_DUAL_FLOW *DualFlow, uint8_t *OutType, uint32_t *OutId);
int _QN_UpdateDualFlowFromQNConnDns(QN_DP_KEY *Key, QN_DUAL_FLOW *DualFlow, uint8_t *OutType, uint32_t *OutId);
int _QN_UpdateDualFlowFromAuthRule_NL(QN_DP_KEY *Key, QN_RULE_ENTRY *Entry, QN_RULE_MATCH_RESULT *Result,
                                      QN_DUAL_FLOW *DualFlow);

// Source translation. With the entry lock and the RCU read side held: 0, -22, or the choice's.
int _QN_UpdateDualFlowFromSnatRule_NL(QN_DP_KEY *Key, QN_RULE_ENTRY *Entry, QN_RULE_MATCH_RESULT *Result,
                                      QN_DUAL_FLOW *DualFlow);
// Chooses the flow's translated source address and port and writes them into the key and the
// reverse direction: behind the LAN (LanFlag, or the rule's LAN-masquerade mode), behind the
// chosen output (no rule addresses), or from the rule's addresses in Nat (Entry needed for
// static mapping). 0, -22, -17 when every candidate collides, or a lookup's error.
int _QN_UpdateDualFlowFromSnatInfo(QN_DP_KEY *Key, QN_DUAL_FLOW *DualFlow, uint8_t LanFlag, uint32_t OutVpnId,
                                   uint8_t OutType, uint32_t OutId, const struct _QN_RULE_ACTIONS *Nat,
                                   QN_RULE_ENTRY *Entry);
// 0 when Port may be a translated source port (EthType in network order), else -22.
int _QN_SnatPortCheckGenerate(uint16_t EthType, uint8_t Proto, uint16_t Port);
// 1 for UDP from port 67 to port 67 (a DHCP relay), else 0.
int _QN_IsDHCPRelay(const QN_DP_KEY *Key);
// The address of an output that masquerades traffic (Family 0 IPv4, 1 IPv6): set at start from
// the layer that knows the outputs; without it masquerading behind an output answers -22.
typedef int (*QN_RULE_SNAT_MASQ_FN)(uint32_t VpnId, uint8_t Type, uint32_t Id, uint32_t Family, QN_INET_ADDR *Addr);
void QN_RuleSnatMasqueradeFnSet(QN_RULE_SNAT_MASQ_FN Fn);

#endif
