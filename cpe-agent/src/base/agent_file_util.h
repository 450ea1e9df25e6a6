// File, directory, command and process helpers of the agent's modules.
//
// Files: the process umask is never changed. A file these helpers create gets 0644 (0600 through
// QN_WriteBinaryWithFilePath, which the key files use); an existing file keeps its mode and
// owner. Every file opened for creation or truncation is opened O_NOFOLLOW, so a symbolic link
// planted in its place is refused, and a file with a second link (which may name a file of
// root's elsewhere) is refused before it is emptied. Whole-file writes replace the content in
// place (they also serve /proc files); a caller that needs the old content after a failed write
// copies it first.
// Write failures log the path, the length and the error, never the bytes.
//
// Reads go through tessel/linux-uspace/qn_trusted_file.h: a regular file only, never through a
// link, never waiting on a FIFO; whole-file texts and copies stop at 1 MiB.
//
// Commands run without a shell (tessel/linux-uspace/run_cmd.h): the text is split at blanks and
// a text holding shell syntax is refused; each command has a time-out.
//
// Results are 0 or a negative errno value unless stated; texts handed out come from the agent
// memory module and are released with their release calls.
#ifndef QN_AGENT_FILE_UTIL_H
#define QN_AGENT_FILE_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "tessel/include/qn_types.h"

int QN_WriteWithFilePath(const char *FilePath, const char *FileContent, size_t FileLen);
int QN_WriteBinaryWithFilePath(const char *FilePath, const char *FileContent, size_t FileLen);
int QN_WriteSyncWithFilePath(const char *FilePath, const char *FileContent, size_t FileLen);
// Exactly ContentLen bytes from the start: -5 when the file ends first.
int QN_ReadBinaryWithFilePath(const char *FilePath, char *Content, size_t ContentLen);
// One read of at most *ContentLen bytes; *ContentLen becomes the count read.
int QN_ReadWithFilePath(const char *FilePath, char *Content, size_t *ContentLen);
int QN_CreateFilePath(const char *FilePath);
// The whole file as a text, or nullptr.
char *QN_GetFileContent(const char *FilePath);
void QN_ReleaseFileContent(char *Content);
// TRUE when the file holds no byte or cannot be examined.
BOOL QN_IsFileEmpty(const char *FileName);
// Copies Conf + ".bak" over Conf and opens Conf for reading; nullptr when there is no usable
// backup.
FILE *QN_FindBakFile(const char *Conf);

// All bytes to an open descriptor: 0 or -1.
int QN_WriteWithFd(int FD, const char *FileContent, size_t FileLen);
int QN_WriteSyncWithFd(int FD, const char *FileContent, size_t FileLen);
void QN_SyncWithFp(FILE *Fp);
void QN_SyncWithFile(const char *FilePath);

int QN_FileCopy(const char *SrcFileName, const char *DstFileName);
int QN_FileCopyWithoutSync(const char *SrcFileName, const char *DstFileName);
int QN_MkdirRecursive(const char *DirPath);
int QN_RemoveDirRecursion(const char *Path);
int QN_AddLineToFile(const char *File, const char *Line);
int QN_DelLineFromFile(const char *File, const char *Substring);

// What the command printed on standard output (an empty text when nothing), or nullptr when it
// could not run, was refused, failed or timed out.
char *QN_ExecSysCmdAndGetEchoMsg(const char *Cmd);
void QN_RelaseCmdEchoMsg(char *Msg);
// The file's MD5 as 32 lower-case hexadecimal digits into Md5 (at least 33 bytes; 128 by
// convention).
int QN_GetMd5(const char *File, char *Md5);
int QN_GetPidByPidFile(const char *PidFile, int32_t *Pid);
BOOL QN_IsRunningProcessByPid(int32_t Pid, uint32_t StrLen, const char *MatchStr);
BOOL QN_IsRunningProcessByPidFile(uint32_t VpnId, const char *PidFile, uint32_t StrLen, const char *MatchStr);
BOOL QN_IsPIDCorrectInPIDFile(int32_t Pid, const char *Ifname, const char *ProcessName);

typedef QN_ERR_T (*QN_AGENT_NETWORK_PROTECT_FN)(int32_t Sock);
void QN_SetAgentSockProtectFn(QN_AGENT_NETWORK_PROTECT_FN Func);
// The hook's result for a new socket; 0 without a hook.
QN_ERR_T QN_AgentProtectSock(int32_t Sock);
BOOL QN_IsVCPE(void);

#endif
