// The datapath command client as the agent includes it: the set operations (linuxRtcIpset.h),
// the policy family with the rule statistics list (linuxRtcPolicy.h).
#ifndef QN_DP_COMMAND_H
#define QN_DP_COMMAND_H

#include <stdint.h>

#include "librtc/linuxRtcIpset.h"
#include "librtc/linuxRtcPolicy.h"
#include "tessel/include/dpconf/qn_conf_rule.h"
#include "tessel/linux-uspace/qn_list.h"

#endif
