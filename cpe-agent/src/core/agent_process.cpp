#include "cpe-agent/src/core/agent_process.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>

#include "cpe-agent/src/base/agent_file_util.h"
#include "librtc/agent_log.h"

namespace {

std::atomic<QN_DP_HEALTH_FN> s_AgentIsDpHealth{QN_AgentIsDpKoRunning};

} // namespace

void QN_SetAgentOomScoreAdj(int32_t OomScore)
{
    char path[256];
    snprintf(path, sizeof(path), "/proc/%u/oom_score_adj", static_cast<unsigned>(getpid()));
    if (access(path, F_OK) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "%s is not exist\n", path);
        return;
    }
    char val[16];
    int len = snprintf(val, sizeof(val), "%d", OomScore);
    if (QN_WriteWithFilePath(path, val, static_cast<size_t>(len)) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Set Agent OOM score adj %d to %s failed\n", OomScore, path);
}

int QN_SetPid(int Fd)
{
    char pid[32];
    int len = snprintf(pid, sizeof(pid), "%u", static_cast<unsigned>(getpid()));
    if (ftruncate(Fd, 0) != 0)
        return -1;
    return write(Fd, pid, static_cast<size_t>(len) + 1) == len + 1 ? 0 : -1;
}

int QN_IsAlreadyRunning(int Fd)
{
    if (flock(Fd, LOCK_EX | LOCK_NB) == 0)
        return 0;
    return errno == EWOULDBLOCK ? 1 : -1;
}

void QN_AgentSetDpHealthOps(QN_DP_HEALTH_FN Check)
{
    s_AgentIsDpHealth.store(Check);
}

QN_DP_HEALTH_FN QN_AgentGetDpHealthOps(void)
{
    return s_AgentIsDpHealth.load();
}

BOOL QN_AgentIsDpHealth(void)
{
    QN_DP_HEALTH_FN fn = s_AgentIsDpHealth.load();
    return fn != nullptr && fn() ? TRUE : FALSE;
}

BOOL QN_AgentIsDpProcessRunning(void)
{
    return TRUE;
}

BOOL QN_AgentIsDpKoRunning(void)
{
    FILE *fp = fopen("/proc/modules", "re");
    if (fp == nullptr)
        return FALSE;
    char line[512];
    BOOL found = FALSE;
    while (!found && fgets(line, sizeof(line), fp) != nullptr)
        found = strstr(line, "qnconn") != nullptr ? TRUE : FALSE;
    fclose(fp);
    return found;
}
