#include "service/offline_mode.h"

#include <errno.h>
#include <string.h>

#include "cpe-agent/src/agent_platform.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/quiltnetAgentEngineParam.h"
#include "cpe-agent/src/services/agent_dispatch_services.h"
#include "cpe-agent/src/services/mobile_wan.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/linux-uspace/qn_log_file.h"

int QN_DpOfflineModeSetting(const char *WorkPath, const char *ProductConfPath, const QN_LINUX_FILE_LOG *FileLog)
{
    if (WorkPath == nullptr || ProductConfPath == nullptr) {
        QN_FileLog("<Error>Invalid WorkPath or ProductConfPath\n");
        return -EINVAL;
    }
    int rc = QN_LinuxAgentFilePathInit(WorkPath, ProductConfPath);
    if (rc != 0) {
        QN_FileLog("<Error>QN_LinuxAgentFilePathInit failed(%d):%s\n", -rc, strerror(-rc));
        return rc;
    }
    if (FileLog == nullptr)
        return rc;
    rc = QN_LinuxAgentSetFileLog(FileLog);
    if (rc != 0) {
        QN_FileLog("<Error>QN_AgentLogcatLogCtor failed(%d):%s\n", -rc, strerror(-rc));
        return rc;
    }
    rc = QN_AgentMemModuleRegister();
    if (rc != 0) {
        QN_FileLog("<Error>QN_AgentMemModuleRegister failed(%d):%s\n", -rc, strerror(-rc));
        return rc;
    }
    const char *engineConf = QN_AgentPathEngineConf();
    rc = QN_LoadEngineConf(engineConf);
    if (rc != 0) {
        QN_FileLog("<Error>QN_LoadEngineConf from %s failed(%d):%s\n", engineConf, -rc, strerror(-rc));
        return rc;
    }
    rc = QN_ImcConfClientInit();
    if (rc != 0) {
        QN_FileLog("<Error>QN_ImcConfClientInit failed(%d):%s\n", -rc, strerror(-rc));
        return rc;
    }
    rc = QN_PlatformPersisentSetting();
    if (rc != 0) {
        QN_FileLog("<Error>QN_PlatformPersisentSetting failed(%d):%s\n", -rc, strerror(-rc));
    } else {
        rc = QN_SetEngineParam();
        if (rc != 0)
            QN_FileLog("<Error>Config engine param failed!\n");
    }
    QN_ImcConfClientRelease();
    return rc;
}

void QN_DpOffLineModesettingClear(void) {}
