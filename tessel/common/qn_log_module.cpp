#include <errno.h>
#include <string.h>
#include <strings.h>

#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_log_config.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/common/qn_safe_str.h"

QN_LOG_MODULE_STATE_S g_QNLogModuleState[QN_LOG_MOD_MAX];
QN_LOG_IMPL_S g_QNLogImpl[QN_LOG_IMP_MAX];
const char *const g_LogModuleLevelStr[7] = {"trace", "debug", "info", "warning", "error", "critical", "disable"};

namespace {

// Serialises registration and unregistration; exists before the first registration.
QN_MUTEX_T g_QNLogModuleMutexLock = QN_MUTEX_INITIALIZER;

bool IsRegistered(const QN_LOG_MODULE_STATE_S *State)
{
    return __atomic_load_n(&State->ValidFlag, __ATOMIC_ACQUIRE) != FALSE;
}

} // namespace

int QN_LogModuleRegister(uint8_t Module, const char *Name, uint8_t LogLevel, int32_t Interval, int32_t Burst)
{
    if (Module >= QN_LOG_MOD_MAX)
        return -EINVAL;
    QN_MutexGuard guard(&g_QNLogModuleMutexLock);
    QN_LOG_MODULE_STATE_S *state = &g_QNLogModuleState[Module];
    if (IsRegistered(state))
        return -EEXIST;
    // Statements on other threads read the slot without the lock: fill it field by field and
    // publish it by setting ValidFlag last.
    state->Module = Module;
    __atomic_store_n(&state->Level, LogLevel, __ATOMIC_RELAXED);
    memset(state->Name, 0, sizeof(state->Name));
    QN_SafeStrCopy(state->Name, sizeof(state->Name), Name != nullptr ? Name : "");
    QN_LogRatelimitInit(&state->RateLimit, Interval, Burst);
    __atomic_store_n(&state->ValidFlag, TRUE, __ATOMIC_RELEASE);
    QN_FileLog("<QNLog:Info:register %s[%u](%s ratalimit=%u,%u) log module success.\n", state->Name,
               static_cast<unsigned>(Module), QN_LOGModuleGetLevelStr(LogLevel), static_cast<unsigned>(Interval),
               static_cast<unsigned>(Burst));
    return 0;
}

void QN_LogModuleUnregister(uint8_t Module)
{
    if (Module >= QN_LOG_MOD_MAX)
        return;
    QN_MutexGuard guard(&g_QNLogModuleMutexLock);
    QN_LOG_MODULE_STATE_S *state = &g_QNLogModuleState[Module];
    if (!IsRegistered(state))
        return;
    QN_FileLog("<QNLog:Info:unregister %s[%u] log module success.\n", state->Name, static_cast<unsigned>(Module));
    __atomic_store_n(&state->ValidFlag, FALSE, __ATOMIC_RELEASE);
    __atomic_store_n(&state->Level, static_cast<uint8_t>(0), __ATOMIC_RELAXED);
    state->Module = 0;
    QN_LogRatelimitInit(&state->RateLimit, 0, 0);
    memset(state->Name, 0, sizeof(state->Name));
}

int QN_LogModuleSetLevel(uint8_t Module, uint8_t LogLevel)
{
    if (Module >= QN_LOG_MOD_MAX || LogLevel > QN_LOG_LEVEL_DISABLE)
        return -EINVAL;
    QN_LOG_MODULE_STATE_S *state = &g_QNLogModuleState[Module];
    if (!IsRegistered(state))
        return -EINVAL;
    __atomic_store_n(&state->Level, LogLevel, __ATOMIC_RELAXED);
    return 0;
}

int QN_LogModuleSetRatelimit(uint8_t Module, int32_t Interval, int32_t Burst)
{
    if (Module >= QN_LOG_MOD_MAX)
        return -EINVAL;
    QN_LOG_MODULE_STATE_S *state = &g_QNLogModuleState[Module];
    if (!IsRegistered(state))
        return -EINVAL;
    QN_LogRatelimitSet(&state->RateLimit, Interval, Burst);
    return 0;
}

const char *QN_LogModuleGetIdByName(const char *Name, uint8_t *ModuleId)
{
    if (Name == nullptr)
        return nullptr;
    for (unsigned id = 0; id < QN_LOG_MOD_MAX; id++) {
        const QN_LOG_MODULE_STATE_S *state = &g_QNLogModuleState[id];
        if (!IsRegistered(state))
            continue;
        size_t len = strnlen(state->Name, sizeof(state->Name));
        if (len == 0 || strncasecmp(state->Name, Name, len) != 0)
            continue;
        if (ModuleId != nullptr)
            *ModuleId = static_cast<uint8_t>(id);
        // Skip the separator after the name, but never step over the end of the text.
        return Name[len] != '\0' ? Name + len + 1 : Name + len;
    }
    return nullptr;
}

const char *QN_LogGetModuleName(uint8_t ModuleId)
{
    if (ModuleId >= QN_LOG_MOD_MAX || ModuleId == QN_LOG_MOD_AGENT || ModuleId == QN_LOG_MOD_DEFAULT)
        return "";
    const QN_LOG_MODULE_STATE_S *state = &g_QNLogModuleState[ModuleId];
    return IsRegistered(state) ? state->Name : "";
}

void QN_LogModuleScanLists(ListIterator Iterator, void *Arg)
{
    if (Iterator == nullptr)
        return;
    for (unsigned id = 0; id < QN_LOG_MOD_MAX; id++) {
        if (IsRegistered(&g_QNLogModuleState[id]))
            Iterator(Arg, &g_QNLogModuleState[id]);
    }
}

const char *QN_LOGModuleGetLevelStr(uint8_t LogLevel)
{
    return LogLevel < QN_ARRAY_SIZE(g_LogModuleLevelStr) ? g_LogModuleLevelStr[LogLevel] : "";
}

uint32_t QN_LogModuleId2ImpType(uint32_t ModuleId)
{
    if (ModuleId <= 10 || ModuleId == 63)
        return QN_LOG_IMP_DATAPATH;
    if ((ModuleId >= 32 && ModuleId <= 34) || ModuleId == 62)
        return QN_LOG_IMP_AGENT;
    if (ModuleId == 40)
        return QN_LOG_IMP_ANDROID_PHONE;
    return QN_LOG_IMP_UNKNOW;
}

QN_LOG_IMPL_S *QN_LogGetImplItem(uint8_t ModuleId)
{
    return &g_QNLogImpl[QN_LogModuleId2ImpType(ModuleId)];
}

void QN_LogImplInit(uint32_t Type, QN_LogFn Log, QN_LogValistFn LogValist, QN_LogLevel2LevelStrFn LogLevel2Str)
{
    if (Type >= QN_LOG_IMP_MAX)
        return;
    QN_LOG_IMPL_S *impl = &g_QNLogImpl[Type];
    __atomic_store_n(&impl->LogValist, LogValist, __ATOMIC_RELEASE);
    __atomic_store_n(&impl->LogLevel2Str, LogLevel2Str, __ATOMIC_RELEASE);
    __atomic_store_n(&impl->Log, Log, __ATOMIC_RELEASE);
}

const char *QN_LogLevelStr(uint8_t Level)
{
    static const char *const kLevelText[] = {QN_LOG_TEXT_TRACE, QN_LOG_TEXT_DEBUG, QN_LOG_TEXT_INFO,
                                             QN_LOG_TEXT_WARN,  QN_LOG_TEXT_ERROR, QN_LOG_TEXT_FATAL};
    return Level < QN_ARRAY_SIZE(kLevelText) ? kLevelText[Level] : "";
}

void QN_LogValist(const char *Tag, uint8_t Level, const char *Format, va_list Args)
{
    (void)Tag;
    (void)Level;
    QN_FileLogValist(Format, Args);
}

void QN_Log(const char *Tag, uint8_t Level, const char *Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    QN_LogValist(Tag, Level, Format, ap);
    va_end(ap);
}

int QN_LogModuleInit(void)
{
    QN_LogImplInit(QN_LOG_IMP_DATAPATH, QN_Log, QN_LogValist, QN_LogLevelStr);
    int ret = QN_LogModuleRegister(QN_LOG_MOD_DEFAULT, "Default", QN_LOG_LEVEL_INFO, 5, 150);
    if (ret < 0)
        return ret;
    return QN_LogConfigInit();
}

void QN_LogModuleExit(void)
{
    QN_LogConfigExit();
    QN_LogModuleUnregister(QN_LOG_MOD_DEFAULT);
}
