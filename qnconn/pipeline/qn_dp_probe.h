// The datapath probe mode: while the agent's probe tasks run, packets the local host sends are
// marked as probe packets (and, unless related flows are allowed, as such without related flows)
// by the key parser. IMC module 17 sets it with a time-out and resets it; the periodic probe
// timer ends it after the time-out and ages the policy-probe table.
#ifndef QN_DP_PROBE_H
#define QN_DP_PROBE_H

#include <stdint.h>

#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_records.h"

#define QN_DP_PROBE_TIMER_INTERVAL_DEFAULT 60U

// Per packet, without locks.
uint32_t QN_GetDpProbeOn(void);
uint32_t QN_GetDpProbeAllowRelated(void);

// The probe mode and its IMC module 17 (the datapath's module start-up runs them).
int QN_DpProbeInit(void);
void QN_DpProbeExit(void);
int QN_DpProbeImcConfInit(void);
void QN_DpProbeImcConfExit(void);
int _QN_DpProbeImcConfFunc(QN_FLEXIBLE_MSG *Msg);

// Operation 0 sets from Conf, 1 resets: 0 or -22.
int QN_DpProbeConfig(const QN_CONF_PROBE *Conf, uint8_t OpType);

// The probe timer's period in seconds: 0 and the current value change nothing; a new one takes
// effect at the timer's next run.
void QN_SetDpProbeTimerInterval(uint32_t Secs);
uint32_t QN_GetDpProbeTimerInterval(void);

// Text forms: "set 30 1", "reset" and the state.
int QN_DpProbeCmdParse(const char *Text, QN_CONF_PROBE *Conf, uint8_t *OpType);
uint32_t QN_DpProbePrintf(char *Buf, uint32_t Size);
char *QN_DpProbeBufVmemAlloc(uint32_t Size);
void QN_DpProbeBufVmemFree(char *Buf);

// One run of the probe timer (the timer thread calls it; tests drive it on their clock).
void _QN_DpProbeTimerFunc(void);
// The mode's clock in milliseconds (tests drive their own; null restores the raw monotonic one).
void _QN_DpProbeClockSet(uint64_t (*Now)(void));

#endif
