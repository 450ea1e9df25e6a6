// The datapath's connection events in the process log.
#ifndef QN_CONN_EVENT_LOG_H
#define QN_CONN_EVENT_LOG_H

#include <stdint.h>

// The name of a connection event type ("UnKnow Event" for types without one).
const char *QN_ConnNotifyTypeDesc(uint32_t Type);
// The datapath's in-process notification hook: logs the connection events of module 2.
void QN_LinuxDeviceDirectlyNotify(uint8_t Module, uint16_t Type, const void *Info, uint32_t Size);

#endif
