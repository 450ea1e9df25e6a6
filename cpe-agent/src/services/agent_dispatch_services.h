// The agent's configuration and services module as the platform layer and the agent core see
// it: the parts (path table, file and process helpers, comm-server redundancy, device-wide
// switches, the configuration dispatcher, the shapers, the configuration-tool server, the device
// figures) come from their own headers.
#ifndef QN_AGENT_DISPATCH_SERVICES_H
#define QN_AGENT_DISPATCH_SERVICES_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/base/agent_file_path.h"
#include "cpe-agent/src/base/agent_file_util.h"
#include "cpe-agent/src/base/agent_version.h"
#include "cpe-agent/src/base/device_info.h"
#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/core/agent_csvr.h"
#include "cpe-agent/src/core/agent_http_cb.h"
#include "cpe-agent/src/core/agent_persist_replay.h"
#include "cpe-agent/src/core/agent_process.h"
#include "cpe-agent/src/services/agent_dev_global.h"
#include "cpe-agent/src/services/agent_shaper.h"
#include "cpe-agent/src/services/base_conf.h"
#include "cpe-agent/src/services/config_tool_server.h"
#include "cpe-agent/src/services/conn_config.h"
#include "tessel/include/qn_types.h"

// The platform's VPN-service sender, through which the agent's notices reach the GUI (built in
// tunnel_service.cpp).
typedef int (*QN_VPN_SERVICE_CONFIG_FN)(const void *Data, size_t Size);
void QN_AgentSetVpnServiceOps(QN_VPN_SERVICE_CONFIG_FN VpnServiceConfig);
// The stored sender's result, or -38 when none is stored.
int QN_ConfigVPNServiceSetting(const void *Data, size_t Size);

#endif
