// The ICMP ping method of the probe task engine: the process-wide map of echo identifiers handed
// out in blocks of 1024, and the figures of a ping cycle.
#ifndef QUILTNET_PROBE_C_PING_H
#define QUILTNET_PROBE_C_PING_H

#include <stdint.h>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeCEngine.h"

#define QNCTRL_PROBE_C_ECHO_ID_BITS 65536u
#define QNCTRL_PROBE_C_ECHO_ID_BLOCK 1024u

// Index of the first clear bit at or after Offset and below NBits; NBits when none.
uint32_t QN_FindNextZeroBit(const uint64_t *Bitmap, uint32_t NBits, uint32_t Offset);

// Reserves BlockNum x 1024 consecutive echo ids, first fit from the lowest id, and stores the
// first in *Start: 0; -22 when Start is null or the run would be 65536 ids or more; -28 when no
// run of that size fits within ids 1 to 65535 (the map is left as it was).
QN_ERR_T QNCtrl_ProbeCApplyIcmpEchoIdBlock(uint32_t BlockNum, uint16_t *Start);
// Clears ids Start to Start + BlockNum x 1024 - 1, stopping at 65535.
void QNCtrl_ProbeCFreeIcmpEchoIdBlock(uint32_t BlockNum, uint16_t Start);
// Reserves echo id 0 at engine start.
void QNCtrl_ProbeCPingMethodInit(void);
// A zeroed ping task configuration from the engine's memory with the ping defaults (10 requests
// 1 s apart, 2 s reply time-out, a 60 s budget, once); the caller sets the echo id and length.
// Null when memory is short.
QNCTRL_PROBE_C_TASK_CONF *QNCtrl_ProbeCNewPingTaskConf(void);
// For tests: whether id is taken, and clearing the whole map.
BOOL QnProbeCEchoIdTaken(uint32_t Id);
void QnProbeCEchoIdMapResetForTest(void);

// Fills Result from the cycle's counters and per-request records of Node.
void QNCtrl_ProbeCPingCaculateResult(QNCTRL_PROBE_C_LIST_NODE *Node, QNCTRL_PROBE_C_TASK_PING_RESULT *Result);

// The ping method's operations for the engine (task-control thread unless said otherwise).
QN_ERR_T QNCtrl_ProbeCPingInitConf(QNCTRL_PROBE_C_LIST_NODE *Node, QNCTRL_PROBE_C_PING_TASK_CONF *PingConf,
                                   BOOL *ShouldRetry);
void QNCtrl_ProbeCPingInitStat(QNCTRL_PROBE_C_PING_TASK_STAT *Stat);
void QNCtrl_ProbeCPingClearConf(QNCTRL_PROBE_C_PING_TASK_CONF *PingConf);
void QNCtrl_ProbeCPingSendRequest(evutil_socket_t Fd, short Events, void *Arg);
void QNCtrl_ProbeCPingMethodExit(void);
// Matches one received packet to the task's requests, under the bucket lock: 0 (also for
// another host's or another task's packet), or a negative code for a malformed reply.
QN_ERR_T _QNCtrl_ProbeCPingUpdateResult(uint32_t Key, const uint8_t *Pkt, size_t Len, const void *From, uint64_t NowUs);

#endif
