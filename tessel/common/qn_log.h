// Log modules and the log statement.
//
// Every statement names a log module (id 0-63) and a level. A statement is written when its
// module is registered and its level is at least the module's level (level 6 silences a
// module), within the module's rate limit. It is then handed to the sink that serves the
// module id: sink 0 (ids 0-10 and 63) writes into the process log file, sink 1 (ids 32-34 and
// 62) is the agent's log, sinks 2 and 3 are never installed, and a sink without functions drops
// the statement.
//
// The statements. Each takes a module id, a level, a literal format and its arguments, and
// writes only the caller's own text after the prefix; the format carries its own newline.
//   QN_LOG(Module, Level, Format, ...)        "<QNLog:Error:NETIO>[func:line] text"
//   QN_LOG_NC(Module, Level, Format, ...)     "<QNLog:ErrorNETIO>[func:line] text" (no colon)
//   QN_LOG_SHORT(Module, Level, Format, ...)  "<QNLog:ErrorNETIO> text" (no function and line)
//   QN_LOG_DP(Module, Level, Format, ...)     "<QNLog:Error:DATAPATH:datapath>[func:line] text"
//   QN_LOG_EX(Module, Level, Tag, ThreadText, Prefix, Format, ...)
//       any five-argument prefix below with a chosen tag and thread text (the agent passes the
//       empty tag and QN_LogGetThreadInfo()).
//   QN_LOG_SHORT_EX(Module, Level, Tag, ThreadText, Format, ...)
// Lines of the process log that name no module (the channels' lines, written whatever the
// log modules say) carry the level and the place they were written from:
//   QN_FILE_LOG_AT(ERROR, Format, ...)          "<QNLog:Error:[func:line]text"
//   QN_FILE_LOG_FROM(ERROR, Func, Format, ...)  the same, naming the caller's function Func
// Example:
//   QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_ERROR, "Get NULL packet from queue, Remove=%d, Add=%d\n", r, a);
// The arguments are evaluated only when the gate lets the statement through.
#ifndef QN_LOG_H
#define QN_LOG_H

#include <stdarg.h>
#include <stdint.h>

#include "tessel/common/qn_log_ratelimit.h"
#include "tessel/include/qn_types.h"
#include "tessel/linux-uspace/qn_log_file.h"

// Log module ids of the system.
enum {
    QN_LOG_MOD_ACS = 0,
    QN_LOG_MOD_IPSET = 1,
    QN_LOG_MOD_NETIO = 2,
    QN_LOG_MOD_QNCONN = 3,
    QN_LOG_MOD_DATAPATH = 4,
    QN_LOG_MOD_RATELIMIT = 5,
    QN_LOG_MOD_LSW = 6,
    QN_LOG_MOD_SECURITY = 7,
    QN_LOG_MOD_ENGINE = 8,
    QN_LOG_MOD_SECURITY_ENGINE = 9,
    QN_LOG_MOD_COMM_CLIENT = 32,
    QN_LOG_MOD_AGENT = 62,
    QN_LOG_MOD_DEFAULT = 63,
    QN_LOG_MOD_MAX = 64,
};

// Levels: a statement passes when its level is at least the module's level.
enum {
    QN_LOG_LEVEL_TRACE = 0,
    QN_LOG_LEVEL_DEBUG = 1,
    QN_LOG_LEVEL_INFO = 2,
    QN_LOG_LEVEL_WARN = 3,
    QN_LOG_LEVEL_ERROR = 4,
    QN_LOG_LEVEL_FATAL = 5, // "critical"
    QN_LOG_LEVEL_DISABLE = 6,
};

// Level texts of sink 0 ("<QNLog:Error:...").
#define QN_LOG_TEXT_TRACE "QNLog:Trace"
#define QN_LOG_TEXT_DEBUG "QNLog:Debug"
#define QN_LOG_TEXT_INFO "QNLog:Info"
#define QN_LOG_TEXT_WARN "QNLog:Warn"
#define QN_LOG_TEXT_ERROR "QNLog:Error"
#define QN_LOG_TEXT_FATAL "QNLog:Fatal"

// The tag the datapath's statements pass to their sink.
#define QN_LOG_TAG_DATAPATH "qn"

// Prefixes; each consumes level text, module name, thread text, function and line, except
// QN_LOG_PREFIX_SHORT, which consumes the first three.
#define QN_LOG_PREFIX_COLON "<%s:%s>%s[%s:%d] "
#define QN_LOG_PREFIX_NOCOLON "<%s%s>%s[%s:%d] "
#define QN_LOG_PREFIX_DATAPATH "<%s:%s:datapath>%s[%s:%d] "
#define QN_LOG_PREFIX_SHORT "<%s%s>%s "

typedef struct _QN_LOG_MODULE_STATE {
    uint8_t Module; // equal to the slot index
    uint8_t Level;  // lowest level that passes; read and written atomically
    BOOL ValidFlag; // registered; read and written atomically
    QN_RATELIMIT_STATE_S RateLimit;
    char Name[32];
} QN_LOG_MODULE_STATE_S;

typedef void (*QN_LogFn)(const char *Tag, uint8_t Level, const char *Format, ...) __attribute__((format(printf, 3, 4)));
typedef void (*QN_LogValistFn)(const char *Tag, uint8_t Level, const char *Format, va_list Args)
    __attribute__((format(printf, 3, 0)));
typedef const char *(*QN_LogLevel2LevelStrFn)(uint8_t Level);

typedef struct _QN_LOG_IMPL {
    QN_LogFn Log;
    QN_LogValistFn LogValist;
    QN_LogLevel2LevelStrFn LogLevel2Str;
} QN_LOG_IMPL_S;

typedef enum _QN_LOG_IMP_TYPE {
    QN_LOG_IMP_DATAPATH = 0,
    QN_LOG_IMP_AGENT = 1,
    QN_LOG_IMP_ANDROID_PHONE = 2,
    QN_LOG_IMP_UNKNOW = 3,
    QN_LOG_IMP_MAX = 4,
} QN_LOG_IMP_TYPE;

typedef int32_t (*ListIterator)(void *Arg, QN_LOG_MODULE_STATE_S *State);

extern QN_LOG_MODULE_STATE_S g_QNLogModuleState[QN_LOG_MOD_MAX];
extern QN_LOG_IMPL_S g_QNLogImpl[QN_LOG_IMP_MAX];
extern const char *const g_LogModuleLevelStr[7];

// The gate: whether a statement of Module at Level is to be written. Cheap when it says no:
// a bounds test, two field reads and a compare.
static inline BOOL QN_LogTest(uint8_t Module, uint8_t Level, BOOL IsRateLimited, const char *Function)
{
    if (Module >= QN_LOG_MOD_MAX)
        return FALSE;
    QN_LOG_MODULE_STATE_S *state = &g_QNLogModuleState[Module];
    if (!__atomic_load_n(&state->ValidFlag, __ATOMIC_ACQUIRE))
        return FALSE;
    if (Level < __atomic_load_n(&state->Level, __ATOMIC_RELAXED))
        return FALSE;
    if (!IsRateLimited)
        return TRUE;
    return QN_LogRatelimit(&state->RateLimit, Function);
}

// 0; -22 for an id of 64 or more; -17 when the id is already registered.
int QN_LogModuleRegister(uint8_t Module, const char *Name, uint8_t LogLevel, int32_t Interval, int32_t Burst);
void QN_LogModuleUnregister(uint8_t Module);
// 0; -22 for an id of 64 or more, a level above 6 or an unregistered module.
int QN_LogModuleSetLevel(uint8_t Module, uint8_t LogLevel);
// 0; -22 for an id of 64 or more or an unregistered module. The counters are kept.
int QN_LogModuleSetRatelimit(uint8_t Module, int32_t Interval, int32_t Burst);
// Finds the first registered module whose name begins Name (case-insensitive); returns the
// text after the name and its one-character separator ("acs=4" gives "4"), or nullptr.
const char *QN_LogModuleGetIdByName(const char *Name, uint8_t *ModuleId);
// The module's name; the empty text for unregistered modules and for ids 62 and 63.
const char *QN_LogGetModuleName(uint8_t ModuleId);
void QN_LogModuleScanLists(ListIterator Iterator, void *Arg);
// "trace" ... "disable"; the empty text above 6.
const char *QN_LOGModuleGetLevelStr(uint8_t LogLevel);
QN_LOG_IMPL_S *QN_LogGetImplItem(uint8_t ModuleId);
uint32_t QN_LogModuleId2ImpType(uint32_t ModuleId);
void QN_LogImplInit(uint32_t Type, QN_LogFn Log, QN_LogValistFn LogValist, QN_LogLevel2LevelStrFn LogLevel2Str);

// Installs sink 0, registers "Default" (63) and starts the log configuration commands.
int QN_LogModuleInit(void);
void QN_LogModuleExit(void);

// Sink 0: the process log file.
void QN_Log(const char *Tag, uint8_t Level, const char *Format, ...) __attribute__((format(printf, 3, 4)));
void QN_LogValist(const char *Tag, uint8_t Level, const char *Format, va_list Args)
    __attribute__((format(printf, 3, 0)));
// "QNLog:Trace" ... "QNLog:Fatal"; the empty text from 6 on.
const char *QN_LogLevelStr(uint8_t Level);

// The installed functions of the sink serving a module (read atomically: a sink may be
// installed while other threads log).
static inline QN_LogFn QN_LogGetImplLog(uint8_t ModuleId)
{
    return __atomic_load_n(&QN_LogGetImplItem(ModuleId)->Log, __ATOMIC_ACQUIRE);
}

static inline const char *QN_LogGetImplLevelStr(uint8_t ModuleId, uint8_t Level)
{
    QN_LogLevel2LevelStrFn fn = __atomic_load_n(&QN_LogGetImplItem(ModuleId)->LogLevel2Str, __ATOMIC_ACQUIRE);
    return fn != nullptr ? fn(Level) : "";
}

#define QN_LOG_EX(Module, Level, Tag, ThreadText, Prefix, Format, ...)                                                 \
    do {                                                                                                               \
        const uint8_t qn_log_mod_ = static_cast<uint8_t>(Module);                                                      \
        const uint8_t qn_log_lvl_ = static_cast<uint8_t>(Level);                                                       \
        if (QN_LogTest(qn_log_mod_, qn_log_lvl_, TRUE, __func__)) {                                                    \
            QN_LogFn qn_log_fn_ = QN_LogGetImplLog(qn_log_mod_);                                                       \
            if (qn_log_fn_ != nullptr)                                                                                 \
                qn_log_fn_((Tag), qn_log_lvl_, Prefix Format, QN_LogGetImplLevelStr(qn_log_mod_, qn_log_lvl_),         \
                           QN_LogGetModuleName(qn_log_mod_), (ThreadText), __func__, __LINE__, ##__VA_ARGS__);         \
        }                                                                                                              \
    } while (0)

#define QN_LOG_SHORT_EX(Module, Level, Tag, ThreadText, Format, ...)                                                   \
    do {                                                                                                               \
        const uint8_t qn_log_mod_ = static_cast<uint8_t>(Module);                                                      \
        const uint8_t qn_log_lvl_ = static_cast<uint8_t>(Level);                                                       \
        if (QN_LogTest(qn_log_mod_, qn_log_lvl_, TRUE, __func__)) {                                                    \
            QN_LogFn qn_log_fn_ = QN_LogGetImplLog(qn_log_mod_);                                                       \
            if (qn_log_fn_ != nullptr)                                                                                 \
                qn_log_fn_((Tag), qn_log_lvl_, QN_LOG_PREFIX_SHORT Format,                                             \
                           QN_LogGetImplLevelStr(qn_log_mod_, qn_log_lvl_), QN_LogGetModuleName(qn_log_mod_),          \
                           (ThreadText), ##__VA_ARGS__);                                                               \
        }                                                                                                              \
    } while (0)

#define QN_LOG(Module, Level, Format, ...)                                                                             \
    QN_LOG_EX(Module, Level, QN_LOG_TAG_DATAPATH, "", QN_LOG_PREFIX_COLON, Format, ##__VA_ARGS__)
#define QN_LOG_NC(Module, Level, Format, ...)                                                                          \
    QN_LOG_EX(Module, Level, QN_LOG_TAG_DATAPATH, "", QN_LOG_PREFIX_NOCOLON, Format, ##__VA_ARGS__)
#define QN_LOG_DP(Module, Level, Format, ...)                                                                          \
    QN_LOG_EX(Module, Level, QN_LOG_TAG_DATAPATH, "", QN_LOG_PREFIX_DATAPATH, Format, ##__VA_ARGS__)
#define QN_LOG_SHORT(Module, Level, Format, ...)                                                                       \
    QN_LOG_SHORT_EX(Module, Level, QN_LOG_TAG_DATAPATH, "", Format, ##__VA_ARGS__)

#define QN_FILE_LOG_FROM(LEVEL, Func, Format, ...)                                                                     \
    QN_FileLog("<" QN_LOG_TEXT_##LEVEL ":[%s:%d]" Format, (Func), __LINE__, ##__VA_ARGS__)
#define QN_FILE_LOG_AT(LEVEL, Format, ...) QN_FILE_LOG_FROM(LEVEL, __func__, Format, ##__VA_ARGS__)

#endif
