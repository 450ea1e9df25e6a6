#include "cpe-agent/src/lan_wan_services.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "tessel/common/qn_safe_str.h"

namespace {

std::mutex s_Lock;
char s_Sn[QN_MOBILE_DEV_SN_LEN];
char s_Token[QN_MOBILE_DEV_TOKEN_LEN];
std::atomic<BOOL> s_LanOps{FALSE};

int Store(char *Dst, size_t Size, const char *Src)
{
    if (Src == nullptr)
        return -EINVAL;
    if (strlen(Src) >= Size)
        return -EOVERFLOW;
    std::lock_guard<std::mutex> g(s_Lock);
    QN_SafeStrCopy(Dst, static_cast<uint32_t>(Size), Src);
    return 0;
}

void Load(char *Out, size_t Size, const char *Src)
{
    if (Out == nullptr || Size == 0)
        return;
    std::lock_guard<std::mutex> g(s_Lock);
    QN_SafeStrCopy(Out, static_cast<uint32_t>(Size), Src);
}

} // namespace

int QN_SetMobileDevSn(const char *Sn)
{
    return Store(s_Sn, sizeof(s_Sn), Sn);
}

int QN_SetMobileDevToken(const char *Token)
{
    return Store(s_Token, sizeof(s_Token), Token);
}

void QN_GetMobileDevSn(char *Out, size_t Size)
{
    Load(Out, Size, s_Sn);
}

void QN_GetMobileDevToken(char *Out, size_t Size)
{
    Load(Out, Size, s_Token);
}

void QN_AgentSetLinuxLanOps(void)
{
    s_LanOps.store(TRUE);
}

BOOL QN_AgentLinuxLanOpsInstalled(void)
{
    return s_LanOps.load();
}
