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

// ---- Agent services the agent core uses (stand-ins until the services module lands). ----

// Exclusive non-blocking flock on Fd: 0 when taken, 1 when another process holds it, -1 on
// another error.
int QN_IsAlreadyRunning(int Fd);
// Truncates the pid file and writes this process id in decimal and a NUL: 0 or -1.
int QN_SetPid(int Fd);
void QN_SetAgentOomScoreAdj(int OomScore);
// "ConfRoot:%s PidFile:%s ..." for every set path: 0 or -75.
int QN_GetAgentRegFilePath(char *Buf, size_t Size);
int QN_AgentLoadVersion(void);
void QN_AgentVersionDump(void (*Print)(const char *Format, ...));
const char *QN_AgentVersion(void);
const char *QN_ThirdPatchVersion(void);
const char *QN_DriverPatchVersion(void);
void QN_AgentInitCsvrRedundancy(void);
// -2: the module-parameter file has no path in this layout.
int QN_LoadModConfigParam(void);
// Copies Src over Dst (written beside it and renamed): 0 or a negative errno value.
int QN_FileCopy(const char *Src, const char *Dst);
int QN_AgentInitAces2Csvr(void);
BOOL QN_AgentIsDpHealth(void);
int QN_CheckAndDelPersistentConf(void);
int QN_AgentSetLocalDeviceId(void);
int QN_AgentInitShaper(void);
int QN_AgentRecoverDbPersistentConf(void);
void QN_AgentSetConnectOrchFlag(unsigned IsConnected);
int QN_ConfigToolStart(void);
void QN_ConfigToolStop(void);
// Empty in this layout.
const char *QN_AgentPathVersionFile(void);
const char *QN_AgentPathDiagnoseLogRoot(void);
const char *QN_AgentPathSecureAuthStatusFile(void);
// "<root>/PersistentConf.db".
const char *QN_AgentPathPersistentConfDb(void);
// "<root>/ca.crt", "<root>/client.crt", "<root>/client.key".
const char *QN_AgentPathCaFile(void);
const char *QN_AgentPathCrtFile(void);
const char *QN_AgentPathPrivateKey(void);
// The whole file in a NUL-terminated block of the agent memory module; none when missing or
// empty.
char *QN_AllocAndGetConf(const char *Path);
void QN_FreeConf(char *Conf);

// Configuration-task bypass by category (0 to 106) and the per-category statistics.
void QN_SetAgentConfigureBypass(uint32_t Category);
void QN_UnsetAgentConfigureBypass(uint32_t Category);
void QN_ClearAgentConfigureBypass(void);
BOOL QN_IsAgentConfigureBypassed(uint32_t Category);
struct _QN_CMD_LINE_MSG;
void QN_ConfigureStatsCmdPrint(struct _QN_CMD_LINE_MSG *Msg);
void QN_ConfigureStatsCmdReset(struct _QN_CMD_LINE_MSG *Msg);

// Controller silence: +1 per 10 s period, cleared by every received frame.
BOOL QN_CheckCommuPeerValid(void);
void QN_ClearAgentTimeOuts(void);
uint32_t QN_GetAgentTimeOuts(void);

// The comm server in use and the switch between the servers of the list.
typedef enum _QN_CSVR_SWITCH_ERRNO {
    QN_CSVR_SWITCH_ERRNO_USPEC = 0,
    QN_CSVR_SWITCH_ERRNO_CSVR_UNREACHABLE = 1,
    QN_CSVR_SWITCH_ERRNO_ORCH_UNREACHABLE = 2,
} QN_CSVR_SWITCH_ERRNO;
void QN_AgentCsvrGetCsvrConf(QN_BASE_CONF_CSVR *CsvrInfo);
void QN_AgentCsvrGetOriginalCsvr(QN_BASE_CONF_CSVR *CsvrInfo);
void QN_AgentCsvrGetCurrentCsvr(QN_BASE_CONF_CSVR *CsvrInfo);
// 0 after a switch; -115 when the next entry is the server in use; -22 for an empty list.
int QN_AgentCsvrSwitch(void);
void QN_AgentCsvrSetSwitchReason(uint32_t Reason);
uint32_t QN_AgentCsvrGetSwitchReason(void);
void QN_AgentCsvrClearSwitchReason(void);
int QN_AgentProtectSock(int Sock);

#endif
