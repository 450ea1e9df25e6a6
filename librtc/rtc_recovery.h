// Putting stored objects back into the datapath at start, before the controller resends its
// configuration. Each recovery reads one kind from the store and pushes it again without
// touching the store; with this system's stores they find nothing and answer 0.
#ifndef QN_RTC_RECOVERY_H
#define QN_RTC_RECOVERY_H

#include "librtc/rtc_sqlite.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/qn_types.h"

#define QN_CONF_SHAPER_LEN sizeof(QN_CONF_SHAPER)
#define QN_CONF_RATELIMIT_LEN sizeof(QN_CONF_RATELIMIT)
// The datapath already holds the rate limit.
#define QN_ERR_RATELIMIT_EXIST 15001
// Members of one stored duplicate-connection group at most: the datapath takes a pair, and a
// node that claims more than it holds would be read past its end.
#define QN_RTC_DUPCONN_MEMBER_MAX 2

int QN_RtcConnLinkPersistentConfRecovery(void);
int QN_RtcConnLinkIpPersistentConfRecovery(void);
int QN_RtcShaperPersistentConfRecovery(void);
int QN_RtcRateLimitPersistentConfRecovery(void);
int QN_RtcDupConnPersistentConfRecovery(void);
// The stored WAN sub-interfaces, pushed again in list order; stops at the first failure.
int QN_RtcWanSubIfPersistentConfRecovery(void);
// The stored WANs, each after its interface's addresses are restored from the stored master
// addresses when the datapath's interface has none; stops at the first WAN refused. The agent
// does not call it.
int QN_RtcPopWanPersistentConfRecovery(void);
// The stored rules, table by table (policy, SNAT, DNAT, DNS) with each table's insert: a refused
// rule is logged and skipped, a table whose last rule failed ends the replay.
int QN_RtcRulePersistentConfRecovery(void);

// The replays beneath the two above, on lists they are given (which they release): the
// recoveries run them on the store's lists.
int QN_RtcWanSubIfConfListReplay(QN_PersistentConfList *List);
// Duplicate-connection groups: a group with a member on a WAN that cannot carry connections is
// skipped; a refused group is logged and the next one sent (the result stays 0).
int QN_RtcDupConnConfListReplay(QN_PersistentConfList *List);
int QN_RtcWanConfListReplay(QN_PersistentConfList *List);
typedef QN_PersistentConfList *(*QN_RULE_CONF_LIST_GET)(QN_SQL_CONF_TBL Table);
int QN_RtcRuleConfReplayAll(QN_RULE_CONF_LIST_GET GetTable);

#endif
