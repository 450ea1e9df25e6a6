// Putting stored objects back into the datapath at start, before the controller resends its
// configuration. Each recovery reads one kind from the store and pushes it again without
// touching the store; with this system's stores they find nothing and answer 0.
#ifndef QN_RTC_RECOVERY_H
#define QN_RTC_RECOVERY_H

#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/qn_types.h"

#define QN_CONF_SHAPER_LEN 224
#define QN_CONF_RATELIMIT_LEN sizeof(QN_CONF_RATELIMIT)
// The datapath already holds the rate limit.
#define QN_ERR_RATELIMIT_EXIST 15001

int QN_RtcConnLinkPersistentConfRecovery(void);
int QN_RtcConnLinkIpPersistentConfRecovery(void);
int QN_RtcShaperPersistentConfRecovery(void);
int QN_RtcRateLimitPersistentConfRecovery(void);
int QN_RtcDupConnPersistentConfRecovery(void);
// WAN sub-interfaces and rules (rtc_recovery_standin.cpp until their stores land).
int QN_RtcWanSubIfPersistentConfRecovery(void);
int QN_RtcRulePersistentConfRecovery(void);

#endif
