// Supervision services of the service daemon: its two workers reaped by pid, the datapath's
// control socket probed, and the host's rules restored. The one supervision loop is the daemon's
// tick (_QNEnv_ServiceHealthMonitor), which these serve.
#ifndef QN_HEALTH_MONITOR_H
#define QN_HEALTH_MONITOR_H

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include "service/service_args.h"

#define QN_SERVICE_TICK_MS 5000
#define QN_SERVICE_ENGINE_PROBE_TIMEOUT_MS 10000
#define QN_SERVICE_ENGINE_PROBE_MAX_FAIL 5 // the sixth failure in a row ends the daemon

typedef struct _QN_HEALTH {
    int32_t DatapathPid;
    int32_t DatapathExited; // atomic accesses
    int32_t AgentPid;
    int32_t AgentExited;
    // The agent ended refusing its start-up configuration: it is not started again until the
    // next "start" a client asks for.
    int32_t AgentRefused;
    int32_t DaemonPid;
    int32_t Exit;
} QN_HEALTH;

extern QN_HEALTH g_QNEnv_Health;

// The child processes are reaped by pid from the poll loop: SIGCHLD, SIGTERM, SIGINT and SIGHUP
// are blocked and read from a signal descriptor (SIGTERM and SIGINT set Exit, SIGHUP is
// ignored). 0 or a positive errno value.
int QNEnv_HealthSetSignalHandler(void);
// The descriptor that becomes readable when a child changed state or a signal came (-1 before
// the set-up).
int QNEnv_HealthSignalFd(void);
// Takes the pending signals and reaps the datapath and the agent when they have ended (by pid,
// never waiting).
void QNEnv_HealthSignalHandler(int Signal, siginfo_t *Info, void *Context);
// Waits at most Ms milliseconds for a child event and reaps what ended.
void QNEnv_HealthWaitChildren(int Ms);

int QNEnv_HealthProbeEngine(int TimeoutMs);
int QNEnv_HealthCommandEngineToQuit(void);
int _QNEnv_HealthEngineCommand(const char *Cmd, int TimeoutMs);
// The state file in the work folder that keeps the settings from before the first start until
// the service ends cleanly (or "-c" has put them back).
#define QNENV_SYSCTL_STATE_NAME "sysctl.state"

// The restore step: the datapath's rules, sets, bypass pair and policy rules removed (what is not
// there is no failure), and the settings recorded before the first datapath start put back; a
// process that has no record of its own takes it from the state file of Args's work folder.
void QNEnv_HealthRestoreSystem(QN_SERVICE_ARGS *Args);
// After a clean end (and after "-c"): the state file goes, the host has its settings back.
void QNEnv_HealthForgetEarlier(QN_SERVICE_ARGS *Args);
// In the daemon: the options for the restore step that follows every datapath end.
void QNEnv_HealthSetArgs(QN_SERVICE_ARGS *Args);
// Before a datapath start: records the settings not recorded yet (so the first start's stay),
// first from the state file a daemon that was killed left, and keeps them in the state file.
void QNEnv_HealthRecordEarlier(void);

#endif
