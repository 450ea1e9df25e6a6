#include "engine/platform/quiltnetBaseEngine.h"

#include <string.h>
#include <syslog.h>

#include "engine/platform/orvio.h"
#include "engine/platform/quiltnetDpConfEngine.h"
#include "engine/platform/quiltnetBaseCfg.h"
#include "engine/platform/quiltnetBaseIo.h"
#include "engine/platform/quiltnetBaseLtt.h"
#include "engine/private/orvexEngineTcpTunnelTx.h"
#include "tessel/common/qn_build_revision.h"

const char *ORV_ORVEXREV = nullptr;
ORV_OPAQUE_ENGINE *gOrvOpaqueEngine = nullptr;

namespace {

QN_ENGINE_PARAMS s_EngineParams = {0, 32, 0, 0, 32, 8};
QN_THREAD_T s_EngineThread;
QN_MUTEX_T s_EngineSyncLock;
QN_SIG_EVENT_T s_EngineSyncSigEvent;

} // namespace

QN_ENGINE_PARAMS QN_BaseEngineParams(void)
{
    return s_EngineParams;
}

void QN_BaseEngineSetPmtuTimeout(uint32_t TimeoutMS)
{
    s_EngineParams.PmtuTimeoutMS = TimeoutMS;
}

void QN_BaseEngineSetPacketPoolSize(uint32_t SizeKP)
{
    s_EngineParams.PacketPoolSizeKP = SizeKP;
}

uint32_t QN_BaseEngineGetPmtuTimeout(void)
{
    return s_EngineParams.PmtuTimeoutMS;
}

void QN_BaseEngineFillCoreParams(const QN_ENGINE_PARAMS *Params, ORV_ENGINE_PARAMS *Out)
{
    uint32_t x = Params->PacketPoolSizeKP * 16;
    x = x < 1024 ? x : 1024;
    Out->PacketPoolSize = Params->PacketPoolSizeKP * 1024;
    Out->PacketPoolLowThreshold = x - 1;
    Out->PacketPoolHighThreshold = 2 * x + 1;
    Out->LttPacketPoolSize = Params->LttPacketPoolSizeKP * 1024;
    Out->FlowHashSize = 4096;
    Out->MaxNumOfFlows = 16384;
    Out->MaxNumOfAccFlows = 1024;
    Out->MaxNumOfLTTv2Tunnels = Params->MaxNumOfLTTv2Tunnels;
    Out->MaxNumOfCompFlows = 0;
    Out->SchdQueueSize = 2048;
    Out->MinSysTimeoutUS = 1000;
    Out->MaxNumOfIpReasPackets = 128;
}

int QN_BaseEngineInit(void)
{
    QN_MutexInit(&s_EngineSyncLock);
    QN_SignalEventInit(&s_EngineSyncSigEvent);
    ORV_BaseCfgInit();
    QN_DpConfEngineInit();
    ORV_BaseCfgTextInit();
    QN_BaseLttEventsInit();
    syslog(LOG_NOTICE,
           "<QNLog:Info>g_EngineNum = %d packet_pool_size = %u ltt_packet_pool_size = %u pmtu_timeout_ms = %u\n",
           QN_BaseGetEngineNum(), s_EngineParams.PacketPoolSizeKP, s_EngineParams.LttPacketPoolSizeKP,
           s_EngineParams.PmtuTimeoutMS);
    syslog(LOG_NOTICE, "<QNLog:Info> User-Mode Engine 3.12.8.0 (Build Time: %s - %s)\n", __DATE__, __TIME__);
    // The engine is built from this tree: its revision is the build's, and a build without one
    // logs none.
    const char *rev = QN_BuildRevision();
    if (rev[0] != '\0')
        ORV_ORVEXREV = rev;
    if (ORV_ORVEXREV)
        syslog(LOG_NOTICE, "<QNLog:Info> Revision: %s\n", ORV_ORVEXREV);
    return 0;
}

int orvexLttIfInit(ORV_OPAQUE_ENGINE *OpaqueEngine)
{
    const ORV_STATUS st = ORV_EngineLttSetCallback(OpaqueEngine->Engine, nullptr);
    if (ORV_StatusIsFailure(st)) {
        syslog(LOG_ERR, "<QNLog:Error> engine set ltt callback failed(ret = %d)\n", static_cast<int>(st));
        return static_cast<int>(st);
    }
    // Tunnel records reach the platform's encryption and come back through these two.
    const QN_ENGINE_PLATFORM_OPS *ops = QN_EnginePlatformOps();
    if (ops && ops->AsyncCryptInit)
        ops->AsyncCryptInit(
            OpaqueEngine, [](QN_OPAQUE_PACKET *P, void *Ctx) { (void)ORV_ELttCryptEncapCallback(P, Ctx); },
            [](QN_OPAQUE_PACKET *P, void *Ctx) { (void)ORV_ELttCryptDecapCallback(P, Ctx); });
    if (OpaqueEngine->EngineId == 0)
        syslog(LOG_NOTICE, "<QNLog:Info> ltt: register hook\n");
    return 0;
}

void orvexLttIfRelease(ORV_OPAQUE_ENGINE *OpaqueEngine)
{
    const QN_ENGINE_PLATFORM_OPS *ops = QN_EnginePlatformOps();
    if (ops && ops->AsyncCryptUninit)
        ops->AsyncCryptUninit(OpaqueEngine);
    if (OpaqueEngine->EngineId == 0)
        syslog(LOG_NOTICE, "<QNLog:Info> ltt: release hook\n");
}

ORV_OPAQUE_ENGINE *QN_OpaqueEngineCreate(uint32_t EngineId, QN_ENGINE_PARAMS *Params)
{
    ORV_ECfg.SmBurstMS = 64;
    ORV_ECfg.SmMinBpms = 128;
    ORV_ECfg.TcpFlags = ORV_ETCP_FLAG_SAFE_BYPASS | ORV_ETCP_FLAG_BYPASS_NOSACK | ORV_ETCP_FLAG_NO_PROBE |
                        ORV_ETCP_FLAG_LTT_V2 | ORV_ETCP_FLAG_LTT_DELAY_OPT | ORV_ETCP_FLAG_LTT_CLIENT;
    // An accelerated connection keeps its data until the far engine acknowledges it through the
    // tunnel: its queues hold a path's bandwidth-delay product, 1 Gbit/s over about 50 ms.
    ORV_ECfg.L2WLinkLimitMin = 32;
    ORV_ECfg.L2WLinkLimitMax = 4096;
    ORV_ECfg.W2LLinkLimitMin = 32;
    ORV_ECfg.W2LLinkLimitMax = 4096;
    if (Params->PmtuTimeoutMS != 0xffffffffu)
        ORV_ECfg.PmtuTimeoutMS = Params->PmtuTimeoutMS;

    auto *oe = static_cast<ORV_OPAQUE_ENGINE *>(ORV_BaseMemAllocZero(sizeof(ORV_OPAQUE_ENGINE)));
    if (!oe) {
        syslog(LOG_ERR, "<QNLog:Error> [%s:%d] calloc opaque engine failed(size = %zu)\n", __func__, __LINE__,
               sizeof(ORV_OPAQUE_ENGINE));
        return nullptr;
    }
    QN_BaseEngineFillCoreParams(Params, &oe->Param);
    oe->EngineId = static_cast<uint8_t>(EngineId);
    oe->EngineCfg = &ORV_ECfg;
    gOrvOpaqueEngine = oe;
    QN_EnginePlatformSetClockEngine(oe);
    oe->PreMsTick = 0;
    oe->PreUsTick = 0;
    ORV_BaseGetMilliSecondTicks(); // the baselines: the first reading only sets them
    ORV_BaseGetMicroSecondTicks();
    oe->MsTick = oe->UsTick = 0;
    oe->EventTime = oe->MsTick;

    ORV_ENGINE *engine = nullptr;
    ORV_STATUS st = ORV_EngineCreateEngine(&oe->Param, oe, &engine);
    if (ORV_StatusIsFailure(st)) {
        syslog(LOG_ERR, "<QNLog:Error> [%s:%d] ORV_EngineCreateEngine failed(ret = 0x%X)\n", __func__, __LINE__, st);
        ORV_BaseMemFree(oe);
        return nullptr;
    }
    oe->Engine = engine;
    oe->PcapFileTotalNum = 2;
    oe->PcapFileSize = 100000000;
    oe->PcapPacketSize = 128;
    oe->PcapLanFd = oe->PcapWanFd = -1;
    oe->DisplayLevel = 10;
    oe->IsTcpOnly = 1;
    oe->AllowGRE = 0;
    oe->Flags = ORV_ENGINE_FLAG_DOWN_CTRL | ORV_ENGINE_FLAG_FLOW_CTRL | ORV_ENGINE_FLAG_TRACK_LOSS;
    ORV_EngineSetEngineFlags(engine, oe->Flags);
    st = ORV_EngineStartEngine(engine);
    if (ORV_StatusIsFailure(st)) {
        syslog(LOG_ERR, "<QNLog:Error> [%s:%d] ORV_EngineStartEngine failed(ret = 0x%X)\n", __func__, __LINE__, st);
        ORV_EngineDestroyEngine(engine);
        ORV_BaseMemFree(oe);
        return nullptr;
    }
    ORV_BaseEngineCfgInit(oe);
    const int ret = orvexLttIfInit(oe);
    if (ret == 0) {
        ORV_BaseIoRef(oe);
        if (oe->EngineId == 0)
            QN_BaseIoInit();
        return oe;
    }
    if (ret < 0)
        syslog(LOG_ERR, "<QNLog:Error> [%s:%d] orvexLttIfInit failed(ret = 0x%X)\n", __func__, __LINE__,
               static_cast<unsigned>(ret));
    else
        orvexLttIfRelease(oe);
    ORV_BaseEngineCfgRelease(oe);
    ORV_EngineStopEngine(engine);
    ORV_EngineDestroyEngine(engine);
    ORV_BaseMemFree(oe);
    return nullptr;
}

void QN_OpaqueEngineDestroy(ORV_OPAQUE_ENGINE *OpaqueEngine)
{
    if (!OpaqueEngine)
        return;
    ORV_BaseIoDeref(OpaqueEngine);
    if (OpaqueEngine->EngineId == 0)
        QN_BaseIoRelease();
    orvexLttIfRelease(OpaqueEngine);
    ORV_BaseEngineCfgRelease(OpaqueEngine);
    if (OpaqueEngine->Engine) {
        ORV_EngineStopEngine(OpaqueEngine->Engine);
        ORV_EngineDestroyEngine(OpaqueEngine->Engine);
    }
    if (gOrvOpaqueEngine == OpaqueEngine) {
        gOrvOpaqueEngine = nullptr;
        QN_EnginePlatformSetClockEngine(nullptr);
    }
    ORV_BaseMemFree(OpaqueEngine);
}

ORV_ENGINE *QN_BaseEngineCreate(uint32_t EngineId, uint32_t, uint32_t LttMaxNum, ORV_OPAQUE_ENGINE **OpaqueEngine)
{
    const int before = QN_BaseGetEngineNum();
    ORV_OPAQUE_ENGINE *const previous = gOrvOpaqueEngine;
    s_EngineParams.EngineId = EngineId;
    s_EngineParams.MaxNumOfLTTv2Tunnels = LttMaxNum;
    ORV_OPAQUE_ENGINE *oe = QN_OpaqueEngineCreate(EngineId, &s_EngineParams);
    if (!oe) {
        syslog(LOG_ERR, "<QNLog:Error> failed to initialize engine.\n");
        return nullptr;
    }
    syslog(LOG_NOTICE, "<QNLog:Info> [%s:%d]created engine(%u) successfully.\n", __func__, __LINE__, EngineId);
    const int now = QN_BaseGetEngineNum();
    if (now == before) {
        syslog(LOG_ERR, "<QNLog:Error> create engine failed(engineNum = %d - %d).\n", now, before);
        // Nobody could reach it through the registry: it must not stay behind running.
        QN_OpaqueEngineDestroy(oe);
        gOrvOpaqueEngine = previous; // the engines that run keep their clocks
        QN_EnginePlatformSetClockEngine(previous);
        return nullptr;
    }
    *OpaqueEngine = oe;
    return oe->Engine;
}

void QN_BaseEngineCloseEvents(ORV_OPAQUE_ENGINE *OpaqueEngine)
{
    ORV_BaseEngineCfgClose(OpaqueEngine);
}

void QN_BaseEngineDestroy(uint32_t EngineId)
{
    syslog(LOG_NOTICE, "<QNLog:Info> [%s:%d]start to stop engine(%u) thread...\n", __func__, __LINE__, EngineId);
    s_EngineThread.IsStop.store(1);
    ORV_OPAQUE_ENGINE *oe = orvexEngineHashByID(EngineId);
    if (oe)
        QN_OpaqueEngineDestroy(oe);
    QN_BaseThreadStop(&s_EngineThread);
    syslog(LOG_NOTICE, "<QNLog:Info> [%s:%d]engine(%u) thread stopped...\n", __func__, __LINE__, EngineId);
}

void QN_BaseEngineRelease(void)
{
    for (int id = 0; id < QN_BaseGetEngineNum(); id++) {
        QN_BaseEngineDestroy(static_cast<uint32_t>(id));
        syslog(LOG_NOTICE, "<QNLog:Info> OrvEx Engine(%d) terminated\n", id);
    }
    ORV_BaseCfgRelease();
    QN_MutexDestroy(&s_EngineSyncLock);
    QN_SignalEventDestroy(&s_EngineSyncSigEvent);
}

void QN_BaseFastTxChecksum(QN_OPAQUE_PACKET *Packet, BOOL)
{
    ORV_TxChecksum(Packet);
}

uint32_t QN_EngineGetNextTimeStamp(ORV_OPAQUE_ENGINE *OpaqueEngine, uint32_t TimeoutMs)
{
    return OpaqueEngine->MsTick + (TimeoutMs < 1000 ? TimeoutMs : 1000);
}

uint32_t QN_NextTimeoutMS(ORV_OPAQUE_ENGINE *OpaqueEngine)
{
    const int32_t d = static_cast<int32_t>(OpaqueEngine->EventTime - OpaqueEngine->MsTick);
    if (d > 0)
        return d < 1000 ? static_cast<uint32_t>(d) : 1000u;
    return 1;
}
void QN_BaseEnginePreRelease(void) {}
