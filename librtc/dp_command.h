// Stand-in for the datapath command client: records the policy rules the agent adds by text.
// Replaced when the command client lands.
#ifndef QN_DP_COMMAND_H
#define QN_DP_COMMAND_H

#include <stdint.h>

// Adds one rule in the text rule syntax: 0 or a negative code.
int QN_RTCPolicyConfigAddByStr(const char *RuleStr, uint32_t Len);

#endif
