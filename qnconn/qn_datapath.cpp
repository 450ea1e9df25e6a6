#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include <atomic>

#include "qnconn/datapath_core.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/base/qn_features.h"
#include "qnconn/dp_hooks.h"
#include "qnconn/dp_modules.h"
#include "qnconn/netio/dns_relay.h"
#include "qnconn/netio/ip_frag.h"
#include "qnconn/pipeline/qn_datapath_full_config.h"
#include "qnconn/processor/qn_processor.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_build_revision.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/common/qn_tessel_version.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_time.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"

namespace {

constexpr uint32_t kBigBufSize = 65536;
constexpr uint32_t kVersionTextSize = 512;

QN_TIMER_MODULE_PARAMS_S s_TimerParams;
char s_TesselVersion[128];

// The failure line of a start step: the step's text filled with its code, on the default
// module in the short form, on the DATAPATH module in the datapath form.
void LogStepFailure(uint8_t Module, uint8_t Level, const char *Text, int Ret)
{
    char line[128];
    QN_SNPrintf(line, sizeof(line), Text, Ret);
    if (Module == QN_LOG_MOD_DATAPATH)
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, Level, "%s", line);
    else
        QN_LOG_SHORT(QN_LOG_MOD_DEFAULT, Level, "%s", line);
}

int TesselVersionGet(const char *Format, ...)
{
    va_list args;
    va_start(args, Format);
    uint32_t n = QN_VSNPrintf(s_TesselVersion, sizeof(s_TesselVersion), Format, args);
    va_end(args);
    return static_cast<int>(n);
}

void ShowVersions(void)
{
    char text[kVersionTextSize];
    QN_Versions(text, sizeof(text));
    QN_LOG_SHORT(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO, "%s", text);
}

// The timer thread reads datapath tables (flow aging, reports) under RCU. When the process
// started the timer module before the datapath, the hooks below were not taken: the timer
// thread registers itself on its first expiry instead, which this start waits for.
std::atomic<bool> s_TimerThreadRegistered{false};
QN_TIMER_S s_RcuRegTimer;

void RegisterTimerThread(QN_TIMER_S *Timer)
{
    (void)Timer;
    QN_RcuEnsureThreadRegistered();
    s_TimerThreadRegistered.store(true, std::memory_order_release);
}

void EnsureTimerThreadRegistered(void)
{
    s_TimerThreadRegistered.store(false, std::memory_order_release);
    if (QN_TimerInit(&s_RcuRegTimer, RegisterTimerThread, QN_TIMER_TYPE_SINGLE, 0) != 0 ||
        QN_TimerMod(&s_RcuRegTimer, 0, 1000000) != 0) {
        QN_LOG_SHORT(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "timer thread RCU registration not scheduled\n");
        return;
    }
    uint64_t deadline = QN_GetCurrentMsecs() + 2000;
    while (!s_TimerThreadRegistered.load(std::memory_order_acquire) && QN_GetCurrentMsecs() < deadline) {
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
    }
    QN_TimerDelSync(&s_RcuRegTimer);
}

} // namespace

int QN_DebugInit(void)
{
    return 0;
}

void QN_DebugExit(void) {}

void QN_Versions(char *Buf, uint32_t Size)
{
    if (Buf == nullptr || Size == 0)
        return;
    uint32_t used = QN_SNPrintf(Buf, Size, "QN QNCONN version: %s, git: %s, build: %s %s\n", QN_DP_VERSION,
                                QN_BuildRevision(), __DATE__, __TIME__);
    if (used < Size)
        used += static_cast<uint32_t>(QN_IPSetVersion(Buf + used, Size - used));
    if (used < Size)
        used += static_cast<uint32_t>(QN_AcsNameVersion(Buf + used, Size - used));
    s_TesselVersion[0] = '\0';
    QN_TesselVersionDump(TesselVersionGet);
    if (used < Size)
        QN_SNPrintf(Buf + used, Size - used, "%s", s_TesselVersion);
}

int QN_RcuInit(void)
{
    return 0;
}

void QN_RcuUninit(void) {}

void QN_DatapathRcuRegThread(void)
{
    QN_RcuRegisterThread();
}

void QN_DatapathRcuUnregThread(void)
{
    QN_RcuUnregisterThread();
}

int QN_DpPipelineInit(void)
{
    int ret = QN_LogModuleRegister(QN_LOG_MOD_DATAPATH, "DATAPATH", QN_DefaultLogLevel(), 5, 30);
    if (ret < 0) {
        QN_LOG_SHORT(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Datapath log module register failed(rc: %d)\n", ret);
        return ret;
    }
    struct Step {
        int (*Init)(void);
        void (*Exit)(void);
        const char *Text;
    };
    static const Step steps[] = {
        {QN_DpVpnInit, QN_DpVpnExit, "QN_DpVpnInit failed(rc: %d)\n"},
        {QN_RuleInit, QN_RuleExit, "QN_RuleInit failed(rc: %d)\n"},
        {QN_ExpFlowInit, QN_ExpFlowExit, "QN_ExpFlowInit failed(rc: %d)\n"},
        {QN_PayLoadNatInit, QN_PayLoadNatExit, "QN_PayLoadNatInit failed(rc: %d)\n"},
        {QN_FlowInit, QN_FlowExit, "QN_FlowInit failed(rc: %d)\n"},
        {QN_PolicyProbeInit, QN_PolicyProbeExit, "QN_PolicyProbeInit failed(rc: %d)\n"},
        {QN_DpKeyInit, QN_DpKeyExit, "QN_DpKeyInit failed(rc: %d)\n"},
        {QN_DpReportInit, QN_DpReportExit, "QN_DpReport failed(rc: %d)\n"},
        {QN_DpProbeInit, QN_DpProbeExit, "QN_DpProbeInit failed(rc: %d)\n"},
        {QN_DpConfigInit, QN_DpConfigExit, "QN_DpConfigInit failed(rc: %d)\n"},
        {QN_RuleImcConfInit, QN_RuleImcConfExit, "QN_RuleImcConfInit failed(rc: %d)\n"},
        {QN_FlowImcConfInit, QN_FlowImcConfExit, "QN_FlowImcConfInit failed(rc: %d)\n"},
        {QN_PolicyProbeImcConfInit, QN_PolicyProbeImcConfExit, "QN_PolicyProbeImcConfInit failed(rc: %d)\n"},
        {QN_DpIfImcConfInit, QN_DpIfImcConfExit, "QN_DpIfImcConfInit failed(rc: %d)\n"},
        {QN_DpVpnImcConfInit, QN_DpVpnImcConfExit, "QN_DpVpnImcConfInit failed(rc: %d)\n"},
        {QN_DpProbeImcConfInit, QN_DpProbeImcConfExit, "QN_DpProbeImcConfInit failed(rc: %d)\n"},
    };
    constexpr size_t count = sizeof(steps) / sizeof(steps[0]);
    for (size_t i = 0; i < count; i++) {
        ret = steps[i].Init();
        if (ret < 0) {
            LogStepFailure(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, steps[i].Text, ret);
            for (size_t j = i; j-- > 0;)
                steps[j].Exit();
            QN_LogModuleUnregister(QN_LOG_MOD_DATAPATH);
            return ret;
        }
    }
    QN_DatapathFeatureEnable(QN_DATAPATH_FEATURE_DPP_SECURITY_SERVICE);
    return 0;
}

void QN_DpPipelineExit(void)
{
    QN_DpProbeImcConfExit();
    QN_DpVpnImcConfExit();
    QN_DpIfImcConfExit();
    QN_PolicyProbeImcConfExit();
    QN_FlowImcConfExit();
    QN_RuleImcConfExit();
    QN_DpConfigExit();
    QN_DpProbeExit();
    QN_DpReportExit();
    QN_DpKeyExit();
    QN_PolicyProbeExit();
    QN_FlowExit();
    QN_PayLoadNatExit();
    QN_ExpFlowExit();
    QN_RuleExit();
    QN_DpVpnExit();
    QN_LogModuleUnregister(QN_LOG_MOD_DATAPATH);
}

namespace {

int StartDispatch(void)
{
    uint32_t bigBufs = QN_GetFlowReportNotifyBufCnt();
    if (bigBufs <= 3)
        bigBufs = 4;
    return QN_DispatchServerInit(bigBufs, kBigBufSize);
}

void StopDispatch(void)
{
    QN_DispatchServerExit();
    QN_RcuBarrier();
}

int StartIPSet(void)
{
    int ret = QN_IPSetInit();
    if (ret >= 0)
        QN_DatapathFeatureEnable(QN_DATAPATH_FEATURE_DPP_IPSET_MAX_NUM);
    return ret;
}

int StartRateLimit(void)
{
    return QN_RateLimitInit((g_LowMemMode >> 1) & 1);
}

int StartConn(void)
{
    return QN_ConnInit(g_LowMemMode & 1);
}

int StartSecurity(void)
{
    return QN_IsHostMode() ? QN_SecurityInit() : 0;
}

void StopSecurity(void)
{
    if (QN_IsHostMode())
        QN_SecurityExit();
}

int StartVersions(void)
{
    ShowVersions();
    return 0;
}

struct ModStep {
    int (*Init)(void);
    void (*Undo)(void); // none: nothing to undo
    const char *Text;
    bool Warning;    // logged as a warning, not an error
    bool AnyNonZero; // fails on any non-zero result, not only a negative one
};

const ModStep kModSteps[] = {
    {QN_LogModuleInit, QN_LogModuleExit, "QN_LogModuleInit failed(rc: %d)\n", true, false},
    {QN_WorkQueueInit, QN_WorkQueueExit, "QN_WorkQueueInit failed(rc: %d)\n", true, false},
    {QN_DpFullConfigInit, QN_DpFullConfigExit, "QN_Datapath full config init failed(rc: %d)\n", false, false},
    {StartDispatch, StopDispatch, "QN_DispatchServerInit failed(rc: %d)\n", false, false},
    {QN_ImcConfServerInit, QN_ImcConfServerRelease, "QN_ImcConfServerInit failed(rc: %d)\n", false, false},
    {QN_FeatureListInit, QN_FeatureListRelease, "QN_FeatureListInit failed(rc: %d)\n", false, false},
    {QN_StatsInit, QN_StatsRelease, "QN_StatsInit failed(rc: %d)\n", false, false},
    {StartIPSet, QN_IPSetExit, "QN_IPSetInit failed(rc: %d)\n", false, false},
    {QN_AcsNameInit, QN_AcsNameExit, "QN_AcsNameInit failed(rc: %d)\n", false, false},
    {StartRateLimit, QN_RateLimitExit, "QN_RateLimitInit failed(rc: %d)\n", false, false},
    {QN_RateLimitImcConfInit, QN_RateLimitImcConfExit, "Load RateLimit socket config Test module failed !\n", false,
     true},
    {QN_DpPipelineInit, QN_DpPipelineExit, "QN_DatapathCoreModInit failed(rc: %d)\n", false, false},
    {QN_ConnCryptoModInit, QN_ConnCryptoModExit, "Crypto Mod init failed, ret = %d\n", false, true},
    {StartConn, QN_ConnExit, "QN_ConnInit failed(rc: %d)\n", false, false},
    {QN_ProcessorInit, QN_ProcessorExit, "Quiltnet Processor Init failed(rc: %d)\n", false, false},
    {QN_EngineConfigInit, QN_EngineConfigExit, "QN_EngineConfigInit failed(rc: %d)\n", false, true},
    {QN_OpaquePacketCacheInit, QN_OpaquePacketCacheRelease, "QN_OpaquePacketCacheInit failed(rc: %d)!\n", false, false},
    {QN_NetIoInit, QN_NetIoRelease, "QN_NetIoInit failed(rc: %d)\n", false, false},
    {QN_RuleIfStateNotifyInit, QN_RuleIfStateNotifyExit, "QN_RuleIfStateNotifyInit failed(rc: %d)\n", false, false},
    {StartSecurity, StopSecurity, "QN_SecurityInit faild(rc: %d)\n", false, false},
    {QN_DebugInit, nullptr, "QN_DebugInit failed(rc: %d)\n", false, false},
    {StartVersions, nullptr, nullptr, false, false},
};

} // namespace

int QN_ModInit(void)
{
    g_CpuCoreNum = 1;
    constexpr size_t count = sizeof(kModSteps) / sizeof(kModSteps[0]);
    for (size_t i = 0; i < count; i++) {
        const ModStep &step = kModSteps[i];
        int ret = step.Init();
        bool failed = step.AnyNonZero ? ret != 0 : ret < 0;
        if (!failed)
            continue;
        LogStepFailure(QN_LOG_MOD_DEFAULT, step.Warning ? QN_LOG_LEVEL_WARN : QN_LOG_LEVEL_ERROR, step.Text, ret);
        for (size_t j = i; j-- > 0;) {
            if (kModSteps[j].Undo != nullptr)
                kModSteps[j].Undo();
        }
        // A step that fails with a positive code still fails the start: the callers test for
        // a negative result.
        return ret < 0 ? ret : -EINVAL;
    }
    return 0;
}

void QN_ModRelease(void)
{
    QN_NetIoBypassSet(1);
    QN_LOG_SHORT(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO, "Datapath Exiting..\n");
    // Configuration input stops before any module goes.
    QN_ImcConfServerRelease();
    QN_DispatchServerExit();
    QN_DebugExit();
    StopSecurity();
    QN_RuleIfStateNotifyExit();
    QN_NetIoReleaseStep1();
    QN_EngineConfigExit();
    QN_ProcessorExit();
    // The packet threads have stopped: what the host's start set up beside the packet path goes
    // only now, the held fragments (descriptors whose expiry runs on the timer thread) before the
    // descriptor cache, the DNS relay's tables after the last thread that could read them.
    QN_IpFragExit();
    QN_DnsRelayDestroy();
    QN_ConnExit();
    QN_ConnCryptoModExit();
    QN_DpPipelineExit();
    QN_NetIoReleaseStep2();
    QN_OpaquePacketCacheRelease();
    QN_RateLimitImcConfExit();
    QN_RateLimitExit();
    QN_AcsNameExit();
    QN_IPSetExit();
    QN_StatsRelease();
    QN_FeatureListRelease();
    QN_DpFullConfigExit();
    QN_WorkQueueExit();
    QN_LogModuleExit();
    QN_RcuBarrier();
}

namespace {

bool s_StartedTimerModule = false;

} // namespace

int QN_DatapathInit(void)
{
    // The lower layers reach the upper ones only through these records.
    QN_DpHooksInstall();
    s_TimerParams.InitFunc = QN_RcuRegisterThread;
    s_TimerParams.ExitFunc = QN_RcuUnregisterThread;
    s_TimerParams.Sched = nullptr;
    int ret = QN_RcuInit();
    if (ret != 0)
        return ret;
    QN_RcuRegisterThread();
    bool timerWasUp = g_QNEpollTimerFd >= 0;
    ret = QN_TimerModuleInit(&s_TimerParams);
    if (ret >= 0) {
        s_StartedTimerModule = !timerWasUp;
        // Started earlier without the hooks: its thread registers on a first expiry instead.
        if (timerWasUp)
            EnsureTimerThreadRegistered();
        ret = QN_ModInit();
        if (ret >= 0)
            return 0;
        if (s_StartedTimerModule)
            QN_TimerModuleExit();
    }
    QN_RcuUnregisterThread();
    QN_RcuUninit();
    return ret;
}

void QN_DatapathRelease(void)
{
    QN_ModRelease();
    // A timer module the process started before the datapath stays for the process.
    if (s_StartedTimerModule)
        QN_TimerModuleExit();
    s_StartedTimerModule = false;
    QN_RcuUnregisterThread();
}
