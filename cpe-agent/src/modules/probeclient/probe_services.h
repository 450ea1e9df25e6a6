// Stand-in for what the probe modules offer the agent core: their starts and stops (which run
// their named threads) and their command-line operations. Replaced when they land.
#ifndef QN_PROBE_SERVICES_H
#define QN_PROBE_SERVICES_H

#include <stddef.h>

#include <string>

#include "cpe-agent/src/core/cmd_line_sock.h"
#include "cpe-agent/src/modules/probeclient/quiltnetAgentProbeTcping.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCEngine.h"

int QN_StartProbeClientThread(void);
void QN_StopProbeClientThread(void);
int QNCtrl_PolicyProbeInit(void);
void QNCtrl_PolicyProbeExit(void);
void QNCtrl_PolicyProbeStatusCmdPrint(QN_CMD_LINE_MSG *Msg);
void QNCtrl_PolicyProbeSetIntervalCmd(QN_CMD_LINE_MSG *Msg);
// The probe results of the probe client, sent every 10 s from the "StatReport" thread
// (event-callback form; the arguments are not used).
void QN_ProbeResultReport(int Fd, short Event, void *Arg);
// The policy probe re-reads the probe of an access name that was filled or destroyed.
void QNCtrl_PolicyProbeConfigByAu(const char *AcsName);
// For tests, until the policy probe lands: the names it was told of ("<name>;" each), cleared
// by the read.
std::string QN_ProbeStandinTakePolicyProbeByAu(void);

#endif
