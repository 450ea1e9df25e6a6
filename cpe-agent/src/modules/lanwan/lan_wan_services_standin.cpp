#include "cpe-agent/src/modules/lanwan/lan_wan_services.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "cpe-agent/src/core/agent_registry.h"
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

// ---- The agent core's part of the LAN and WAN module (stand-in). ----
#include <json-c/json.h>

#include <string>

#include "librtc/agent_log.h"
#include "tessel/linux-uspace/qn_trusted_file.h"

#include "cpe-agent/src/services/agent_dispatch_services.h"
#include "cpe-agent/src/services/configure_handlers_standin.h"
#include "cpe-agent/src/services/idle_thread_standin.h"

namespace {

QnIdleThread s_PeerSubnet;

} // namespace

int QN_AgentIpFilterConfig(void)
{
    const char *path = QN_AgentPathFilterConf();
    if (path == nullptr || path[0] == '\0')
        return -EINVAL;
    // The GUI writes the file in the desktop user's folder: one regular file of at most 1 MiB.
    std::string text;
    const char *why = nullptr;
    if (QN_TrustedFileRead(path, QN_CONF_FILE_MAX, QN_FILE_TRUST_ANY, &text, &why) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s refused: %s\n", path, why);
        return -EINVAL;
    }
    json_object *root = json_tokener_parse(text.c_str());
    bool ok = root != nullptr && json_object_is_type(root, json_type_object);
    json_object_put(root);
    return ok ? 0 : -EINVAL;
}

int QN_AgentLanInit(void)
{
    return 0;
}

void QN_AgentLanExit(void) {}

int QN_SiteSubnetInit(void)
{
    return s_PeerSubnet.Start("PeerSubnet");
}

void QN_SiteSubnetRelease(void)
{
    s_PeerSubnet.Stop();
}

void QN_DumpPeerSiteInfo(void) {}

int QN_DumpPeerSiteInfoToFlexMsg(QN_FLEXIBLE_MSG *FlexMsg)
{
    if (FlexMsg == nullptr)
        return -EINVAL;
    if (!s_PeerSubnet.Running())
        return -EAGAIN;
    int rc = QN_FlexMsgSetFormatData(FlexMsg, "PeerSite dump begin: peerCount=%u\n", 0u);
    if (rc >= 0)
        rc = QN_FlexMsgSetFormatData(FlexMsg, "PeerSite dump end: iterated=%u\n", 0u);
    return rc;
}

int QN_AgentLanPersistentConfRecovery(void)
{
    return QN_ConfigStandinRecord("QN_AgentLanPersistentConfRecovery", "");
}

int QN_AgentIpsetPersistentConfRecovery(void)
{
    return QN_ConfigStandinRecord("QN_AgentIpsetPersistentConfRecovery", "");
}

void QN_LanWanServicesRegister(void)
{
    g_AgentCoreHooks.GetMobileDevSn = QN_GetMobileDevSn;
    g_AgentCoreHooks.GetMobileDevToken = QN_GetMobileDevToken;
    g_AgentCoreHooks.IpsetRecovery = QN_AgentIpsetPersistentConfRecovery;
    g_AgentCoreHooks.LanRecovery = QN_AgentLanPersistentConfRecovery;
}
