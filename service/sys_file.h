// The small system files under /proc/sys: one read or one write each.
#ifndef QN_SYS_FILE_H
#define QN_SYS_FILE_H

#include <stdint.h>
#include <sys/types.h>

// 0 or a positive errno value; QNEnv_SysWrite gives 5 for a short write.
int QNEnv_SysRead(const char *Path, void *Buf, ssize_t Size, ssize_t *Count);
int QNEnv_SysWrite(const char *Path, const void *Buf, ssize_t Len);
int QNEnv_SysReadInt(const char *Path, uint32_t *Value);
int QNEnv_SysWriteInt(const char *Path, int32_t Value);

#endif
