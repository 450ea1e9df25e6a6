#include "librtc/rtc_client_standin.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <map>
#include <mutex>

#include "librtc/agent_log.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/common/qn_safe_str.h"

namespace {

std::atomic<int> s_AgentLogHandle{-1};
std::atomic<uint8_t> s_AgentInitLevel{QN_LOG_LEVEL_INFO};
char s_AgentLogPath[QN_AGENT_LOG_PATH_LEN];

uint8_t ReadAgentLevel(const char *CpeConfPath)
{
    uint8_t level = QN_LOG_LEVEL_INFO;
    FILE *fp = CpeConfPath != nullptr && CpeConfPath[0] != '\0' ? fopen(CpeConfPath, "re") : nullptr;
    if (fp == nullptr)
        return level;
    static const struct {
        const char *Name;
        uint8_t Level;
    } kLevels[] = {{"debug", QN_LOG_LEVEL_DEBUG},
                   {"info", QN_LOG_LEVEL_INFO},
                   {"warn", QN_LOG_LEVEL_WARN},
                   {"error", QN_LOG_LEVEL_ERROR}};
    char line[256];
    while (fgets(line, sizeof(line), fp) != nullptr) {
        if (strncmp(line, "loglevel=", 9) != 0)
            continue;
        const char *v = line + 9;
        for (const auto &l : kLevels) {
            size_t n = strlen(l.Name);
            if (strncasecmp(v, l.Name, n) == 0 && (v[n] == '\0' || v[n] == '\n' || v[n] == '\r'))
                level = l.Level;
        }
    }
    fclose(fp);
    return level;
}

std::mutex s_RtcLock;
std::map<std::string, QN_CONF_IF> s_Ifs;
std::vector<QN_CONF_LAN> s_Lans;
std::vector<QN_CONF_WAN> s_Wans;
uint32_t s_Counts[QN_RTC_STANDIN_OP_MAX];
int s_Results[QN_RTC_STANDIN_OP_MAX];
std::atomic<BOOL> s_PersistentConf{FALSE};

} // namespace

int QN_AgentFileLogCtor(const char *Path, const char *CpeConfPath)
{
    uint8_t level = ReadAgentLevel(CpeConfPath);
    if (Path == nullptr)
        return -EINVAL;
    size_t len = strlen(Path);
    if (len >= QN_AGENT_LOG_PATH_LEN)
        return -EOVERFLOW;
    QN_SafeStrCopy(s_AgentLogPath, sizeof(s_AgentLogPath), Path);
    int handle = QN_LogFileInit(s_AgentLogPath, static_cast<uint32_t>(len));
    if (handle < 0)
        return -ENOENT;
    int rc = QN_LogModuleRegister(QN_LOG_MOD_AGENT, "Agent", level, 0, 300);
    if (rc != 0) {
        QN_LogFileRelease(handle);
        return rc;
    }
    s_AgentInitLevel.store(level);
    s_AgentLogHandle.store(handle);
    QN_LogImplInit(QN_LOG_IMP_AGENT, _QN_AgentFileLog, _QN_AgentFileLogValist, _QN_AgentLogLevel2Str);
    QN_LogFileSetFileRotate(handle, TRUE);
    return 0;
}

void QN_AgentLogDtor(void)
{
    QN_LogModuleUnregister(QN_LOG_MOD_AGENT);
    int handle = s_AgentLogHandle.exchange(-1);
    if (handle >= 0)
        QN_LogFileRelease(handle);
}

int QN_AgentLogFileSetMaxSize(uint32_t Size)
{
    return QN_LogFileSetMaxFileSize(s_AgentLogHandle.load(), Size);
}

int QN_AgentLogFileSetNum(uint32_t Count)
{
    return QN_LogFileSetFileNum(s_AgentLogHandle.load(), Count);
}

int QN_AgentLogFileSetFileRotate(BOOL Rotate)
{
    return QN_LogFileSetFileRotate(s_AgentLogHandle.load(), Rotate);
}

uint8_t QN_AgentLogGetInitLevel(void)
{
    return s_AgentInitLevel.load();
}

int QN_AgentLogHandle(void)
{
    return s_AgentLogHandle.load();
}

const char *QN_AgentLogGetTag(void)
{
    return "";
}

void _QN_AgentFileLogValist(const char *Tag, uint8_t Level, const char *Format, va_list Args)
{
    (void)Tag;
    (void)Level;
    int handle = s_AgentLogHandle.load();
    if (handle >= 0)
        QN_Log2FileWithVaList(handle, Format, Args);
}

void _QN_AgentFileLog(const char *Tag, uint8_t Level, const char *Format, ...)
{
    va_list args;
    va_start(args, Format);
    _QN_AgentFileLogValist(Tag, Level, Format, args);
    va_end(args);
}

const char *_QN_AgentLogLevel2Str(uint8_t Level)
{
    static const char *const kText[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
    return Level < QN_ARRAY_SIZE(kText) ? kText[Level] : "";
}

void QN_SetPersistentConfEnable(BOOL Enable)
{
    s_PersistentConf.store(Enable);
}

BOOL QN_IsPersistentConfEnable(void)
{
    return s_PersistentConf.load();
}

void QN_SqliteCloseDbHandle(void) {}

int QN_RtcNetioInterfaceAdd(const QN_CONF_IF *Inf)
{
    if (Inf == nullptr)
        return -EINVAL;
    std::lock_guard<std::mutex> g(s_RtcLock);
    int rc = s_Results[QN_RTC_STANDIN_IF_ADD];
    if (rc != 0)
        return rc;
    char name[QN_CONF_IF_NAME_LEN + 1] = {};
    memcpy(name, Inf->CommConf.IfName, QN_CONF_IF_NAME_LEN);
    s_Ifs[name] = *Inf;
    s_Counts[QN_RTC_STANDIN_IF_ADD]++;
    return 0;
}

int QN_RtcNetioInterfaceGet(const char *IfName, QN_CONF_IF *OutIfConf)
{
    if (IfName == nullptr || OutIfConf == nullptr)
        return -EINVAL;
    if (strlen(IfName) >= QN_CONF_IF_NAME_LEN)
        return -EOVERFLOW;
    std::lock_guard<std::mutex> g(s_RtcLock);
    auto it = s_Ifs.find(IfName);
    if (it == s_Ifs.end())
        return -ENOENT;
    *OutIfConf = it->second;
    return 0;
}

int QN_RtcNetioLanAdd(const QN_RTC_NETIO_CONF_LAN *Lan, BOOL IsHistoryPersistentFlag)
{
    (void)IsHistoryPersistentFlag;
    if (Lan == nullptr)
        return -EINVAL;
    std::lock_guard<std::mutex> g(s_RtcLock);
    int rc = s_Results[QN_RTC_STANDIN_LAN_ADD];
    if (rc != 0)
        return rc;
    s_Lans.push_back(Lan->DpLanConf);
    s_Counts[QN_RTC_STANDIN_LAN_ADD]++;
    return 0;
}

int QN_RtcNetioWanAdd(QN_CONF_WAN *Wan, BOOL IsHistoryPersistent)
{
    (void)IsHistoryPersistent;
    if (Wan == nullptr)
        return -EINVAL;
    std::lock_guard<std::mutex> g(s_RtcLock);
    int rc = s_Results[QN_RTC_STANDIN_WAN_ADD];
    if (rc != 0)
        return rc;
    s_Wans.push_back(*Wan);
    s_Counts[QN_RTC_STANDIN_WAN_ADD]++;
    return 0;
}

void QN_RtcStandinReset(void)
{
    std::lock_guard<std::mutex> g(s_RtcLock);
    s_Ifs.clear();
    s_Lans.clear();
    s_Wans.clear();
    memset(s_Counts, 0, sizeof(s_Counts));
    memset(s_Results, 0, sizeof(s_Results));
}

void QN_RtcStandinSetResult(QN_RTC_STANDIN_OP Op, int Result)
{
    std::lock_guard<std::mutex> g(s_RtcLock);
    if (Op < QN_RTC_STANDIN_OP_MAX)
        s_Results[Op] = Result;
}

uint32_t QN_RtcStandinCount(QN_RTC_STANDIN_OP Op)
{
    std::lock_guard<std::mutex> g(s_RtcLock);
    return Op < QN_RTC_STANDIN_OP_MAX ? s_Counts[Op] : 0;
}

std::vector<QN_CONF_LAN> QN_RtcStandinLans(void)
{
    std::lock_guard<std::mutex> g(s_RtcLock);
    return s_Lans;
}

std::vector<QN_CONF_WAN> QN_RtcStandinWans(void)
{
    std::lock_guard<std::mutex> g(s_RtcLock);
    return s_Wans;
}
