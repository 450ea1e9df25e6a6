// The full-configuration coordinator: brackets a resend of the whole configuration, so that
// objects not sent again are deleted at its end. Driven by IMC module 2 ops 1-3.
#ifndef QN_DATAPATH_FULL_CONFIG_H
#define QN_DATAPATH_FULL_CONFIG_H

#include <stdint.h>

#define QN_ERR_FULL_CONFIG_RECV_UNEXPECTED_END_MSG (-11400)

int QN_DpFullConfigInit(void);
// Deletes nothing and leaves the participants as they are.
void QN_DpFullConfigExit(void);
// False before init and after exit.
bool QN_DpFullConfigIsRuning(void);
// 0, or the first failing participant's code (connections, links, rules, rate limits).
int QN_DpFullConfigStart(void);
// 0, or -11400 when no transaction runs.
int QN_DpFullConfigEnd(void);
// Abandons a transaction open for 60 s or more, deleting nothing.
void QN_DpFullConfigCheckAndHandleTimeout(void);
// Stops every participant; the caller holds the coordinator's lock.
void _QN_DpFullConfigStop_NL(void);

// Test hook: the millisecond clock the time-out is measured on; null restores the raw monotonic
// clock.
typedef uint64_t (*QN_DP_FULL_CONFIG_CLOCK_FUNC)(void);
void QN_DpFullConfigClockSet(QN_DP_FULL_CONFIG_CLOCK_FUNC Func);

#endif
