// The full-configuration coordinator: one transaction over the six tables the controller resends
// whole. Each participant snapshots its identifiers at the start, strikes those sent again and
// deletes the rest at the end; the coordinator only calls them, always in the same order.
#include "qnconn/pipeline/qn_datapath_full_config.h"

#include <errno.h>

#include <atomic>

#include "qnconn/conn/qn_conn_fullcfg.h"
#include "qnconn/conn/qn_host.h"
#include "qnconn/qos/qn_ratelimit.h"
#include "qnconn/qos/shaper_stats.h"
#include "qnconn/rule/rule_init.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

// A transaction left open this long is abandoned by the next keepalive.
const uint64_t kFullConfigTimeoutS = 60;

QN_MUTEX_T s_DpFullConfigMutexLock;
// Written under the lock; atomics so that a reader racing an exit never sees a torn value.
std::atomic<uint32_t> s_DpFullConfigIsRunning{0};
std::atomic<uint64_t> s_DpFullConfigStartTime{0};
std::atomic<uint32_t> s_DpFullConfigInited{0};

std::atomic<QN_DP_FULL_CONFIG_CLOCK_FUNC> s_Clock{nullptr};

uint64_t Now(void)
{
    QN_DP_FULL_CONFIG_CLOCK_FUNC f = s_Clock.load(std::memory_order_acquire);
    return f != nullptr ? f() : QN_GetCurrentTime();
}

#define FULLCFG_LOG(Level, ...) QN_LOG(QN_LOG_MOD_DEFAULT, Level, __VA_ARGS__)

// Start, end and the keepalive come from the IMC server only after the start-up has run; one
// arriving without it finds no lock to take and is refused rather than touch it.
bool Inited(const char *What)
{
    if (s_DpFullConfigInited.load(std::memory_order_acquire) != 0)
        return true;
    FULLCFG_LOG(QN_LOG_LEVEL_ERROR, "Full config %s before init.\n", What);
    return false;
}

} // namespace

void _QN_DpFullConfigStop_NL(void)
{
    FULLCFG_LOG(QN_LOG_LEVEL_INFO, "Stop full config.\n");
    QN_ConnFullConfigStop();
    QN_LinkFullConfigStop();
    QN_RuleFullConfigStop();
    QN_RateLimitFullConfigStop();
    QN_HostInfoFullConfigStop();
    QN_ShaperFullConfigStop();
}

int QN_DpFullConfigInit(void)
{
    // A second init keeps the lock and the transaction it guards.
    if (s_DpFullConfigInited.load(std::memory_order_acquire) != 0)
        return 0;
    QN_MutexInit(&s_DpFullConfigMutexLock);
    s_DpFullConfigIsRunning.store(0);
    s_DpFullConfigStartTime.store(0);
    s_DpFullConfigInited.store(1, std::memory_order_release);
    return 0;
}

void QN_DpFullConfigExit(void)
{
    if (s_DpFullConfigInited.load(std::memory_order_acquire) == 0)
        return;
    {
        QN_MutexGuard g(&s_DpFullConfigMutexLock);
        s_DpFullConfigIsRunning.store(0);
    }
    s_DpFullConfigInited.store(0, std::memory_order_release);
    QN_MutexDestroy(&s_DpFullConfigMutexLock);
}

bool QN_DpFullConfigIsRuning(void)
{
    if (s_DpFullConfigInited.load(std::memory_order_acquire) == 0)
        return false;
    QN_MutexGuard g(&s_DpFullConfigMutexLock);
    return s_DpFullConfigIsRunning.load() != 0;
}

int QN_DpFullConfigStart(void)
{
    FULLCFG_LOG(QN_LOG_LEVEL_INFO, "Receive full config start message.\n");
    if (!Inited("start"))
        return -EPERM;
    QN_MutexGuard g(&s_DpFullConfigMutexLock);
    if (s_DpFullConfigIsRunning.load() != 0) {
        FULLCFG_LOG(QN_LOG_LEVEL_INFO,
                    "Receive duplicate full config start messages, clear relevant data, and restart full config.\n");
        _QN_DpFullConfigStop_NL();
    }
    // The first checked participant that fails ends the request; those started before it keep
    // their snapshots until the next start, end or stop.
    int ret = QN_ConnFullConfigStart();
    if (ret < 0) {
        FULLCFG_LOG(QN_LOG_LEVEL_ERROR, "Failed to start connection full config.\n");
        return ret;
    }
    ret = QN_LinkFullConfigStart();
    if (ret < 0) {
        FULLCFG_LOG(QN_LOG_LEVEL_ERROR, "Failed to start link full config.\n");
        return ret;
    }
    ret = QN_RuleFullConfigStart();
    if (ret < 0) {
        FULLCFG_LOG(QN_LOG_LEVEL_ERROR, "Failed to start rule full config.\n");
        return ret;
    }
    ret = QN_RateLimitFullConfigStart();
    if (ret < 0) {
        FULLCFG_LOG(QN_LOG_LEVEL_ERROR, "Failed to start ratelimit full config.\n");
        return ret;
    }
    QN_HostInfoFullConfigStart();
    QN_ShaperFullConfigStart();
    s_DpFullConfigIsRunning.store(1);
    s_DpFullConfigStartTime.store(Now());
    FULLCFG_LOG(QN_LOG_LEVEL_INFO, "Start full config succeeded.\n");
    return 0;
}

int QN_DpFullConfigEnd(void)
{
    FULLCFG_LOG(QN_LOG_LEVEL_INFO, "Receive full config end message.\n");
    if (!Inited("end"))
        return QN_ERR_FULL_CONFIG_RECV_UNEXPECTED_END_MSG;
    QN_MutexGuard g(&s_DpFullConfigMutexLock);
    int ret = 0;
    if (s_DpFullConfigIsRunning.load() != 0) {
        QN_ConnFullConfigEnd();
        QN_LinkFullConfigEnd();
        QN_RuleFullConfigEnd();
        QN_RateLimitFullConfigEnd();
        QN_HostInfoFullConfigEnd();
        QN_ShaperFullConfigEnd();
        FULLCFG_LOG(QN_LOG_LEVEL_INFO, "End full config succeeded.\n");
    } else {
        FULLCFG_LOG(QN_LOG_LEVEL_ERROR, "The current state is not full config, should not receive end message.\n");
        ret = QN_ERR_FULL_CONFIG_RECV_UNEXPECTED_END_MSG;
    }
    s_DpFullConfigIsRunning.store(0);
    return ret;
}

void QN_DpFullConfigCheckAndHandleTimeout(void)
{
    if (s_DpFullConfigInited.load(std::memory_order_acquire) == 0)
        return;
    QN_MutexGuard g(&s_DpFullConfigMutexLock);
    if (s_DpFullConfigIsRunning.load() == 0)
        return;
    const uint64_t now = Now();
    const uint64_t start = s_DpFullConfigStartTime.load();
    const uint64_t elapsedS = (now > start ? now - start : start - now) / 1000;
    if (elapsedS >= kFullConfigTimeoutS) {
        _QN_DpFullConfigStop_NL();
        s_DpFullConfigIsRunning.store(0);
    }
}

void QN_DpFullConfigClockSet(QN_DP_FULL_CONFIG_CLOCK_FUNC Func)
{
    s_Clock.store(Func, std::memory_order_release);
}
