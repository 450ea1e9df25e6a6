#include "librtc/rtc_client_standin.h"

#include <errno.h>
#include <string.h>

#include <map>
#include <mutex>

#include "librtc/agent_log.h"

namespace {

std::mutex s_RtcLock;
std::map<std::string, QN_CONF_IF> s_Ifs;
std::vector<QN_CONF_LAN> s_Lans;
std::vector<QN_CONF_WAN> s_Wans;
uint32_t s_Counts[QN_RTC_STANDIN_OP_MAX];
int s_Results[QN_RTC_STANDIN_OP_MAX];

} // namespace

int QN_RtcNetioInterfaceAdd(const QN_CONF_IF *Inf)
{
    if (Inf == nullptr)
        return -EINVAL;
    std::lock_guard<std::mutex> g(s_RtcLock);
    int rc = s_Results[QN_RTC_STANDIN_IF_ADD];
    if (rc != 0)
        return rc;
    char name[QN_CONF_IF_NAME_LEN + 1] = {};
    memcpy(name, Inf->CommConf.IfName, QN_CONF_IF_NAME_LEN);
    s_Ifs[name] = *Inf;
    s_Counts[QN_RTC_STANDIN_IF_ADD]++;
    return 0;
}

int QN_RtcNetioInterfaceGet(const char *IfName, QN_CONF_IF *OutIfConf)
{
    if (IfName == nullptr || OutIfConf == nullptr)
        return -EINVAL;
    if (strlen(IfName) >= QN_CONF_IF_NAME_LEN)
        return -EOVERFLOW;
    std::lock_guard<std::mutex> g(s_RtcLock);
    auto it = s_Ifs.find(IfName);
    if (it == s_Ifs.end())
        return -ENOENT;
    *OutIfConf = it->second;
    return 0;
}

int QN_RtcNetioLanAdd(const QN_RTC_NETIO_CONF_LAN *Lan, BOOL IsHistoryPersistentFlag)
{
    (void)IsHistoryPersistentFlag;
    if (Lan == nullptr)
        return -EINVAL;
    std::lock_guard<std::mutex> g(s_RtcLock);
    int rc = s_Results[QN_RTC_STANDIN_LAN_ADD];
    if (rc != 0)
        return rc;
    s_Lans.push_back(Lan->DpLanConf);
    s_Counts[QN_RTC_STANDIN_LAN_ADD]++;
    return 0;
}

int QN_RtcNetioWanAdd(QN_CONF_WAN *Wan, BOOL IsHistoryPersistent)
{
    (void)IsHistoryPersistent;
    if (Wan == nullptr)
        return -EINVAL;
    std::lock_guard<std::mutex> g(s_RtcLock);
    int rc = s_Results[QN_RTC_STANDIN_WAN_ADD];
    if (rc != 0)
        return rc;
    s_Wans.push_back(*Wan);
    s_Counts[QN_RTC_STANDIN_WAN_ADD]++;
    return 0;
}

BOOL QN_RtcNetioWanIsValidForConnection(uint32_t Wanid)
{
    const uint8_t id = static_cast<uint8_t>(Wanid);
    std::unique_lock<std::mutex> g(s_RtcLock);
    // The latest push of a WAN is the one the datapath holds.
    for (auto it = s_Wans.rbegin(); it != s_Wans.rend(); ++it) {
        if (it->CommConf.WanId != id)
            continue;
        const uint8_t shaper = it->CommConf.ShaperId;
        g.unlock();
        if (shaper != 0)
            return TRUE;
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Wan (%u) shaperId is 0, so that it is invalid for connection to use\n", Wanid);
        return FALSE;
    }
    g.unlock();
    QN_AGENT_LOG(QN_LOG_LEVEL_WARN,
                 "Wan (%u) has not been set to wan-tbl yet, so that it is invalid for connection to use\n", Wanid);
    return FALSE;
}

void QN_RtcStandinReset(void)
{
    std::lock_guard<std::mutex> g(s_RtcLock);
    s_Ifs.clear();
    s_Lans.clear();
    s_Wans.clear();
    memset(s_Counts, 0, sizeof(s_Counts));
    memset(s_Results, 0, sizeof(s_Results));
}

void QN_RtcStandinSetResult(QN_RTC_STANDIN_OP Op, int Result)
{
    std::lock_guard<std::mutex> g(s_RtcLock);
    if (Op < QN_RTC_STANDIN_OP_MAX)
        s_Results[Op] = Result;
}

uint32_t QN_RtcStandinCount(QN_RTC_STANDIN_OP Op)
{
    std::lock_guard<std::mutex> g(s_RtcLock);
    return Op < QN_RTC_STANDIN_OP_MAX ? s_Counts[Op] : 0;
}

std::vector<QN_CONF_LAN> QN_RtcStandinLans(void)
{
    std::lock_guard<std::mutex> g(s_RtcLock);
    return s_Lans;
}

std::vector<QN_CONF_WAN> QN_RtcStandinWans(void)
{
    std::lock_guard<std::mutex> g(s_RtcLock);
    return s_Wans;
}
