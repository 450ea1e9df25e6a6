#include "cpe-agent/src/modules/accessname/access_name_services.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/modules/accessname/access_name_services_standin.h"
#include "cpe-agent/src/services/configure_handlers_standin.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>

#include "tessel/common/addr_text.h"
#include "tessel/common/qn_safe_str.h"

namespace {

std::mutex s_Lock;
char s_Domains[QN_MOBILE_UI_DOMAINS_LEN];

} // namespace

int QN_SetMobileUIDomains(const char *Domains)
{
    if (Domains == nullptr)
        return -EINVAL;
    if (strlen(Domains) >= sizeof(s_Domains))
        return -EOVERFLOW;
    std::lock_guard<std::mutex> g(s_Lock);
    QN_SafeStrCopy(s_Domains, sizeof(s_Domains), Domains);
    return 0;
}

void QN_GetMobileUIDomains(char *Out, size_t Size)
{
    if (Out == nullptr || Size == 0)
        return;
    std::lock_guard<std::mutex> g(s_Lock);
    QN_SafeStrCopy(Out, static_cast<uint32_t>(Size), s_Domains);
}

// ---- The access-unit list (stand-in): only its result-report thread runs. ----
#include "cpe-agent/src/services/idle_thread_standin.h"

namespace {

// The name is longer than a thread name may be, so the thread keeps its creator's name.
QnIdleThread s_AccessUnitResultReport;

} // namespace

int QN_AccessListInit(void)
{
    return s_AccessUnitResultReport.Start("AccessUnitResultReport");
}

void QN_AccessListExit(void)
{
    s_AccessUnitResultReport.Stop();
}

namespace {

std::mutex s_AcsLock;
std::string s_AcsLast;
uint32_t s_AcsAdds = 0;
int s_AcsResult = 0;

} // namespace

int QN_AgentAddAcsName(const QN_AGENT_ACSNAME_CONF *Conf)
{
    if (Conf == nullptr)
        return -EINVAL;
    std::string text = Conf->AcsName;
    for (uint32_t i = 0; i < Conf->IpNum && Conf->IpEntries != nullptr; i++) {
        const QN_CONF_IP_MASK &m = Conf->IpEntries[i].IpWithMask;
        char addr[64];
        if (m.IpType == QN_IN_ADDR_TYPE_IPV4)
            snprintf(addr, sizeof(addr), "%u.%u.%u.%u", m.Ip >> 24, (m.Ip >> 16) & 0xff, (m.Ip >> 8) & 0xff,
                     m.Ip & 0xff);
        else
            QN_SafeStrFormatIp6Addr(addr, sizeof(addr), &m.Ip6);
        text += " ip=" + std::string(addr) + "/" + std::to_string(m.Mask);
    }
    for (uint32_t i = 0; i < Conf->DomainNum && Conf->DomainEntries != nullptr; i++)
        text += " domain=" + std::string(Conf->DomainEntries[i].Domain);
    std::lock_guard<std::mutex> g(s_AcsLock);
    s_AcsLast = text;
    s_AcsAdds++;
    return s_AcsResult;
}

std::string QN_AcsNameStandinLast(void)
{
    std::lock_guard<std::mutex> g(s_AcsLock);
    return s_AcsLast;
}

uint32_t QN_AcsNameStandinAddCount(void)
{
    std::lock_guard<std::mutex> g(s_AcsLock);
    return s_AcsAdds;
}

void QN_AcsNameStandinSetResult(int Result)
{
    std::lock_guard<std::mutex> g(s_AcsLock);
    s_AcsResult = Result;
}

void QN_RecoverAcsNameConf(void)
{
    QN_ConfigStandinRecord("QN_RecoverAcsNameConf", "");
}

// ---- The download list (stand-in): a test switch says whether names are pending. ----
namespace {

std::atomic<bool> s_DownloadsPending{false};
std::atomic<uint32_t> s_DownloadClears{0};
std::atomic<int> s_MobileUIResult{0};
std::string s_MobileUICalls;

} // namespace

BOOL QN_IsAcsNameReady(void)
{
    return s_DownloadsPending.load() ? FALSE : TRUE;
}

void QN_ClearAccessUnitListAfterVpnEnable(void)
{
    s_DownloadClears++;
}

int QN_SetMobileUIAccessUnit(const char *AcsName)
{
    std::lock_guard<std::mutex> g(s_Lock);
    s_MobileUICalls += std::string(AcsName != nullptr ? AcsName : "(null)") + ";";
    return s_MobileUIResult.load();
}

void QN_AcsNameStandinSetPending(bool Pending)
{
    s_DownloadsPending.store(Pending);
}

uint32_t QN_AcsNameStandinClearCount(void)
{
    return s_DownloadClears.load();
}

std::string QN_AcsNameStandinMobileUICalls(void)
{
    std::lock_guard<std::mutex> g(s_Lock);
    return s_MobileUICalls;
}

void QN_AcsNameStandinSetMobileUIResult(int Result)
{
    s_MobileUIResult.store(Result);
}

void QN_AcsNameStandinResetDownloads(void)
{
    std::lock_guard<std::mutex> g(s_Lock);
    s_DownloadsPending.store(false);
    s_DownloadClears.store(0);
    s_MobileUIResult.store(0);
    s_MobileUICalls.clear();
}

void QN_AccessNameServicesRegister(void)
{
    g_AgentCoreHooks.AddAcsName = QN_AgentAddAcsName;
    g_AgentCoreHooks.AcsNameRecovery = QN_RecoverAcsNameConf;
    g_AgentCoreHooks.IsAcsNameReady = QN_IsAcsNameReady;
    g_AgentCoreHooks.ClearAccessUnitListAfterVpnEnable = QN_ClearAccessUnitListAfterVpnEnable;
    g_AgentCoreHooks.SetMobileUIAccessUnit = QN_SetMobileUIAccessUnit;
}
