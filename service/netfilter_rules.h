// The netfilter rules and sets that steer the host's traffic into the datapath.
//
// Received and sent packets without the bypass mark jump into the mangle chains quiltnet_in and
// quiltnet_out, where the rules of each served interface queue them to NFQUEUE; packets that the
// datapath writes back through the TUN device get the bypass mark in raw PREROUTING, so they are
// not steered a second time. Every command runs from an argument vector, never through a shell.
#ifndef QN_NETFILTER_RULES_H
#define QN_NETFILTER_RULES_H

#include <stdint.h>

#include "tessel/include/qn_types.h"

#define QN_NF_CHAIN_IN "quiltnet_in"
#define QN_NF_CHAIN_OUT "quiltnet_out"
#define QN_NF_WHITELIST "qn_whitelist"
#define QN_NF_BLACKLIST "qn_blacklist"
#define QN_NF_WHITELIST_V6 "qn_whitelistv6"
#define QN_NF_BLACKLIST_V6 "qn_blacklistv6"
#define QN_NF_IPSET_HASHSIZE 4096U
#define QN_NF_IPSET_MAXELEM 262144U

#define QN_NF_FAMILY_IPV4 0
#define QN_NF_FAMILY_IPV6 1

struct _QNENV_NFQ_INTF;

// Installs everything (Install TRUE) or removes everything: 0 or the first failing command's
// status (removing what is not there is not a failure). A failed install removes what it made.
int QNEnv_IptSetup(const char *TunName, uint32_t BypassMark, BOOL Install);
// TRUE makes sure one ACCEPT pair (mangle INPUT and OUTPUT, both families) keeps all traffic
// away from the datapath; FALSE deletes every copy of it. What is not there is no failure.
// 0, or the status of the first command that failed.
int QNEnv_BypassDpIptSetup(BOOL Bypass);
// The rules of one served interface in one family (QN_NF_FAMILY_IPV4 or _IPV6): installed or
// removed. Non-zero when any of the commands failed. The interface's UDP goes to the split queues
// while the handle has them.
int _QNEnv_IptablesIntfNetHookUpdate(int Family, const struct _QNENV_NFQ_INTF *Entry, BOOL Install);
// The same for an interface name and id, queue numbers from the base queue id: six rules, and
// with UdpToSplit two more, so that all its UDP (DNS and whitelisted) goes to the split queues
// (QNEnv_NfqSplitQueueNum) instead of the interface's own.
int QNEnv_IptablesIntfRulesUpdate(int Family, const char *IfName, uint16_t QueueBase, uint16_t IntfId, BOOL Install,
                                  BOOL UdpToSplit);
// Deletes the IPv4 and the IPv6 policy-routing rule with fwmark 0x3e7 where there is one: 0, or
// the status of the last deletion that ran.
int QN_ClearIpRule(void);

// Whether "ip6tables -nvL" works on this host (asked anew on every call).
BOOL _QNEnv_IsIp6tablesWorks(void);

// The rule line numbers of an "iptables -t mangle -nv -L <chain> --line-number" listing whose
// rule tests the mark (as iptables prints it: "0x" and lower-case hexadecimal, a whole word),
// in listing order. Exposed for the tests.
int QNEnv_IptFindMarkRuleLine(const char *Listing, uint32_t Mark);

#endif
