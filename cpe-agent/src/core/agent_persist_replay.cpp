#include "cpe-agent/src/core/agent_persist_replay.h"

#include <string.h>
#include <unistd.h>

#include <atomic>

#include "cpe-agent/src/base/agent_file_path.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_recovery.h"
#include "librtc/rtc_sqlite.h"

namespace {

// The replay steps of services and modules, through their hooks; a missing one succeeds.
int RunHook(int (*Step)(void))
{
    return Step != nullptr ? Step() : 0;
}

int IpsetRecovery(void)
{
    return RunHook(g_AgentCoreHooks.IpsetRecovery);
}

int LanRecovery(void)
{
    return RunHook(g_AgentCoreHooks.LanRecovery);
}

int ConnRecovery(void)
{
    return RunHook(g_AgentCoreHooks.ConnRecovery);
}

int DpGlobalArgRecovery(void)
{
    return RunHook(g_AgentCoreHooks.DpGlobalArgRecovery);
}

void AcsNameRecovery(void)
{
    if (g_AgentCoreHooks.AcsNameRecovery != nullptr)
        g_AgentCoreHooks.AcsNameRecovery();
}

// Set on the main thread, read by the login builder and cleared by the login-reply handling on
// the controller link's threads.
std::atomic<bool> s_RecoverPersistentFlag{false};

bool Exists(const char *Path)
{
    return Path != nullptr && Path[0] != '\0' && access(Path, F_OK) == 0;
}

} // namespace

// One step with its start line, and its success or failure line; its result goes into Ret.
#define QN_REPLAY_STEP(Ret, Run, Start, Ok, Failed)                                                                    \
    do {                                                                                                               \
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, Start);                                                                       \
        (Ret) = Run();                                                                                                 \
        if ((Ret) >= 0)                                                                                                \
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, Ok);                                                                      \
        else                                                                                                           \
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, Failed, -(Ret), strerror(-(Ret)));                                        \
    } while (0)

int QN_CheckAndDelPersistentConf(void)
{
    if (!QN_SqliteTableIsExistByName("ipset", QN_SQL_CONF_DB_MAIN) &&
        !QN_SqliteTableIsExistByName("ipsetInfo", QN_SQL_CONF_DB_MAIN))
        return 0;
    QN_AGENT_LOG(QN_LOG_LEVEL_WARN,
                 "In order to compatible with the old version, check if current database is from old "
                 "version, then delete them.\n");
    unlink(QN_AgentPathBackUpPersistentDbConf());
    unlink(QN_AgentPathPersistentDbConf());
    return 1;
}

int QN_AgentRecoverDbPersistentConf(void)
{
    const char *db = QN_AgentPathPersistentDbConf();
    if (!Exists(db)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s not exists, bypass recovering config\n", db);
        return 0;
    }
    QN_AgentEnableRecoverPersistentConfFlag();
    int ret = 0;
    QN_REPLAY_STEP(ret, QN_RtcWanSubIfPersistentConfRecovery, "Start recover WanSubIf conf\n",
                   "Recover WanSubIf conf successfully\n", "Recover WanSubIf conf failed(%d:%s)\n");
    const char *peer = QN_AgentPathPeerNetPersistentDbConf();
    if (Exists(peer)) {
        QN_REPLAY_STEP(ret, IpsetRecovery, "Start recover ipset conf\n", "Recover ipset conf successfully\n",
                       "Recover ipset conf failed(%d:%s)\n");
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Start recover ipset conf\n");
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s not exists, bypass recovering ipset config\n", peer);
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Start recover accessname conf\n");
    AcsNameRecovery();
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Recover accessname conf successfully\n");
    QN_REPLAY_STEP(ret, LanRecovery, "Start recover lan conf\n", "Recover lan conf successfully\n",
                   "Recover lan conf failed(%d:%s)\n");
    QN_REPLAY_STEP(ret, QN_RtcConnLinkIpPersistentConfRecovery, "Start recover link ip conf\n",
                   "Recover link ip conf successfully\n", "Recover link ip conf failed(%d:%s)\n");
    QN_REPLAY_STEP(ret, QN_RtcConnLinkPersistentConfRecovery, "Start recover link conf\n",
                   "Recover link conf successfully\n", "Recover link conf failed(%d:%s)\n");
    QN_REPLAY_STEP(ret, ConnRecovery, "Start recover connection conf\n", "Recover connection conf successfully\n",
                   "QN_ConnPersistentConfRecovery failed(%d:%s)\n");
    QN_REPLAY_STEP(ret, QN_RtcDupConnPersistentConfRecovery, "Start recover dup connection conf\n",
                   "Recover dup connection conf successfully\n", "QN_RtcDupConnPersistentConfRecovery failed(%d:%s)\n");
    QN_REPLAY_STEP(ret, QN_RtcRateLimitPersistentConfRecovery, "Start recover ratelimit conf\n",
                   "Recover ratelimit conf successfully\n", "QN_RtcRateLimitPersistentConfRecovery failed(%d:%s)\n");
    QN_REPLAY_STEP(ret, QN_RtcRulePersistentConfRecovery, "Start recover rule conf\n",
                   "Recover rule conf successfully\n", "QN_RtcRulePersistentConfRecovery failed(%d:%s)\n");
    QN_REPLAY_STEP(ret, DpGlobalArgRecovery, "Start recover datapath global arg conf\n",
                   "Recover datapath global arg conf successfully\n",
                   "Recover datapath global arg conf failed(%d:%s)\n");
    return ret;
}

void QN_AgentEnableRecoverPersistentConfFlag(void)
{
    s_RecoverPersistentFlag.store(true);
}

void QN_AgentDisableRecoverPersistentConfFlag(void)
{
    s_RecoverPersistentFlag.store(false);
}

BOOL QN_AgentGetRecoverPersistentConfFlag(void)
{
    return s_RecoverPersistentFlag.load() ? TRUE : FALSE;
}
