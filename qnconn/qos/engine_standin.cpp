// The engine tunnels' event stop until its own module is built: no tunnel event ever waits. The
// engine tunnels' tunables that the global arguments set are kept here until then.
#include "qnconn/qos/qn_engine.h"

std::atomic<uint16_t> g_ConnPmtuWarningValue{1000};
std::atomic<uint64_t> g_LttRecoverTimeoutJiffies{0};

void QN_EngineLttEventStop(void) {}
