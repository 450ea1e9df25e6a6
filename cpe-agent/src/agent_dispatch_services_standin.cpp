#include "cpe-agent/src/agent_dispatch_services.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "librtc/agent_log.h"
#include "tessel/common/qn_safe_str.h"

namespace {

struct AgentFilePath {
    char ConfRoot[QN_AGENT_FILE_PATH_LEN];
    char PidFile[QN_AGENT_FILE_PATH_LEN];
    char BaseConf[QN_AGENT_FILE_PATH_LEN];
    char BaseConfBak[QN_AGENT_FILE_PATH_LEN];
    char EngineConf[QN_AGENT_FILE_PATH_LEN];
    char EngineConfDiff[QN_AGENT_FILE_PATH_LEN];
    char FilterConf[QN_AGENT_FILE_PATH_LEN];
    char PersistPolicyConf[QN_AGENT_FILE_PATH_LEN]; // not used in this layout
    char TempManualConf[QN_AGENT_FILE_PATH_LEN];
};

std::mutex s_PathLock;
AgentFilePath s_Path;

bool JoinPath(char *Out, const char *Root, const char *Name)
{
    return QN_SNPrintf(Out, QN_AGENT_FILE_PATH_LEN, "%s/%s", Root, Name) < QN_AGENT_FILE_PATH_LEN;
}

std::mutex s_CsvrLock;
std::vector<QN_BASE_CONF_CSVR> s_CsvrList;

std::atomic<QN_VPN_SERVICE_CONFIG_FN> s_VpnServiceConfig{nullptr};
std::atomic<const char *> s_PlatformVersion{nullptr};
std::atomic<QN_DP_HEALTH_FN> s_DpHealth{nullptr};
std::atomic<BOOL> s_DevGlobalConfOps{FALSE};
std::atomic<uint32_t> s_ShaperAdds{0};
std::atomic<int> s_ShaperResult{0};

} // namespace

int QN_LinuxAgentFilePathInit(const char *ConfRoot, const char *ProductConfRoot)
{
    (void)ProductConfRoot;
    if (ConfRoot == nullptr || ConfRoot[0] == '\0')
        return -EINVAL;
    std::lock_guard<std::mutex> g(s_PathLock);
    memset(&s_Path, 0, sizeof(s_Path));
    bool ok = QN_SafeStrCopy(s_Path.ConfRoot, QN_AGENT_FILE_PATH_LEN, ConfRoot) < QN_AGENT_FILE_PATH_LEN &&
              JoinPath(s_Path.PidFile, ConfRoot, "agent.pid") && JoinPath(s_Path.BaseConf, ConfRoot, "zovorivu.conf") &&
              JoinPath(s_Path.BaseConfBak, ConfRoot, "zovorivu.conf.bak") &&
              JoinPath(s_Path.EngineConf, ConfRoot, "engine.conf") &&
              JoinPath(s_Path.EngineConfDiff, ConfRoot, "engine.conf.diff") &&
              JoinPath(s_Path.FilterConf, ConfRoot, "filterConfig.conf") &&
              JoinPath(s_Path.TempManualConf, ConfRoot, "TempManual.conf");
    if (!ok) {
        memset(&s_Path, 0, sizeof(s_Path));
        return -EOVERFLOW;
    }
    return 0;
}

void QN_AgentFilePathRelease(void)
{
    std::lock_guard<std::mutex> g(s_PathLock);
    memset(&s_Path, 0, sizeof(s_Path));
}

const char *QN_AgentPathConfRoot(void)
{
    return s_Path.ConfRoot;
}
const char *QN_AgentPathPidFile(void)
{
    return s_Path.PidFile;
}
const char *QN_AgentPathBaseConf(void)
{
    return s_Path.BaseConf;
}
const char *QN_AgentPathBaseConfbak(void)
{
    return s_Path.BaseConfBak;
}
const char *QN_AgentPathEngineConf(void)
{
    return s_Path.EngineConf;
}
const char *QN_AgentPathEngineConfDiff(void)
{
    return s_Path.EngineConfDiff;
}
const char *QN_AgentPathFilterConf(void)
{
    return s_Path.FilterConf;
}
const char *QN_AgentPathPersistPolicyConf(void)
{
    return s_Path.PersistPolicyConf;
}
const char *QN_AgentPathTempManualConfFile(void)
{
    return s_Path.TempManualConf;
}

BOOL QN_IsFileEmpty(const char *FileName)
{
    struct stat st;
    if (FileName == nullptr || stat(FileName, &st) != 0) {
        const char *why = FileName != nullptr ? strerror(errno) : "no file name";
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Cannot get file %s stat : %s.\n", FileName != nullptr ? FileName : "", why);
        return TRUE;
    }
    return st.st_size < 1 ? TRUE : FALSE;
}

int QN_WriteWithFilePath(const char *FilePath, const char *FileContent, size_t FileLen)
{
    if (FilePath == nullptr || (FileContent == nullptr && FileLen != 0))
        return -EINVAL;
    std::string tmp = std::string(FilePath) + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "can't open %s for write ret = %d\n", FilePath, -err);
        return -err;
    }
    int rc = fchmod(fd, 0644) == 0 ? 0 : -errno;
    size_t done = 0;
    while (rc == 0 && done < FileLen) {
        ssize_t n = write(fd, FileContent + done, FileLen - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            rc = -errno;
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "write to %s error:%s\n", FilePath, strerror(-rc));
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (rc == 0 && fsync(fd) != 0)
        rc = -errno;
    if (close(fd) != 0 && rc == 0)
        rc = -errno;
    if (rc == 0 && rename(tmp.c_str(), FilePath) != 0)
        rc = -errno;
    if (rc != 0)
        unlink(tmp.c_str());
    return rc;
}

int QN_AgentCsvrListUpdate(const QN_BASE_CONF_CSVR *List, uint32_t Count)
{
    if (List == nullptr || Count == 0)
        return -EINVAL;
    if (Count > QN_BASE_CONF_CSVR_MAX)
        Count = QN_BASE_CONF_CSVR_MAX;
    std::lock_guard<std::mutex> g(s_CsvrLock);
    s_CsvrList.assign(List, List + Count);
    for (const QN_BASE_CONF_CSVR &c : s_CsvrList)
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Redundancy CommServer set: %s:%d\n", c.CsvrAddr, c.CsvrPort);
    return 0;
}

uint32_t QN_AgentCsvrListGet(QN_BASE_CONF_CSVR *Out, uint32_t Max)
{
    std::lock_guard<std::mutex> g(s_CsvrLock);
    uint32_t n = 0;
    for (; n < s_CsvrList.size() && n < Max; n++)
        Out[n] = s_CsvrList[n];
    return n;
}

void QN_AgentCsvrListClear(void)
{
    std::lock_guard<std::mutex> g(s_CsvrLock);
    s_CsvrList.clear();
}

void QN_AgentSetVpnServiceOps(QN_VPN_SERVICE_CONFIG_FN VpnServiceConfig)
{
    s_VpnServiceConfig.store(VpnServiceConfig);
}

int QN_ConfigVPNServiceSetting(const void *Data, size_t Size)
{
    QN_VPN_SERVICE_CONFIG_FN fn = s_VpnServiceConfig.load();
    if (fn == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_ConfigVPNServiceSetting isn't implemented !\n");
        return -38;
    }
    return fn(Data, Size);
}

void QN_AgentSetVersionOps(const char *PlatformVersion, const char *VersionPath, const char *ISOVersionPath,
                           const char *ThirdPatchVersionPath, const char *DriverPatchVersionPath)
{
    (void)VersionPath;
    (void)ISOVersionPath;
    (void)ThirdPatchVersionPath;
    (void)DriverPatchVersionPath;
    s_PlatformVersion.store(PlatformVersion);
}

const char *QN_AgentGetPlatformVersion(void)
{
    return s_PlatformVersion.load();
}

void QN_AgentSetDpHealthOps(QN_DP_HEALTH_FN Check)
{
    s_DpHealth.store(Check);
}

QN_DP_HEALTH_FN QN_AgentGetDpHealthOps(void)
{
    return s_DpHealth.load();
}

int QN_AgentIsDpProcessRunning(void)
{
    return 1;
}

void QN_AgentSetLinuxDevGlobalConfOps(void)
{
    s_DevGlobalConfOps.store(TRUE);
}

BOOL QN_AgentLinuxDevGlobalConfOpsInstalled(void)
{
    return s_DevGlobalConfOps.load();
}

int QN_ConfigSetDefaultShaper(void)
{
    int rc = s_ShaperResult.load();
    if (rc == 0)
        s_ShaperAdds++;
    return rc;
}

uint32_t QN_ShaperStandinAddCount(void)
{
    return s_ShaperAdds.load();
}

void QN_ShaperStandinSetResult(int Result)
{
    s_ShaperResult.store(Result);
}
