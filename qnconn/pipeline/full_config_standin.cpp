// The full-configuration coordinator in its least form: a transaction over the connections,
// links, rules, rate limits, host interfaces and shapers,
// abandoned by a keepalive once it is open for the time-out.
// Replaced by the coordinator itself.
#include <atomic>
#include <chrono>
#include <mutex>

#include "qnconn/base/module_standin.h"
#include "qnconn/conn/qn_conn_fullcfg.h"
#include "qnconn/conn/qn_host.h"
#include "qnconn/pipeline/full_config_standin.h"
#include "qnconn/pipeline/qn_datapath_full_config.h"
#include "qnconn/qos/qn_ratelimit.h"
#include "qnconn/qos/shaper_stats.h"
#include "qnconn/rule/rule_init.h"

namespace {

// Guards the three variables below. Start, end and time-out hold it across the calls into all
// participants, so these transitions cannot interleave. It is not recursive: a participant must
// not call back into the functions here.
std::mutex s_Lock;
bool s_Running = false;
std::chrono::steady_clock::time_point s_Start;
uint32_t s_TimeoutS = QN_DP_FULL_CONFIG_TIMEOUT_S;

} // namespace

int QN_DpFullConfigInit(void)
{
    {
        std::lock_guard<std::mutex> guard(s_Lock);
        s_Running = false;
    }
    return QN_ModuleStandinStart("QN_DpFullConfigInit");
}

void QN_DpFullConfigExit(void)
{
    {
        std::lock_guard<std::mutex> guard(s_Lock);
        s_Running = false;
    }
    QN_ModuleStandinStop("QN_DpFullConfigInit");
}

bool QN_DpFullConfigIsRuning(void)
{
    std::lock_guard<std::mutex> guard(s_Lock);
    return s_Running;
}

int QN_DpFullConfigStart(void)
{
    std::lock_guard<std::mutex> guard(s_Lock);
    // A transaction already open is abandoned: its notes go, nothing is removed.
    QN_ConnFullConfigStop();
    QN_LinkFullConfigStop();
    (void)QN_ConnFullConfigStart();
    (void)QN_LinkFullConfigStart();
    QN_RuleFullConfigStart();
    QN_RateLimitFullConfigStop();
    QN_RateLimitFullConfigStart();
    QN_HostInfoFullConfigStop();
    QN_HostInfoFullConfigStart();
    QN_ShaperFullConfigStart();
    s_Running = true;
    // A repeated start also restarts the time-out, so the new transaction gets its full period.
    s_Start = std::chrono::steady_clock::now();
    return 0;
}

int QN_DpFullConfigEnd(void)
{
    std::lock_guard<std::mutex> guard(s_Lock);
    // An end without an open transaction, also one that arrives after the time-out, touches no
    // participant.
    if (!s_Running)
        return QN_ERR_FULL_CONFIG_RECV_UNEXPECTED_END_MSG;
    QN_ConnFullConfigEnd();
    QN_LinkFullConfigEnd();
    QN_RuleFullConfigEnd();
    QN_RateLimitFullConfigEnd();
    QN_HostInfoFullConfigEnd();
    s_Running = false;
    QN_ShaperFullConfigEnd();
    return 0;
}

void QN_DpFullConfigCheckAndHandleTimeout(void)
{
    std::lock_guard<std::mutex> guard(s_Lock);
    // With the default of 60 seconds, a check at 59.9 seconds leaves the transaction open and one
    // at 60 abandons it. Stop is used rather than End because an incomplete configuration must not
    // be taken as the complete set.
    if (s_Running && std::chrono::steady_clock::now() - s_Start >= std::chrono::seconds(s_TimeoutS)) {
        QN_ConnFullConfigStop();
        QN_LinkFullConfigStop();
        QN_RuleFullConfigStop();
        QN_RateLimitFullConfigStop();
        QN_HostInfoFullConfigStop();
        QN_ShaperFullConfigStop();
        s_Running = false;
    }
}

void QN_DpFullConfigStandinSetTimeout(uint32_t Seconds)
{
    std::lock_guard<std::mutex> guard(s_Lock);
    // The limit is read at each check, so a change also applies to a transaction already open; 0
    // abandons it at the next check.
    s_TimeoutS = Seconds;
}
