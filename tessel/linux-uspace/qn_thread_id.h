// Identity of the calling thread and process.
#ifndef QN_THREAD_ID_H
#define QN_THREAD_ID_H

#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

// The kernel's id of the calling thread.
static inline uint64_t QN_PlatformGetCurrentThreadId(void)
{
    return static_cast<uint64_t>(syscall(SYS_gettid));
}

static inline uint64_t QN_PlatformGetCurrentProcessId(void)
{
    return static_cast<uint64_t>(getpid());
}

#endif
