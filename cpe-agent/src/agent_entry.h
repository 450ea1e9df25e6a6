// The agent's entry and its process life: start-up in a fixed module order, the main loop with
// the command line and the 3 s status timer, teardown, and the command words that reach a
// running agent. The agent launcher runs the entry with the words "rezazor" and "start"; the
// command forwarder delivers "adagent" words to a running agent.
#ifndef QN_AGENT_ENTRY_H
#define QN_AGENT_ENTRY_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "cpe-agent/src/agent_event.h"
#include "cpe-agent/src/agent_status.h"
#include "tessel/include/qn_types.h"

#define QN_AGENT_NAME "zovorivu"
#define QN_AGENT_VERSION_TEXT "6.1.0.1436"
#define QN_AGENT_GIT_TEXT "default_branch:f7fc121"

typedef enum _QN_LOGIN_REASON_E {
    QN_REASON_NORMAL = 0,
    QN_REASON_UPGRADE_FAILED = 1,
    QN_REASON_UPGRADE_SUCCESS = 2,
    QN_REASON_TIMEOUT_RECONNECT = 3,
    QN_REASON_WANCHANGE_RECONNECT = 4,
} QN_LOGIN_REASON_E;

extern QN_EVENT_T g_MainEvent;
// Set once the comm-server client module has been initialised.
extern std::atomic<uint32_t> s_InitMsgClientModule;

// Entry (4.101): usage, command client, or the agent itself.
int32_t QN_AgentModulueInit(int32_t argc, char **argv);
int32_t QN_AgentInit(void);
QN_ERR_T QN_AgentTirdLibInit(void);
void QN_AgentTirdLibExit(void);
int32_t QN_AgentInitWorker(void);
void QN_CommuClientCallBack(const QN_CONNECTION_STATUS TcpStatus);
void QN_AgentUsage(void);
QN_ERR_T QN_AgentErrCheckEventAdd(QN_EVENT_T *AgentMainEvent);
void QN_AgentSetDbTransOps(void);
void QN_AgentDataTransJsonStrFree(void *Ptr);

// Health monitor: present, without effect.
QN_ERR_T QN_AgentHealthMonitorInit(void);
void QN_AgentHealthMonitorStart(void);
QN_ERR_T QN_AgentHeathMonitorRegister(const char *ThreadName, uint32_t DeadTimeout);
void QN_AgentHeathMonitorCleanTimeCount(void);
void QN_AgentHeathMonitorUnRegister(void);
QN_ERR_T QN_AgentChangeHealthMonitorDeadTime(const char *ThreadName, uint32_t DeadTimeout);
char *QN_AgentGetHealthMonitorInfo(void);
void QN_AgentPutHealthMonitorInfo(char *Info);

// Main loop, exit and process helpers (4.102).
void _QN_OnTimer(evutil_socket_t Fd, short Event, void *Arg);
void QN_AgentExit(void);
// 1 when another process holds the pid-file lock.
int QN_IsAgentRunning(void);
void QN_SetLoginReason(int32_t Reason);
int32_t QN_GetLoginReason(void);
// Logs the masked command and returns 0: the agent runs no shell commands.
int32_t QN_CmdExec(char *Cmd);
QN_ERR_T QN_VpnCmdExec(uint32_t VpnId, const char *CmdFormat, ...) __attribute__((format(printf, 2, 3)));
void QN_RegSignal(int32_t Sig, void (*Handler)(int, siginfo_t *, void *));
void QN_MakeAgentDeamon(void);

// Command line (4.150) and command words (4.151).
void QN_AgentSetCmdLineOps(void);
void QN_AgentRunningArg2(const char *Arg1);
void QN_AgentRunningArg3(const char *Arg1, const char *Arg2);
void QN_AgentRunningArg4(const char *Arg1, const char *Arg2, const char *Arg3);
// With no agent running: 0 for "start"; every other word prints its answer and gives -ESRCH
// (no agent), leaving the calling process running.
int32_t QN_AgentNoRunArg2(const char *Arg1);
int _QN_IsDigit(const char *Str, size_t Len);

#endif
