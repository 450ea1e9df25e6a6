#include "tessel/common/dispatch_server.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_log_config.h"
#include "tessel/common/qn_safe_str.h"

namespace {

// Tokens of 32 characters or more end the parsing.
constexpr uint32_t kTokenMax = 32;

// The payload as a terminated text. Length stays below Size, so the terminator always fits;
// a header-only frame has the empty text.
const char *PayloadText(QN_DISPATCH_DESC *Desc)
{
    QN_DISPATCH_HDR *hdr = QN_DispatchHeader(Desc);
    if (hdr->Length < QN_DISPATCH_HDR_LEN || hdr->Length >= Desc->Size)
        return "";
    Desc->Buff[hdr->Length] = '\0';
    return QN_DispatchPayload(Desc);
}

void _QN_LogConfig(QN_DISPATCH_DESC *Desc)
{
    const char *pos = PayloadText(Desc);
    char token[kTokenMax];
    for (;;) {
        const char *next = QN_SafeStrGetStr(pos, token, kTokenMax);
        if (next == nullptr)
            break;
        pos = next;

        uint8_t module = 0;
        const char *p = QN_LogModuleGetIdByName(token, &module);
        if (p == nullptr)
            break; // an unknown name ends the command: what follows is not applied
        int32_t level = 0;
        const char *q = QN_SafeStrGetI32(p, 0, &level);
        if (q == nullptr)
            continue;
        (void)QN_LogModuleSetLevel(module, static_cast<uint8_t>(level)); // above 6 is refused there
        if (*q == '\0')
            continue;
        int32_t interval = 0;
        const char *r = QN_SafeStrGetI32(q + 1, 0, &interval);
        if (r == nullptr || *r == '\0')
            continue;
        int32_t burst = 0;
        if (QN_SafeStrGetI32(r + 1, 0, &burst) != nullptr)
            (void)QN_LogModuleSetRatelimit(module, interval, burst);
    }
    QN_DispatchSetRetCode(Desc, 0);
}

int32_t ListModule(void *Arg, QN_LOG_MODULE_STATE_S *State)
{
    auto *desc = static_cast<QN_DISPATCH_DESC *>(Arg);
    const char *name = State->Module == QN_LOG_MOD_DEFAULT ? "Default" : State->Name;
    (void)QN_DispatchPrintf(desc, "%s(%d,%d,%d)   ", name, __atomic_load_n(&State->Level, __ATOMIC_RELAXED),
                            __atomic_load_n(&State->RateLimit.interval, __ATOMIC_RELAXED),
                            __atomic_load_n(&State->RateLimit.burst, __ATOMIC_RELAXED));
    return 0;
}

void _QN_LogConfigGet(QN_DISPATCH_DESC *Desc)
{
    QN_LogModuleScanLists(ListModule, Desc);
    (void)QN_DispatchPrintf(Desc, "\n");
    (void)QN_DispatchPrintf(Desc, "\nlevel:");
    for (uint8_t level = QN_LOG_LEVEL_TRACE; level <= QN_LOG_LEVEL_DISABLE; level++)
        (void)QN_DispatchPrintf(Desc, " %s(%d)", QN_LOGModuleGetLevelStr(level), level);
    (void)QN_DispatchPrintf(Desc, "\n");
    (void)QN_DispatchPrintf(Desc, "set log level and ratelimit: echo \"<module>\"=<loglevel[,interval,burst]>\n");
}

} // namespace

QN_DISPATCH_DESC *_QN_LogConfigFunc(QN_DISPATCH_DESC *Desc)
{
    if (Desc == nullptr || Desc->Buff == nullptr)
        return Desc;
    switch (QN_DispatchHeader(Desc)->Type) {
    case QN_DISPATCH_TYPE_LOG_CONFIG:
        _QN_LogConfig(Desc);
        break;
    case QN_DISPATCH_TYPE_LOG_GET:
        _QN_LogConfigGet(Desc);
        break;
    default:
        QN_DispatchSetRetCode(Desc, -22);
        break;
    }
    return Desc;
}

int QN_LogConfigInit(void)
{
    return QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_LOG, _QN_LogConfigFunc);
}

void QN_LogConfigExit(void)
{
    QN_DispatchDelModuleFunc(QN_DISPATCH_MOD_LOG, _QN_LogConfigFunc);
}
