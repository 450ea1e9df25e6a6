// The shaper's bandwidth answer and the engine tunnels' event stop until their own modules are
// built: no shaper exists, and no tunnel event ever waits. The engine tunnels' tunables that the
// global arguments set are kept here until then.
#include "qnconn/qos/qn_engine.h"

std::atomic<uint16_t> g_ConnPmtuWarningValue{1000};
std::atomic<uint64_t> g_LttRecoverTimeoutJiffies{0};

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
