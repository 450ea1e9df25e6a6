// Stand-in for what the agent's configuration and services module offers the platform layer:
// the file-path table, small file helpers, the comm-server list, the platform hooks and the
// default shaper. Replaced when that module lands.
#ifndef QN_AGENT_DISPATCH_SERVICES_H
#define QN_AGENT_DISPATCH_SERVICES_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/base_conf.h"
#include "tessel/include/qn_types.h"

#define QN_AGENT_FILE_PATH_LEN 1024

// The file-path table, filled from the configuration root; a path not used in this layout is
// the empty text. 0, -22 for a missing or empty root, -75 when a path does not fit.
int QN_LinuxAgentFilePathInit(const char *ConfRoot, const char *ProductConfRoot);
void QN_AgentFilePathRelease(void);
const char *QN_AgentPathConfRoot(void);
const char *QN_AgentPathPidFile(void);
const char *QN_AgentPathBaseConf(void);
const char *QN_AgentPathBaseConfbak(void);
const char *QN_AgentPathEngineConf(void);
const char *QN_AgentPathEngineConfDiff(void);
const char *QN_AgentPathFilterConf(void);
const char *QN_AgentPathPersistPolicyConf(void);
const char *QN_AgentPathTempManualConfFile(void);

// TRUE when the file cannot be examined or holds no byte.
BOOL QN_IsFileEmpty(const char *FileName);
// Replaces the file's content: 0 or a negative errno value. The new content is written to a
// temporary file beside it and renamed over it, so readers never see a half-written file.
int QN_WriteWithFilePath(const char *FilePath, const char *FileContent, size_t FileLen);

// Replaces the comm-server list with at most 10 entries: 0, or -22 for an empty list.
int QN_AgentCsvrListUpdate(const QN_BASE_CONF_CSVR *List, uint32_t Count);
// Copies the list into Out (at most Max entries) and returns the entry count.
uint32_t QN_AgentCsvrListGet(QN_BASE_CONF_CSVR *Out, uint32_t Max);
void QN_AgentCsvrListClear(void);

// The platform's VPN-service sender, through which the agent's notices reach the GUI.
typedef int (*QN_VPN_SERVICE_CONFIG_FN)(const void *Data, size_t Size);
void QN_AgentSetVpnServiceOps(QN_VPN_SERVICE_CONFIG_FN VpnServiceConfig);
// The stored sender's result, or -38 when none is stored.
int QN_ConfigVPNServiceSetting(const void *Data, size_t Size);

void QN_AgentSetVersionOps(const char *PlatformVersion, const char *VersionPath, const char *ISOVersionPath,
                           const char *ThirdPatchVersionPath, const char *DriverPatchVersionPath);
// The platform version stored by QN_AgentSetVersionOps, or nullptr.
const char *QN_AgentGetPlatformVersion(void);

typedef int (*QN_DP_HEALTH_FN)(void);
void QN_AgentSetDpHealthOps(QN_DP_HEALTH_FN Check);
QN_DP_HEALTH_FN QN_AgentGetDpHealthOps(void);
// The datapath always counts as running on this platform.
int QN_AgentIsDpProcessRunning(void);

// No module-parameter and no shrink-packet hooks on this platform.
void QN_AgentSetLinuxDevGlobalConfOps(void);
BOOL QN_AgentLinuxDevGlobalConfOpsInstalled(void);

// Adds shaper 0 (1,000,000 kbit/s each way) without persistence: the add's result.
int QN_ConfigSetDefaultShaper(void);
uint32_t QN_ShaperStandinAddCount(void);
void QN_ShaperStandinSetResult(int Result);

#endif
