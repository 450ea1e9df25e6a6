// The agent file and log collectors of a diagnosis run: the agent's persistent configuration
// files, the host's DHCP files, root's shell history, the process list and the recent log
// files, and the copy helpers other collectors use. Files are copied without following links.
#ifndef QN_AGENT_DIAGNOSE_FILES_H
#define QN_AGENT_DIAGNOSE_FILES_H

#include <stddef.h>
#include <stdint.h>

#define QN_PERSISTENT_CONF_NUM 13
extern const char *const s_PersistentConfFileName[QN_PERSISTENT_CONF_NUM];
extern const char *const s_LogFileNamePrefix[4];

int _QN_CreateDiagCollectByPath(const char *Path, const char *DiagPath);
int _QN_CreateDiagCollectFiles(const char *FileRoot, const char *DiagRoot);
int QN_CreateDiagDnsmasqContent(const char *RootPath);
int _QN_CreateDiagDhclientLeasesContent(const char *RootPath);
int _QN_AgentGetPersistentConfFilePath(int32_t ConfigIndex, const char *FileName, char *FilePath,
                                       size_t FilePathBuffSize);
int _QN_CreateDiagCollectsHistoryInfo(const char *Path);
int _QN_CreateDiagProcessInfo(const char *DiagLogRoot);
int _QN_CopyLogFileToDiagResultPath(const char *DiagLogRoot, uint32_t LogDuration);
// The same over another log folder (tests).
int _QN_CopyLogFileFromDir(const char *LogDir, const char *DiagLogRoot, uint32_t LogDuration);
// A small file's text (at most 4095 bytes) in a new buffer (QN_AgentMemFree), or null.
char *QN_GetProcFileContent(const char *FilePath, int32_t *OutStrSize);

#endif
