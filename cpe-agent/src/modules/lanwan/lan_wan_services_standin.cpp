#include "cpe-agent/src/modules/lanwan/lan_wan_services.h"

#include <errno.h>

#include "cpe-agent/src/core/agent_registry.h"

// ---- The agent core's part of the LAN and WAN module (stand-in). ----
#include "librtc/agent_log.h"
#include "librtc/linuxRtcIpset.h"

#include "cpe-agent/src/services/agent_dispatch_services.h"
#include "cpe-agent/src/services/configure_handlers_standin.h"
#include "cpe-agent/src/services/idle_thread_standin.h"

namespace {

QnIdleThread s_PeerSubnet;

} // namespace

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

int QN_LPMPolicyDelByPolicyId(uint32_t VpnId, uint32_t PolicyId)
{
    char name[QN_IPSET_NAME_BUF_LEN];
    int ret = QN_LPMPolicyIpsetNameGet(VpnId, name, sizeof(name));
    if (ret == 0)
        ret = QN_RTCIpsetLPMDelEntryByPolicyId(name, PolicyId);
    return ret == -ENOENT ? 0 : ret;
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
