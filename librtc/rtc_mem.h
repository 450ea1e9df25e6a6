// The library's memory module "LIBRTC" (every list node, query result and store record the
// library hands out is charged to it), its version banner, and the stop of a process.
#ifndef QN_RTC_MEM_H
#define QN_RTC_MEM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "tessel/common/qn_tessel_version.h"
#include "tessel/include/qn_types.h"

#define QN_LIBRTC_VERSION "6.1.0.1436"

extern int g_LibrtcModID; // -1 while "LIBRTC" is not registered

// 0 or the allocator's negative result; a second call keeps the same id.
int QN_LibrtcMemModuleRegister(void);
void QN_LibrtcMemModuleUnregister(void);
// Registers the module when it is not registered yet (code that may run before the client's
// start, such as the kernel monitor and lookups); 0 or the allocator's negative result.
int QN_LibrtcMemModuleEnsure(void);
// NULL for size 0, before the module is registered, or when memory is short.
void *QN_LibrtcMemAlloc(size_t Size);
void QN_LibrtcMemFree(void *Ptr);
// Tests: the allocation after Allocs more successful ones is refused (once); -1 clears it.
void _QN_LibrtcMemFailAfter(int32_t Allocs);
// "[MEMINFO]LIBRTC:Counter=%d,Size=%d\n" into Usage: 0, or -75 when it was cut.
int QN_LibrtcMemGetUsage(char *Usage, uint32_t UsageSize);
// Calls DumpStr once with "QN Librtc version: %s, git: %s, build: %s %s\n".
void QN_RtcVersionDump(QN_VersionDumpFn DumpStr);

// SIGTERM, up to three checks 100 ms apart, then SIGKILL and one more check 100 ms later.
// 0 when the process is gone (a child of the caller that ended is reaped, and an ended process
// that its parent has not reaped yet counts as gone);
// -2 for a pid of 0 or less; the negated errno of a refused signal; -17 when it survives.
int QN_KillPid(pid_t pid);

#endif
