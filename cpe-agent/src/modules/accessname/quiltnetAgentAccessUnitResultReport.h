// Results of configured access units for the controller (AUConfigResult_C2O, type 419): every
// report stays pending and is sent again on a doubling schedule (2 s up to 32 s) by the thread
// "AccessUnitResultReport" until a type-420 reply with the same id and version confirms it.
#ifndef QN_AGENT_ACCESS_UNIT_RESULT_REPORT_H
#define QN_AGENT_ACCESS_UNIT_RESULT_REPORT_H

#include <stdint.h>

#include "quiltnetMsg.pb-c.h"
#include "tessel/include/qn_types.h"

#define QN_MSG_TYPE_AU_CONFIG_RESULT 419
#define QN_MSG_TYPE_AU_CONFIG_RESULT_REPLY 420
// The result of a unit whose three download attempts failed.
#define QN_AU_RESULT_DOWNLOAD_FAILED 10001

typedef struct _QN_ACCESS_UNIT_RESULT_REPORT {
    uint32_t AccessUnitId;
    uint64_t Version;
    uint32_t Result; // 0, a positive errno value or QN_AU_RESULT_DOWNLOAD_FAILED
} QN_ACCESS_UNIT_RESULT_REPORT;

// The result of the first send (0 or a negative errno value); the report stays pending either way.
int QN_SendAccessUnitResult(uint32_t Result, uint32_t AccessUnitId, uint64_t Version);
// 0 when the pending report was confirmed; -22 for no reply or another version; -2 when none is
// pending.
int QN_AccessUnitResultReportReplyHandle(AUConfigResultC2O *AUConfigResultReply);
int QN_AccessUnitResultReportListInit(void);
void QN_AccessUnitResultReportListExit(void);

// The one-second tick of the resend thread; tests call it with a clock of their own.
void _QN_AccessUnitResultReportTimerCallback(int Fd, short Event, void *Arg);
// For tests: the millisecond clock the reporter reads (nullptr: the monotonic clock; while one is
// set, the thread's own tick does nothing and the test calls the tick), and the pending reports as
// "id:version:result:interval" joined by spaces.
void _QN_AccessUnitResultReportSetClock(uint64_t (*Clock)(void));
void _QN_AccessUnitResultReportDump(char *Out, size_t Size);

#endif
