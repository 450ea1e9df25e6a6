// The datapath probe switch (IMC module 17) shared by the agent's two probe clients. Each keeps
// its own count of tasks that need the switch; one lock serialises every count change with the
// SET or RESET that goes with it, and RESET is sent only when neither client needs the switch.
#ifndef QN_PROBE_SWITCH_H
#define QN_PROBE_SWITCH_H

#include <stdint.h>

#include "tessel/include/qn_types.h"

typedef enum _QN_PROBE_SWITCH_USER {
    QN_PROBE_SWITCH_USER_CLIENT = 0, // the probe client
    QN_PROBE_SWITCH_USER_ENGINE = 1, // the probe task engine
    QN_PROBE_SWITCH_USER_MAX = 2,
} QN_PROBE_SWITCH_USER;

// Raises User's count by one and sends SET with the record built from AllowRelated and TimeOut
// (seconds): the SET's result (the count is raised whatever it is).
QN_ERR_T QN_ProbeSwitchAcquire(QN_PROBE_SWITCH_USER User, BOOL AllowRelated, uint32_t TimeOut);
// Lowers User's count by Num (not below 0); when no user needs the switch any more, sends RESET:
// its result, or 0 when none was sent. *Sent (may be null) tells whether RESET went out.
QN_ERR_T QN_ProbeSwitchRelease(QN_PROBE_SWITCH_USER User, uint32_t Num, BOOL *Sent);
// Sets User's count back to 0, with RESET when the other user needs nothing either.
QN_ERR_T QN_ProbeSwitchReleaseAll(QN_PROBE_SWITCH_USER User, BOOL *Sent);
uint32_t QN_ProbeSwitchCount(QN_PROBE_SWITCH_USER User);

#endif
