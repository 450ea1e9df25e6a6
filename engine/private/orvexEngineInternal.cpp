#include "engine/private/orvexEngineInternal.h"

#include <assert.h>
#include <string.h>

#include "engine/lib/checksum/orvexUtilChksum.h"
#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/platform/quiltnetBaseLtt.h"
#include "engine/private/orvexEngineTcpTunnelTx.h"
#include "engine/private/orvexEngineClsf.h"
#include "engine/private/orvexEngineFlow.h"
#include "engine/private/orvexEngineRateLimit.h"
#include "engine/private/orvexEngineScheduler.h"
#include "engine/private/orvexEngineTcpFlowControl.h"
#include "engine/private/orvexEngineIpReas.h"
#include "engine/private/orvexEnginePmtu.h"

// The tunables with their built-in defaults; they outlive every engine.
ORV_ENGINE_CONFIG ORV_ECfg;

ORV_STATUS ORV_EngineGetEngineFlags(ORV_ENGINE *Engine, ORV_ENGINE_FLAGS *Flags)
{
    *Flags = Engine->Flags;
    return ORV_STATUS_OK;
}

ORV_STATUS ORV_EngineSetEngineFlags(ORV_ENGINE *Engine, ORV_ENGINE_FLAGS Flags)
{
    Engine->Flags = Flags;
    return ORV_STATUS_OK;
}

void ORV_ECacheCurrentTime(ORV_ENGINE *Engine)
{
    Engine->CurTime = ORV_BaseGetMilliSecondTicks();
    Engine->CurTimeNonZero = ORV_ETimeNZ(Engine->CurTime);
}

QN_OPAQUE_PACKET *ORV_EAllocOpaquePacket(ORV_ENGINE *Engine, int FlowCtxType, BOOL IsToLan, uint32_t L3Size)
{
    QN_OPAQUE_PACKET *p = ORV_BaseAllocOpaquePacket(Engine->OpaqueEngine, FlowCtxType, IsToLan, L3Size);
    if (!p)
        Engine->Statistics.AcquireOpaquePacketFails++;
    return p;
}

static QN_OPAQUE_PACKET *AllocByTmpl(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Tmpl, uint32_t L3Size, BOOL Reverse)
{
    QN_OPAQUE_PACKET *p = ORV_BaseAllocOpaquePacketByTmpl(Engine->OpaqueEngine, Tmpl, L3Size, Reverse);
    if (!p)
        Engine->Statistics.AcquireOpaquePacketFails++;
    return p;
}

QN_OPAQUE_PACKET *ORV_EAllocOpaquePacketByTmpl(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Tmpl, uint32_t L3Size)
{
    return AllocByTmpl(Engine, Tmpl, L3Size, FALSE);
}

QN_OPAQUE_PACKET *ORV_EAllocOpaquePacketReversed(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Tmpl, uint32_t L3Size)
{
    return AllocByTmpl(Engine, Tmpl, L3Size, TRUE);
}

QN_OPAQUE_PACKET *ORV_ECloneOpaquePacket(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Packet)
{
    QN_OPAQUE_PACKET *c = ORV_BaseCloneOpaquePacket(Engine->OpaqueEngine, Packet);
    if (!c) {
        Engine->Statistics.CloneOpaquePacketFails++;
        return nullptr;
    }
    // The copy may place the data at another offset: the layer-4 start moves with it.
    if (Packet->EnvPacket.L4Offset)
        c->EnvPacket.L4Offset =
            static_cast<uint16_t>(Packet->EnvPacket.L4Offset + c->EnvPacket.L3Offset - Packet->EnvPacket.L3Offset);
    c->Tid = Packet->Tid;
    c->CtxId = Packet->CtxId;
    return c;
}

uint16_t ORV_ESetOpaquePacketL2Len(QN_OPAQUE_PACKET *Packet, uint32_t L3Len)
{
    Packet->L2Len = static_cast<uint16_t>(L3Len + Packet->EnvPacket.L3Offset - Packet->EnvPacket.L2Offset);
    return Packet->L2Len;
}

uint16_t ORV_EAlignedNetOrderUINT16Checksum(const void *Buffer, uint32_t Bytes)
{
    return static_cast<uint16_t>(~ORV_UtilChecksumFold(ORV_UtilChecksumPartial(Buffer, Bytes & ~1u, 0)));
}

// ---- Engine object: creation, destruction, start and stop ----

namespace {

uint16_t Rd16(const uint8_t *P)
{
    return static_cast<uint16_t>(P[0] << 8 | P[1]);
}
void Wr16(uint8_t *P, uint16_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}

bool IsLittleEndian()
{
    const uint32_t v = 0xdeadbeef;
    uint8_t b[4];
    memcpy(b, &v, 4);
    return b[0] == 0xef && b[1] == 0xbe && b[2] == 0xad && b[3] == 0xde;
}

} // namespace

ORV_STATUS ORV_EngineCreateEngine(const ORV_ENGINE_PARAMS *Params, ORV_OPAQUE_ENGINE *OpaqueEngine, ORV_ENGINE **Out)
{
    if (!IsLittleEndian())
        return ORV_STATUS_BUILDERROR;
    auto *e = static_cast<ORV_ENGINE *>(ORV_BaseMemGiantAlloc(sizeof(ORV_ENGINE)));
    if (!e)
        return ORV_STATUS_OUTOFMEMORY;
    memset(e, 0, sizeof(*e));
    ORV_ListInit(&e->SchedulerList);
    ORV_ERateLimitMgrInit(e);
    e->OpaqueEngine = OpaqueEngine;
    ORV_ECacheCurrentTime(e);
    e->SchdQueueSize = Params->SchdQueueSize;
    e->MaxFlowCnt = Params->MaxNumOfFlows;
    e->MaxAccFlowCnt = Params->MaxNumOfAccFlows;
    e->MaxLTTv2TunnelCnt = Params->MaxNumOfLTTv2Tunnels;
    e->MaxCompFlowCnt = Params->MaxNumOfCompFlows;
    e->MaxReasPacketCnt = Params->MaxNumOfIpReasPackets;
    e->Ip4Id = static_cast<uint16_t>(static_cast<uint32_t>(ORV_BaseGetMilliSecondTicks()) * 17405u - 24893u);
    e->RttPingTimeMS = e->RttProbeTimeMS = e->RttUpdateTimeMS = e->CurTime;

    int pools = 0;
    bool pbPool = false, tcp = false, sched = false;
    const uint64_t pSize = Params->PacketPoolSize ? Params->PacketPoolSize : 1;
    ORV_STATUS st = _ORV_EInitPacketPool(e, 0, Params->PacketPoolSize, Params->PacketPoolLowThreshold,
                                         Params->PacketPoolHighThreshold);
    if (st == ORV_STATUS_OK) {
        pools = 1;
        const uint32_t low1 =
            static_cast<uint32_t>(uint64_t(Params->PacketPoolLowThreshold) * Params->LttPacketPoolSize / pSize);
        const uint32_t high1 =
            static_cast<uint32_t>(uint64_t(Params->LttPacketPoolSize) * Params->PacketPoolHighThreshold / pSize);
        st = _ORV_EInitPacketPool(e, 1, Params->LttPacketPoolSize, low1, high1);
    }
    if (st == ORV_STATUS_OK) {
        pools = 2;
        st = _ORV_EInitPacketBasePool(e, 16u * Params->SchdQueueSize);
    }
    if (st == ORV_STATUS_OK) {
        pbPool = true;
        st = ORV_ETcpEngineInit(e);
    }
    if (st == ORV_STATUS_OK) {
        tcp = true;
        st = ORV_ESchdEngineInit(e);
    }
    if (st == ORV_STATUS_OK) {
        sched = true;
        st = ORV_EFlowCreateEngineFlowMgr(e, Params->FlowHashSize);
    }
    if (st == ORV_STATUS_OK)
        st = ORV_IpReasCreate(Params->MaxNumOfIpReasPackets, Params->MaxNumOfIpReasPackets, e);
    if (st == ORV_STATUS_OK)
        st = ORV_EClsfInit(e);
    if (st == ORV_STATUS_OK)
        st = ORV_ELttCreateEngineLttMgr(e, Params->FlowHashSize < 32768 ? 32 : Params->FlowHashSize / 1024);
    if (st != ORV_STATUS_OK) {
        ORV_ELttDestroyEngineLttMgr(e);
        ORV_EClsfUninit(e);
        ORV_IpReasDestroy(e);
        if (e->FlowMgr)
            ORV_EFlowDestroyEngineFlowMgr(e);
        if (sched)
            ORV_ESchdEngineUninit(e);
        if (tcp)
            ORV_ETcpEngineUninit(e);
        if (pbPool)
            _ORV_EUninitPacketBasePool(e);
        while (pools > 0)
            _ORV_EUninitPacketPool(e, static_cast<uint32_t>(--pools));
        ORV_ERateLimitMgrUninit(e);
        ORV_BaseMemGiantFree(e, sizeof(*e));
        return st;
    }
    *Out = e;
    return ORV_STATUS_OK;
}

void ORV_EngineDestroyEngine(ORV_ENGINE *Engine)
{
    if (!Engine)
        return;
    // An engine whose start failed was never stopped: its cache goes with it.
    ORV_EPmtuDestroy(Engine);
    ORV_EClsfUninit(Engine);
    ORV_IpReasDestroy(Engine);
    // Tunnels end with their flows, so the tunnel manager goes after the flows.
    ORV_EFlowDestroyEngineFlowMgr(Engine);
    ORV_ELttDestroyEngineLttMgr(Engine);
    ORV_ERateLimitMgrUninit(Engine);
    ORV_ESchdEngineUninit(Engine);
    ORV_ETcpEngineUninit(Engine);
    _ORV_EUninitPacketBasePool(Engine);
    _ORV_EUninitPacketPool(Engine, 0);
    _ORV_EUninitPacketPool(Engine, 1);
    ORV_BaseMemGiantFree(Engine, sizeof(*Engine));
}

// The path-MTU cache lives from start to stop, and only with a PMTU time-out; an engine that
// cannot have one runs without it.
ORV_STATUS ORV_EngineStartEngine(ORV_ENGINE *Engine)
{
    if (ORV_ECfg.PmtuTimeoutMS != 0 && !Engine->Pmtud)
        ORV_EPmtuCreate(Engine->FlowMgr->FlowHashMask >> 5, Engine);
    return ORV_BaseStartOpaqueEngine(Engine->OpaqueEngine);
}

ORV_STATUS ORV_EngineStopEngine(ORV_ENGINE *Engine)
{
    const ORV_STATUS st = ORV_BaseStopOpaqueEngine(Engine->OpaqueEngine);
    if (st == ORV_STATUS_OK)
        ORV_EPmtuDestroy(Engine);
    return st;
}

ORV_STATUS ORV_EngineBypassNewFlows(ORV_ENGINE *Engine, BOOL Bypass)
{
    Engine->IsBypassNewFlows = Bypass ? 1 : 0;
    return ORV_STATUS_OK;
}

ORV_STATUS ORV_EngineSetMaxNumOfFlows(ORV_ENGINE *Engine, uint32_t Count)
{
    Engine->MaxFlowCnt = Count;
    return ORV_STATUS_OK;
}
ORV_STATUS ORV_EngineSetMaxNumOfAccFlows(ORV_ENGINE *Engine, uint32_t Count)
{
    Engine->MaxAccFlowCnt = Count;
    return ORV_STATUS_OK;
}
ORV_STATUS ORV_EngineSetMaxNumOfCompFlows(ORV_ENGINE *Engine, uint32_t Count)
{
    Engine->MaxCompFlowCnt = Count;
    return ORV_STATUS_OK;
}

ORV_STATUS ORV_EngineGetEngineStatistics(ORV_ENGINE *Engine, ORV_ENGINE_STATISTICS *Out)
{
    *Out = Engine->Statistics;
    Out->AvailPackets = Engine->PacketPool[0].NumAvailable;
    Out->Ltt.AvailPackets = Engine->PacketPool[1].NumAvailable;
    Out->AvailPacketBases = Engine->PacketBasePool.NumAvailable;
    return ORV_STATUS_OK;
}

ORV_STATUS ORV_EngineResetEngineStatistics(ORV_ENGINE *Engine)
{
    ORV_ENGINE_STATISTICS &s = Engine->Statistics;
    memset(&s.V4.Traffic, 0, sizeof(s.V4.Traffic));
    memset(&s.V6.Traffic, 0, sizeof(s.V6.Traffic));
    memset(&s.L2.Traffic, 0, sizeof(s.L2.Traffic));
    memset(s.CompBytes, 0, sizeof(s.CompBytes));
    memset(s.CompBytesL4, 0, sizeof(s.CompBytesL4));
    return ORV_STATUS_OK;
}

// ---- Packet pools ----

ORV_STATUS _ORV_EInitPacketPool(ORV_ENGINE *Engine, uint32_t PoolIndex, uint32_t Size, uint32_t Low, uint32_t High)
{
    ORV_PACKET_POOL *pool = &Engine->PacketPool[PoolIndex];
    memset(pool, 0, sizeof(*pool));
    if (Size == 0)
        return ORV_STATUS_INVALIDARG;
    pool->PacketArray = static_cast<ORV_PACKET *>(ORV_BaseMemGiantAlloc(sizeof(ORV_PACKET) * size_t(Size)));
    if (!pool->PacketArray)
        return ORV_STATUS_OUTOFMEMORY;
    memset(pool->PacketArray, 0, sizeof(ORV_PACKET) * size_t(Size));
    for (uint32_t i = Size; i-- > 0;) { // the first array entry ends on top
        pool->PacketArray[i].Next = pool->FreeStack;
        pool->FreeStack = &pool->PacketArray[i];
    }
    pool->PoolSize = Size;
    pool->PoolLowThreshold = Low;
    pool->PoolHighThreshold = High;
    pool->PoolLowProtect = Low + (Size - Low) / 32;
    pool->NumAvailable = Size;
    pool->IsPoolLow = FALSE;
    return ORV_STATUS_OK;
}

void _ORV_EUninitPacketPool(ORV_ENGINE *Engine, uint32_t PoolIndex)
{
    ORV_PACKET_POOL *pool = &Engine->PacketPool[PoolIndex];
    if (pool->PacketArray)
        ORV_BaseMemGiantFree(pool->PacketArray, sizeof(ORV_PACKET) * size_t(pool->PoolSize));
    memset(pool, 0, sizeof(*pool));
}

ORV_PACKET *_ORV_EAllocPacket(ORV_ENGINE *Engine, uint32_t PoolIndex)
{
    ORV_PACKET_POOL *pool = &Engine->PacketPool[PoolIndex];
    ORV_PACKET *p = pool->FreeStack;
    if (!p) {
        Engine->Statistics.AcquirePacketFails++;
        return nullptr;
    }
    pool->FreeStack = p->Next;
    Engine->Statistics.AcquirePackets++;
    if (--pool->NumAvailable == pool->PoolLowThreshold)
        pool->IsPoolLow = TRUE;
    memset(p, 0, sizeof(*p));
    p->PoolIndex = static_cast<uint8_t>(PoolIndex);
    return p;
}

void _ORV_EFreePacket(ORV_ENGINE *Engine, ORV_PACKET *Packet)
{
    ORV_PACKET_POOL *pool = &Engine->PacketPool[Packet->PoolIndex];
    Packet->Next = pool->FreeStack;
    pool->FreeStack = Packet;
    if (++pool->NumAvailable == pool->PoolHighThreshold)
        pool->IsPoolLow = FALSE;
    Engine->Statistics.ReleasePackets++;
}

uint32_t ORV_EGetNumOfAvailablePackets(ORV_ENGINE *Engine, uint32_t PoolIndex)
{
    return Engine->PacketPool[PoolIndex].NumAvailable;
}

BOOL ORV_EIsPacketPoolLowProtect(ORV_ENGINE *Engine, uint32_t PoolIndex)
{
    const ORV_PACKET_POOL &p = Engine->PacketPool[PoolIndex];
    return p.NumAvailable < p.PoolLowProtect;
}

ORV_STATUS _ORV_EInitPacketBasePool(ORV_ENGINE *Engine, uint32_t Size)
{
    ORV_PACKET_BASE_POOL *pool = &Engine->PacketBasePool;
    memset(pool, 0, sizeof(*pool));
    ORV_ListInit(&pool->FreeStack);
    if (Size == 0)
        return ORV_STATUS_INVALIDARG;
    pool->PacketBaseArray =
        static_cast<ORV_PACKET_BASE *>(ORV_BaseMemGiantAlloc(sizeof(ORV_PACKET_BASE) * size_t(Size)));
    if (!pool->PacketBaseArray)
        return ORV_STATUS_OUTOFMEMORY;
    memset(pool->PacketBaseArray, 0, sizeof(ORV_PACKET_BASE) * size_t(Size));
    for (uint32_t i = 0; i < Size; i++)
        ORV_ListInsertTailNode(&pool->FreeStack, &pool->PacketBaseArray[i].ListNode);
    pool->PoolSize = pool->NumAvailable = pool->FairShare = Size;
    return ORV_STATUS_OK;
}

void _ORV_EUninitPacketBasePool(ORV_ENGINE *Engine)
{
    ORV_PACKET_BASE_POOL *pool = &Engine->PacketBasePool;
    if (pool->PacketBaseArray)
        ORV_BaseMemGiantFree(pool->PacketBaseArray, sizeof(ORV_PACKET_BASE) * size_t(pool->PoolSize));
    memset(pool, 0, sizeof(*pool));
}

ORV_PACKET_BASE *ORV_EAcquireRawPacketBase(ORV_ENGINE *Engine)
{
    ORV_PACKET_BASE_POOL *pool = &Engine->PacketBasePool;
    if (!pool->NumAvailable)
        return nullptr;
    ORV_PACKET_BASE *pb = QN_CONTAINER_OF(ORV_ListRemoveHeadNode(&pool->FreeStack), ORV_PACKET_BASE, ListNode);
    pool->NumAvailable--;
    pb->Engine = Engine;
    return pb;
}

void ORV_EReleaseRawPacketBase(ORV_PACKET_BASE *PacketBase)
{
    ORV_PACKET_BASE_POOL *pool = &PacketBase->Engine->PacketBasePool;
    memset(PacketBase->Overlay, 0, sizeof(PacketBase->Overlay));
    ORV_ListInsertHeadNode(&pool->FreeStack, &PacketBase->ListNode);
    pool->NumAvailable++;
}

void ORV_EOnAggrUpdate(ORV_ENGINE *Engine, uint32_t AggrCnt)
{
    if (AggrCnt == 0 || AggrCnt == Engine->AggrCnt)
        return;
    Engine->AggrCnt = AggrCnt;
    Engine->PacketBasePool.FairShare = Engine->PacketBasePool.PoolSize / AggrCnt;
}

// ---- Sending ----

ORV_STATUS ORV_ESendPacket(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit)
{
    const QN_ENV_PACKET &env = Packet->EnvPacket;
    const int wan = (!Packet->Tid && (Packet->Flags & ORV_TRANSIT_FLAG_L2W)) ? 1 : 0;
    ORV_BASIC_TRAFFIC *t;
    if (static_cast<uint32_t>(env.L3Offset - env.L2Offset) == Packet->L2Len)
        t = &Engine->Statistics.L2.Traffic;
    else if (env.L3Offset < env.BufSize && (env.Buf[env.L3Offset] >> 4) == 6)
        t = &Engine->Statistics.V6.Traffic;
    else
        t = &Engine->Statistics.V4.Traffic;
    t->TotalBytes[wan][!wan] += ORV_BaseGetRealL2Length(Engine->OpaqueEngine, Transit->OutIfIndex, Packet->L2Len);
    t->TotalPackets[wan][!wan]++;
    return ORV_BaseSendPacket(Engine->OpaqueEngine, Packet, Transit);
}

namespace {

// Hands an ICMP message the engine built to the platform, toward where the flow's side lies.
void SendIcmp(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Icmp, const ORV_FLOW *Flow, uint32_t PolicyId)
{
    const bool toWan = (Icmp->Flags & ORV_TRANSIT_FLAG_L2W) != 0;
    if (Icmp->Tid && !toWan) {
        if (Flow) {
            ORV_ELttEnqueueForV2TunnelWithLimit(Engine, Icmp, const_cast<ORV_FLOW *>(Flow));
            return;
        }
        ORV_BaseFreeOpaquePacket(Engine->OpaqueEngine, Icmp);
        return;
    }
    ORV_TRANSIT t = {};
    t.OutIfIndex = Flow ? (toWan ? Flow->WanIfIndex : Flow->LanIfIndex) : 0;
    t.ShaperId = Flow ? Flow->ShaperId : 0;
    t.Priority = 7;
    t.PolicyId = Flow ? Flow->QN.PolicyId : PolicyId;
    if (t.OutIfIndex == 0 && Icmp->Tid && ORV_BaseLttIfDeriveFlowCtx(Icmp, Icmp->Tid, &t) < 0) {
        ORV_BaseFreeOpaquePacket(Engine->OpaqueEngine, Icmp);
        return;
    }
    ORV_ESendPacket(Engine, Icmp, &t);
}

QN_OPAQUE_PACKET *Icmp4Unreach(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Off, uint32_t CodeOrMtu)
{
    const QN_ENV_PACKET &e = Off->EnvPacket;
    const uint32_t avail =
        static_cast<uint32_t>(e.Tail - e.Buf) > e.L3Offset ? static_cast<uint32_t>(e.Tail - e.Buf) - e.L3Offset : 0;
    if (avail < 20)
        return nullptr;
    const uint8_t *ip = e.Buf + e.L3Offset;
    const uint32_t h = (ip[0] & 0x0fu) * 4u;
    if (h < 20 || h > avail)
        return nullptr;
    const uint32_t c = h + 8;
    QN_OPAQUE_PACKET *r = ORV_EAllocOpaquePacketReversed(Engine, Off, 28 + c);
    if (!r)
        return nullptr;
    uint8_t *o = r->EnvPacket.Buf + r->EnvPacket.L3Offset;
    memset(o, 0, 28 + c);
    o[0] = 0x45;
    Wr16(o + 2, static_cast<uint16_t>(28 + c));
    memcpy(o + 4, ip + 4, 2);
    o[8] = 127;
    o[9] = 1;
    memcpy(o + 12, ip + 16, 4);
    memcpy(o + 16, ip + 12, 4);
    o[20] = 3;
    if (CodeOrMtu >= 256) {
        o[21] = 4;
        Wr16(o + 26, static_cast<uint16_t>(CodeOrMtu));
    } else {
        o[21] = static_cast<uint8_t>(CodeOrMtu);
    }
    uint32_t quote = Rd16(ip + 2);
    quote = quote < c ? quote : c;
    quote = quote < avail ? quote : avail;
    memcpy(o + 28, ip, quote);
    const uint16_t ic = ORV_EAlignedNetOrderUINT16Checksum(o + 20, 8 + c);
    memcpy(o + 22, &ic, 2);
    const uint16_t hc = ORV_EAlignedNetOrderUINT16Checksum(o, 20);
    memcpy(o + 10, &hc, 2);
    r->EnvPacket.L4Offset = static_cast<uint16_t>(r->EnvPacket.L3Offset + 20);
    r->Tid = Off->Tid;
    r->CtxId = Off->CtxId;
    ORV_ESetOpaquePacketL2Len(r, 28 + c);
    return r;
}

QN_OPAQUE_PACKET *Icmp6Unreach(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Off, uint32_t CodeOrMtu)
{
    const QN_ENV_PACKET &e = Off->EnvPacket;
    const uint32_t avail =
        static_cast<uint32_t>(e.Tail - e.Buf) > e.L3Offset ? static_cast<uint32_t>(e.Tail - e.Buf) - e.L3Offset : 0;
    if (avail < 40)
        return nullptr;
    const uint8_t *ip = e.Buf + e.L3Offset;
    uint32_t copy = Rd16(ip + 4) + 40u;
    copy = copy < 1232 ? copy : 1232;
    copy = copy < avail ? copy : avail;
    QN_OPAQUE_PACKET *r = ORV_EAllocOpaquePacketReversed(Engine, Off, copy + 48);
    if (!r)
        return nullptr;
    uint8_t *o = r->EnvPacket.Buf + r->EnvPacket.L3Offset;
    memset(o, 0, copy + 48);
    o[0] = 0x60;
    Wr16(o + 4, static_cast<uint16_t>(copy + 8));
    o[6] = 58;
    o[7] = 127;
    memcpy(o + 8, ip + 24, 16);
    memcpy(o + 24, ip + 8, 16);
    if (CodeOrMtu >= 256) {
        o[40] = 2;
        o[44] = static_cast<uint8_t>(CodeOrMtu >> 24);
        o[45] = static_cast<uint8_t>(CodeOrMtu >> 16);
        o[46] = static_cast<uint8_t>(CodeOrMtu >> 8);
        o[47] = static_cast<uint8_t>(CodeOrMtu);
    } else {
        o[40] = 1;
        o[41] = static_cast<uint8_t>(CodeOrMtu);
    }
    memcpy(o + 48, ip, copy);
    ORV_UtilIp6AlignedChecksums(o, 40, 58);
    r->EnvPacket.L4Offset = static_cast<uint16_t>(r->EnvPacket.L3Offset + 40);
    r->Tid = Off->Tid;
    r->CtxId = Off->CtxId;
    ORV_ESetOpaquePacketL2Len(r, copy + 48);
    return r;
}

// Sends by the IP version of the offending packet; nothing for a packet without an IP header.
void SendIcmpUnreach(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Off, ORV_FLOW *Flow, uint32_t CodeOrMtu,
                     uint32_t PolicyId)
{
    const QN_ENV_PACKET &e = Off->EnvPacket;
    if (e.Buf + e.L3Offset >= e.Tail)
        return;
    if ((e.Buf[e.L3Offset] >> 4) == 6)
        ORV_ESendIcmp6Unreach(Engine, Off, Flow, CodeOrMtu, PolicyId);
    else
        ORV_ESendIcmp4Unreach(Engine, Off, Flow, CodeOrMtu, PolicyId);
}

} // namespace

void ORV_ESendIcmp4Unreach(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Offending, ORV_FLOW *Flow, uint32_t CodeMtu,
                           uint32_t PolicyId)
{
    if (QN_OPAQUE_PACKET *r = Icmp4Unreach(Engine, Offending, CodeMtu))
        SendIcmp(Engine, r, Flow, PolicyId);
}

void ORV_ESendIcmp6Unreach(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Offending, ORV_FLOW *Flow, uint32_t CodeMtu,
                           uint32_t PolicyId)
{
    if (QN_OPAQUE_PACKET *r = Icmp6Unreach(Engine, Offending, CodeMtu))
        SendIcmp(Engine, r, Flow, PolicyId);
}

void ORV_ESendIcmpUnreachNoFlow(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Offending, uint32_t CodeOrMtu,
                                uint32_t PolicyId)
{
    SendIcmpUnreach(Engine, Offending, nullptr, CodeOrMtu, PolicyId);
}

void ORV_ESendIcmpUnreachFlow(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Offending, ORV_FLOW *Flow, uint32_t CodeOrMtu)
{
    SendIcmpUnreach(Engine, Offending, Flow, CodeOrMtu, Flow ? Flow->QN.PolicyId : 0);
}

// ---- The event step ----

namespace {
// Engine times are compared through their difference modulo 2^32.
int32_t TimeDiff(int32_t A, int32_t B)
{
    return static_cast<int32_t>(static_cast<uint32_t>(A) - static_cast<uint32_t>(B));
}

// Nothing the flow calendar's tick visits can come due: no flow, no datagram waiting for its
// fragments, no path-MTU entry, no tunnel NAT entry. An idle engine then does not wake five times
// a second.
bool CalendarIdle(ORV_ENGINE *Engine)
{
    const ORV_LTT_MGR *ltt = ORV_ELttMgrOf(Engine);
    return Engine->FlowMgr->FlowCnt == 0 && (!Engine->IpReas || ORV_IpReasIsEmpty(Engine)) &&
           (!Engine->Pmtud || ORV_EPmtuIsEmpty(Engine)) && (!ltt || !ltt->NatMap || ltt->NatMap->NatCnt == 0);
}
} // namespace

int32_t ORV_EngineProcessEvents(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit)
{
    if (Engine->InUse) {
        // A callback ran the step again from inside itself: a bug; the packet is still consumed.
        assert(!"ORV_EngineProcessEvents re-entered");
        if (Packet)
            ORV_BaseFreeOpaquePacket(Engine->OpaqueEngine, Packet);
        return 1;
    }
    Engine->InUse++;
    ORV_ECacheCurrentTime(Engine);
    if (Engine->Tcp.SCalendarCnt && TimeDiff(Engine->CurTime, Engine->Tcp.NextSCalTimeoutTime) >= 0) {
        ORV_ETcpSCalendarProcessTimer(Engine);
        ORV_ECacheCurrentTime(Engine);
    }
    const ORV_ENGINE_FLAGS flags = Engine->Flags;
    if (flags != Engine->PrevFlags)
        Engine->PrevFlags = flags;
    if (Packet) {
        if (!Transit) {
            ORV_BaseFreeOpaquePacket(Engine->OpaqueEngine, Packet);
        } else if (flags & ORV_ENGINE_FLAGS_FLOW_PATH) {
            ORV_EFlowProcessOpaquePacket(Engine, Packet, Transit);
            ORV_ECacheCurrentTime(Engine);
        } else {
            ORV_BaseSendPacket(Engine->OpaqueEngine, Packet, Transit);
        }
    } else if (Transit) {
        ORV_EFlowDestroyAllIfFlows(Engine, Transit->InIfIndex, Transit->OutIfIndex);
        ORV_ECacheCurrentTime(Engine);
    }
    const int32_t r = ORV_ERateLimitProcess(Engine);
    const bool calendarIdle = CalendarIdle(Engine);
    if (calendarIdle) {
        // Its next tick is counted from the run that finds something on it.
        Engine->FlowMgr->NextTimeoutTime =
            static_cast<int32_t>(static_cast<uint32_t>(Engine->CurTime) + ORV_FLOW_CALENDAR_MS);
    } else if (TimeDiff(Engine->FlowMgr->NextTimeoutTime, Engine->CurTime) <= 0) {
        ORV_EFlowProcessTimeout(Engine);
        if (Engine->IpReas)
            ORV_IpReasOnTimer(Engine);
        if (Engine->Pmtud)
            ORV_EPmtuOnTimer(Engine);
        ORV_ECacheCurrentTime(Engine);
    }
    ORV_ESchdProcess(Engine);
    int32_t t = TimeDiff(Engine->Tcp.NextTimeoutTime, Engine->CurTime);
    if (t <= 0) {
        ORV_ETcpOnReceiveTimer(Engine);
        ORV_ESchdProcess(Engine);
        ORV_ECacheCurrentTime(Engine);
        t = TimeDiff(Engine->Tcp.NextTimeoutTime, Engine->CurTime);
    }
    const int32_t ltt = ORV_ELttProcessTimer(Engine);
    t = ltt < t ? ltt : t;
    const int32_t schd = ORV_ESchdNextTimeout(Engine);
    t = schd < t ? schd : t;
    const int32_t flowNext = calendarIdle ? INT32_MAX : TimeDiff(Engine->FlowMgr->NextTimeoutTime, Engine->CurTime);
    t = flowNext < t ? flowNext : t;
    if (Engine->Tcp.SCalendarCnt) {
        const int32_t s = TimeDiff(Engine->Tcp.NextSCalTimeoutTime, Engine->CurTime);
        if (s <= 0 && ORV_ETcpSCalendarProcessTimer(Engine))
            t = 1;
        else
            t = s < t ? s : t;
    }
    if (t <= 0)
        t = 1;
    Engine->InUse--;
    t = t < r ? t : r;
    return t < 1 ? 1 : t;
}

// ---- shaper-addressed settings, automatic WAN rates, pools ----

namespace {

template <typename Fn>
ORV_STATUS WithScheduler(ORV_ENGINE *Engine, uint8_t ShaperId, Fn F)
{
    ORV_SCHEDULER *s = ORV_ESchdGetScheduler(Engine, ShaperId);
    if (!s)
        return ORV_STATUS_NOTREADY;
    return F(s);
}

} // namespace

ORV_STATUS ORV_EngineSetWanIfBandwidth(ORV_ENGINE *Engine, uint8_t ShaperId, uint32_t Directions, uint32_t Bpms)
{
    return WithScheduler(Engine, ShaperId, [&](ORV_SCHEDULER *s) {
        ORV_ESchdSetBandwidth(s, Directions, Bpms);
        return ORV_STATUS_OK;
    });
}
ORV_STATUS ORV_EngineSetMaxBandwidth(ORV_ENGINE *Engine, uint8_t ShaperId, uint32_t Directions, uint32_t Bpms)
{
    return WithScheduler(Engine, ShaperId, [&](ORV_SCHEDULER *s) {
        ORV_ESchdSetMaxBandwidth(s, Directions, Bpms);
        return ORV_STATUS_OK;
    });
}
ORV_STATUS ORV_EngineSetWanIfBurstMS(ORV_ENGINE *Engine, uint8_t ShaperId, uint32_t InMS, uint32_t OutMS)
{
    return WithScheduler(Engine, ShaperId, [&](ORV_SCHEDULER *s) {
        ORV_ESchdSetBurstMS(s, InMS, OutMS);
        return ORV_STATUS_OK;
    });
}
ORV_STATUS ORV_EngineSetWanIfBurst(ORV_ENGINE *Engine, uint8_t ShaperId, uint32_t Directions, uint32_t Bytes)
{
    return WithScheduler(Engine, ShaperId, [&](ORV_SCHEDULER *s) {
        ORV_ESchdSetMinBurst(s, Directions, Bytes);
        return ORV_STATUS_OK;
    });
}
ORV_STATUS ORV_EngineSetWanIfMaxBurst(ORV_ENGINE *Engine, uint8_t ShaperId, uint32_t Directions, uint32_t Bytes)
{
    return WithScheduler(Engine, ShaperId, [&](ORV_SCHEDULER *s) {
        ORV_ESchdSetMaxBurst(s, Directions, Bytes);
        return ORV_STATUS_OK;
    });
}

#define ORV_ENGINE_GETTER(Name, Reader)                                                                                \
    ORV_STATUS Name(ORV_ENGINE *Engine, uint8_t ShaperId, uint32_t Direction, uint32_t *Out)                           \
    {                                                                                                                  \
        return WithScheduler(Engine, ShaperId, [&](ORV_SCHEDULER *s) {                                                 \
            *Out = Reader(s, Direction);                                                                               \
            return ORV_STATUS_OK;                                                                                      \
        });                                                                                                            \
    }
ORV_ENGINE_GETTER(ORV_EngineGetWanIfBandwidth, ORV_ESchdGetBandwidth)
ORV_ENGINE_GETTER(ORV_EngineGetMaxBandwidth, ORV_ESchdGetMaxBandwidth)
ORV_ENGINE_GETTER(ORV_EngineGetWanIfBurstMS, ORV_ESchdGetBurstMS)
ORV_ENGINE_GETTER(ORV_EngineGetWanIfBurst, ORV_ESchdGetMinBurst)
ORV_ENGINE_GETTER(ORV_EngineGetWanIfMaxBurst, ORV_ESchdGetMaxBurst)
#undef ORV_ENGINE_GETTER

ORV_STATUS ORV_EngineSetBandwidthGuarantees(ORV_ENGINE *Engine, uint8_t ShaperId, const ORV_PRIORITY_BW *Table,
                                            uint32_t Count)
{
    return WithScheduler(Engine, ShaperId, [&](ORV_SCHEDULER *s) {
        if (Table && Count) {
            if (Count > 8)
                return ORV_STATUS_INVALIDARG;
            for (uint32_t i = 0; i < Count; i++)
                if (Table[i].Priority > 6)
                    return ORV_STATUS_INVALIDARG;
        }
        return ORV_ESchdSetBandwidthGuarantees(s, Table, Table ? Count : 0);
    });
}

ORV_STATUS ORV_EngineSetBandwidthLimits(ORV_ENGINE *Engine, uint8_t ShaperId, const ORV_PRIORITY_BW *Table,
                                        uint32_t Count, uint8_t SharedPriority)
{
    return WithScheduler(Engine, ShaperId, [&](ORV_SCHEDULER *s) {
        if (SharedPriority > 7)
            return ORV_STATUS_INVALIDARG;
        if (!Table || !Count)
            return ORV_ESchdSetBandwidthLimits(s, nullptr, 0, SharedPriority);
        ORV_PRIORITY_BW full[8] = {};
        for (uint8_t p = 0; p < 8; p++)
            full[p].Priority = p;
        full[0].Priority = 255; // absent unless a caller entry names priority 0
        bool hasZero = false;
        for (uint32_t i = 0; i < Count; i++) {
            if (Table[i].Priority > 7)
                return ORV_STATUS_INVALIDARG;
            full[Table[i].Priority] = Table[i];
            hasZero = hasZero || Table[i].Priority == 0;
        }
        return hasZero ? ORV_ESchdSetBandwidthLimits(s, full, 8, SharedPriority)
                       : ORV_ESchdSetBandwidthLimits(s, full + 1, 7, SharedPriority);
    });
}

ORV_STATUS ORV_EngineSetBandwidthDistribution(ORV_ENGINE *Engine, uint8_t ShaperId, const uint8_t *Percent)
{
    return WithScheduler(Engine, ShaperId,
                         [&](ORV_SCHEDULER *s) { return ORV_ESchdSetBandwidthDistribution(s, Percent); });
}

uint32_t ORV_EngineGetRadAdaptedBandwidth(ORV_ENGINE *Engine, uint32_t Direction)
{
    return Engine->Clsf.WanAdaptedRate[Direction == ORV_INBOUND ? 1 : 0] / 8192u;
}

ORV_STATUS ORV_EngineSetRadAdaptedBandwidth(ORV_ENGINE *Engine, uint32_t Directions, uint32_t Bpms)
{
    if (Directions & ORV_OUTBOUND)
        Engine->Clsf.WanAdaptedRate[0] = Bpms * 8192u;
    if (Directions & ORV_INBOUND)
        Engine->Clsf.WanAdaptedRate[1] = Bpms * 8192u;
    return ORV_STATUS_OK;
}

ORV_STATUS ORV_EngineResetRad(ORV_ENGINE *Engine, BOOL Deep)
{
    if (!(Engine->Flags & ORV_ENGINE_FLAG_SHAPER_AUTO))
        return ORV_STATUS_OK;
    Engine->Clsf.WanStartRate[0] = ORV_ECfg.ClsfWanAutoOutStartRate * 1024u;
    Engine->Clsf.WanStartRate[1] = ORV_ECfg.ClsfWanAutoInStartRate * 1024u;
    if (Deep) // no system aggregate carries a weighted rate yet: the start rates hold
        for (int i = 0; i < 2; i++)
            Engine->Clsf.WanAdaptedRate[i] = Engine->Clsf.WanStartRate[i];
    return ORV_STATUS_OK;
}

ORV_ENGINE_STATISTICS *ORV_EngineStatistics(ORV_ENGINE *Engine)
{
    return &Engine->Statistics;
}

void *ORV_EngineSetTcpFlowCallback(ORV_ENGINE *Engine, void *Callback)
{
    void *previous = Engine->TcpFlowCallbackFn;
    Engine->TcpFlowCallbackFn = Callback;
    return previous;
}

ORV_STATUS ORV_EngineQueryPoolInfo(ORV_ENGINE_MPOOL_INFO *Out, uint32_t Count, const ORV_ENGINE_MPOOL_PARAMS *Params)
{
    if (Out)
        memset(Out, 0, sizeof(*Out) * size_t(Count));
    if (!Out || Count < ORV_MPOOL_TYPE_CNT)
        return ORV_STATUS_BUFTOOSMALL;
    const size_t c = Params->MaxFlowCtxSize;
    Out[0] = {ORV_MPOOL_TYPE_FLOW, 256, 2 * size_t(Params->MaxNumOfFlows)};
    Out[1] = {ORV_MPOOL_TYPE_FLOW_EXT, c + 120, size_t(Params->MaxNumOfFlows)};
    Out[2] = {ORV_MPOOL_TYPE_FLOW_TCP_EXT, c + 1408, 2 * size_t(Params->MaxNumOfAccFlows)};
    Out[3] = {ORV_MPOOL_TYPE_ACK_DIFF, 768, 2 * size_t(Params->MaxNumOfAccFlows)};
    Out[4] = {ORV_MPOOL_TYPE_ACK_DIFF_LTTV2, 20480, size_t(Params->MaxNumOfLTTv2Tunnels)};
    return ORV_STATUS_OK;
}

BOOL ORV_EIsPacketPoolLow(ORV_ENGINE *Engine, uint32_t PoolIndex)
{
    return Engine->PacketPool[PoolIndex].IsPoolLow;
}
