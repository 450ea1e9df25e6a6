// Stand-in for the datapath command client: records the policy rules the agent adds by text.
// Replaced when the command client lands.
#ifndef QN_DP_COMMAND_SERVICES_H
#define QN_DP_COMMAND_SERVICES_H

#include <stdint.h>

#include <string>
#include <vector>

// Adds one rule in the text rule syntax: 0 or a negative code.
int QN_RTCPolicyConfigAddByStr(const char *RuleStr, uint32_t Len);

// The rules added so far, in order.
std::vector<std::string> QN_DpCommandStandinRules(void);
void QN_DpCommandStandinReset(void);

#endif
