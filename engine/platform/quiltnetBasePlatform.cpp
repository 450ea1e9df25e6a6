// The engine's platform on the datapath. Apart from the thread, mutex and signal primitives,
// everything here runs on the engine's own thread, takes no lock and logs nothing on success.
#include "engine/platform/quiltnetBasePlatform.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "tessel/common/checksum.h"

namespace {

QN_ENGINE_PLATFORM_OPS g_Ops;
std::atomic<ORV_OPAQUE_ENGINE *> g_ClockEngine{nullptr};

// Last good wall-clock readings, for a reading that fails.
std::atomic<uint64_t> g_LastMs{0};
std::atomic<uint64_t> g_LastUs{0};

// A thread-library failure inside a lock or signal primitive is a programming error: logged, then
// the process stops (also in builds without assertions).
[[noreturn]] void LockFailure(const char *What, int Ret)
{
    const int err = errno;
    syslog(LOG_ERR, "<QNLog:Error> %s failed(ret = %d errno = %d(%s)).\n", What, Ret, err, strerror(err));
    abort();
}

inline void CheckLock(const char *What, int Ret)
{
    if (Ret != 0)
        LockFailure(What, Ret);
}

// Adds the time the wall clock moved forward since the last reading; a clock stepped back is
// absorbed and counting resumes from the new reading.
uint32_t Advance(uint32_t *Tick, uint64_t *Pre, uint64_t Now)
{
    if (Now > *Pre)
        *Tick += static_cast<uint32_t>(Now - *Pre);
    *Pre = Now;
    return *Tick;
}

// Headroom the engine keeps in front of the packets it builds, and the tail room beyond it.
constexpr uint32_t kAllocHeadroom = 136;
constexpr uint32_t kAllocExtra = 168;
constexpr uint32_t kTmplExtra = 32;
constexpr uint16_t kTmplKeptFlags =
    ORV_TRANSIT_FLAG_SUBNET | ORV_TRANSIT_FLAG_REDIRECT | ORV_TRANSIT_FLAG_LOOPBACK | ORV_TRANSIT_FLAG_ACC;
constexpr uint16_t kLttDefaultMtu = 1404;
constexpr uint16_t kDefaultMtu = 1500;

// A packet with Headroom bytes in front of L3Size bytes of layer-3 data; null when the buffer
// cannot be had or does not fit the descriptor's 16-bit sizes.
QN_OPAQUE_PACKET *NewPacket(ORV_OPAQUE_ENGINE *OpaqueEngine, uint32_t BufSize, uint32_t Headroom, uint32_t L3Size,
                            uint32_t Src)
{
    QN_OPAQUE_PACKET *pkt = nullptr;
    // A link-sized packet comes from the recycled packets (cleared here: nothing of an earlier
    // packet may leave with it); a larger one gets a buffer of its own.
    if (BufSize <= QN_PACKET_POOLED_BUF_SIZE && Headroom + L3Size <= BufSize) {
        pkt = QN_OpaquePacketAllocWithRawBuf(BufSize, Src);
        if (pkt)
            memset(pkt->EnvPacket.Buf, 0, pkt->EnvPacket.BufSize);
    } else if (BufSize <= 0xffff && Headroom + L3Size <= BufSize && Headroom <= 0xffff) {
        pkt = QN_OpaquePacketAllocWithBuf(BufSize, Src);
    }
    if (!pkt) {
        if (OpaqueEngine)
            OpaqueEngine->Counter[ORV_BASE_CNT_ALLOC_OPKT_FAIL]++;
        return nullptr;
    }
    QN_ENV_PACKET *env = &pkt->EnvPacket;
    env->Data += Headroom;
    env->Tail += Headroom + L3Size;
    env->DataLen = static_cast<uint16_t>(env->DataLen + L3Size);
    env->L2Offset = env->L3Offset = static_cast<uint16_t>(Headroom);
    pkt->L2Len = 0;
    return pkt;
}

} // namespace

void QN_EnginePlatformSetOps(const QN_ENGINE_PLATFORM_OPS *Ops)
{
    g_Ops = Ops ? *Ops : QN_ENGINE_PLATFORM_OPS{};
}

const QN_ENGINE_PLATFORM_OPS *QN_EnginePlatformOps(void)
{
    return &g_Ops;
}

void QN_EnginePlatformSetClockEngine(ORV_OPAQUE_ENGINE *OpaqueEngine)
{
    g_ClockEngine.store(OpaqueEngine);
}

uint64_t QN_GetMilliSecondTicks(void)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return g_LastMs.load(std::memory_order_relaxed);
    const uint64_t ms = static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
    g_LastMs.store(ms, std::memory_order_relaxed);
    return ms;
}

uint64_t QN_GetMicroSecondTicks(void)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return g_LastUs.load(std::memory_order_relaxed);
    const uint64_t us = static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
    g_LastUs.store(us, std::memory_order_relaxed);
    return us;
}

int QN_GetTimeOfDay(struct timeval *Tv)
{
    return gettimeofday(Tv, nullptr);
}

void QN_SleepMs(uint32_t Ms)
{
    struct timespec ts = {static_cast<time_t>(Ms / 1000), static_cast<long>(Ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

namespace {
struct ThreadStart {
    QN_THREAD_FN Fn;
    void *Arg;
};
} // namespace

int QN_ThreadCreate(QN_THREAD_T *Thread, QN_THREAD_FN Fn, void *Arg, const char *Name)
{
    Thread->Tid = 0;
    Thread->IsStop.store(FALSE);
    pthread_t tid;
    const int ret = pthread_create(&tid, nullptr, Fn, Arg);
    if (ret != 0) {
        syslog(LOG_ERR, "<QNLog:Error> pthread_create(%s) failed(ret = %d errno = %d(%s)).\n", Name ? Name : "null",
               ret, ret, strerror(ret));
        return ret;
    }
    if (Name) {
        char shortName[16];
        snprintf(shortName, sizeof(shortName), "%s", Name); // the kernel keeps 15 characters
        pthread_setname_np(tid, shortName);
    }
    Thread->Tid = tid;
    return 0;
}

BOOL QN_BaseThreadShouldStop(QN_THREAD_T *Thread)
{
    return Thread->IsStop.load() ? TRUE : FALSE;
}

void QN_BaseThreadStop(QN_THREAD_T *Thread)
{
    if (!Thread)
        return;
    Thread->IsStop.store(TRUE);
    if (Thread->Tid) {
        pthread_join(Thread->Tid, nullptr);
        Thread->Tid = 0;
    }
}

void QN_MutexInit(QN_MUTEX_T *Mutex)
{
    pthread_mutexattr_t attr;
    CheckLock("pthread_mutexattr_init", pthread_mutexattr_init(&attr));
    CheckLock("pthread_mutexattr_settype", pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE));
    CheckLock("pthread_mutex_init", pthread_mutex_init(&Mutex->Mutex, &attr));
    CheckLock("pthread_mutexattr_destroy", pthread_mutexattr_destroy(&attr));
}
void QN_MutexLock(QN_MUTEX_T *Mutex)
{
    CheckLock("pthread_mutex_lock", pthread_mutex_lock(&Mutex->Mutex));
}
void QN_MutexUnlock(QN_MUTEX_T *Mutex)
{
    CheckLock("pthread_mutex_unlock", pthread_mutex_unlock(&Mutex->Mutex));
}
void QN_MutexDestroy(QN_MUTEX_T *Mutex)
{
    CheckLock("pthread_mutex_destroy", pthread_mutex_destroy(&Mutex->Mutex));
}

void QN_SignalEventInit(QN_SIG_EVENT_T *Event)
{
    CheckLock("pthread_cond_init", pthread_cond_init(&Event->Cond, nullptr));
}
void QN_SignalEventSend(QN_SIG_EVENT_T *Event)
{
    CheckLock("pthread_cond_signal", pthread_cond_signal(&Event->Cond));
}
void QN_SignalEventWait(QN_SIG_EVENT_T *Event, QN_MUTEX_T *Mutex)
{
    CheckLock("pthread_cond_wait", pthread_cond_wait(&Event->Cond, &Mutex->Mutex));
}
void QN_SignalEventWaitTimeout(QN_SIG_EVENT_T *Event, QN_MUTEX_T *Mutex, uint32_t TimeoutMS)
{
    if (TimeoutMS == 0) {
        QN_SignalEventWait(Event, Mutex);
        return;
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += TimeoutMS / 1000;
    ts.tv_nsec += static_cast<long>(TimeoutMS % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    const int ret = pthread_cond_timedwait(&Event->Cond, &Mutex->Mutex, &ts);
    if (ret != 0 && ret != ETIMEDOUT) {
        syslog(LOG_ERR, "<QNLog:Error> pthread_cond_timedwait failed(ret = %d errno = %d(%s) timeoutms = %u).\n", ret,
               errno, strerror(errno), TimeoutMS);
        abort();
    }
}
void QN_SignalEventDestroy(QN_SIG_EVENT_T *Event)
{
    CheckLock("pthread_cond_destroy", pthread_cond_destroy(&Event->Cond));
}

ORV_STATUS ORV_BaseSendPacket(ORV_OPAQUE_ENGINE *OpaqueEngine, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit)
{
    if (g_Ops.BaseSendPacket)
        g_Ops.BaseSendPacket(OpaqueEngine->EngineId, Packet, Transit);
    else
        QN_OpaquePacketDestory(Packet); // no datapath to take it: the packet is still consumed
    return ORV_STATUS_OK;
}

int32_t ORV_BaseGetMilliSecondTicks(void)
{
    const uint64_t now = g_Ops.GetMilliSecondTicks ? g_Ops.GetMilliSecondTicks() : QN_GetMilliSecondTicks();
    ORV_OPAQUE_ENGINE *oe = g_ClockEngine.load(std::memory_order_relaxed);
    if (!oe)
        return static_cast<int32_t>(static_cast<uint32_t>(now));
    return static_cast<int32_t>(Advance(&oe->MsTick, &oe->PreMsTick, now));
}

int32_t ORV_BaseGetMicroSecondTicks(void)
{
    const uint64_t now = g_Ops.GetMicroSecondTicks ? g_Ops.GetMicroSecondTicks() : QN_GetMicroSecondTicks();
    ORV_OPAQUE_ENGINE *oe = g_ClockEngine.load(std::memory_order_relaxed);
    if (!oe)
        return static_cast<int32_t>(static_cast<uint32_t>(now));
    return static_cast<int32_t>(Advance(&oe->UsTick, &oe->PreUsTick, now));
}

QN_OPAQUE_PACKET *ORV_BaseAllocOpaquePacket(ORV_OPAQUE_ENGINE *OpaqueEngine, int FlowCtxType, BOOL IsToLan,
                                            uint32_t L3Size)
{
    if (L3Size > 0xffff - kAllocExtra) {
        OpaqueEngine->Counter[ORV_BASE_CNT_ALLOC_OPKT_FAIL]++;
        return nullptr;
    }
    QN_OPAQUE_PACKET *pkt =
        NewPacket(OpaqueEngine, L3Size + kAllocExtra, kAllocHeadroom, L3Size, QN_OPAQUE_PACKET_SRC_ENGINE);
    if (!pkt)
        return nullptr;
    pkt->IfIndex = 0;
    pkt->Flags = IsToLan ? ORV_TRANSIT_FLAG_W2L : ORV_TRANSIT_FLAG_L2W;
    if (FlowCtxType >= 0)
        pkt->CtxType = static_cast<uint8_t>(FlowCtxType);
    return pkt;
}

QN_OPAQUE_PACKET *ORV_BaseAllocOpaquePacketByTmpl(ORV_OPAQUE_ENGINE *OpaqueEngine, const QN_OPAQUE_PACKET *Tmpl,
                                                  uint32_t L3Size, BOOL IsReverse)
{
    const uint32_t headroom = Tmpl->EnvPacket.L3Offset;
    if (L3Size > 0xffff - kTmplExtra - headroom) {
        OpaqueEngine->Counter[ORV_BASE_CNT_ALLOC_OPKT_FAIL]++;
        return nullptr;
    }
    QN_OPAQUE_PACKET *pkt =
        NewPacket(OpaqueEngine, L3Size + headroom + kTmplExtra, headroom, L3Size, QN_OPAQUE_PACKET_SRC_ENGINE);
    if (!pkt)
        return nullptr;
    uint16_t flags = Tmpl->Flags & kTmplKeptFlags;
    if (!IsReverse)
        flags |= Tmpl->Flags & (ORV_TRANSIT_FLAG_L2W | ORV_TRANSIT_FLAG_W2L);
    else
        flags |= (Tmpl->Flags & ORV_TRANSIT_FLAG_L2W) ? ORV_TRANSIT_FLAG_W2L : ORV_TRANSIT_FLAG_L2W;
    pkt->Flags = flags;
    pkt->IfIndex = Tmpl->IfIndex;
    pkt->CtxType = Tmpl->CtxType;
    pkt->CtxId = Tmpl->CtxId;
    pkt->Tid = Tmpl->Tid;
    pkt->PolicyId = Tmpl->PolicyId;
    pkt->Actions = Tmpl->Actions;
    return pkt;
}

namespace {

// A copy of a link-sized packet in a recycled packet: the bytes up to the tail are copied, the
// rest of the buffer is cleared. Null when the packet is larger or none is available.
QN_OPAQUE_PACKET *CopyIntoRecycled(const QN_OPAQUE_PACKET *Packet)
{
    const QN_ENV_PACKET &src = Packet->EnvPacket;
    if (!src.Buf || src.BufSize > QN_PACKET_POOLED_BUF_SIZE || src.Tail < src.Buf || src.Data < src.Buf ||
        src.Data > src.Tail || src.Tail > src.Buf + src.BufSize)
        return nullptr;
    QN_OPAQUE_PACKET *pkt = QN_OpaquePacketAllocWithRawBuf(QN_PACKET_POOLED_BUF_SIZE, QN_OPAQUE_PACKET_SRC_ENGINE_COPY);
    if (!pkt)
        return nullptr;
    const QN_ENV_PACKET own = pkt->EnvPacket;
    const uint8_t counted = pkt->Src;
    const size_t used = static_cast<size_t>(src.Tail - src.Buf);
    memcpy(own.Buf, src.Buf, used);
    memset(own.Buf + used, 0, own.BufSize - used);
    *pkt = *Packet;
    pkt->Src = counted;
    QN_ENV_PACKET &env = pkt->EnvPacket;
    env.Buf = own.Buf;
    env.BufSize = own.BufSize;
    env.Data = own.Buf + (src.Data - src.Buf);
    env.Tail = own.Buf + used;
    env.EnvFlags = static_cast<uint16_t>(src.EnvFlags | QN_ENV_PACKET_FLAG_POOLED_BUF);
    return pkt;
}

} // namespace

QN_OPAQUE_PACKET *ORV_BaseCloneOpaquePacket(ORV_OPAQUE_ENGINE *OpaqueEngine, const QN_OPAQUE_PACKET *Packet)
{
    QN_OPAQUE_PACKET *pkt = CopyIntoRecycled(Packet);
    if (!pkt)
        pkt = QN_OpaquePacketCopy(Packet, QN_OPAQUE_PACKET_SRC_ENGINE_COPY);
    if (!pkt) {
        OpaqueEngine->Counter[ORV_BASE_CNT_CLONE_OPKT_FAIL]++;
        return nullptr;
    }
    pkt->CtxType = Packet->CtxType;
    pkt->Flags = Packet->Flags;
    pkt->L2Len = Packet->L2Len;
    pkt->IfIndex = Packet->IfIndex;
    pkt->CtxId = Packet->CtxId;
    return pkt;
}

void ORV_BaseFreeOpaquePacket(ORV_OPAQUE_ENGINE *, QN_OPAQUE_PACKET *Packet)
{
    QN_OpaquePacketDestory(Packet);
}

ORV_STATUS ORV_BaseStartOpaqueEngine(ORV_OPAQUE_ENGINE *)
{
    return ORV_STATUS_OK;
}
ORV_STATUS ORV_BaseStopOpaqueEngine(ORV_OPAQUE_ENGINE *)
{
    return ORV_STATUS_OK;
}

// The datapath never reports an interface as congested.
BOOL ORV_BaseIsIfCongested(ORV_OPAQUE_ENGINE *, ORV_IF_INDEX)
{
    return FALSE;
}

uint16_t ORV_BaseGetRealL2Length(ORV_OPAQUE_ENGINE *, ORV_IF_INDEX, uint16_t L2Len)
{
    return L2Len;
}

uint16_t ORV_BaseQueryIfMaxUnit(ORV_OPAQUE_ENGINE *, uint32_t, uint32_t Viid, ORV_IF_INDEX IfIndex, const void *)
{
    if (IfIndex >= ORV_IF_INDEX_LTT_BASE)
        return orvexLttIfGetMtu(IfIndex);
    const uint32_t ifId = IfIndex >= ORV_IF_INDEX_LAN_BASE ? IfIndex - ORV_IF_INDEX_LAN_BASE : IfIndex;
    const uint16_t mtu = g_Ops.WanLanGetSmallestMtu ? g_Ops.WanLanGetSmallestMtu(Viid, static_cast<uint8_t>(ifId)) : 0;
    return mtu ? mtu : kDefaultMtu;
}

uint16_t orvexLttIfGetMtu(ORV_IF_INDEX IfIndex)
{
    if (IfIndex & ORV_IF_INDEX_LTT_SIDE)
        return 0xffff;
    QN_CONN_ATTR attr = {};
    if (g_Ops.ConnGetAttr && g_Ops.ConnGetAttr(IfIndex >> 8, &attr) == 0)
        return attr.UnderlayPmtu;
    return kLttDefaultMtu;
}

ORV_STATUS ORV_BaseSetIfBandwidth(ORV_OPAQUE_ENGINE *, uint32_t, const ORV_BANDWIDTH *)
{
    return ORV_STATUS_OK;
}

void *ORV_BaseMemAlloc(size_t Size)
{
    return malloc(Size);
}
void *ORV_BaseMemAllocZero(size_t Size)
{
    return calloc(1, Size);
}
void *ORV_BaseMemReAlloc(void *Ptr, size_t Size)
{
    return realloc(Ptr, Size);
}
void ORV_BaseMemFree(void *Ptr)
{
    free(Ptr);
}
void *ORV_BaseMemGiantAlloc(size_t Size)
{
    return malloc(Size);
}
void ORV_BaseMemGiantFree(void *Ptr, size_t)
{
    free(Ptr);
}
// Pool types are accepted and ignored: pools are plain heap blocks.
void *ORV_BaseMPoolAlloc(ORV_OPAQUE_ENGINE *, uint32_t, size_t Size)
{
    return malloc(Size);
}
void *ORV_BaseMPoolAllocZero(ORV_OPAQUE_ENGINE *, uint32_t, size_t Size)
{
    return calloc(1, Size);
}
void ORV_BaseMPoolFree(ORV_OPAQUE_ENGINE *, uint32_t, void *Ptr)
{
    free(Ptr);
}

uint32_t ORV_BaseRateLimitFlow(uint32_t FlowId, uint32_t HashIdx)
{
    // Without a datapath nothing throttles: a negative answer, as the flow table gives for a flow
    // it does not throttle (0 would name rate limit 0).
    return g_Ops.FlowThrottle ? g_Ops.FlowThrottle(FlowId, HashIdx) : 0xffffffffu;
}

BOOL ORV_BaseIsRateLimitThrottle(uint32_t RateLimitId)
{
    return (g_Ops.RateLimitIsThrottle && g_Ops.RateLimitIsThrottle(RateLimitId) != 0) ? TRUE : FALSE;
}

void ORV_TxChecksum(QN_OPAQUE_PACKET *Packet)
{
    QN_TxCsumCalcWithTransitFlag(Packet);
}

BOOL ORV_BaseIsL4ChecksumPartial(const QN_OPAQUE_PACKET *Packet)
{
    // The datapath hands a packet on with this mark exactly while its sum is partial.
    return (Packet->PacketFlags & QN_PKT_FLAG_NEEDSUM) ? TRUE : FALSE;
}

int ORV_BaseLttIfDeriveFlowCtx(QN_OPAQUE_PACKET *Packet, uint32_t TunnelIfIndex, ORV_TRANSIT *Transit)
{
    return g_Ops.LttIfDeriveFlowCtx ? g_Ops.LttIfDeriveFlowCtx(Packet, TunnelIfIndex, Transit) : -ENODEV;
}
