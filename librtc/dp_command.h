// The datapath command client in its least form: the policy rules the agent adds by text are
// recorded; set commands go to the datapath; a
// set membership test finds no member. Replaced when the command client lands.
#ifndef QN_DP_COMMAND_H
#define QN_DP_COMMAND_H

#include <stdint.h>

// Adds one rule in the text rule syntax: 0 or a negative code.
int QN_RTCPolicyConfigAddByStr(const char *RuleStr, uint32_t Len);
// Whether Entry (text form) is a member of the datapath's set Name: 0 when it is, else a
// negative code.
int QN_RTCIpsetTestEntry(const char *Name, const char *Entry);

// Sends set commands (one or more lines, Len bytes) to the datapath as one request of dispatch
// module 6: the datapath's result code, or -12 when the exchange fails.
int QN_RTCIpsetCmd(const char *Cmd, uint32_t Len);

#endif
