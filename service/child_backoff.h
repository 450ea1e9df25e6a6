// How the service daemon restarts a child that keeps ending soon after its start: the first end
// is answered on the next supervision tick, as always; each further end in a row waits twice as
// many ticks as the one before, up to 64 ticks (5 min 20 s at the 5 s tick). A child that has
// lived 12 ticks (1 min) clears the count, as does a start a client asks for. A child that
// cannot start (a file it refuses, a missing setting) thus leaves a few lines in the logs, not
// one every 5 s for ever.
#ifndef QN_CHILD_BACKOFF_H
#define QN_CHILD_BACKOFF_H

#include <stdint.h>

#define QN_CHILD_BACKOFF_STABLE_TICKS 12U
#define QN_CHILD_BACKOFF_MAX_TICKS 64U

typedef struct _QN_CHILD_BACKOFF {
    uint32_t Failures;   // ends in a row, each before the child had lived the stable ticks
    uint32_t LivedTicks; // ticks the running child has been seen alive, up to the stable ticks
    uint32_t WaitTicks;  // ticks left before the next start
    bool Counted;        // the present end is counted
} QN_CHILD_BACKOFF;

// A child was started (by supervision or by a command).
void QN_ChildBackoffStarted(QN_CHILD_BACKOFF *B);
// One tick with the child alive.
void QN_ChildBackoffAlive(QN_CHILD_BACKOFF *B);
// One tick with the child ended: true when it may be started now. The first tick of an end
// counts it; *Announce is then the count of ends in a row and *WaitTicks the ticks it waits.
bool QN_ChildBackoffDue(QN_CHILD_BACKOFF *B, uint32_t *Announce, uint32_t *WaitTicks);
// The interval in ticks between the starts after the n-th end in a row (1 for the first).
uint32_t QN_ChildBackoffInterval(uint32_t Failures);

#endif
