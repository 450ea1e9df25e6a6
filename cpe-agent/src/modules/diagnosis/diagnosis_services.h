// Stand-in for what the diagnosis module offers the agent core. Replaced when it lands.
#ifndef QN_DIAGNOSIS_SERVICES_H
#define QN_DIAGNOSIS_SERVICES_H

#include <stddef.h>

void QN_AgentDiagPcapRelease(void);
// Starts the local collection; with an empty diagnosis log root it only logs that it cannot.
void QN_RunCollectDiagInfoByCmdLine(const char *Text, size_t Len);

#endif
