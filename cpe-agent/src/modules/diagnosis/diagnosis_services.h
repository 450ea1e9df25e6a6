// What the diagnosis module offers the agent core and the command line.
#ifndef QN_DIAGNOSIS_SERVICES_H
#define QN_DIAGNOSIS_SERVICES_H

#include <stddef.h>

typedef struct _QN_DIAGNOSE_CONF QN_DIAGNOSE_CONF;

void QN_AgentDiagPcapRelease(void);
// Starts the local collection; with an empty diagnosis log root it only logs that it cannot.
void QN_RunCollectDiagInfoByCmdLine(const char *Text, size_t Len);
// Start or stop an interface capture; both take the holder and its records over in every
// outcome. Start: 0 once the capture runs, else a negative errno after the failure was reported.
int QN_AgentStartDiagnoseIntfPcap(QN_DIAGNOSE_CONF *DiagConf);
void QN_AgentStopDiagnoseIntfPcap(QN_DIAGNOSE_CONF *DiagConf);

#endif
