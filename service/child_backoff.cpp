#include "service/child_backoff.h"

uint32_t QN_ChildBackoffInterval(uint32_t Failures)
{
    if (Failures <= 1)
        return 1;
    // 2^(n-1), held at the maximum before the shift could run past it.
    if (Failures - 1 >= 6)
        return QN_CHILD_BACKOFF_MAX_TICKS;
    uint32_t ticks = 1U << (Failures - 1);
    return ticks < QN_CHILD_BACKOFF_MAX_TICKS ? ticks : QN_CHILD_BACKOFF_MAX_TICKS;
}

void QN_ChildBackoffStarted(QN_CHILD_BACKOFF *B)
{
    B->LivedTicks = 0;
    B->WaitTicks = 0;
    B->Counted = false;
}

void QN_ChildBackoffAlive(QN_CHILD_BACKOFF *B)
{
    if (B->LivedTicks < QN_CHILD_BACKOFF_STABLE_TICKS && ++B->LivedTicks == QN_CHILD_BACKOFF_STABLE_TICKS)
        B->Failures = 0;
}

bool QN_ChildBackoffDue(QN_CHILD_BACKOFF *B, uint32_t *Announce, uint32_t *WaitTicks)
{
    *Announce = 0;
    *WaitTicks = 0;
    if (!B->Counted) {
        B->Counted = true;
        B->Failures = B->LivedTicks < QN_CHILD_BACKOFF_STABLE_TICKS ? B->Failures + 1 : 1;
        // This tick is the first of the interval.
        B->WaitTicks = QN_ChildBackoffInterval(B->Failures) - 1;
        *Announce = B->Failures;
        *WaitTicks = B->WaitTicks;
    }
    if (B->WaitTicks > 0) {
        B->WaitTicks--;
        return false;
    }
    return true;
}
