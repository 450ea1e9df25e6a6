// Stand-in for the agent-file, system and host collectors until they land: the agent's own
// configuration files are copied, those modules' other folders stay empty.
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_collect.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "cpe-agent/src/base/agent_file_path.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_run.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"

void _QN_CreateDiagHealthCheck(const char *) {}
void _QN_CreateDiagHardwareInfo(const char *) {}
void _QN_CreateDiagNetstatInfo(const char *) {}
void _QN_CreateDiagConsoleInfo(const char *) {}
void _QN_CreateDiagSysInfo(const char *) {}
void _QN_CreateDiagNICInfo(const char *) {}
void _QN_CreatePerformanceData(const char *) {}
void _QN_CreateDiagSshConfig(const char *) {}
void _QN_CreateDiagRouteTable(const char *) {}
void _QN_CreateSysAndServiceVersionInfo(const char *) {}
void _QN_CreateDiagLogFiles(const char *, uint32_t) {}

void _QN_CreateDiagPersistentConf(const char *DiagPath)
{
    static const struct {
        const char *Name;
        const char *Source;
    } kFiles[] = {
        {"PersistentConf.db", "PersistentConf.db"},
        {"zovorivu.conf", "zovorivu.conf"},
        {"ha.conf", "ha.conf"},
        {"wans.conf", "wans.conf"},
        {"dhcp.conf", "dhcp.conf"},
        {"agent_engine.conf", "engine.conf"},
        {"interfaces.conf", "interfaces.conf"},
        {"mgmt.conf", "mgmt.conf"},
        {"gatewayRadiusAuth.conf", "gatewayRadiusAuth.conf"},
        {"agent_engine.conf.diff", "engine.conf.diff"},
        {"PeerNetPersistentConf.db", "PeerNetPersistentConf.db"},
        {"timesync.conf", "timesync.conf"},
    };
    const char *root = QN_AgentPathConfRoot();
    if (root == nullptr || root[0] == '\0')
        return;
    for (const auto &f : kFiles) {
        char src[QN_DIAGNOSE_PATH_LEN];
        char dst[QN_DIAGNOSE_PATH_LEN];
        int a = snprintf(src, sizeof(src), "%s/%s", root, f.Source);
        int b = snprintf(dst, sizeof(dst), "%s/%s", DiagPath, f.Name);
        if (a < 0 || static_cast<size_t>(a) >= sizeof(src) || b < 0 || static_cast<size_t>(b) >= sizeof(dst))
            continue;
        int ret = QN_DiagCopyFile(src, dst);
        if (ret != 0 && ret != -ENOENT)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Copy %s failed(%d:%s)\n", src, ret, strerror(-ret));
    }
}
