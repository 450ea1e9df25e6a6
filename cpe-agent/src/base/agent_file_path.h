// The agent's table of file paths: every file of the configuration root is named through one
// getter. Filled once at start (before other threads exist) and only read afterwards; a getter of
// a path this layout leaves unset, or of a table not filled, returns the empty text.
#ifndef QN_AGENT_FILE_PATH_H
#define QN_AGENT_FILE_PATH_H

#include <stddef.h>

#define QN_AGENT_FILE_PATH_LEN 1024

// Creates the table if needed and fills it from ConfRoot (ProductConfRoot is not used): 0; -22
// when its memory module cannot be registered or the root is missing; -12 when it cannot be
// allocated; -75 when a path does not fit (the table is then released).
int QN_LinuxAgentFilePathInit(const char *ConfRoot, const char *ProductConfRoot);
void QN_AgentFilePathRelease(void);
// "Key:value " for every set, printed path, then the built-in path constants: 0, or -75 when the
// text was cut at the buffer's end (always NUL-terminated).
int QN_GetAgentRegFilePath(char *Buf, size_t Size);

const char *QN_AgentPathConfRoot(void);
const char *QN_AgentPathPidFile(void);
const char *QN_AgentPathLogFile(void);
const char *QN_AgentPathBaseConf(void);
const char *QN_AgentPathBaseConfbak(void);
const char *QN_AgentPathIntfConf(void);
const char *QN_AgentPathIntfConfbak(void);
const char *QN_AgentPathWanConf(void);
const char *QN_AgentPathWanConfbak(void);
const char *QN_AgentPathDhcpConf(void);
const char *QN_AgentPathDhcpConfbak(void);
const char *QN_AgentPathVersionFile(void);
const char *QN_AgentPathIsoVersionFile(void);
const char *QN_AgentPathThirdPatchVersionFile(void);
const char *QN_AgentPathDriverPatchVersionFile(void);
const char *QN_AgentPathHAConf(void);
const char *QN_AgentPathHAConfbak(void);
const char *QN_AgentPathMgmtConf(void);
const char *QN_AgentPathMgmtConfbak(void);
const char *QN_AgentPathSshProxyConf(void);
const char *QN_AgentPathSshProxyBin(void);
const char *QN_AgentPathEngineConf(void);
const char *QN_AgentPathEngineConfDiff(void);
const char *QN_AgentPathFilterConf(void);
const char *QN_AgentPathPersistPolicyConf(void);
const char *QN_AgentPathTerminalConf(void);
const char *QN_AgentPathProductConf(void);
const char *QN_AgentPathPersistentDbConf(void);
const char *QN_AgentPathBackUpPersistentDbConf(void);
const char *QN_AgentPathPeerNetPersistentDbConf(void);
const char *QN_AgentPathBackUpPeerNetPersistentDbConf(void);
const char *QN_AgentPathDiagnoseLogRoot(void);
const char *QN_AgentPathModConfig(void);
const char *QN_AgentPathVpnConf(void);
const char *QN_AgentPathVpnConfbak(void);
const char *QN_AgentPathCaFile(void);
const char *QN_AgentPathCrtFile(void);
const char *QN_AgentPathPrivateKey(void);
const char *QN_AgentPathTempManualConfFile(void);
const char *QN_AgentPathSecureAuthStatusFile(void);
const char *QN_AgentPathTimesyncConf(void);
const char *QN_AgentPathTimesyncConfbak(void);

#endif
