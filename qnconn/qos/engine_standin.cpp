// The shaper's bandwidth answer and the engine tunnels' event stop until their own modules are
// built: no shaper exists, and no tunnel event ever waits.
#include "qnconn/qos/qn_engine.h"

void QN_EngineLttEventStop(void) {}

int QN_ShaperGetPriorityBandWidth(uint8_t ShaperId, uint8_t Priority, uint8_t Direction, uint64_t *Limit,
                                  uint64_t *Remaining)
{
    (void)ShaperId;
    (void)Priority;
    (void)Direction;
    (void)Limit;
    (void)Remaining;
    return -14501; // no shaper exists
}
