// The engine tunnels' event stop until its own module is built: no tunnel event ever waits.
#include "qnconn/qos/qn_engine.h"

void QN_EngineLttEventStop(void) {}
