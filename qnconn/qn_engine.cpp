// The engine instances: one per CPU of the engine mask, created at datapath start, each fed by
// two rings (LAN to WAN, WAN to LAN) that any datapath thread fills and only the engine's
// processor thread drains. The engine's output goes back to the LAN or WAN, or to the tunnel
// connection layer, by the interface number the engine gives it.
#include "qnconn/qn_engine.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "engine/private/orvexEngineFlow.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/base/qn_features.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_engine_attr.h"
#include "qnconn/conn/qn_conn_esp.h"
#include "qnconn/conn/qn_conn_ltt.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/netio/pkt_hdr.h"
#include "qnconn/netio/qn_netio_xmit.h"
#include "qnconn/processor/qn_processor.h"
#include "qnconn/processor/qn_worker_txq.h"
#include "qnconn/qos/qn_ratelimit.h"
#include "qnconn/qos/shaper_stats.h"
#include "qnconn/qn_engineltt_event.h"
#include "qnconn/rule/rule_settings.h"
#include "tessel/common/checksum.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/toeplitz.h"
#include "tessel/linux-uspace/qn_bitset.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_time.h"

#define ENG_LOG(Level, ...) QN_LOG(QN_LOG_MOD_ENGINE, Level, __VA_ARGS__)

const char *g_EngineOnCpuList = nullptr;
uint64_t g_EngineFullMap[2];
uint32_t g_LttMaxNum = 1024;

namespace {

struct QN_QUEUE {
    QN_SPINLOCK_T Lock;
    uint32_t AddIdx;
    std::atomic<uint32_t> RemoveIdx;
    QN_OPAQUE_PACKET *Slot[QN_ENGINE_QUEUE_SIZE];
};

} // namespace

struct _QN_ENGINE_CTX {
    uint8_t EngineId;
    uint8_t CpuId;
    struct _ORV_OPAQUE_ENGINE *OpaqueEngine;
    struct _ORV_ENGINE *Engine;
    // Written by the engine's worker only; read by the statistics commands on their own threads.
    std::atomic<uint32_t> NextEventMs;
    QN_QUEUE *Queue[2];
    std::atomic<int32_t> RefCnt;
    std::atomic<uint64_t> GetCnt[2];
    std::atomic<uint64_t> RemoteCnt[2];
    std::atomic<uint64_t> InsertCnt[2];
    std::atomic<uint32_t> DropCnt;
};

namespace {

constexpr uint32_t kMaxEngines = 128;
constexpr uint32_t kFeatureEngineMultiLtt = 21;

// What the engine reaches of the datapath; declared ahead of the functions it names.
int LttIfDeriveFlowCtx(QN_OPAQUE_PACKET *Packet, uint32_t TunnelIfIndex, ORV_TRANSIT *Out);
// The engine's question about a tunnel flow, answered by the connection that owns it.
int LttQueryCfg(struct _ORV_OPAQUE_ENGINE *, const ORV_FLOW_KEY_I *Key, ORV_LTT_CFG *Cfg)
{
    return QN_ConnGetAttrByFlow(Key, Cfg);
}
uint32_t RateLimitIsThrottle(uint32_t Mid)
{
    return QN_RateLimitIsThrottle(Mid) != 0 ? 1U : 0U;
}
void EventPosted(uint8_t EngineId)
{
    const uint8_t cpu = QN_EngineGetCpuId(EngineId);
    // Engines driven without processors (tools, tests) are run by their driver.
    QN_PROCESSOR *p = cpu != 255 ? QN_ProcessorGet(cpu) : nullptr;
    if (p == nullptr)
        return;
    QN_ProcessorPut(p);
    QN_ProcessorSched(cpu, QN_PROCESSOR_TASK_ENGINE);
}
const QN_ENGINE_PLATFORM_OPS kPlatformOps = {
    QN_BaseSendPacket,
    QN_FlowThrottle,
    RateLimitIsThrottle,
    QN_WanLanGetSmallestMtu,
    nullptr,
    nullptr,
    nullptr,
    QN_EngineAsynEventResultCallbackFn,
    LttIfDeriveFlowCtx,
    QN_NetIoPcapDirRootGet,
    ORV_BaseAsyncCryptInit,
    ORV_BaseAsyncCryptUninit,
    ORV_BaseAsyncCryptEncap,
    ORV_BaseAsyncCryptDecap,
    LttQueryCfg,
    EventPosted,
};
QN_ENGINE_CTX *gs_Engine[kMaxEngines];
uint8_t gs_EngineNum = 0;
QN_SPINLOCK_T gs_EngineArrLock;
std::once_flag gs_EngineArrLockOnce;
bool gs_BaseEngineIsInited = false;
int g_EngMemModId = -1;

uint32_t NowMs()
{
    return static_cast<uint32_t>(QN_GetCurrentMsecs());
}

// ---- the rings ----

QN_QUEUE *QN_QueueInit()
{
    auto *q = static_cast<QN_QUEUE *>(QN_VmemZeroAlloc(QN_ProcessorMemModId(), sizeof(QN_QUEUE)));
    if (q)
        QN_SpinlockInit(&q->Lock);
    return q;
}

uint32_t QueueLen(const QN_QUEUE *Q)
{
    const uint32_t add = __atomic_load_n(&Q->AddIdx, __ATOMIC_ACQUIRE);
    const uint32_t rem = Q->RemoveIdx.load(std::memory_order_acquire);
    return (add + QN_ENGINE_QUEUE_SIZE - rem) % QN_ENGINE_QUEUE_SIZE;
}

int QN_QueueInsert(QN_OPAQUE_PACKET *Pkt, QN_QUEUE *Q, uint32_t Reserve)
{
    QN_SpinLock_BH(&Q->Lock);
    const uint32_t add = Q->AddIdx;
    const uint32_t rem = Q->RemoveIdx.load(std::memory_order_acquire);
    uint32_t free = rem - add;
    if (add >= rem)
        free += QN_ENGINE_QUEUE_SIZE;
    if (free < Reserve) {
        QN_SpinUnlock_BH(&Q->Lock);
        return 0;
    }
    Q->Slot[add] = Pkt;
    __atomic_store_n(&Q->AddIdx, (add + 1) % QN_ENGINE_QUEUE_SIZE, __ATOMIC_RELEASE);
    QN_SpinUnlock_BH(&Q->Lock);
    return 1;
}

// Only the engine's worker takes from a ring, so no lock is needed here.
QN_OPAQUE_PACKET *QN_QueueGetOnePacket(QN_QUEUE *Q)
{
    const uint32_t rem = Q->RemoveIdx.load(std::memory_order_relaxed);
    const uint32_t add = __atomic_load_n(&Q->AddIdx, __ATOMIC_ACQUIRE);
    if (rem == add)
        return nullptr;
    QN_OPAQUE_PACKET *p = Q->Slot[rem];
    Q->Slot[rem] = nullptr;
    Q->RemoveIdx.store((rem + 1) % QN_ENGINE_QUEUE_SIZE, std::memory_order_release);
    if (!p)
        ENG_LOG(QN_LOG_LEVEL_WARN, "Get NULL packet from queue, Remove=%d, Add=%d\n", (int)rem, (int)add);
    return p;
}

void QN_QueueRelease(QN_QUEUE *Q)
{
    if (!Q)
        return;
    QN_SpinLock_BH(&Q->Lock); // a producer still inside finishes first
    QN_SpinUnlock_BH(&Q->Lock);
    for (;;) {
        if (Q->RemoveIdx.load() == Q->AddIdx)
            break;
        QN_OPAQUE_PACKET *p = QN_QueueGetOnePacket(Q);
        if (p)
            QN_OpaquePacketDestory(p);
    }
    QN_SpinlockDestroy(&Q->Lock);
    QN_VmemFree(QN_ProcessorMemModId(), Q);
}

// ---- engines ----

void ReleaseEngineCtx(QN_ENGINE_CTX *E)
{
    if (E->OpaqueEngine)
        QN_BaseEngineDestroy(E->EngineId);
    QN_QueueRelease(E->Queue[0]);
    QN_QueueRelease(E->Queue[1]);
    E->~_QN_ENGINE_CTX();
    QN_MemFree_NoTrace(g_EngMemModId, E);
}

int CreateOnCpu(uint8_t EngineId, uint8_t CpuId)
{
    void *mem = QN_MemZeroAlloc_NoTrace(g_EngMemModId, sizeof(QN_ENGINE_CTX), 0);
    if (!mem)
        return -ENOMEM;
    auto *e = new (mem) QN_ENGINE_CTX();
    e->EngineId = EngineId;
    e->CpuId = CpuId;
    e->RefCnt.store(1);
    e->NextEventMs.store(NowMs(), std::memory_order_relaxed);
    e->Queue[0] = QN_QueueInit();
    e->Queue[1] = e->Queue[0] ? QN_QueueInit() : nullptr;
    if (e->Queue[1])
        e->Engine = QN_BaseEngineCreate(EngineId, CpuId, 2 * g_LttMaxNum, &e->OpaqueEngine);
    if (!e->Engine) {
        if (e->Queue[1])
            ENG_LOG(QN_LOG_LEVEL_WARN, "Create engine.%d failed\n", (int)EngineId);
        e->OpaqueEngine = nullptr;
        ReleaseEngineCtx(e);
        return -ENOMEM;
    }
    // What the engine's tunnels go through is handled off its thread.
    (void)ORV_EngineLttSetCallback(e->Engine, QN_EngineLttEventCallbackFn);
    QN_SpinLock_BH(&gs_EngineArrLock);
    QN_RcuAssignPointer(gs_Engine[EngineId], e);
    QN_SpinUnlock_BH(&gs_EngineArrLock);
    ENG_LOG(QN_LOG_LEVEL_INFO, "Engine %d create on cpu %d success(0x%p)\n", (int)EngineId, (int)CpuId,
            static_cast<void *>(e));
    return 0;
}

void ReleaseById(uint8_t EngineId)
{
    QN_SpinLock_BH(&gs_EngineArrLock);
    QN_ENGINE_CTX *e = gs_Engine[EngineId];
    QN_RcuAssignPointer(gs_Engine[EngineId], static_cast<QN_ENGINE_CTX *>(nullptr));
    QN_SpinUnlock_BH(&gs_EngineArrLock);
    if (!e)
        return;
    QN_SynchronizeRcu();
    ENG_LOG(QN_LOG_LEVEL_DEBUG, "Engine %d releasing\n", (int)EngineId);
    QN_ClearBit(g_EngineFullMap, EngineId);
    // Its thread has stopped: a poster still waiting for it would keep its reference for ever.
    // Answered now, it lets the engine go; later posts are refused.
    if (e->OpaqueEngine)
        QN_BaseEngineCloseEvents(e->OpaqueEngine);
    e->RefCnt.fetch_sub(1);
    int32_t ref;
    while ((ref = e->RefCnt.load()) != 0) {
        ENG_LOG(QN_LOG_LEVEL_INFO, "Waiting for engine(%d) to unreference. (ref=%d)", (int)EngineId, (int)ref);
        sleep(1);
    }
    ENG_LOG(QN_LOG_LEVEL_INFO, "OrvEngine %d Destroying.\n", (int)EngineId);
    ReleaseEngineCtx(e);
    ENG_LOG(QN_LOG_LEVEL_INFO, "OrvEngine %d Destroyed.\n", (int)EngineId);
}

// Next engine run: the engine's wish capped at 1000 ms, kept when an earlier run is already due.
void UpdateNextEvent(QN_ENGINE_CTX *E, int32_t WaitMs)
{
    const uint32_t t = WaitMs > 1000 ? 1000u : static_cast<uint32_t>(WaitMs < 0 ? 0 : WaitMs);
    const uint32_t now = NowMs();
    const uint32_t candidate = now + t;
    const uint32_t next = E->NextEventMs.load(std::memory_order_relaxed);
    if (static_cast<int32_t>(candidate - next) < 0 || static_cast<int32_t>(now - next) > 0)
        E->NextEventMs.store(candidate, std::memory_order_relaxed);
}

void ProcessPkt(QN_ENGINE_CTX *E, QN_OPAQUE_PACKET *Pkt, int QueueNo)
{
    ORV_TRANSIT t;
    memset(&t, 0, sizeof(t));
    if (Pkt->IfIndex > 511 && Pkt->Tid) {
        t.InIfIndex = Pkt->IfIndex;
        t.OutIfIndex = 0xffffffffu;
    } else if (QueueNo == 0) {
        t.InIfIndex = Pkt->IfIndex + 256;
        t.OutIfIndex = Pkt->IfIndex;
    } else {
        t.InIfIndex = Pkt->IfIndex;
        t.OutIfIndex = Pkt->IfIndex + 256;
    }
    t.Actions = Pkt->Actions;
    t.Priority = Pkt->Priority;
    t.ShaperId = Pkt->ShaperId;
    t.PolicyId = Pkt->PolicyId;
    t.FlowId = Pkt->FlowId;
    t.HashIdxWord = Pkt->HashIdxWord;
    t.ReverseHashIdxWord = Pkt->ReverseHashIdxWord;
    if (Pkt->Actions & 0x20)
        t.LanRateLimitId = Pkt->LanRateLimitId;
    if (Pkt->Actions & 0x40)
        t.WanRateLimitId = Pkt->WanRateLimitId;
    // Captured as it enters, before a tunnel id the engine must not see is cleared.
    ORV_BaseIoPcapLogPacket(E->OpaqueEngine, Pkt, Pkt->IfIndex > 511, QueueNo == 0, ORV_PCAP_NORMAL);
    if (Pkt->IfIndex & 0x80)
        Pkt->Tid = 0;
    QN_BaseDebugOpkt(Pkt, &t, "EngineIn");
    UpdateNextEvent(E, ORV_EngineProcessEvents(E->Engine, Pkt, &t));
}

uint16_t Rd16(const uint8_t *P)
{
    return static_cast<uint16_t>(P[0] << 8 | P[1]);
}

} // namespace

int QN_EngineMemModId(void)
{
    return g_EngMemModId;
}

QN_ENGINE_CTX *QN_EngineGet(uint8_t EngineId)
{
    if (EngineId >= gs_EngineNum)
        return nullptr;
    QN_RcuReadGuard rcu;
    QN_ENGINE_CTX *e = QN_RcuDereference(gs_Engine[EngineId]);
    if (e)
        e->RefCnt.fetch_add(1);
    return e;
}

void QN_EnginePut(QN_ENGINE_CTX *Engine)
{
    if (Engine)
        Engine->RefCnt.fetch_sub(1);
}

struct _ORV_OPAQUE_ENGINE *QN_EngineOpaque(QN_ENGINE_CTX *Engine)
{
    return Engine->OpaqueEngine;
}

int QN_EngineModInit(void)
{
    std::call_once(gs_EngineArrLockOnce, [] { QN_SpinlockInit(&gs_EngineArrLock); });
    // The engine reaches the datapath only through this table, filled before the first engine.
    QN_EnginePlatformSetOps(&kPlatformOps);
    QN_LogModuleRegister(QN_LOG_MOD_ENGINE, "ENGINE", QN_DefaultLogLevel(), 5, 50);
    g_EngMemModId = QN_MemModRegister("engine_base", sizeof("engine_base") - 1);
    if (g_EngMemModId < 0) {
        g_EngMemModId = -1;
        QN_EngineModRelease();
        return -ENOMEM;
    }
    ENG_LOG(QN_LOG_LEVEL_DEBUG, "Parse g_EngineOnCpuList=%s\n", g_EngineOnCpuList ? g_EngineOnCpuList : "(null)");
    const uint32_t len = g_EngineOnCpuList ? static_cast<uint32_t>(strlen(g_EngineOnCpuList)) : 0;
    int ret = QN_CpuListStr2BitmapMask(g_EngineOnCpuList, len, g_EngineFullMap, QN_CPU_MASK_BITS);
    if (ret < 0) {
        ENG_LOG(QN_LOG_LEVEL_ERROR, "Error mod param g_EngineOnCpuList=\"%s\"\n",
                g_EngineOnCpuList ? g_EngineOnCpuList : "");
        QN_EngineModRelease();
        return ret;
    }
    ret = QN_BaseEngineInit();
    if (ret < 0) {
        ENG_LOG(QN_LOG_LEVEL_ERROR, "Engine module init failed, ret=%d.\n", ret);
        QN_EngineModRelease();
        return ret;
    }
    gs_BaseEngineIsInited = true;
    ret = QN_EngineLttEventInit();
    if (ret < 0) {
        QN_EngineModRelease();
        return ret;
    }
    QN_ConnLttEventOpsInstall();
    gs_EngineNum = 0;
    for (uint32_t cpu = 0; cpu < QN_CPU_MASK_BITS; cpu++) {
        if (!QN_TestBit(g_EngineFullMap, cpu))
            continue;
        ret = CreateOnCpu(gs_EngineNum, static_cast<uint8_t>(cpu));
        if (ret < 0) {
            ENG_LOG(QN_LOG_LEVEL_ERROR, "Engine %d on cpu %d init failed, ret=%d.\n", (int)gs_EngineNum, (int)cpu, ret);
            QN_EngineModRelease();
            return ret;
        }
        gs_EngineNum++;
    }
    ENG_LOG(QN_LOG_LEVEL_INFO, "Engine num init to %d\n", (int)gs_EngineNum);
    if (gs_EngineNum > 1)
        QN_DatapathFeatureEnable(kFeatureEngineMultiLtt);
    QN_PcapModInit();
    QN_ShaperModInit();
    ENG_LOG(QN_LOG_LEVEL_INFO, "Processor Engine inited. Engine number %d, first 64 bitmap = 0x%lx\n\n",
            (int)gs_EngineNum, (unsigned long)g_EngineFullMap[0]);
    return 0;
}

void QN_EngineModRelease(void)
{
    std::call_once(gs_EngineArrLockOnce, [] { QN_SpinlockInit(&gs_EngineArrLock); });
    QN_ShaperModRelease();
    ENG_LOG(QN_LOG_LEVEL_INFO, "Datapath Exiting -- Shaper exited\n");
    // A start that failed half way left engines in slots beyond the count: release every slot.
    for (uint32_t id = 0; id < kMaxEngines; id++)
        ReleaseById(static_cast<uint8_t>(id));
    gs_EngineNum = 0;
    if (gs_BaseEngineIsInited) {
        QN_EngineLttEventRelease();
        QN_BaseEngineRelease();
    }
    QN_PcapModRelease();
    if (g_EngMemModId >= 0) {
        QN_MemModUnRegister(g_EngMemModId);
        g_EngMemModId = -1;
        ENG_LOG(QN_LOG_LEVEL_INFO, "Engine Mod Exited...\n");
        QN_LogModuleUnregister(QN_LOG_MOD_ENGINE);
    }
    gs_BaseEngineIsInited = false;
}

uint8_t QN_EngineNum(void)
{
    return gs_EngineNum;
}

int32_t QN_EngineNextEventInMs(uint8_t EngineId)
{
    QN_ENGINE_CTX *e = QN_EngineGet(EngineId);
    if (!e)
        return INT32_MAX;
    const int32_t wait = static_cast<int32_t>(e->NextEventMs.load(std::memory_order_relaxed) - NowMs());
    QN_EnginePut(e);
    return wait > 0 ? wait : 0;
}

uint8_t QN_EngineGetCpuId(uint8_t EngineId)
{
    QN_ENGINE_CTX *e = QN_EngineGet(EngineId);
    if (!e)
        return 255;
    const uint8_t cpu = e->CpuId;
    QN_EnginePut(e);
    return cpu;
}

void QN_EngineQueueEleNum(uint8_t EngineId, uint32_t *Len0, uint32_t *Len1)
{
    if (EngineId & 0x80)
        return;
    QN_ENGINE_CTX *e = QN_EngineGet(EngineId);
    if (!e)
        return;
    if (Len0)
        *Len0 = QueueLen(e->Queue[0]);
    if (Len1)
        *Len1 = QueueLen(e->Queue[1]);
    QN_EnginePut(e);
}

int QN_EngineStats(uint8_t EngineId, QN_ENGINE_WORKER_STATS *Out, uint32_t *NextEventMs)
{
    QN_ENGINE_CTX *e = QN_EngineGet(EngineId);
    if (!e || !Out) {
        ENG_LOG(QN_LOG_LEVEL_WARN, "Error Engine id %d or Stats=%p\n", (int)EngineId, static_cast<void *>(Out));
        QN_EnginePut(e);
        return 0;
    }
    Out->LanQProcessPkt = e->GetCnt[0].load(std::memory_order_relaxed);
    Out->WanQProcessPkt = e->GetCnt[1].load(std::memory_order_relaxed);
    Out->LanCrossCorePkt = e->RemoteCnt[0].load(std::memory_order_relaxed);
    Out->WanCrossCorePkt = e->RemoteCnt[1].load(std::memory_order_relaxed);
    Out->LanEnqueuePkt = e->InsertCnt[0].load(std::memory_order_relaxed);
    Out->WanEnqueuePkt = e->InsertCnt[1].load(std::memory_order_relaxed);
    Out->IncomingQueueFullDisc = e->DropCnt.load(std::memory_order_relaxed);
    if (NextEventMs)
        *NextEventMs = e->NextEventMs.load(std::memory_order_relaxed);
    QN_EnginePut(e);
    return 1;
}

int QN_EngineIn(QN_OPAQUE_PACKET *Pkt, uint8_t EngineId)
{
    if (!Pkt)
        return 0;
    const QN_ENV_PACKET &env = Pkt->EnvPacket;
    const bool l2 = env.L3Offset == env.L2Offset + Pkt->L2Len;
    if (!l2 && !(Pkt->PacketFlags & (QN_PKT_FLAG_IPV6 | QN_PKT_FLAG_HOOK_L2))) {
        const uint8_t *l3 = env.Buf + env.L3Offset;
        const bool fits = l3 + 4 <= env.Tail;
        if (!fits || Rd16(l3 + 2) != static_cast<uint16_t>(env.Tail - l3)) {
            QN_StatsInc(QN_STATS_IDX_EngInIpLenMismatch);
            QN_OpaquePacketDestory(Pkt);
            return 0;
        }
    }
    QN_ENGINE_CTX *e = QN_EngineGet(EngineId);
    if (!e) {
        QN_StatsInc(QN_STATS_IDX_DpNoEngineDrop);
        QN_OpaquePacketDestory(Pkt);
        return -QN_ERR_NOENGINE;
    }
    uint16_t actions = (Pkt->PacketFlags & QN_PKT_FLAG_ACC) ? 0x1 : 0;
    if (Pkt->PolicyId)
        Pkt->PolicyId |= QN_ENGINE_POLICY_MARK;
    const bool w2l = (Pkt->PacketFlags & QN_PKT_FLAG_W2L) != 0;
    uint16_t dir = w2l ? ORV_TRANSIT_FLAG_W2L : ORV_TRANSIT_FLAG_L2W;
    if (Pkt->PacketFlags & QN_PKT_FLAG_LTTV3) {
        Pkt->CtxType = 1;
        Pkt->IfIndex = w2l ? Pkt->Tid + 128 : Pkt->Tid;
        dir = ORV_TRANSIT_FLAG_W2L;
    } else if (Pkt->PacketFlags & QN_PKT_FLAG_LTTV1) {
        Pkt->CtxType = (Pkt->PacketFlags & QN_PKT_FLAG_OUTPUT_L2) ? 7 : 134;
        if (!w2l)
            actions |= 0x8;
    } else if (Pkt->PacketFlags & QN_PKT_FLAG_ACC_LINK) {
        Pkt->CtxType = 131;
    } else {
        Pkt->CtxType = (Pkt->PacketFlags & QN_PKT_FLAG_OUTPUT_L2) ? 1 : 130;
    }
    // The other transit bits (checksums still due, marks) stay with the packet.
    Pkt->Flags = static_cast<uint16_t>((Pkt->Flags & ~(ORV_TRANSIT_FLAG_L2W | ORV_TRANSIT_FLAG_W2L)) | dir);
    const bool tw2l = (Pkt->Flags & ORV_TRANSIT_FLAG_W2L) != 0;
    if (Pkt->PacketFlags & QN_PKT_FLAG_CURR_0WIN)
        actions |= tw2l ? 0x40 : 0x20;
    if (Pkt->PacketFlags & QN_PKT_FLAG_REV_0WIN)
        actions |= tw2l ? 0x20 : 0x40;
    Pkt->Actions = actions;
    if (Pkt->Src & QN_OPAQUE_PACKET_SRC_DP_USED) {
        Pkt->Src &= static_cast<uint8_t>(~QN_OPAQUE_PACKET_SRC_DP_USED);
        QN_OpaquePacketDpUsedDec(QN_OpaquePacketSrc(Pkt));
    }
    const int q = w2l ? 1 : 0;
    if (!QN_QueueInsert(Pkt, e->Queue[q], QN_ENGINE_QUEUE_RESERVE)) {
        e->DropCnt.fetch_add(1, std::memory_order_relaxed);
        QN_OpaquePacketDestory(Pkt);
    } else {
        e->InsertCnt[q].fetch_add(1, std::memory_order_relaxed);
        if (e->CpuId != 0)
            e->RemoteCnt[q].fetch_add(1, std::memory_order_relaxed);
        QN_ProcessorSched(e->CpuId, QN_PROCESSOR_TASK_ENGINE);
    }
    QN_EnginePut(e);
    return 0;
}

int QN_EngineWorker(uint8_t EngineId, uint16_t Budget)
{
    QN_ENGINE_CTX *e = QN_EngineGet(EngineId);
    if (!e) {
        ENG_LOG(QN_LOG_LEVEL_ERROR, "Get Engine %d failed\n", (int)EngineId);
        return 0;
    }
    int done = 0;
    uint32_t budget = Budget;
    const uint32_t half = Budget / 2u;
    for (int pass = 0; pass < 2; pass++) {
        for (int q = 0; q < 2 && budget > 0; q++) {
            uint32_t take = pass == 0 ? (half < budget ? half : budget) : budget;
            while (take > 0) {
                if (QueueLen(e->Queue[q]) == 0)
                    break;
                QN_OPAQUE_PACKET *p = QN_QueueGetOnePacket(e->Queue[q]);
                take--;
                budget--;
                // The worker is the only writer: no locked increment on the packet path.
                e->GetCnt[q].store(e->GetCnt[q].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
                done++;
                if (p)
                    ProcessPkt(e, p, q);
            }
        }
    }
    // Due at its own millisecond: the loop timer armed for it fires then, and a strict test would
    // leave the run to the next 4 ms tick, waking twice for one event.
    if (static_cast<int32_t>(NowMs() - e->NextEventMs.load(std::memory_order_relaxed)) >= 0)
        UpdateNextEvent(e, ORV_EngineProcessEvents(e->Engine, nullptr, nullptr));
    // ESP work finished since the last run goes back to the engines outside their own calls.
    // What came back is queued on the engine's tunnels: the engine runs now to send it.
    const bool crypted = QN_CryptoPktListProcess();
    if (ORV_BaseIoEventHandler(e->OpaqueEngine) || crypted)
        UpdateNextEvent(e, ORV_EngineProcessEvents(e->Engine, nullptr, nullptr));
    QN_EnginePut(e);
    return done;
}

int QN_TxqSendPacket(uint8_t EngineId, QN_OPAQUE_PACKET *Pkt, const ORV_TRANSIT *Transit)
{
    QN_ENGINE_CTX *e = QN_EngineGet(EngineId);
    if (!e) {
        ENG_LOG(QN_LOG_LEVEL_WARN, "Get Engine %d failed\n", (int)EngineId);
        QN_OpaquePacketDestory(Pkt);
        return 0;
    }
    Pkt->EngineId = EngineId;
    Pkt->Priority = Transit->Priority;
    Pkt->PolicyId = Transit->PolicyId;
    QN_5TUPLE tuple;
    memset(&tuple, 0, sizeof(tuple));
    QN_ENV_PACKET &env = Pkt->EnvPacket;
    uint8_t *const bufEnd = env.Buf + env.BufSize;
    bool ok = true;
    if (env.L3Offset == env.L2Offset + Pkt->L2Len) {
        env.Data = env.Buf + env.L2Offset + 14;
        env.Tail = env.Buf + env.L2Offset + Pkt->L2Len;
        ok = env.Data <= env.Tail && env.Tail <= bufEnd;
    } else {
        env.Data = env.Buf + env.L3Offset;
        uint8_t *l3 = env.Data;
        const uint8_t ver = l3 + 1 <= bufEnd ? static_cast<uint8_t>(l3[0] >> 4) : 0;
        if (ver == 4 && l3 + 20 <= bufEnd) {
            env.L4Offset = static_cast<uint16_t>(env.L3Offset + (l3[0] & 0xf) * 4);
            env.Tail = l3 + Rd16(l3 + 2);
            env.L4Proto = l3[9];
            Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_IPV6);
            memcpy(&tuple.SrcIp, l3 + 12, 4);
            memcpy(&tuple.DstIp, l3 + 16, 4);
            tuple.IpType = QN_IN_ADDR_TYPE_IPV4;
        } else if (ver == 6 && l3 + 40 <= bufEnd) {
            env.Tail = l3 + 40 + Rd16(l3 + 4);
            uint8_t nh = l3[6];
            uint16_t off = static_cast<uint16_t>(env.L3Offset + 40);
            if (env.Tail <= bufEnd && QN_SkipIpv6ExtHdr(Pkt, &nh, &off) == 0) {
                env.L4Offset = off;
                env.L4Proto = nh;
            } else {
                env.L4Offset = static_cast<uint16_t>(env.L3Offset + 40);
                env.L4Proto = l3[6];
            }
            Pkt->PacketFlags |= QN_PKT_FLAG_IPV6;
            memcpy(&tuple.SrcIp, l3 + 8, 16);
            memcpy(&tuple.DstIp, l3 + 24, 16);
            tuple.IpType = QN_IN_ADDR_TYPE_IPV6;
        } else {
            ENG_LOG(QN_LOG_LEVEL_WARN, "Unknow l3 proto\n");
            ok = false;
        }
        ok = ok && env.Tail <= bufEnd && env.Buf + env.L4Offset <= env.Tail;
        if (ok && (env.L4Proto == 6 || env.L4Proto == 17) && env.Buf + env.L4Offset + 4 <= env.Tail) {
            tuple.SrcPort = Rd16(env.Buf + env.L4Offset);
            tuple.DstPort = Rd16(env.Buf + env.L4Offset + 2);
            tuple.Proto = env.L4Proto;
        }
    }
    if (!ok) {
        QN_OpaquePacketDestory(Pkt);
        QN_EnginePut(e);
        return 0;
    }
    env.DataLen = static_cast<uint16_t>(env.Tail - env.Data);
    if (Pkt->CtxType == 131)
        Pkt->PacketFlags |= QN_PKT_FLAG_ACC_LINK;
    else
        Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_ACC_LINK);
    if (Pkt->Flags & ORV_TRANSIT_FLAG_ACC)
        Pkt->PacketFlags |= QN_PKT_FLAG_ACCELERATED;
    const bool w2l = (Pkt->Flags & ORV_TRANSIT_FLAG_W2L) != 0;
    const uint32_t out = Transit->OutIfIndex;
    if (out < 512) {
        if (!QN_OpaquePacketHashIdxFlag(Pkt))
            QN_OpaquePacketSetHashIdx(Pkt, QN_DoCalcToeplitzHashBy4Tuple(&tuple));
        if (Pkt->CtxType == 1 && env.Buf + env.L2Offset + 20 <= bufEnd && Rd16(env.Buf + env.L2Offset + 12) == 0x8864) {
            const uint16_t len = static_cast<uint16_t>(env.Tail - (env.Buf + env.L3Offset) + 2);
            env.Buf[env.L2Offset + 18] = static_cast<uint8_t>(len >> 8);
            env.Buf[env.L2Offset + 19] = static_cast<uint8_t>(len);
        }
        QN_BaseFastTxChecksum(Pkt, FALSE);
        ORV_BaseIoPcapLogPacket(e->OpaqueEngine, Pkt, FALSE, w2l, ORV_PCAP_NORMAL);
        if (Pkt->CtxType == 134 || Pkt->CtxType == 7) {
            Pkt->PacketFlags |= QN_PKT_FLAG_LTT_OUT;
            if (Pkt->CtxType == 134)
                Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_OUTPUT_L2);
            else
                Pkt->PacketFlags |= QN_PKT_FLAG_OUTPUT_L2;
            if (w2l) {
                Pkt->PacketFlags |= QN_PKT_FLAG_W2L;
                Pkt->IfIndex = out - 256;
            } else {
                Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_W2L);
                Pkt->IfIndex = out;
            }
            Pkt->PolicyId = Transit->PolicyId;
            Pkt->FlowId = Transit->FlowId;
            Pkt->HashIdxWord = Transit->HashIdxWord | QN_OPAQUE_PACKET_HASH_IDX_FLAG;
            Pkt->ReverseHashIdxWord = Transit->ReverseHashIdxWord | QN_OPAQUE_PACKET_HASH_IDX_FLAG;
            if (Pkt->PacketFlags & QN_PKT_FLAG_W2L)
                QN_TransConnRxCont(Pkt);
            else
                QN_TransConnTxCont(Pkt);
        } else {
            Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_LTT_OUT);
            if (Pkt->CtxType == 1)
                Pkt->PacketFlags |= QN_PKT_FLAG_OUTPUT_L2;
            else
                Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_OUTPUT_L2);
            if (w2l) {
                Pkt->PacketFlags |= QN_PKT_FLAG_W2L;
                Pkt->IfIndex = out - 256;
            } else {
                Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_W2L);
                Pkt->IfIndex = out;
                // What really leaves toward the WAN counts for its policy (while that is asked).
                QN_PolicyRealSendPacketCountCallback(Transit->PolicyId & QN_ENGINE_POLICY_MASK, Pkt->L2Len);
            }
            QN_BaseDebugOpkt(Pkt, Transit, "EngineOut");
            QN_NetIoSendEnginePkt(Pkt);
        }
    } else {
        const bool into = (out & 0x80) != 0;
        if (into) {
            Pkt->Tid = out & ~0x80u;
            Pkt->LttIndex = static_cast<uint16_t>(out & ~0x80u);
        }
        ORV_BaseIoPcapLogPacket(e->OpaqueEngine, Pkt, TRUE, !into, ORV_PCAP_NORMAL);
        if (env.L3Offset != env.L2Offset + Pkt->L2Len) {
            if (into)
                _ORV_BaseLttUpdatePPPoeEPayloadLen(Pkt, env.Buf + env.L3Offset);
            else
                QN_TxCsumCalcWithTransitFlag(Pkt);
        } else if (!into) {
            Pkt->Flags &= static_cast<uint16_t>(
                ~(ORV_TRANSIT_FLAG_CHKSUM_TCP | ORV_TRANSIT_FLAG_CHKSUM_UDP | ORV_TRANSIT_FLAG_CHKSUM_IP));
        }
        Pkt->PacketFlags |= QN_PKT_FLAG_LTT_OUT;
        Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_OUTPUT_L2);
        if (Transit->Actions & 0x1)
            Pkt->PacketFlags |= QN_PKT_FLAG_ACC;
        else
            Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_ACC);
        uint32_t ifIndex = out & ~0x80u;
        if (!(Pkt->PacketFlags & QN_PKT_FLAG_LTTV3) && w2l)
            ifIndex -= 256;
        else if ((Pkt->PacketFlags & QN_PKT_FLAG_LTTV3) && Pkt->CtxType == 1)
            Pkt->PacketFlags |= QN_PKT_FLAG_OUTPUT_L2;
        QN_BaseDebugOpkt(Pkt, Transit, "EngineLtt");
        if (QN_OpaquePacketSrc(Pkt) == QN_OPAQUE_PACKET_SRC_DRV_RX) {
            QN_OpaquePacketDpUsedInc(QN_OpaquePacketSrc(Pkt));
            Pkt->Src |= QN_OPAQUE_PACKET_SRC_DP_USED;
        }
        if (into)
            QN_ConnTxCont(Pkt, ifIndex);
        else
            QN_ConnRxCont(Pkt, ifIndex, Transit->PolicyId & QN_ENGINE_POLICY_MASK);
    }
    QN_EnginePut(e);
    return 0;
}

uint32_t QN_DoCalcToeplitzHash(int IsIpv6, const void *SrcAddr, const void *DstAddr, uint16_t SrcPortN,
                               uint16_t DstPortN)
{
    uint32_t h;
    if (IsIpv6) {
        h = QN_DoCalcToeplitzHashIPv6(static_cast<const QN_IN6_ADDR *>(SrcAddr),
                                      static_cast<const QN_IN6_ADDR *>(DstAddr), SrcPortN, DstPortN);
    } else {
        QN_BE32 s, d;
        memcpy(&s, SrcAddr, 4);
        memcpy(&d, DstAddr, 4);
        h = QN_DoCalcToeplitzHashIPv4(s, d, SrcPortN, DstPortN);
    }
    return h & 0x7fffffffu;
}

uint8_t QN_EngineIdGetBy5TupleHash(int IsIpv6, const void *SrcAddr, const void *DstAddr, uint16_t SrcPort,
                                   uint16_t DstPort)
{
    const uint32_t h = QN_DoCalcToeplitzHash(IsIpv6, SrcAddr, DstAddr, htons(SrcPort), htons(DstPort));
    return static_cast<uint8_t>(gs_EngineNum ? h % gs_EngineNum : h);
}

int QN_EngineConfigGet(uint8_t EngineId, char *Buff, int Len, int Type)
{
    QN_ENGINE_CTX *e = QN_EngineGet(EngineId);
    if (!e)
        return -QN_ERR_NOENGINE;
    const int ret = Len < 0 ? -1
                            : QN_BaseEngineConfigGet(e->OpaqueEngine, Buff, static_cast<uint32_t>(Len),
                                                     static_cast<uint32_t>(Type));
    QN_EnginePut(e);
    return ret < 0 ? -QN_ERR_ENGINE_CONF_FAILED : 0;
}

int QN_EngineConfigSet(uint8_t EngineId, char *Buff, int Len, int Type)
{
    QN_ENGINE_CTX *e = QN_EngineGet(EngineId);
    if (!e)
        return -QN_ERR_NOENGINE;
    const int ret = Len < 0 ? -1
                            : QN_BaseEngineConfigSet(e->OpaqueEngine, Buff, static_cast<uint32_t>(Len),
                                                     static_cast<uint32_t>(Type));
    QN_EnginePut(e);
    return ret < 0 ? -QN_ERR_ENGINE_CONF_FAILED : 0;
}

int QN_BaseLttIfDeriveFlowCtx(QN_OPAQUE_PACKET *Packet, uint32_t TunnelIfIndex, ORV_TRANSIT *Out)
{
    Packet->CtxType = 1;
    Packet->Priority = static_cast<uint8_t>(TunnelIfIndex >> 29);
    Packet->PolicyId = 0;
    if (Out) {
        Out->InIfIndex = 0xffffffffu;
        Out->OutIfIndex = (Packet->Flags & ORV_TRANSIT_FLAG_INTERNAL) ? TunnelIfIndex + 128 : TunnelIfIndex;
        Out->Priority = static_cast<uint8_t>(TunnelIfIndex >> 29);
        Out->PolicyId = 0;
    }
    QN_BaseDebugOpkt(Packet, Out, "LttDerive");
    return 0;
}

int QN_EngineLttGetStatsByTidHook(uint8_t EngineId, uint32_t TunnelId, void *Stats, void *StatsInternal)
{
    QN_ENGINE_CTX *e = QN_EngineGet(EngineId);
    if (!e)
        return -QN_ERR_NOENGINE;
    const int r = QN_BaseEngineLttGetTunnelStats(e->OpaqueEngine, TunnelId, Stats, StatsInternal);
    QN_EnginePut(e);
    return r == 0 ? 0 : -QN_ERR_ENGINE_CONF_FAILED;
}

int QN_EngineLttGetStatsByFlowHook(const QN_ENGINE_FLOW_TUPLE *Tuple, uint8_t EngineId, void *Stats,
                                   void *StatsInternal)
{
    QN_ENGINE_CTX *e = QN_EngineGet(EngineId);
    if (!e)
        return -QN_ERR_NOENGINE;
    ORV_FLOW_KEY key;
    memset(&key, 0, sizeof(key));
    int ret = 0;
    if (Tuple->IpType == QN_IN_ADDR_TYPE_IPV4) {
        uint32_t a;
        memcpy(&a, &Tuple->SrcIp, 4);
        key.SrcIp.V4 = ntohl(a);
        memcpy(&a, &Tuple->DstIp, 4);
        key.DstIp.V4 = ntohl(a);
    } else if (Tuple->IpType == QN_IN_ADDR_TYPE_IPV6) {
        memcpy(key.SrcIp.V6, &Tuple->SrcIp, 16);
        memcpy(key.DstIp.V6, &Tuple->DstIp, 16);
        key.IsV6 = 1;
    } else {
        ret = -QN_ERR_ENGINE_CONF_FAILED;
    }
    key.SrcPort = Tuple->SrcPort;
    key.DstPort = Tuple->DstPort;
    key.Protocol = Tuple->Proto;
    if (ret == 0 && QN_BaseEngineLttGetTunnelStatsByFlow(e->OpaqueEngine, &key, Stats, StatsInternal) < 0)
        ret = -QN_ERR_ENGINE_CONF_FAILED;
    QN_EnginePut(e);
    return ret;
}

void QN_BaseEngineDestroyShaperSync(uint8_t EngineId, uint8_t ShaperId)
{
    std::call_once(gs_EngineArrLockOnce, [] { QN_SpinlockInit(&gs_EngineArrLock); });
    QN_SpinLock_BH(&gs_EngineArrLock);
    QN_ENGINE_CTX *e = EngineId < kMaxEngines ? gs_Engine[EngineId] : nullptr;
    if (e)
        ORV_ShaperDestroy(e->Engine, ShaperId);
    QN_SpinUnlock_BH(&gs_EngineArrLock);
}

void _ORV_BaseLttUpdatePPPoeEPayloadLen(QN_OPAQUE_PACKET *Packet, uint8_t *OuterIp)
{
    const QN_ENV_PACKET &env = Packet->EnvPacket;
    const uint8_t *end = env.Tail;
    if (OuterIp + 20 > end || (OuterIp[0] >> 4) != 4 || OuterIp[9] != 6)
        return;
    const uint32_t ihl = (OuterIp[0] & 0xfu) * 4u;
    const uint32_t total = Rd16(OuterIp + 2);
    if (ihl < 20 || OuterIp + ihl + 20 > end || OuterIp + total > end)
        return;
    const uint8_t *tcp = OuterIp + ihl;
    const uint32_t thl = (tcp[12] >> 4) * 4u;
    if (thl < 20 || total < ihl + thl)
        return;
    const uint32_t payload = total - ihl - thl;
    if (payload < 29)
        return;
    const uint8_t *rec = tcp + thl;
    if ((rec[0] >> 4) != 2 || (rec[0] & 0x8))
        return;
    const uint32_t l2 = (rec[0] & 7u) * 256u + rec[1];
    if (l2 == 0)
        return;
    const uint8_t *inner = rec + 8;
    uint32_t n;
    if ((inner[0] >> 4) == 4)
        n = Rd16(inner + 2);
    else if ((inner[0] >> 4) == 6)
        n = Rd16(inner + 4) + 40u;
    else
        return;
    if (payload < n + 28 || l2 < 20 || static_cast<uint32_t>(end - env.Buf) < l2)
        return;
    uint8_t *hdr = const_cast<uint8_t *>(end) - l2;
    if (hdr < OuterIp || Rd16(hdr + 12) != 0x8864)
        return;
    hdr[18] = static_cast<uint8_t>((n + 2) >> 8);
    hdr[19] = static_cast<uint8_t>(n + 2);
}

namespace {
int LttIfDeriveFlowCtx(QN_OPAQUE_PACKET *Packet, uint32_t TunnelIfIndex, ORV_TRANSIT *Out)
{
    return QN_BaseLttIfDeriveFlowCtx(Packet, TunnelIfIndex, Out);
}
} // namespace

void QN_BaseDebugOpkt(const QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit, const char *Where)
{
    if (!(Packet->PacketFlags & QN_PKT_FLAG_TRACE))
        return;
    const QN_ENV_PACKET &env = Packet->EnvPacket;
    char prefix[64] = "";
    const uint8_t *l3 = env.Buf + env.L3Offset;
    if (l3 + 20 <= env.Tail)
        snprintf(prefix, sizeof(prefix), "[%s:%u.%u.%u.%u->%u.%u.%u.%u(%u)]", Where, l3[12], l3[13], l3[14], l3[15],
                 l3[16], l3[17], l3[18], l3[19], l3[9]);
    else
        snprintf(prefix, sizeof(prefix), "[%s]", Where);
    ENG_LOG(QN_LOG_LEVEL_INFO, "%s --------------------------------------------\n", prefix);
    ENG_LOG(QN_LOG_LEVEL_INFO, "%s Ifindex=%u CtxId=%u Tid=%u TransitFlags=0x%x HashIdxFlag=%d HashIdx=%d \n", prefix,
            Packet->IfIndex, Packet->CtxId, Packet->Tid, Packet->Flags, (int)QN_OpaquePacketHashIdxFlag(Packet),
            (int)QN_OpaquePacketHashIdx(Packet));
    ENG_LOG(QN_LOG_LEVEL_INFO, "%s Actions=0x%x CtxType=%u Priority=%u PacketFlags=0x%x\n", prefix, Packet->Actions,
            Packet->CtxType, Packet->Priority, Packet->PacketFlags);
    if (Transit)
        ENG_LOG(QN_LOG_LEVEL_INFO,
                "%s (Transit) InIfIndex=%u OutIfIndex=%u Actions=%u Priority=%u ShaperId=%u policyId=%u\n", prefix,
                Transit->InIfIndex, Transit->OutIfIndex, Transit->Actions, Transit->Priority, Transit->ShaperId,
                Transit->PolicyId);
}
