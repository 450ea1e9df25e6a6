#include "cpe-agent/src/agent_platform.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include "cpe-agent/src/agent_entry.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/modules/accessname/access_name_services.h"
#include "cpe-agent/src/modules/lanwan/lan_wan_services.h"
#include "librtc/rtc_client.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_log_file.h"

int QN_LinuxAgentSetFileLog(const QN_LINUX_FILE_LOG *FileLogConf)
{
    if (FileLogConf == nullptr || FileLogConf->LogPathRoot[0] == '\0')
        return -EINVAL;
    char path[QN_LINUX_LOG_PATH_ROOT_LEN];
    if (QN_SNPrintf(path, sizeof(path), "%s/%s", FileLogConf->LogPathRoot, QN_AGENT_LOG_FILE_NAME) >= sizeof(path))
        return -EOVERFLOW;
    int rc = QN_AgentFileLogCtor(path, QN_AgentPathTempManualConfFile());
    if (rc != 0)
        return rc;
    if (FileLogConf->LogMaxSize != 0 && (rc = QN_AgentLogFileSetMaxSize(FileLogConf->LogMaxSize)) != 0)
        return rc;
    if (FileLogConf->LogNum != 0 && (rc = QN_AgentLogFileSetNum(FileLogConf->LogNum)) != 0)
        return rc;
    return QN_AgentLogFileSetFileRotate(TRUE);
}

int QN_LinuxAgentInit(const QN_LINUX_AGENT_PARAMS *Params)
{
    if (Params == nullptr)
        return -EINVAL;
    int rc = QN_LinuxAgentFilePathInit(Params->WorkerDir, Params->ProductConfDir);
    if (rc != 0)
        return rc;
    rc = QN_LinuxAgentSetFileLog(&Params->FileLogConf);
    if (rc != 0) {
        QN_AgentFilePathRelease();
        return rc;
    }

    QN_AgentSetLinuxLanOps();
    QN_AgentSetVersionOps(QN_PLATFORM_VERSION, nullptr, nullptr, nullptr, nullptr);
    QN_AgentSetDpHealthOps(QN_AgentIsDpProcessRunning);
    QN_AgentSetLinuxDevGlobalConfOps();
    QN_AgentStatSetMobileCreateOps();
    QN_AgentSetVpnServiceOps(Params->VpnServiceConfig);

    // The texts are bounded by their fields; a missing terminator is refused, not read past.
    if (memchr(Params->Sn, '\0', sizeof(Params->Sn)) == nullptr ||
        memchr(Params->Token, '\0', sizeof(Params->Token)) == nullptr ||
        memchr(Params->Domains, '\0', sizeof(Params->Domains)) == nullptr)
        rc = -EOVERFLOW;
    if (rc == 0)
        rc = QN_SetMobileDevSn(Params->Sn);
    if (rc == 0)
        rc = QN_SetMobileDevToken(Params->Token);
    if (rc == 0)
        rc = QN_SetMobileUIDomains(Params->Domains);
    if (rc != 0) {
        QN_AgentLogDtor();
        QN_AgentFilePathRelease();
        return rc;
    }

    QN_SetPersistentConfEnable(TRUE);
    QN_AgentSetDbTransOps();
    return 0;
}

void QN_LinuxAgentRelease(void)
{
    QN_SqliteCloseDbHandle();
    QN_AgentLogDtor();
    QN_AgentFilePathRelease();
}

namespace {

// Whether QN_LinuxAgentClientInit registered the agent's log module (and so removes it).
bool s_ClientLogOwned = false;

void ClientLogValist(const char *Tag, uint8_t Level, const char *Format, va_list Args)
{
    (void)Tag;
    (void)Level;
    QN_FileLogValist(Format, Args);
}

void ClientLog(const char *Tag, uint8_t Level, const char *Format, ...)
{
    va_list args;
    va_start(args, Format);
    ClientLogValist(Tag, Level, Format, args);
    va_end(args);
}

} // namespace

int QN_LinuxAgentClientInit(const char *WorkerDir, const char *ProductConfDir)
{
    int rc = QN_LinuxAgentFilePathInit(WorkerDir, ProductConfDir);
    if (rc != 0)
        return rc;
    s_ClientLogOwned = QN_AgentCustomLogCtor(ClientLog, ClientLogValist, nullptr) == 0;
    return 0;
}

void QN_LinuxAgentClientRelease(void)
{
    if (s_ClientLogOwned)
        QN_AgentLogDtor();
    s_ClientLogOwned = false;
    QN_AgentFilePathRelease();
}

QN_STATS_REPORT_HEAD *QN_PlatformGetStatsBufHead(QN_STATS_BUF_TYPE Type)
{
    return _QN_StatsGetBufHead(static_cast<uint32_t>(Type));
}

int QN_PlatformGetPackageVersion(char *Version, uint32_t Size)
{
    if (Version == nullptr || Size == 0)
        return -EINVAL;
    QN_SafeStrCopy(Version, Size, QN_PACKAGE_VERSION);
    return 0;
}
