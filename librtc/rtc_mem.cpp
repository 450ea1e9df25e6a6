#include "librtc/rtc_mem.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "librtc/agent_log.h"
#include "tessel/common/qn_build_revision.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_safe_str.h"

int g_LibrtcModID = -1;

namespace {

const char kModName[] = "LIBRTC";
const useconds_t kKillWaitUs = 100 * 1000;
const int kTermChecks = 3;

int LoadModId(void)
{
    return __atomic_load_n(&g_LibrtcModID, __ATOMIC_ACQUIRE);
}

// Whether the process has ended but is not yet reaped by its parent.
BOOL IsZombie(pid_t Pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(Pid));
    FILE *fp = fopen(path, "re");
    if (fp == nullptr)
        return FALSE;
    char buf[512];
    size_t n = fread(buf, 1, sizeof(buf) - 1, fp);
    fclose(fp);
    buf[n] = '\0';
    // "pid (comm) S ...": the state follows the last ')', as comm may hold one.
    const char *close = strrchr(buf, ')');
    return close != nullptr && close[1] == ' ' && close[2] == 'Z';
}

// Whether the process still runs. A child of ours that has ended is reaped here, by its pid;
// an ended process that another parent has not reaped yet counts as gone too.
BOOL ProcessExists(pid_t Pid)
{
    int status = 0;
    if (waitpid(Pid, &status, WNOHANG) == Pid || kill(Pid, 0) != 0)
        return FALSE;
    if (!IsZombie(Pid))
        return TRUE;
    // It ended since the first look: reap it when it is ours.
    waitpid(Pid, &status, WNOHANG);
    return FALSE;
}

int KillFailed(pid_t Pid, int Err)
{
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Kill pid %d failed(%d:%s)\n", Pid, Err, strerror(Err));
    return -Err;
}

} // namespace

int QN_LibrtcMemModuleRegister(void)
{
    int id = QN_MemModRegister(kModName, sizeof(kModName) - 1);
    if (id < 0)
        return id;
    __atomic_store_n(&g_LibrtcModID, id, __ATOMIC_RELEASE);
    return 0;
}

int QN_LibrtcMemModuleEnsure(void)
{
    return __atomic_load_n(&g_LibrtcModID, __ATOMIC_ACQUIRE) >= 0 ? 0 : QN_LibrtcMemModuleRegister();
}

void QN_LibrtcMemModuleUnregister(void)
{
    int id = __atomic_exchange_n(&g_LibrtcModID, -1, __ATOMIC_ACQ_REL);
    if (id != -1)
        QN_MemModUnRegister(id);
}

namespace {

// Allocations left before the one that is refused; -1: none is (tests of memory running short).
std::atomic<int32_t> s_FailAfter{-1};

bool RefuseThisOne(void)
{
    int32_t left = s_FailAfter.load(std::memory_order_relaxed);
    while (left >= 0) {
        if (s_FailAfter.compare_exchange_weak(left, left - 1))
            return left == 0;
    }
    return false;
}

} // namespace

void _QN_LibrtcMemFailAfter(int32_t Allocs)
{
    s_FailAfter.store(Allocs < 0 ? -1 : Allocs);
}

void *QN_LibrtcMemAlloc(size_t Size)
{
    int id = LoadModId();
    if (id < 0 || Size == 0 || RefuseThisOne())
        return nullptr;
    return QN_MemAlloc_NoTrace(id, Size, 0);
}

void QN_LibrtcMemFree(void *Ptr)
{
    if (Ptr != nullptr)
        QN_MemFree_NoTrace(LoadModId(), Ptr);
}

int QN_LibrtcMemGetUsage(char *Usage, uint32_t UsageSize)
{
    QN_USEAGE_INFO info;
    memset(&info, 0, sizeof(info));
    QN_MemGetUsage(LoadModId(), &info);
    uint32_t n = QN_SNPrintf(Usage, UsageSize, "[MEMINFO]%s:Counter=%d,Size=%d\n", info.Name,
                             static_cast<int>(info.MemCounter), static_cast<int>(info.MemUsage));
    return n >= UsageSize ? -EOVERFLOW : 0;
}

void QN_RtcVersionDump(QN_VersionDumpFn DumpStr)
{
    if (DumpStr == nullptr)
        return;
    DumpStr("QN Librtc version: %s, git: %s, build: %s %s\n", QN_LIBRTC_VERSION, QN_BuildRevision(), __DATE__,
            __TIME__);
}

int QN_KillPid(pid_t pid)
{
    if (pid <= 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Kill error pid %d(%d:%s)\n", pid, ENOENT, strerror(ENOENT));
        return -ENOENT;
    }
    if (kill(pid, SIGTERM) != 0)
        return KillFailed(pid, errno);
    for (int i = 0; i < kTermChecks; i++) {
        if (!ProcessExists(pid))
            return 0;
        usleep(kKillWaitUs);
    }
    if (kill(pid, SIGKILL) != 0) {
        if (errno == ESRCH)
            return 0;
        return KillFailed(pid, errno);
    }
    usleep(kKillWaitUs);
    if (!ProcessExists(pid))
        return 0;
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Kill pid %d failed(%d:%s)\n", pid, EEXIST, strerror(EEXIST));
    return -EEXIST;
}
