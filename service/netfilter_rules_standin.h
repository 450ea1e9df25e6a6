// Recorder of the rule set-up calls until the datapath's host side lands: each call is logged
// ("<Info>netfilter stand-in: ...") and kept, and changes nothing on the host.
#ifndef QN_NETFILTER_RULES_STANDIN_H
#define QN_NETFILTER_RULES_STANDIN_H

#include <string>
#include <vector>

// The calls so far, as text ("QNEnv_IptSetup(tun99, 999, remove)", "QNEnv_BypassDpIptSetup(1)",
// "QN_ClearIpRule()").
std::vector<std::string> QNEnv_NetfilterStandinCalls(void);
void QNEnv_NetfilterStandinClear(void);

#endif
