// What the agent's policy and rule module offers the agent's start and the core: the LAN-to-local
// default rules and the comm-server rule (quiltnetAgentPolicy.cpp).
#ifndef QN_POLICY_RULE_SERVICES_H
#define QN_POLICY_RULE_SERVICES_H

int QN_AddLanToLocalDefaultPolicy(void);
int QN_DelLanToLocalDefaultPolicy(void);
int QN_CommuServerInit(void);
void QN_CommuServerExit(void);
void QN_RevalidateCommuServerRule(void);

#include <stdint.h>

// Installs the agent-owned zone-2 rule PolicyId that lets the local host's TCP traffic to the
// access name AcesName bypass the tunnel: 0 or a negative errno value (-75 for a name of 64
// characters or more).
int QN_AddAccessunitByPassPolicy(uint32_t VpnId, const char *AcesName, uint32_t PolicyId);

// Hands the core and the services their policy hooks.
void QN_PolicyRuleServicesRegister(void);

#endif
