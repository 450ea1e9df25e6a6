// Stand-ins for the agent services that the agent core calls until their modules land: the
// configuration tool, and no-op replays toward the datapath.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "cpe-agent/src/agent_dispatch_services.h"
#include "cpe-agent/src/agent_mem.h"
#include "cpe-agent/src/agent_status.h"
#include "cpe-agent/src/cmd_line_sock.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_safe_str.h"

namespace {
std::atomic<bool> s_ConfigToolRunning{false};
} // namespace

int QN_ConfigToolStart(void)
{
    if (s_ConfigToolRunning.exchange(true))
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Config-tool is running.\n");
    return 0;
}

void QN_ConfigToolStop(void)
{
    if (s_ConfigToolRunning.exchange(false))
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Config tool stop success.\n");
    else
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Config-tool is not running.\n");
}
