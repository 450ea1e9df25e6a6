/*
 * Fills four entries of the core's hook table with LAN and WAN functions, so the core gets the
 * device identity and start-up replays through pointers; until it runs, those entries keep their
 * earlier values.
 */
#include "cpe-agent/src/modules/lanwan/lan_wan_services.h"

#include <errno.h>

#include "cpe-agent/src/core/agent_registry.h"

// ---- The agent core's part of the LAN and WAN module (stand-in). ----
#include "librtc/agent_log.h"
#include "librtc/linuxRtcIpset.h"

#include "cpe-agent/src/services/agent_dispatch_services.h"
#include "cpe-agent/src/services/configure_handlers_standin.h"

void QN_LanWanServicesRegister(void)
{
    g_AgentCoreHooks.GetMobileDevSn = QN_GetMobileDevSn;
    g_AgentCoreHooks.GetMobileDevToken = QN_GetMobileDevToken;
    g_AgentCoreHooks.IpsetRecovery = QN_AgentIpsetPersistentConfRecovery;
    g_AgentCoreHooks.LanRecovery = QN_AgentLanPersistentConfRecovery;
}
