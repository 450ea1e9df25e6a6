// The datapath's side of the engine: the record it keeps of each engine, the function table
// through which the engine reaches the datapath (filled once at start), the generic thread,
// mutex and signal primitives, and the engine hooks (clocks, packets, sending, interface and
// rate-limit queries).
#ifndef QUILTNET_BASE_PLATFORM_H
#define QUILTNET_BASE_PLATFORM_H

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>

#include <atomic>

#include "engine/platform/orvapi.h"
#include "engine/platform/orvbase.h"
#include "tessel/common/opaque_packet.h"

struct _ORV_ENGINE;
struct _ORV_BASE_CFG_CTX;
struct _ORV_IO_EVENT;

// Base counters of an opaque engine.
enum {
    ORV_BASE_CNT_RX_OUT_OF_BUF_DROP = 0,
    ORV_BASE_CNT_RX_INVALID_TRANSIT_DROP,
    ORV_BASE_CNT_RX_IP_CHECK_DROP,
    ORV_BASE_CNT_ALLOC_OPKT_FAIL,
    ORV_BASE_CNT_CLONE_OPKT_FAIL,
    ORV_BASE_CNT_PCAP_DISC,
    ORV_BASE_CNT_TCP_ONLY_BYPASS,
    ORV_BASE_CNT_INVALID_INTF_BYPASS,
    ORV_BASE_CNT_MAX,
};

// The platform's record of one engine (created and owned by the engine integration).
typedef struct _ORV_OPAQUE_ENGINE {
    struct _ORV_ENGINE *Engine;
    uint8_t EngineId; // 0-47
    uint32_t Flags;   // ORV_ENGINE_FLAGS
    uint32_t MsTick;  // engine clocks, 0 at creation
    uint32_t UsTick;
    uint64_t PreMsTick; // last wall-clock readings
    uint64_t PreUsTick;
    uint64_t Counter[ORV_BASE_CNT_MAX];
    struct _ORV_BASE_CFG_CTX *Config; // configuration events (orvio.h); null when unregistered
    void *EngineCfg;                  // the engine-wide tunables
    uint32_t EventTime;               // millisecond tick of the engine's next event
    uint8_t DisplayLevel;
    uint8_t IsTcpOnly : 1;
    uint8_t AllowGRE : 1;
    uint8_t IsPcapFilterInnerIp : 1;
    ORV_ENGINE_PARAMS Param;
    uint32_t PageReserve;
    // The LAN segments of the configuration text (address, prefix length; a zero address ends them).
    uint32_t LanSegment[32];
    uint32_t LanSegmentLen[32];
    uint8_t LanSegmentAcc;
    uint8_t HasLanSegment;
    uint32_t IpFilter[2]; // address, prefix length
    // Capture state: the engine thread reads it without a lock; start, stop, rotation and the
    // writer's writes hold PcapLock, so no record lands in a file being closed.
    std::atomic<uint8_t> EnablePcap;
    std::atomic<int> PcapLanFd;
    std::atomic<int> PcapWanFd;
    uint64_t PcapFileLanLen;
    uint64_t PcapFileWanLen;
    uint32_t PcapFileSize;
    uint32_t PcapPacketSize;
    uint32_t PcapFileNum;
    uint32_t PcapFileTotalNum;
    uint32_t PcapFilterConnId;
    uint32_t PcapFilterSplit;
    uint32_t PcapFilterIP[8];
    uint8_t PcapFilterIPMask[8];
    uint8_t PcapFilterProto;
    void *PcapLock; // the capture lock, held while the engine uses the capture context
} ORV_OPAQUE_ENGINE;

// The engine whose tick fields the engine clocks use (the newest one created).
void QN_EnginePlatformSetClockEngine(ORV_OPAQUE_ENGINE *OpaqueEngine);

// Generic primitives.
uint64_t QN_GetMilliSecondTicks(void);
uint64_t QN_GetMicroSecondTicks(void);
int QN_GetTimeOfDay(struct timeval *Tv);
void QN_SleepMs(uint32_t Ms);

typedef struct _QN_THREAD_T {
    pthread_t Tid; // 0 when no thread runs
    std::atomic<uint32_t> IsStop;
} QN_THREAD_T;
typedef void *(*QN_THREAD_FN)(void *Arg);
int QN_ThreadCreate(QN_THREAD_T *Thread, QN_THREAD_FN Fn, void *Arg, const char *Name);
BOOL QN_BaseThreadShouldStop(QN_THREAD_T *Thread);
void QN_BaseThreadStop(QN_THREAD_T *Thread);

typedef struct _QN_MUTEX_T {
    pthread_mutex_t Mutex;
} QN_MUTEX_T;
typedef struct _QN_SIG_EVENT_T {
    pthread_cond_t Cond;
} QN_SIG_EVENT_T;
void QN_MutexInit(QN_MUTEX_T *Mutex);
void QN_MutexLock(QN_MUTEX_T *Mutex);
void QN_MutexUnlock(QN_MUTEX_T *Mutex);
void QN_MutexDestroy(QN_MUTEX_T *Mutex);
void QN_SignalEventInit(QN_SIG_EVENT_T *Event);
void QN_SignalEventSend(QN_SIG_EVENT_T *Event);
void QN_SignalEventWait(QN_SIG_EVENT_T *Event, QN_MUTEX_T *Mutex);
void QN_SignalEventWaitTimeout(QN_SIG_EVENT_T *Event, QN_MUTEX_T *Mutex, uint32_t TimeoutMS);
void QN_SignalEventDestroy(QN_SIG_EVENT_T *Event);

// Engine hooks.
ORV_STATUS ORV_BaseSendPacket(ORV_OPAQUE_ENGINE *OpaqueEngine, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit);
int32_t ORV_BaseGetMilliSecondTicks(void);
int32_t ORV_BaseGetMicroSecondTicks(void);
// FlowCtxType: the flow context's type copied into the packet, or a negative value for none.
QN_OPAQUE_PACKET *ORV_BaseAllocOpaquePacket(ORV_OPAQUE_ENGINE *OpaqueEngine, int FlowCtxType, BOOL IsToLan,
                                            uint32_t L3Size);
QN_OPAQUE_PACKET *ORV_BaseAllocOpaquePacketByTmpl(ORV_OPAQUE_ENGINE *OpaqueEngine, const QN_OPAQUE_PACKET *Tmpl,
                                                  uint32_t L3Size, BOOL IsReverse);
QN_OPAQUE_PACKET *ORV_BaseCloneOpaquePacket(ORV_OPAQUE_ENGINE *OpaqueEngine, const QN_OPAQUE_PACKET *Packet);
void ORV_BaseFreeOpaquePacket(ORV_OPAQUE_ENGINE *OpaqueEngine, QN_OPAQUE_PACKET *Packet);
ORV_STATUS ORV_BaseStartOpaqueEngine(ORV_OPAQUE_ENGINE *OpaqueEngine);
ORV_STATUS ORV_BaseStopOpaqueEngine(ORV_OPAQUE_ENGINE *OpaqueEngine);
BOOL ORV_BaseIsIfCongested(ORV_OPAQUE_ENGINE *OpaqueEngine, ORV_IF_INDEX IfIndex);
uint16_t ORV_BaseGetRealL2Length(ORV_OPAQUE_ENGINE *OpaqueEngine, ORV_IF_INDEX IfIndex, uint16_t L2Len);
uint16_t ORV_BaseQueryIfMaxUnit(ORV_OPAQUE_ENGINE *OpaqueEngine, uint32_t Direction, uint32_t Viid,
                                ORV_IF_INDEX IfIndex, const void *FlowCtx);
uint16_t orvexLttIfGetMtu(ORV_IF_INDEX IfIndex);
// The engine's wish for an interface's bandwidth: the datapath shapes its own interfaces, so it
// is taken and ignored.
typedef struct _ORV_BANDWIDTH ORV_BANDWIDTH;
ORV_STATUS ORV_BaseSetIfBandwidth(ORV_OPAQUE_ENGINE *OpaqueEngine, uint32_t AdapterType,
                                  const ORV_BANDWIDTH *Bandwidth);
void *ORV_BaseMemAlloc(size_t Size);
void *ORV_BaseMemAllocZero(size_t Size);
void *ORV_BaseMemReAlloc(void *Ptr, size_t Size);
void ORV_BaseMemFree(void *Ptr);
void *ORV_BaseMemGiantAlloc(size_t Size);
void ORV_BaseMemGiantFree(void *Ptr, size_t Size);
void *ORV_BaseMPoolAlloc(ORV_OPAQUE_ENGINE *OpaqueEngine, uint32_t PoolType, size_t Size);
void *ORV_BaseMPoolAllocZero(ORV_OPAQUE_ENGINE *OpaqueEngine, uint32_t PoolType, size_t Size);
void ORV_BaseMPoolFree(ORV_OPAQUE_ENGINE *OpaqueEngine, uint32_t PoolType, void *Ptr);
uint32_t ORV_BaseRateLimitFlow(uint32_t FlowId, uint32_t HashIdx);
BOOL ORV_BaseIsRateLimitThrottle(uint32_t RateLimitId);
// Completes the checksums the packet's transit flags ask for.
void ORV_TxChecksum(QN_OPAQUE_PACKET *Packet);
// Whether the packet's TCP or UDP checksum is still partial: its field holds the pseudo-header
// sum, and the datapath's output asks the kernel to complete it over the segment as it leaves.
BOOL ORV_BaseIsL4ChecksumPartial(const QN_OPAQUE_PACKET *Packet);
// The transit of an engine-built packet bound for a tunnel; negative when there is no datapath.
int ORV_BaseLttIfDeriveFlowCtx(QN_OPAQUE_PACKET *Packet, uint32_t TunnelIfIndex, ORV_TRANSIT *Transit);

#endif
