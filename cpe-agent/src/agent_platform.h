// The agent's Linux desktop layer: prepares the agent process's environment before the agent
// core starts (file paths, the agent log, the platform hooks, the device serial, login token
// and orchestrator domains) and answers the core's platform questions. Who the device is
// (device, customer and orchestrator ids, client mode) is read through base/agent_identity.h.
#ifndef QN_AGENT_PLATFORM_H
#define QN_AGENT_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/base/linux_file_log.h"
#include "cpe-agent/src/modules/stats/stats_report_services.h"
#include "cpe-agent/src/services/agent_dispatch_services.h"
#include "cpe-agent/src/services/base_conf.h"
#include "tessel/include/qn_types.h"

#define QN_AGENT_SN_LEN 256
#define QN_AGENT_TOKEN_LEN 128
#define QN_AGENT_DOMAINS_LEN 1024

// The agent's start parameters, filled by the agent launcher and the command forwarder.
typedef struct _QN_LINUX_AGENT_PARAMS {
    const char *WorkerName;
    const char *Tag;
    const char *WorkerDir; // the work directory: root of the agent's files
    const char *ProductConfDir;
    QN_LINUX_FILE_LOG FileLogConf;
    QN_VPN_SERVICE_CONFIG_FN VpnServiceConfig; // the GUI-socket sender, or none
    char Sn[QN_AGENT_SN_LEN];
    char Token[QN_AGENT_TOKEN_LEN];
    char Domains[QN_AGENT_DOMAINS_LEN];
} QN_LINUX_AGENT_PARAMS;

#define QN_AGENT_LOG_FILE_NAME "qn_agent.log"
#define QN_PLATFORM_VERSION "5.1.1"
#define QN_PACKAGE_VERSION "5.0.0"

// 0 or a negative code; a failure after the log is open closes it and releases the path table.
int QN_LinuxAgentInit(const QN_LINUX_AGENT_PARAMS *Params);
// Opens the agent log "<LogPathRoot>/qn_agent.log": 0, -22 for an empty root, -75 for a path
// of 256 characters or more, or the agent log's error.
int QN_LinuxAgentSetFileLog(const QN_LINUX_FILE_LOG *FileLogConf);
void QN_LinuxAgentRelease(void);
// For a process that only sends commands to the running agent (the service daemon, the
// datapath): the agent's path table, and the agent's log statements written into the caller's
// own process log. The agent's file is the agent process's alone and is never opened here.
// 0 or the path table's negative code.
int QN_LinuxAgentClientInit(const char *WorkerDir, const char *ProductConfDir);
void QN_LinuxAgentClientRelease(void);

// The head of that statistics type in the report buffer; none for QN_LINK_DIAG_STATS and for
// values outside the enumeration.
QN_STATS_REPORT_HEAD *QN_PlatformGetStatsBufHead(QN_STATS_BUF_TYPE Type);
// Copies "5.0.0" (cut to the capacity) and returns 0; -22 without a buffer.
int QN_PlatformGetPackageVersion(char *Version, uint32_t Size);

#endif
