// The datapath command client in its least form: the policy rules the agent adds by text and
// the connection-state replies it hands down are recorded. The set operations are the real
// ones (linuxRtcIpset.h). Replaced when the command client lands.
#ifndef QN_DP_COMMAND_H
#define QN_DP_COMMAND_H

#include <stdint.h>

#include "librtc/linuxRtcIpset.h"

// Adds one rule in the text rule syntax: 0 or a negative code.
int QN_RTCPolicyConfigAddByStr(const char *RuleStr, uint32_t Len);
// Hands a 64-byte connection-state record (QN_CON_STATE_NOTIFY) down to the datapath as the
// reply to one of its notices (dispatch module 2, type 240): 0 or a negative code.
int QN_RTCMonitorGenlSendLttNotify(const void *Notify, uint32_t Len);

#endif
