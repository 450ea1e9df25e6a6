// The netfilter rules and sets that steer the host's traffic into the datapath.
#ifndef QN_NETFILTER_RULES_H
#define QN_NETFILTER_RULES_H

#include <stdint.h>

#include "qn_types.h"

// Installs everything (Install TRUE) or removes everything: 0 or the first failing command's
// status.
int QNEnv_IptSetup(const char *TunName, uint32_t BypassMark, BOOL Install);
// TRUE inserts the ACCEPT pair that keeps traffic away from the datapath; FALSE deletes it.
int QNEnv_BypassDpIptSetup(BOOL Bypass);
// Deletes the policy-routing rules of the bypass mark.
int QN_ClearIpRule(void);

#endif
