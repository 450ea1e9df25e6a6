// The HTTP and HTTPS methods of the probe task engine: one header request per cycle through
// libcurl, redirects followed, on a detached "ProbeHttpT" thread working on a copy of the task
// node; the final status, the server address and port and the connect time are the result.
#ifndef QUILTNET_PROBE_C_HTTP_H
#define QUILTNET_PROBE_C_HTTP_H

#include <stddef.h>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeCEngine.h"

// The cycle's code when the transfer did not end in time (libcurl's operation time-out); also
// the code of a cycle that its budget ended before the transfer did.
#define QNCTRL_PROBE_C_HTTP_TIMEDOUT 28u

// Configurations with the HTTP or HTTPS presets (10 s transfer limit, 60 s budget, one-shot),
// from the engine's memory module; null when none is left.
QNCTRL_PROBE_C_TASK_CONF *QNCtrl_ProbeCNewHttpTaskConf(void);
QNCTRL_PROBE_C_TASK_CONF *QNCtrl_ProbeCNewHttpsTaskConf(void);

// Builds the probe URL from the destination (with the configured port, before DstPort 0 becomes
// the scheme's default): 0, -22 for a null pointer, -75 when the URL does not fit.
QN_ERR_T QNCtrl_ProbeCHttpInitConf(QNCTRL_PROBE_C_LIST_NODE *Node, QNCTRL_PROBE_C_HTTP_TASK_CONF *HttpConf);
// Starts the cycle's detached thread: 0 or the thread service's negative code.
QN_ERR_T QNCtrl_ProbeCHttpRunThread(QNCTRL_PROBE_C_LIST_NODE *Node);
void *_QNCtrl_ProbeCHttpRunTask(void *Arg);
size_t _QNCtrl_ProbeCHttpIgnoreWriteData(void *Data, size_t Size, size_t Count, void *User);
void QNCtrl_ProbeCHttpCaculateResult(QNCTRL_PROBE_C_LIST_NODE *Node, QNCTRL_PROBE_C_TASK_HTTP_RESULT *Result);

// The CURLOPT_RESOLVE entry for a domain target with an address given by the caller
// ("domain:port:address", cut at 255 characters), or an empty text when none applies.
void QnProbeCHttpResolveEntry(const QNCTRL_PROBE_C_TASK_CONF *Conf, char *Entry, size_t Size);

#endif
