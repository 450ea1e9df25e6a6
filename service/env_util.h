// Small services of the service side: connection event names and their log, host commands,
// the small system files under /proc/sys, and the memory report.
#ifndef QN_ENV_UTIL_H
#define QN_ENV_UTIL_H

#include <stdint.h>
#include <sys/types.h>

#include "tessel/include/qn_types.h"

// The name of a connection event type ("UnKnow Event" for types without one).
const char *QN_ConnNotifyTypeDesc(uint32_t Type);
// The datapath's in-process notification hook: logs the connection events of module 2.
void QN_LinuxDeviceDirectlyNotify(uint8_t Module, uint16_t Type, const void *Info, uint32_t Size);

// Formats a fixed command (at most 255 characters), logs it as "<Info>%s\n" and runs it
// without a shell, split at blanks: the exit status, or -1 when it is empty, too long, holds
// shell syntax (it then needs an argument vector, run_cmd.h), or did not end normally.
int QNEnv_RunCmd(const char *Format, ...) __attribute__((format(printf, 1, 2)));

// 0 or a positive errno value; QNEnv_SysWrite gives 5 for a short write.
int QNEnv_SysRead(const char *Path, void *Buf, ssize_t Size, ssize_t *Count);
int QNEnv_SysWrite(const char *Path, const void *Buf, ssize_t Len);
int QNEnv_SysReadInt(const char *Path, uint32_t *Value);
int QNEnv_SysWriteInt(const char *Path, int32_t Value);

// The "meminfo" command: memory modules and pools in use, into the process log.
void QN_MemInfoShow(void);

#endif
