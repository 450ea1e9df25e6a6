// The service daemon: serves "cfg.service.quiltnet" in a single-threaded poll loop with a
// 5000 ms idle tick, starts the datapath and agent processes on "start", supervises them and
// the GUI on each tick, and stops them on "stop" and "exit".
#ifndef QN_SERVICE_DAEMON_H
#define QN_SERVICE_DAEMON_H

#include <stdint.h>
#include <signal.h>
#include <sys/types.h>

#include "cpe-agent/src/base/linux_file_log.h"
#include "service/health_monitor.h"
#include "service/service_args.h"

#define QN_DISPATCH_CONF_PORT_BASE 54321
#define QN_IMC_CONF_PORT_BASE 55435
#define QN_SERVICE_UI_PROBE_MAX_FAIL 3

typedef struct _QN_SERVICE_CMD_CTX {
    QN_SERVICE_ARGS *Args;
    QN_LINUX_FILE_LOG *FileLogConf;
} QN_SERVICE_CMD_CTX;

// The daemon's result: 0 after "exit" or SIGTERM/SIGINT, a positive errno value of the server
// start, or a negative poll error. A failed start or recovery is reported and the daemon lives on.
int QNEnv_ServiceDaemon(QN_SERVICE_ARGS *Args, QN_LINUX_FILE_LOG *FileLogConf);
int _QNEnv_ServiceCommandHandler(const char *Cmd, void *Ctx);
int _QNEnv_ServiceHealthMonitor(QN_SERVICE_CMD_CTX *Ctx);

int _QN_SetDataPathServerPort(void);
// The first port at or above *Port that 127.0.0.1 can bind (searched up to 65535), written back:
// 0, -EADDRINUSE when none, or the socket's error.
int _QN_FindAvaliablePort(uint16_t *Port);

// The device information of the last start that started the agent.
int _QN_LinuxAgentSaveMobileDevInfo(const char *Text);
struct _QN_LINUX_AGENT_PARAMS;
int QN_LinuxAgentGetMobileDevInfo(struct _QN_LINUX_AGENT_PARAMS *Params);

#endif
