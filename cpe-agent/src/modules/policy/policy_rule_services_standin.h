// Test hooks of the policy and rule stand-in: the bypass rules it was asked for.
#ifndef QN_POLICY_RULE_SERVICES_STANDIN_H
#define QN_POLICY_RULE_SERVICES_STANDIN_H

#include <string>

// "<vpn>:<name>:<id>;" for each QN_AddAccessunitByPassPolicy call since the last reset.
std::string QN_PolicyStandinBypassCalls(void);
void QN_PolicyStandinResetBypass(void);

#endif
