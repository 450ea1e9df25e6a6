// The thread text of module log lines: "[pid:tid:name]", "[tid:name]", "[pid:tid]" or "[tid]".
#ifndef QN_LOG_THREAD_H
#define QN_LOG_THREAD_H

#include <inttypes.h>
#include <stdio.h>

#include "tessel/linux-uspace/qn_thread.h"
#include "tessel/linux-uspace/qn_thread_id.h"

// Each thread has its own buffer, so the text stays valid while the calling thread uses it,
// until that thread calls again.
static inline const char *QN_LogGetThreadInfo(void)
{
    static thread_local char buf[128];
    uint64_t tid = QN_PlatformGetCurrentThreadId();
    uint64_t pid = QN_PlatformGetCurrentProcessId();
    char name[16] = "";
    bool haveName = QN_ThreadGetName(name, sizeof(name)) == 0;
    if (tid == 0)
        buf[0] = '\0';
    else if (haveName && pid != 0)
        snprintf(buf, sizeof(buf), "[%" PRIu64 ":%" PRIu64 ":%s]", pid, tid, name);
    else if (haveName)
        snprintf(buf, sizeof(buf), "[%" PRIu64 ":%s]", tid, name);
    else if (pid != 0)
        snprintf(buf, sizeof(buf), "[%" PRIu64 ":%" PRIu64 "]", pid, tid);
    else
        snprintf(buf, sizeof(buf), "[%" PRIu64 "]", tid);
    return buf;
}

#endif
