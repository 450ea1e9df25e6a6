// Stand-ins for the agent services that the agent core calls until the services module lands:
// pid file, version, file helpers, comm-server switch, controller-silence counter, the
// configuration bypass and statistics commands, and no-op replays toward the datapath.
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

constexpr uint32_t kCategoryMax = 107;

std::atomic<bool> s_ConfigureBypass[kCategoryMax];
std::atomic<uint32_t> g_AgentTimeOuts{0};

std::mutex s_CsvrStateLock;
uint32_t s_CsvrIndex = 0;
QN_BASE_CONF_CSVR s_CsvrCurrent = {};
QN_BASE_CONF_CSVR s_CsvrOriginal = {};
bool s_CsvrCurrentSet = false;
std::atomic<uint32_t> s_CsvrSwitchReason{0};

char s_AgentVersion[64];

std::string RootFile(const char *Name)
{
    const char *root = QN_AgentPathConfRoot();
    if (root == nullptr || root[0] == '\0')
        return std::string();
    return std::string(root) + "/" + Name;
}

const char *StaticPath(char (&Buf)[QN_AGENT_FILE_PATH_LEN], const char *Name)
{
    QN_SafeStrCopy(Buf, sizeof(Buf), RootFile(Name).c_str());
    return Buf;
}

// The server in use: the one chosen by the last switch, else the first of the list.
bool CurrentCsvr(QN_BASE_CONF_CSVR *Out)
{
    QN_BASE_CONF_CSVR list[QN_BASE_CONF_CSVR_MAX];
    uint32_t n = QN_AgentCsvrListGet(list, QN_BASE_CONF_CSVR_MAX);
    if (s_CsvrCurrentSet) {
        *Out = s_CsvrCurrent;
        return true;
    }
    if (n == 0)
        return false;
    *Out = list[0];
    return true;
}

} // namespace

int QN_IsAlreadyRunning(int Fd)
{
    if (flock(Fd, LOCK_EX | LOCK_NB) == 0)
        return 0;
    return errno == EWOULDBLOCK ? 1 : -1;
}

int QN_SetPid(int Fd)
{
    char pid[32];
    int len = snprintf(pid, sizeof(pid), "%u", static_cast<unsigned>(getpid()));
    if (ftruncate(Fd, 0) != 0 || lseek(Fd, 0, SEEK_SET) != 0)
        return -1;
    return write(Fd, pid, static_cast<size_t>(len) + 1) == len + 1 ? 0 : -1;
}

void QN_SetAgentOomScoreAdj(int OomScore)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%u/oom_score_adj", static_cast<unsigned>(getpid()));
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char val[16];
    int len = snprintf(val, sizeof(val), "%d", OomScore);
    if (write(fd, val, static_cast<size_t>(len)) != len)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Write %s failed: %s\n", path, strerror(errno));
    close(fd);
}

int QN_GetAgentRegFilePath(char *Buf, size_t Size)
{
    if (Buf == nullptr || Size == 0)
        return -EINVAL;
    struct {
        const char *Key;
        const char *Val;
    } items[] = {{"ConfRoot", QN_AgentPathConfRoot()},
                 {"PidFile", QN_AgentPathPidFile()},
                 {"BaseConf", QN_AgentPathBaseConf()},
                 {"BaseConfBak", QN_AgentPathBaseConfbak()},
                 {"EngineConf", QN_AgentPathEngineConf()},
                 {"EngineConfDiff", QN_AgentPathEngineConfDiff()},
                 {"FilterConf", QN_AgentPathFilterConf()},
                 {"TempManualConf", QN_AgentPathTempManualConfFile()},
                 {"PlatformVersion", QN_AgentGetPlatformVersion()}};
    size_t used = 0;
    Buf[0] = '\0';
    for (const auto &it : items) {
        if (it.Val == nullptr || it.Val[0] == '\0')
            continue;
        int n = snprintf(Buf + used, Size - used, "%s:%s ", it.Key, it.Val);
        if (n < 0 || static_cast<size_t>(n) >= Size - used)
            return -EOVERFLOW;
        used += static_cast<size_t>(n);
    }
    return 0;
}

int QN_AgentLoadVersion(void)
{
    const char *pv = QN_AgentGetPlatformVersion();
    if (pv == nullptr)
        return -EINVAL;
    if (strcmp(pv, "5.1.1") == 0)
        pv = "6.1.0.1436";
    if (strlen(pv) >= sizeof(s_AgentVersion))
        return -EOVERFLOW;
    QN_SafeStrCopy(s_AgentVersion, sizeof(s_AgentVersion), pv);
    return 0;
}

void QN_AgentVersionDump(void (*Print)(const char *Format, ...))
{
    if (Print == nullptr)
        return;
    Print("%s version: %s, git: %s\n", "zovorivu", s_AgentVersion, "default_branch:f7fc121");
}

const char *QN_AgentVersion(void)
{
    return s_AgentVersion;
}
const char *QN_ThirdPatchVersion(void)
{
    return "";
}
const char *QN_DriverPatchVersion(void)
{
    return "";
}

void QN_AgentInitCsvrRedundancy(void) {}

int QN_LoadModConfigParam(void)
{
    return -ENOENT;
}

int QN_FileCopy(const char *Src, const char *Dst)
{
    if (Src == nullptr || Dst == nullptr)
        return -EINVAL;
    int in = open(Src, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return -errno;
    std::string content;
    char buf[4096];
    ssize_t n;
    while ((n = read(in, buf, sizeof(buf))) > 0)
        content.append(buf, static_cast<size_t>(n));
    int err = n < 0 ? -errno : 0;
    close(in);
    if (err != 0)
        return err;
    return QN_WriteWithFilePath(Dst, content.data(), content.size());
}

int QN_AgentInitAces2Csvr(void)
{
    QN_BASE_CONF_CSVR first;
    if (QN_AgentCsvrListGet(&first, 1) == 0 || first.CsvrPort == 0)
        return -EINVAL;
    return 0;
}

BOOL QN_AgentIsDpHealth(void)
{
    QN_DP_HEALTH_FN fn = QN_AgentGetDpHealthOps();
    return fn != nullptr && fn() != 0 ? TRUE : FALSE;
}

int QN_CheckAndDelPersistentConf(void)
{
    return 0;
}
int QN_AgentSetLocalDeviceId(void)
{
    return 0;
}
int QN_AgentInitShaper(void)
{
    return 0;
}
int QN_AgentRecoverDbPersistentConf(void)
{
    return 0;
}
void QN_AgentSetConnectOrchFlag(unsigned) {}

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

const char *QN_AgentPathVersionFile(void)
{
    return "";
}
const char *QN_AgentPathDiagnoseLogRoot(void)
{
    return "";
}
const char *QN_AgentPathSecureAuthStatusFile(void)
{
    return "";
}
const char *QN_AgentPathPersistentConfDb(void)
{
    static char buf[QN_AGENT_FILE_PATH_LEN];
    return StaticPath(buf, "PersistentConf.db");
}
const char *QN_AgentPathCaFile(void)
{
    static char buf[QN_AGENT_FILE_PATH_LEN];
    return StaticPath(buf, "ca.crt");
}
const char *QN_AgentPathCrtFile(void)
{
    static char buf[QN_AGENT_FILE_PATH_LEN];
    return StaticPath(buf, "client.crt");
}
const char *QN_AgentPathPrivateKey(void)
{
    static char buf[QN_AGENT_FILE_PATH_LEN];
    return StaticPath(buf, "client.key");
}

char *QN_AllocAndGetConf(const char *Path)
{
    if (Path == nullptr || Path[0] == '\0')
        return nullptr;
    int fd = open(Path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    std::string content;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        content.append(buf, static_cast<size_t>(n));
    close(fd);
    if (n < 0 || content.empty())
        return nullptr;
    auto *out = static_cast<char *>(QN_AgentMemZeroAlloc(content.size() + 1));
    if (out != nullptr)
        memcpy(out, content.data(), content.size());
    return out;
}

void QN_FreeConf(char *Conf)
{
    QN_AgentMemFree(Conf);
}

void QN_SetAgentConfigureBypass(uint32_t Category)
{
    if (Category < kCategoryMax)
        s_ConfigureBypass[Category].store(true);
}
void QN_UnsetAgentConfigureBypass(uint32_t Category)
{
    if (Category < kCategoryMax)
        s_ConfigureBypass[Category].store(false);
}
void QN_ClearAgentConfigureBypass(void)
{
    for (std::atomic<bool> &b : s_ConfigureBypass)
        b.store(false);
}
BOOL QN_IsAgentConfigureBypassed(uint32_t Category)
{
    return Category < kCategoryMax && s_ConfigureBypass[Category].load() ? TRUE : FALSE;
}

void QN_ConfigureStatsCmdPrint(QN_CMD_LINE_MSG *Msg)
{
    if (Msg == nullptr)
        return;
    QN_CmdLineReply(Msg->Fd, 0, "%-32s%-16s%-16s%-16s%-16s%-16s\n", "Category", "RecvNum", "FailNum", "BypassNum",
                    "TotalTime(ms)", "Time/recv (ms)");
}

void QN_ConfigureStatsCmdReset(QN_CMD_LINE_MSG *Msg)
{
    if (Msg == nullptr)
        return;
    QN_CmdLineReply(Msg->Fd, 0, "%s rest category stats\n", "zovorivu");
}

BOOL QN_CheckCommuPeerValid(void)
{
    uint32_t n = g_AgentTimeOuts.fetch_add(1) + 1;
    if (QN_GetAgentStatus() == QN_AGENT_STATUS_LOGIN)
        return n < 2 ? TRUE : FALSE;
    return n < 10 ? TRUE : FALSE;
}

void QN_ClearAgentTimeOuts(void)
{
    g_AgentTimeOuts.store(0);
}

uint32_t QN_GetAgentTimeOuts(void)
{
    return g_AgentTimeOuts.load();
}

void QN_AgentCsvrGetCsvrConf(QN_BASE_CONF_CSVR *CsvrInfo)
{
    if (CsvrInfo == nullptr)
        return;
    std::lock_guard<std::mutex> g(s_CsvrStateLock);
    if (!CurrentCsvr(CsvrInfo))
        memset(CsvrInfo, 0, sizeof(*CsvrInfo));
}

void QN_AgentCsvrGetCurrentCsvr(QN_BASE_CONF_CSVR *CsvrInfo)
{
    QN_AgentCsvrGetCsvrConf(CsvrInfo);
}

void QN_AgentCsvrGetOriginalCsvr(QN_BASE_CONF_CSVR *CsvrInfo)
{
    if (CsvrInfo == nullptr)
        return;
    std::lock_guard<std::mutex> g(s_CsvrStateLock);
    *CsvrInfo = s_CsvrOriginal;
}

int QN_AgentCsvrSwitch(void)
{
    QN_BASE_CONF_CSVR list[QN_BASE_CONF_CSVR_MAX];
    uint32_t n = QN_AgentCsvrListGet(list, QN_BASE_CONF_CSVR_MAX);
    std::lock_guard<std::mutex> g(s_CsvrStateLock);
    if (n == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "There are none back commservers\n");
        return -EINVAL;
    }
    QN_BASE_CONF_CSVR cur;
    CurrentCsvr(&cur);
    s_CsvrIndex = (s_CsvrIndex + 1) % n;
    const QN_BASE_CONF_CSVR &next = list[s_CsvrIndex];
    s_CsvrOriginal = cur;
    if (strcmp(next.CsvrAddr, cur.CsvrAddr) == 0 && next.CsvrPort == cur.CsvrPort) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "CommServer currently using %s:%u\n", cur.CsvrAddr, cur.CsvrPort);
        return -EINPROGRESS;
    }
    s_CsvrCurrent = next;
    s_CsvrCurrentSet = true;
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "CommServer switched from %s:%d to %s:%d\n", cur.CsvrAddr, cur.CsvrPort,
                 next.CsvrAddr, next.CsvrPort);
    return 0;
}

void QN_AgentCsvrSetSwitchReason(uint32_t Reason)
{
    s_CsvrSwitchReason.store(Reason);
}
uint32_t QN_AgentCsvrGetSwitchReason(void)
{
    return s_CsvrSwitchReason.load();
}
void QN_AgentCsvrClearSwitchReason(void)
{
    s_CsvrSwitchReason.store(0);
}

int QN_AgentProtectSock(int)
{
    return 0;
}
