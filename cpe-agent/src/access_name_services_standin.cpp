#include "cpe-agent/src/access_name_services.h"

#include <errno.h>
#include <string.h>

#include <mutex>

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
#include "cpe-agent/src/idle_thread_standin.h"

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
