// Stand-in for what the agent's policy and rule module offers the agent core: the LAN-to-local
// default rules and the comm-server rule. Replaced when that module lands.
#ifndef QN_POLICY_RULE_SERVICES_H
#define QN_POLICY_RULE_SERVICES_H

int QN_AddLanToLocalDefaultPolicy(void);
int QN_DelLanToLocalDefaultPolicy(void);
int QN_CommuServerInit(void);
void QN_CommuServerExit(void);
void QN_RevalidateCommuServerRule(void);

#endif
