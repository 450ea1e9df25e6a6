// The agent process: forked by the service daemon after the datapath, it waits for the TUN
// interface, switches its reverse-path filter off and runs the agent.
#ifndef QN_AGENT_LAUNCHER_H
#define QN_AGENT_LAUNCHER_H

#include <sys/types.h>

#include "cpe-agent/src/base/linux_file_log.h"
#include "service/service_args.h"

#define QN_AGENT_WORKER_NAME "rezazor"
#define QN_AGENT_TAG "quiltnet"

// 0 or a negative result; in the child, after the agent ended, the child's result.
int QN_CreateAgentProcess(QN_SERVICE_ARGS *Args, QN_LINUX_FILE_LOG *FileLogConf);
// In the daemon 0 or -1; in the child (which returns only after the agent ended) its result.
int QN_AgentWorkerCreate(char *ProcName, const char *WorkPath, const char *ProductConfDir,
                         QN_LINUX_FILE_LOG *FileLogConf);
// SIGKILL to the agent, when one was ever forked.
void QN_AgentWorkerDestroy(void);
pid_t QN_AgentPid(void);
// In the agent process: its process log is the agent's own file, "<LogPath>/qn_agent.log",
// never the daemon's; 0 without settings, else _QN_InitFileLog's result.
int QN_AgentProcessLogOpen(const QN_LINUX_FILE_LOG *FileLogConf);
// Once the agent's log is open (QN_LinuxAgentInit): the process log writes through the agent's
// handle and its own goes, so one handle alone writes and rotates the file. Without the agent's
// log the process log stays as it is.
void QN_AgentProcessLogJoin(void);
// 0 once the TUN interface is up and running (100 tries 100 ms apart), -19 after that, -24
// without a socket.
int QN_WaitForDatapathProcessReady(void);

#endif
