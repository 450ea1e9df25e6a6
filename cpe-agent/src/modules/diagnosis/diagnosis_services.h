// What the diagnosis module offers the agent core and the command line.
#ifndef QN_DIAGNOSIS_SERVICES_H
#define QN_DIAGNOSIS_SERVICES_H

#include <stddef.h>

typedef struct _QN_DIAGNOSE_CONF QN_DIAGNOSE_CONF;

// Stops every capture and every other diagnosis thread (runs, uploads, the local collection) and
// joins them: an upload under way is cut and reported with reason 125 (ECANCELED), its folder
// kept as a failed run's. Later requests start again (the command-line stop).
void QN_AgentDiagPcapRelease(void);
// The same at the agent's exit, after which no diagnosis thread starts again: a request that
// arrives meanwhile is refused and reported with reason 125.
void QN_AgentDiagnoseExit(void);
// Starts the local collection; with an empty diagnosis log root it only logs that it cannot.
void QN_RunCollectDiagInfoByCmdLine(const char *Text, size_t Len);
// Start or stop an interface capture; both take the holder and its records over in every
// outcome. Start: 0 once the capture runs, else a negative errno after the failure was reported.
int QN_AgentStartDiagnoseIntfPcap(QN_DIAGNOSE_CONF *DiagConf);
void QN_AgentStopDiagnoseIntfPcap(QN_DIAGNOSE_CONF *DiagConf);

#endif
