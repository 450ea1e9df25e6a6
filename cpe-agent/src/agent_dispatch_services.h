// The agent's configuration and services module as the platform layer and the agent core see
// it: the parts (path table, file and process helpers, comm-server redundancy, device-wide
// switches, the configuration dispatcher, the shapers, the configuration-tool server, the device
// figures) come from their own headers.
#ifndef QN_AGENT_DISPATCH_SERVICES_H
#define QN_AGENT_DISPATCH_SERVICES_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/agent_configure.h"
#include "cpe-agent/src/agent_csvr.h"
#include "cpe-agent/src/agent_dev_global.h"
#include "cpe-agent/src/agent_file_path.h"
#include "cpe-agent/src/agent_file_util.h"
#include "cpe-agent/src/agent_http_cb.h"
#include "cpe-agent/src/agent_persist_replay.h"
#include "cpe-agent/src/agent_process.h"
#include "cpe-agent/src/agent_shaper.h"
#include "cpe-agent/src/agent_version.h"
#include "cpe-agent/src/base_conf.h"
#include "cpe-agent/src/config_tool_server.h"
#include "cpe-agent/src/device_info.h"
#include "cpe-agent/src/conn_config.h"
#include "tessel/include/qn_types.h"

// The platform's VPN-service sender, through which the agent's notices reach the GUI (built in
// tunnel_service.cpp).
typedef int (*QN_VPN_SERVICE_CONFIG_FN)(const void *Data, size_t Size);
void QN_AgentSetVpnServiceOps(QN_VPN_SERVICE_CONFIG_FN VpnServiceConfig);
// The stored sender's result, or -38 when none is stored.
int QN_ConfigVPNServiceSetting(const void *Data, size_t Size);

#endif
