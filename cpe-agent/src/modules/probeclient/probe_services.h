// What the probe client offers the agent core: its start and stop and its result report.
#ifndef QN_PROBE_SERVICES_H
#define QN_PROBE_SERVICES_H

#include <stddef.h>

#include <string>

#include "cpe-agent/src/core/cmd_line_sock.h"
#include "cpe-agent/src/modules/probeclient/quiltnetAgentProbeTcping.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCEngine.h"

int QN_StartProbeClientThread(void);
void QN_StopProbeClientThread(void);
// The probe results of the probe client, sent every 10 s from the "StatReport" thread
// (event-callback form; the arguments are not used).
void QN_ProbeResultReport(int Fd, short Event, void *Arg);

#endif
