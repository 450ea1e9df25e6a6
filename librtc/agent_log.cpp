#include "librtc/agent_log.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/linux-uspace/qn_trusted_file.h"

namespace {

std::atomic<int> gs_AgentFileLogHandlerId{-1};
std::atomic<uint8_t> gs_AgentInitLogLevel{QN_LOG_LEVEL_DEBUG};
char gs_AgentLogPath[QN_AGENT_LOG_PATH_LEN];

const int32_t kAgentLogInterval = 0;
const int32_t kAgentLogBurst = 300;
const size_t kLevelLineLen = 1024;
// Items of the module change are at most 31 characters.
const uint32_t kItemLen = 32;

int RegisterAgentModule(void)
{
    return QN_LogModuleRegister(QN_LOG_MOD_AGENT, "Agent", gs_AgentInitLogLevel.load(), kAgentLogInterval,
                                kAgentLogBurst);
}

int ListModule(void *Arg, QN_LOG_MODULE_STATE_S *State)
{
    // A failed append of one module is not reported: the listing goes on.
    QN_FlexMsgSetFormatData(static_cast<QN_FLEXIBLE_MSG *>(Arg), "%s(%d,%d,%d)   ", State->Name, State->Level,
                            State->RateLimit.interval, State->RateLimit.burst);
    return 0;
}

// One item "<module>=<level>[,<interval>,<burst>]": TRUE when it was applied whole.
BOOL ApplyModuleItem(const char *Item)
{
    uint8_t module = 0;
    const char *p = QN_LogModuleGetIdByName(Item, &module);
    if (p == nullptr)
        return FALSE;
    int32_t level = 0;
    p = QN_SafeStrGetI32(p, 0, &level);
    if (p == nullptr)
        return FALSE;
    if (level >= 0 && level <= UINT8_MAX)
        QN_LogModuleSetLevel(module, static_cast<uint8_t>(level));
    // The level is applied at once; an item that stops here lacks its rate limit and is
    // reported as a failure, although the level stays set.
    if (*p == '\0')
        return FALSE;
    int32_t interval = 0;
    p = QN_SafeStrGetI32(p + 1, 0, &interval);
    if (p == nullptr || *p == '\0')
        return FALSE;
    int32_t burst = 0;
    if (QN_SafeStrGetI32(p + 1, 0, &burst) == nullptr)
        return FALSE;
    QN_LogModuleSetRatelimit(module, interval, burst);
    return TRUE;
}

} // namespace

const char *QN_AgentLogGetTag(void)
{
    return "";
}

const char *_QN_AgentLogLevel2Str(uint8_t Level)
{
    static const char *const kText[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
    return Level < QN_ARRAY_SIZE(kText) ? kText[Level] : "";
}

void _QN_AgentZovorivuLevel(uint8_t *LogLevel, const char *Path)
{
    if (Path == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Path is NULL\n");
        return;
    }
    if (access(Path, F_OK) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Path does not exist:%s\n", Path);
        return;
    }
    // The file lies in the work folder: one regular file of at most 1 MiB, never through a link,
    // never waited on.
    std::string text;
    const char *why = nullptr;
    if (QN_TrustedFileRead(Path, QN_CONF_FILE_MAX, QN_FILE_TRUST_ANY, &text, &why) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Failed to fopen file Path:%s: %s\n", Path, why);
        return;
    }
    FILE *fp = text.empty() ? nullptr : fmemopen(&text[0], text.size(), "r");
    if (fp == nullptr)
        return;
    static const struct {
        const char *Name;
        uint8_t Level;
    } kLevels[] = {{"debug", QN_LOG_LEVEL_DEBUG},
                   {"info", QN_LOG_LEVEL_INFO},
                   {"warn", QN_LOG_LEVEL_WARN},
                   {"error", QN_LOG_LEVEL_ERROR}};
    char line[kLevelLineLen];
    while (fgets(line, sizeof(line), fp) != nullptr) {
        const char *at = strstr(line, "loglevel=");
        if (at == nullptr)
            continue;
        const char *value = at + strlen("loglevel=");
        for (const auto &l : kLevels) {
            if (strncmp(value, l.Name, strlen(l.Name)) == 0) {
                if (LogLevel != nullptr)
                    *LogLevel = l.Level;
                break;
            }
        }
        break;
    }
    fclose(fp);
}

static void ReadLevelFile(const char *CpeConfPath)
{
    if (CpeConfPath == nullptr)
        return;
    uint8_t level = gs_AgentInitLogLevel.load();
    _QN_AgentZovorivuLevel(&level, CpeConfPath);
    gs_AgentInitLogLevel.store(level);
}

int QN_AgentFileLogCtor(const char *Path, const char *CpeConfPath)
{
    if (Path == nullptr)
        return -EINVAL;
    QN_SafeStrCopy(gs_AgentLogPath, sizeof(gs_AgentLogPath), Path);
    if (strlen(Path) >= sizeof(gs_AgentLogPath))
        return -EOVERFLOW;
    ReadLevelFile(CpeConfPath);
    int handle = QN_LogFileInit(gs_AgentLogPath, static_cast<uint32_t>(strlen(gs_AgentLogPath)));
    if (handle < 0)
        return -ENOENT;
    // A second construction (module 62 taken) releases only its own file: the agent's log that
    // is already open keeps writing.
    int rc = RegisterAgentModule();
    if (rc != 0) {
        QN_LogFileRelease(handle);
        return rc;
    }
    gs_AgentFileLogHandlerId.store(handle);
    QN_LogImplInit(QN_LOG_IMP_AGENT, _QN_AgentFileLog, _QN_AgentFileLogValist, _QN_AgentLogLevel2Str);
    rc = QN_LogFileSetFileRotate(handle, TRUE);
    if (rc != 0) {
        QN_LogModuleUnregister(QN_LOG_MOD_AGENT);
        gs_AgentFileLogHandlerId.store(-1);
        QN_LogFileRelease(handle);
    }
    return rc;
}

int QN_AgentCustomLogCtor(QN_LogFn Log, QN_LogValistFn LogValist, const char *CpeConfPath)
{
    ReadLevelFile(CpeConfPath);
    int rc = RegisterAgentModule();
    if (rc == 0)
        QN_LogImplInit(QN_LOG_IMP_AGENT, Log, LogValist, _QN_AgentLogLevel2Str);
    return rc;
}

void QN_AgentLogDtor(void)
{
    int handle = gs_AgentFileLogHandlerId.exchange(-1);
    // The module goes first, so no statement reaches a handle that is being closed.
    QN_LogModuleUnregister(QN_LOG_MOD_AGENT);
    if (handle != -1)
        QN_LogFileRelease(handle);
}

int QN_AgentLogHandle(void)
{
    return gs_AgentFileLogHandlerId.load();
}

int QN_AgentLogFileSetMaxSize(uint32_t MaxFileSize)
{
    int handle = gs_AgentFileLogHandlerId.load();
    return handle < 0 ? -EINVAL : QN_LogFileSetMaxFileSize(handle, MaxFileSize);
}

int QN_AgentLogFileSetNum(uint32_t FileNum)
{
    int handle = gs_AgentFileLogHandlerId.load();
    return handle < 0 ? -EINVAL : QN_LogFileSetFileNum(handle, FileNum);
}

int QN_AgentLogFileSetFileRotate(BOOL IsRotate)
{
    int handle = gs_AgentFileLogHandlerId.load();
    return handle < 0 ? -EINVAL : QN_LogFileSetFileRotate(handle, IsRotate);
}

uint8_t QN_AgentLogGetLevel(void)
{
    return gs_AgentInitLogLevel.load();
}

uint8_t QN_AgentLogGetInitLevel(void)
{
    return gs_AgentInitLogLevel.load();
}

void QN_AgentLogSetLevel(uint8_t Level)
{
    if (Level > 7)
        return;
    gs_AgentInitLogLevel.store(Level);
    QN_LogModuleSetLevel(QN_LOG_MOD_AGENT, Level);
}

void QN_AgentLogFileCheck(void) {}

void _QN_AgentFileLogValist(const char *Tag, uint8_t Level, const char *Format, va_list Args)
{
    (void)Tag;
    (void)Level;
    int handle = gs_AgentFileLogHandlerId.load();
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

int QN_DumpInfo(const char *Fmt, ...)
{
    QN_LogValistFn fn = __atomic_load_n(&g_QNLogImpl[QN_LOG_IMP_AGENT].LogValist, __ATOMIC_ACQUIRE);
    if (fn == nullptr)
        return 0;
    va_list args;
    va_start(args, Fmt);
    fn(QN_AgentLogGetTag(), QN_LOG_LEVEL_INFO, Fmt, args);
    va_end(args);
    return 0;
}

int QN_AgentLogGetModuleStatusInfo(QN_FLEXIBLE_MSG *Buf)
{
    if (Buf == nullptr || Buf->FlexBuf == nullptr)
        return -EINVAL;
    QN_LogModuleScanLists(ListModule, Buf);
    int rc = QN_FlexMsgSetFormatData(Buf, "\nlevel:");
    for (uint8_t level = QN_LOG_LEVEL_TRACE; rc == 0 && level <= QN_LOG_LEVEL_DISABLE; level++)
        rc = QN_FlexMsgSetFormatData(Buf, " %s(%d)", QN_LOGModuleGetLevelStr(level), level);
    if (rc == 0)
        rc = QN_FlexMsgSetFormatData(Buf, "\nset log level and ratelimit: %s\n", QN_AGENT_LOG_SET_USAGE);
    return rc;
}

int QN_AgentLogSetModuleStatus(const char *Buf, uint16_t Len, QN_FLEXIBLE_MSG *ResultStr)
{
    if (Buf == nullptr || Len == 0)
        return -EINVAL;
    // The text comes from a command-line peer: read only its Len bytes, never past them.
    const std::string text(Buf, strnlen(Buf, Len));
    const char *pos = text.c_str();
    const char *end = pos + text.size();
    char item[kItemLen];
    int rc = 0;
    while (pos < end) {
        const char *next = QN_SafeStrGetStr(pos, item, sizeof(item));
        if (next == nullptr)
            break;
        if (!ApplyModuleItem(item)) {
            rc = -EINVAL;
            break;
        }
        pos = next;
    }
    if (rc != 0 &&
        (ResultStr == nullptr ||
         QN_FlexMsgSetFormatData(ResultStr, "set log level and ratelimit: %s failed!\nthe right format: %s\n", item,
                                 QN_AGENT_LOG_SET_USAGE) != 0))
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Set log level result failed!\n");
    return rc;
}
