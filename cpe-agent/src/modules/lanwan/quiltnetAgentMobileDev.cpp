#include <errno.h>

#include "cpe-agent/src/modules/lanwan/lan_wan_services.h"
#include "tessel/common/qn_safe_str.h"

namespace {

// Written once on the set-up thread before any other agent thread exists, read afterwards:
// no lock is needed.
struct MobileDevInfo {
    char Sn[QN_MOBILE_DEV_SN_LEN];
    char Token[QN_MOBILE_DEV_TOKEN_LEN];
};
MobileDevInfo s_MobileDevInfo;

int Store(char *Dst, uint32_t Size, const char *Src)
{
    if (Src == nullptr)
        return -EINVAL;
    if (Src[0] == '\0')
        return 0;
    // A text that does not fit keeps its head and is reported.
    return QN_SafeStrCopy(Dst, Size, Src) == Size ? -EOVERFLOW : 0;
}

} // namespace

int QN_SetMobileDevSn(const char *Sn)
{
    return Store(s_MobileDevInfo.Sn, sizeof(s_MobileDevInfo.Sn), Sn);
}

int QN_SetMobileDevToken(const char *Token)
{
    return Store(s_MobileDevInfo.Token, sizeof(s_MobileDevInfo.Token), Token);
}

const char *QN_GetMobileDevSn(void)
{
    return s_MobileDevInfo.Sn;
}

const char *QN_GetMobileDevToken(void)
{
    return s_MobileDevInfo.Token;
}
