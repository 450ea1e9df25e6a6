// The rule engine's datapath-wide settings (default DNS servers, the SNAT port range and attempt
// count), the per-VPN LPM policy sets, and the really-sent counters of Policy rules.
#ifndef QN_RULE_SETTINGS_H
#define QN_RULE_SETTINGS_H

#include <stdint.h>

#include "tessel/include/qn_inet_addr.h"

// IPv4 servers in network order.
QN_BE32 QN_GetQNConnDefaultDns1Ip(void);
QN_BE32 QN_GetQNConnDefaultDns2Ip(void);
QN_BE32 QN_GetWanDefaultDns1Ip(void);
QN_BE32 QN_GetWanDefaultDns2Ip(void);
void QN_SetQNConnDefaultDns1Ip(QN_BE32 Ip);
void QN_SetQNConnDefaultDns2Ip(QN_BE32 Ip);
void QN_SetWanDefaultDns1Ip(QN_BE32 Ip);
void QN_SetWanDefaultDns2Ip(QN_BE32 Ip);
void QN_GetQNConnDefaultDns1Ip6(QN_IN6_ADDR *Ip6);
void QN_GetQNConnDefaultDns2Ip6(QN_IN6_ADDR *Ip6);
void QN_GetWanDefaultDns1Ip6(QN_IN6_ADDR *Ip6);
void QN_GetWanDefaultDns2Ip6(QN_IN6_ADDR *Ip6);
void QN_SetQNConnDefaultDns1Ip6(const QN_IN6_ADDR *Ip6);
void QN_SetQNConnDefaultDns2Ip6(const QN_IN6_ADDR *Ip6);
void QN_SetWanDefaultDns1Ip6(const QN_IN6_ADDR *Ip6);
void QN_SetWanDefaultDns2Ip6(const QN_IN6_ADDR *Ip6);
// The start's IPv6 defaults (0 or -22), and their clearing when a start is undone.
int _QN_RuleDefaultDns6Init(void);
void _QN_RuleDefaultDns6Clear(void);

void QN_GetSnatPortRange(uint16_t *Min, uint16_t *Max);
// A maximum below the minimum is ignored.
void QN_SetSnatPortRange(uint16_t Min, uint16_t Max);
uint8_t QN_GetSnatMaxAttemptTimes(void);
// 0 is ignored.
void QN_SetSnatMaxAttemptTimes(uint8_t Times);

// "vpn<id>_LPMPolicy": 0 with its set id, or the set engine's error.
int QN_RuleLpmPolicyIpsetCreate(uint32_t VpnId, int32_t *SetId);
void QN_RuleLpmPolicyIpsetDestroy(int32_t SetId);
// The LPM policy set of the VPN, or -1 when it has none.
int32_t QN_RuleLpmPolicyIpsetGet(uint32_t VpnId);

// One packet of Bytes really sent under the policy id (its low 29 bits): counted on the first
// Policy rule with that id, zones in order, while the switch is on and the engine is up.
void QN_PolicyRealSendPacketCountCallback(uint32_t PolicyId, uint32_t Bytes);

#endif
