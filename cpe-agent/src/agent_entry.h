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

#include "cpe-agent/src/base/agent_event.h"
#include "cpe-agent/src/base/agent_version.h"
#include "cpe-agent/src/core/agent_health.h"
#include "cpe-agent/src/core/agent_login.h"
#include "cpe-agent/src/core/agent_status.h"
#include "tessel/include/qn_types.h"

// The agent's result (and its process's exit status) when it refused its start-up
// configuration (filterConfig.conf): the daemon does not start it again on its own, only on the
// next "start".
#define QN_AGENT_RESULT_CONF_REFUSED 78

extern QN_EVENT_T g_MainEvent;
// Set once the comm-server client module has been initialised.
extern std::atomic<uint32_t> s_InitMsgClientModule;

// Fills the comm client's hooks and runs every register call of the services and modules
// (agent_wiring.cpp); again at each start, which changes nothing. Unmangled, so that the build
// can keep it in every program that links the agent.
extern "C" void QN_AgentWire(void);

// Entry: usage, command client, or the agent itself.
int32_t QN_AgentModulueInit(int32_t argc, char **argv);
// The command client alone: the words after the first go to the running agent's command line.
// 0, or -ESRCH when no agent runs; never starts an agent, whatever the words and whenever the
// agent ends (a process that forwards commands must not become the agent).
int32_t QN_AgentCmdSend(int32_t argc, char **argv);
// Whether the words (the first, the forwarder's own, aside) only read the agent's state: the
// commands a user other than root may forward.
BOOL QN_AgentCmdWordsOnlyRead(int32_t argc, char *const *argv);
int32_t QN_AgentInit(void);
QN_ERR_T QN_AgentTirdLibInit(void);
void QN_AgentTirdLibExit(void);
int32_t QN_AgentInitWorker(void);
void QN_CommuClientCallBack(const QN_CONNECTION_STATUS TcpStatus);
void QN_AgentUsage(void);
QN_ERR_T QN_AgentErrCheckEventAdd(QN_EVENT_T *AgentMainEvent);
void QN_AgentSetDbTransOps(void);
void QN_AgentDataTransJsonStrFree(void *Ptr);

// Main loop, exit and process helpers.
void _QN_OnTimer(evutil_socket_t Fd, short Event, void *Arg);
void QN_AgentExit(void);
// 1 when another process holds the pid-file lock.
int QN_IsAgentRunning(void);
// Logs the masked command and returns 0: the agent runs no shell commands.
int32_t QN_CmdExec(char *Cmd);
QN_ERR_T QN_VpnCmdExec(uint32_t VpnId, const char *CmdFormat, ...) __attribute__((format(printf, 2, 3)));
void QN_RegSignal(int32_t Sig, void (*Handler)(int, siginfo_t *, void *));
void QN_MakeAgentDeamon(void);

// Command line and command words.
void QN_AgentSetCmdLineOps(void);
void QN_AgentRunningArg2(const char *Arg1);
void QN_AgentRunningArg3(const char *Arg1, const char *Arg2);
void QN_AgentRunningArg4(const char *Arg1, const char *Arg2, const char *Arg3);
// With no agent running: 0 for "start"; every other word prints its answer and gives -ESRCH
// (no agent), leaving the calling process running.
int32_t QN_AgentNoRunArg2(const char *Arg1);
int _QN_IsDigit(const char *Str, size_t Len);

#endif
