#include "engine/private/orvexEngineTcpTunnelMgr.h"

#include <string.h>

#include "engine/platform/quiltnetBaseIo.h"
#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/orvexEngineTcpTunnel.h"
#include "engine/private/orvexEngineTcpTunnelV1.h"

namespace {

constexpr uint8_t kSyn = 0x02, kRst = 0x04, kAck = 0x10, kFin = 0x01;

// Millisecond times wrap: sums and distances are taken modulo 2^32.
int32_t TimeAdd(int32_t T, int32_t D)
{
    return static_cast<int32_t>(static_cast<uint32_t>(T) + static_cast<uint32_t>(D));
}
int32_t TimeDiff(int32_t A, int32_t B)
{
    return static_cast<int32_t>(static_cast<uint32_t>(A) - static_cast<uint32_t>(B));
}
// Sequence numbers wrap alike.
int32_t SeqDiff(int32_t A, int32_t B)
{
    return TimeDiff(A, B);
}

uint32_t Rol(uint32_t V, unsigned N)
{
    return (V << N) | (V >> (32 - N));
}

size_t MgrSize(uint32_t Buckets)
{
    return sizeof(ORV_LTT_MGR) + (Buckets - 1) * sizeof(ORV_SH_LIST);
}

// The engine's size-to-mask rule: the largest power of two not above the size, at least 1.
uint32_t MaskOf(uint32_t Size)
{
    uint32_t n = 1;
    while (n <= Size / 2)
        n <<= 1;
    return n - 1;
}

ORV_FLOW *FlowOf(const ORV_FLOW_TCP_EXT *Ext)
{
    return Ext->L2W.TcpLink.Flow;
}

BOOL IsV2(const ORV_FLOW_TCP_EXT *Ext)
{
    return FlowOf(Ext)->IsV2Tunnel ? TRUE : FALSE;
}

ORV_LTT_V2 *V2Of(ORV_LTT *Ltt)
{
    return QN_CONTAINER_OF(Ltt, ORV_LTT_V2, Ltt);
}

ORV_LTT_V1 *V1Of(ORV_LTT *Ltt)
{
    return QN_CONTAINER_OF(Ltt, ORV_LTT_V1, Ltt);
}

void FreePacketBaseList(ORV_ENGINE *Engine, ORV_LIST *List)
{
    while (!ORV_ListIsEmpty(List)) {
        ORV_PACKET_BASE *pb = QN_CONTAINER_OF(ORV_ListRemoveHeadNode(List), ORV_PACKET_BASE, ListNode);
        if (pb->OpaquePacket)
            ORV_BaseFreeOpaquePacket(Engine->OpaqueEngine, pb->OpaquePacket);
        pb->OpaquePacket = nullptr;
        ORV_EReleaseRawPacketBase(pb);
    }
}

void Report(ORV_FLOW_TCP_EXT *Ext, uint32_t TunnelId, ORV_LTT_STATUS Status)
{
    ORV_ENGINE *e = FlowOf(Ext)->Engine;
    ORV_LTT_MGR *mgr = ORV_ELttMgrOf(e);
    if (!mgr || !mgr->CallbackFn)
        return;
    ORV_LTT_INFO info;
    _ORV_ELttFillTunnelInfo(Ext, &info);
    info.Cfg.TunnelId = TunnelId;
    info.Status = Status;
    mgr->CallbackFn(e->OpaqueEngine, &info);
}

// The MSS an engine-built SYN or SYN-ACK announces.
uint16_t SynMss(const ORV_FLOW_TCP_EXT *Ext, const ORV_LTT *Ltt)
{
    const bool v2 = IsV2(Ext);
    if (Ext->L2W.TcpLink.State == LINK_INIT)
        return v2 ? static_cast<uint16_t>(V2Of(const_cast<ORV_LTT *>(Ltt))->Mru + ORV_LTT_V2_REC_HDR_LEN)
                  : static_cast<uint16_t>(ORV_ECfg.MaxMss);
    return Ext->W2L.Mss;
}

__attribute__((noinline)) void EnterIp6Map(ORV_LTT_IP6 *Map, ORV_LTT_IP6_NODE *Node, const ORV_FLOW_KEY_I *Key)
{
    Node->Viid = Key->Viid;
    memcpy(Node->SrcIp, Key->SrcIp.V6, sizeof(Node->SrcIp));
    memcpy(Node->DstIp, Key->DstIp.V6, sizeof(Node->DstIp));
    ORV_ELttIp6Insert(Map, Node);
}

bool SamePeer(const ORV_FLOW_KEY_I *A, const ORV_FLOW_KEY_I *B)
{
    if (A->Viid != B->Viid || A->IsV6 != B->IsV6)
        return false;
    return A->IsV6 ? memcmp(A->DstIp.V6, B->DstIp.V6, sizeof(A->DstIp.V6)) == 0 : A->DstIp.V4 == B->DstIp.V4;
}

// Whether the peer of Key may open one more version 1 tunnel now.
bool HalfOpenRoom(const ORV_LTT_MGR *Mgr, const ORV_FLOW_KEY_I *Key)
{
    if (Mgr->HalfOpenV1Cnt >= ORV_LTT_V1_HALF_OPEN_MAX)
        return false;
    if (Mgr->HalfOpenV1Cnt < ORV_LTT_V1_HALF_OPEN_PER_PEER)
        return true;
    uint32_t n = 0;
    for (ORV_LIST *i = Mgr->HalfOpenV1.Next; i != &Mgr->HalfOpenV1; i = i->Next) {
        const ORV_LTT_V1 *v1 = QN_CONTAINER_OF(i, ORV_LTT_V1, HalfOpenNode);
        if (SamePeer(&FlowOf(v1->Ltt.TcpExt)->Key, Key) && ++n >= ORV_LTT_V1_HALF_OPEN_PER_PEER)
            return false;
    }
    return true;
}

void HalfOpenEnter(ORV_ENGINE *Engine, ORV_LTT_V1 *V1)
{
    ORV_LTT_MGR *mgr = ORV_ELttMgrOf(Engine);
    if (ORV_ListIsNodeLinked(&V1->HalfOpenNode))
        return;
    V1->HalfOpenSince = Engine->CurTime;
    ORV_ListInsertTailNode(&mgr->HalfOpenV1, &V1->HalfOpenNode);
    mgr->HalfOpenV1Cnt++;
    const int32_t due = TimeAdd(Engine->CurTime, ORV_LTT_V1_HALF_OPEN_MS);
    if (TimeDiff(mgr->NextTimeoutTime, due) > 0)
        mgr->NextTimeoutTime = due;
}

void HalfOpenLeave(ORV_LTT_MGR *Mgr, ORV_LTT_V1 *V1)
{
    if (!ORV_ListIsNodeLinked(&V1->HalfOpenNode))
        return;
    ORV_ListRemoveNode(&V1->HalfOpenNode);
    Mgr->HalfOpenV1Cnt--;
}

} // namespace

uint32_t _ORV_ELttHashBucket(const ORV_LTT_MGR *Mgr, uint32_t TunnelId)
{
    uint32_t a = TunnelId, b = 0xdeadbeefu, c = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Mgr));
    c ^= b, c -= Rol(b, 14);
    a ^= c, a -= Rol(c, 11);
    b ^= a, b -= Rol(a, 25);
    c ^= b, c -= Rol(b, 16);
    a ^= c, a -= Rol(c, 4);
    b ^= a, b -= Rol(a, 14);
    c ^= b, c -= Rol(b, 24);
    return c & Mgr->HashMask;
}

ORV_LTT_V2 *_ORV_ELttFindEntry(ORV_LTT_MGR *Mgr, uint32_t TunnelId)
{
    ORV_LIST *head = Mgr->HashTable[_ORV_ELttHashBucket(Mgr, TunnelId)];
    if (!head)
        return nullptr;
    ORV_LIST *n = head;
    do {
        ORV_LTT_V2 *v2 = QN_CONTAINER_OF(n, ORV_LTT_V2, HashNode);
        if (v2->TunnelId == TunnelId)
            return v2;
        n = n->Next;
    } while (n != head);
    return nullptr;
}

ORV_STATUS ORV_ELttCreateEngineLttMgr(ORV_ENGINE *Engine, uint32_t HashSize)
{
    const uint32_t mask = MaskOf(HashSize);
    auto *mgr = static_cast<ORV_LTT_MGR *>(ORV_BaseMemGiantAlloc(MgrSize(mask + 1)));
    if (!mgr)
        return ORV_STATUS_OUTOFMEMORY;
    memset(static_cast<void *>(mgr), 0, MgrSize(mask + 1));
    mgr->NatMap = ORV_ELttNatMapCreate();
    if (!mgr->NatMap) {
        ORV_BaseMemGiantFree(mgr, MgrSize(mask + 1));
        return ORV_STATUS_OUTOFMEMORY;
    }
    mgr->HashMask = mask;
    mgr->NextTimeoutTime = TimeAdd(Engine->CurTime, ORV_LTT_NO_TIMEOUT);
    ORV_ListInit(&mgr->PendingList);
    ORV_ListInit(&mgr->SchdTunnels);
    ORV_ListInit(&mgr->ResetTunnels);
    ORV_ListInit(&mgr->HalfOpenV1);
    ORV_ListInit(&mgr->Waiting);
    ORV_ELttIp6Init(&mgr->Ip6Map);
    Engine->LttMgr = mgr;
    Engine->LttHashSize = HashSize;
    return ORV_STATUS_OK;
}

void ORV_ELttDestroyEngineLttMgr(ORV_ENGINE *Engine)
{
    ORV_LTT_MGR *mgr = ORV_ELttMgrOf(Engine);
    if (!mgr)
        return;
    ORV_ETCP_ASSERT(mgr->TunnelCnt == 0);
    ORV_ETCP_ASSERT(ORV_ListIsEmpty(&mgr->SchdTunnels) && ORV_ListIsEmpty(&mgr->ResetTunnels));
    FreePacketBaseList(Engine, &mgr->PendingList);
    // The flows went first, each leaving its record.
    while (!ORV_ListIsEmpty(&mgr->Waiting)) {
        ORV_LTT_WAIT *w = QN_CONTAINER_OF(ORV_ListRemoveHeadNode(&mgr->Waiting), ORV_LTT_WAIT, Node);
        ORV_ETCP_ASSERT(ORV_ListIsEmpty(&w->Flows));
        ORV_BaseMemFree(w);
    }
    ORV_ETCP_ASSERT(mgr->Ip6Map.Map6Cnt == 0);
    ORV_ELttNatMapDestroy(mgr->NatMap);
    ORV_BaseMemGiantFree(mgr, MgrSize(mgr->HashMask + 1));
    Engine->LttMgr = nullptr;
}

ORV_FLOW_TCP_EXT *ORV_ELttGetTunnelFlowById(ORV_ENGINE *Engine, uint32_t TunnelId)
{
    ORV_LTT_MGR *mgr = ORV_ELttMgrOf(Engine);
    ORV_LTT_V2 *v2 = mgr ? _ORV_ELttFindEntry(mgr, TunnelId) : nullptr;
    return v2 ? v2->Ltt.TcpExt : nullptr;
}

ORV_FLOW_TCP_EXT *ORV_ELttGetEstablishedTunnelFlowById(ORV_ENGINE *Engine, uint32_t TunnelId)
{
    ORV_FLOW_TCP_EXT *ext = ORV_ELttGetTunnelFlowById(Engine, TunnelId);
    if (!ext || ext->L2W.TcpLink.State != LINK_ESTABLISHED || ext->W2L.State != LINK_ESTABLISHED)
        return nullptr;
    return ext;
}

ORV_FLOW_TCP_EXT *ORV_ELttTunnelOfInner(ORV_FLOW *Inner)
{
    const auto *ext = static_cast<const ORV_FLOW_TCP_EXT *>(Inner->Ext);
    if (ext && ext->LttD.IsKept)
        return nullptr;
    return ORV_ELttGetEstablishedTunnelFlowById(Inner->Engine, Inner->Key.TunnelId);
}

uint16_t ORV_ELttGetMaxUnit(ORV_ENGINE *Engine, uint32_t TunnelId, uint32_t L2HLen, BOOL IsMtu)
{
    ORV_FLOW_TCP_EXT *ext = ORV_ELttGetTunnelFlowById(Engine, TunnelId);
    if (!ext)
        return 0xFFFF;
    const ORV_LTT *ltt = ORV_ELttOf(ext);
    int32_t unit = IsMtu ? int32_t(ext->L2W.TcpLink.Mss) - ltt->MtuCut - int32_t(ORV_LTT_V2_REC_HDR_LEN)
                         : int32_t(ext->W2L.Mss) - int32_t(ORV_LTT_V2_REC_HDR_LEN);
    if (ltt->Flags & ORV_LTT_FLAGS_L2)
        unit -= int32_t(L2HLen);
    // A segment size below the tunnel's own overhead leaves no room at all.
    return static_cast<uint16_t>(unit > 0 ? unit : 0);
}

BOOL _ORV_ELttAlloc(ORV_FLOW_TCP_EXT *Ext, BOOL Notify)
{
    ORV_FLOW *flow = FlowOf(Ext);
    ORV_ENGINE *e = flow->Engine;
    ORV_LTT_MGR *mgr = ORV_ELttMgrOf(e);
    const bool v2 = flow->IsV2Tunnel != 0;
    ORV_LTT_CFG cfg;
    memset(&cfg, 0, sizeof(cfg));
    ORV_STATUS st = ORV_STATUS_OK;
    ORV_LTT *ltt = nullptr;
    bool reused = false;
    if (v2) {
        st = ORV_BaseQueryLttCfg(e, &flow->Key, &cfg);
        if (ORV_StatusIsFailure(st)) {
            cfg.TunnelId = 0;
        } else if (ORV_LTT_V2 *old = _ORV_ELttFindEntry(mgr, cfg.TunnelId)) {
            if (old->Ltt.TcpExt == Ext) {
                ltt = &old->Ltt;
                reused = true;
            } else {
                st = ORV_STATUS_FAIL;
            }
        }
    }
    if (!ORV_StatusIsFailure(st) && !ltt) {
        if (v2) {
            auto *n = static_cast<ORV_LTT_V2 *>(ORV_BaseMemAllocZero(sizeof(ORV_LTT_V2)));
            if (n) {
                ORV_ListInit(&n->SchdFlows);
                ORV_ListInit(&n->InnerFlows);
                ltt = &n->Ltt;
            }
        } else {
            auto *n = static_cast<ORV_LTT_V1 *>(ORV_BaseMemAllocZero(sizeof(ORV_LTT_V1)));
            if (n) {
                ORV_ListInit(&n->InitialPackets);
                ltt = &n->Ltt;
            }
        }
    }
    if (!ltt) {
        if (Notify)
            Report(Ext, cfg.TunnelId,
                   ORV_StatusIsFailure(st) ? ORV_LTT_STATUS_N_EXIST_ID : ORV_LTT_STATUS_N_NO_RESOURCE);
        return FALSE;
    }
    if (v2) {
        if (cfg.IsL2Tunnel)
            ltt->Flags |= ORV_LTT_FLAGS_L2;
        if (cfg.IsEncrypted)
            ltt->Flags |= ORV_LTT_FLAGS_ENCRYPTED;
        if (cfg.IsMultiLtt)
            ltt->Flags |= ORV_LTT_FLAGS_MULTI;
    }
    if (ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LTT_DELAY_OPT)
        ltt->Flags |= ORV_LTT_FLAGS_OPTION;
    ltt->State = ORV_LTT_STATE_INIT;
    ltt->TcpExt = Ext;
    if (!v2) {
        ORV_LTT_V1 *v1 = V1Of(ltt);
        Ext->LttD.MaxDelayMS = ORV_ECfg.LttMaxUDelayMS;
        Ext->LttD.IsRealtimeSkipAck = 1;
        // Only IPv6 tunnels are looked up by their address pair.
        if (flow->Key.IsV6 && !ORV_ListIsNodeLinked(&v1->Map6Node.Map6Node))
            EnterIp6Map(&mgr->Ip6Map, &v1->Map6Node, &flow->Key);
    } else {
        ORV_LTT_V2 *t = V2Of(ltt);
        t->TunnelId = cfg.TunnelId;
        t->Mru = cfg.Mtu;
        ltt->MtuCut = cfg.EncryptBloat;
        if (!ORV_ListIsNodeLinked(&t->HashNode)) {
            ORV_ShListInsertHeadNode(&mgr->HashTable[_ORV_ELttHashBucket(mgr, cfg.TunnelId)], &t->HashNode);
            mgr->TunnelCnt++;
        }
        Ext->L2W.TcpLink.IsMaxTxMode = cfg.IsMaxTxMode;
        Ext->L2W.MinTxBpms = cfg.MinTxKBps; // one kilobyte per second is one byte per millisecond
        Ext->LttD.MaxDelayMS = cfg.MaxDelayMS;
        Ext->LttD.IsRealtimeSkipAck = cfg.IsSkipAck;
        Ext->LttD.ExtraHeaderBytes = cfg.ExtraHeaderBytes;
        if (cfg.IsDupConn) {
            Ext->LttD.IsDupConn = 1;
            Ext->L2W.TcpLink.Out.IsReordered = 1;
        }
    }
    Ext->Ltt = ltt;
    ORV_EFlowSetLongevity(flow, FALSE);
    if (!reused) {
        if (v2)
            e->Statistics.Ltt.NumOfV2Tunnels++;
        else
            e->Statistics.Ltt.NumOfV1Tunnels++;
    }
    if (Notify)
        ORV_ELttNotify(Ext, ORV_LTT_STATUS_AUTO, ORV_LTT_SLA_NONE, nullptr);
    return TRUE;
}

void _ORV_ELttFillTunnelInfo(ORV_FLOW_TCP_EXT *Ext, ORV_LTT_INFO *Info)
{
    memset(Info, 0, sizeof(*Info));
    ORV_FLOW *flow = FlowOf(Ext);
    ORV_EFlowKeyFromFlowKeyI(&Info->FlowKey, &flow->Key);
    Info->PolicyId = flow->QN.PolicyId;
    Info->IsV2Tunnel = flow->IsV2Tunnel;
    ORV_LTT *ltt = ORV_ELttOf(Ext);
    if (ltt && flow->IsV2Tunnel) {
        Info->Cfg.TunnelId = V2Of(ltt)->TunnelId;
        Info->Cfg.Mtu = V2Of(ltt)->Mru;
    }
    Info->Cfg.MinTxKBps = Ext->L2W.MinTxBpms;
    Info->Cfg.IsSkipAck = Ext->LttD.IsRealtimeSkipAck;
    const ORV_LINK_STATE s = Ext->L2W.TcpLink.State;
    Info->Status = s == LINK_INIT || s == LINK_SYNSEEN ? ORV_LTT_STATUS_CREATING
                   : s == LINK_ESTABLISHED             ? ORV_LTT_STATUS_ESTABLISHED
                                                       : ORV_LTT_STATUS_DESTROYING;
    Info->SlaEvents = ORV_LTT_SLA_NONE;
    if (ltt) {
        const int32_t hdr = flow->IsV2Tunnel ? int32_t(ORV_LTT_V2_REC_HDR_LEN) : int32_t(ORV_LTT_V1_REC_HDR_LEN);
        const int32_t mtu = int32_t(Ext->L2W.TcpLink.Mss) - ltt->MtuCut - hdr;
        Info->EffectiveMtu = static_cast<uint16_t>(mtu > 0 ? mtu : 0);
    }
    Info->SRtt = Ext->L2W.TcpLink.SRtt;
    Info->InQueueLen = Ext->W2L.In.NumOfPackets;
    Info->OutQueueLen = Ext->L2W.TcpLink.Out.NumOfPackets;
}

void ORV_ELttNotify(ORV_FLOW_TCP_EXT *Ext, ORV_LTT_STATUS Status, ORV_LTT_SLA Sla, QN_OPAQUE_PACKET *Packet)
{
    ORV_ENGINE *e = FlowOf(Ext)->Engine;
    ORV_LTT_MGR *mgr = ORV_ELttMgrOf(e);
    if (!mgr || !mgr->CallbackFn)
        return;
    ORV_LTT_INFO info;
    _ORV_ELttFillTunnelInfo(Ext, &info);
    if (Status != ORV_LTT_STATUS_AUTO) {
        info.Status = Status;
        info.SlaEvents = Sla;
        info.OpaquePacket = Packet;
    }
    mgr->CallbackFn(e->OpaqueEngine, &info);
}

void _ORV_ELttInnerTransit(const ORV_FLOW *Flow, ORV_TRANSIT *Transit)
{
    memset(Transit, 0, sizeof(*Transit));
    Transit->InIfIndex = Flow->LanIfIndex;
    Transit->OutIfIndex = Flow->WanIfIndex;
    Transit->Actions = 1;
    Transit->ShaperId = Flow->ShaperId;
    Transit->Priority = Flow->Key.L2WPriority;
    Transit->PolicyId = Flow->QN.PolicyId;
}

ORV_PACKET_BASE *_ORV_ELttAcquireTransitBase(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit)
{
    ORV_PACKET_BASE *pb = ORV_EAcquireRawPacketBase(Engine);
    if (!pb) {
        ORV_BaseFreeOpaquePacket(Engine->OpaqueEngine, Packet);
        Engine->Statistics.Ltt.TunnelResDiscards++;
        return nullptr;
    }
    pb->Transit = *Transit;
    return pb;
}

ORV_STATUS _ORV_ELttQueuePendingPacket(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit)
{
    ORV_PACKET_BASE *pb = _ORV_ELttAcquireTransitBase(Engine, Packet, Transit);
    if (!pb)
        return ORV_STATUS_OUTOFMEMORY;
    pb->OpaquePacket = Packet;
    ORV_ListInsertTailNode(&ORV_ELttMgrOf(Engine)->PendingList, &pb->ListNode);
    return ORV_STATUS_OK;
}

QN_OPAQUE_PACKET *ORV_ELttDequeuePendingPacket(ORV_ENGINE *Engine, ORV_TRANSIT *Transit)
{
    ORV_LTT_MGR *mgr = ORV_ELttMgrOf(Engine);
    if (!mgr || ORV_ListIsEmpty(&mgr->PendingList))
        return nullptr;
    ORV_PACKET_BASE *pb = QN_CONTAINER_OF(ORV_ListRemoveHeadNode(&mgr->PendingList), ORV_PACKET_BASE, ListNode);
    QN_OPAQUE_PACKET *p = pb->OpaquePacket;
    if (Transit)
        *Transit = pb->Transit;
    pb->OpaquePacket = nullptr;
    ORV_EReleaseRawPacketBase(pb);
    return p;
}

// An engine-built control segment of a tunnel flow, as its inner side would send it.
QN_OPAQUE_PACKET *_ORV_ELttCreateInternalPacket(ORV_FLOW_TCP_EXT *Ext, uint8_t CtrlFlags)
{
    ORV_FLOW *flow = FlowOf(Ext);
    ORV_ENGINE *e = flow->Engine;
    const ORV_LTT *ltt = ORV_ELttOf(Ext);
    const bool syn = (CtrlFlags & kSyn) != 0;
    const uint32_t optLen = syn ? (IsV2(Ext) ? ORV_LTT_SYN_OPT_LEN_V2 : ORV_LTT_SYN_OPT_LEN_V1) : 0;
    const uint32_t l3h = flow->Key.IsV6 ? 40 : 20;
    QN_OPAQUE_PACKET *p = ORV_EAllocOpaquePacket(e, -1, FALSE, l3h + 20 + optLen);
    if (!p)
        return nullptr;
    const ORV_TCPLINK *l2w = &Ext->L2W.TcpLink;
    const bool l2wInit = l2w->State == LINK_INIT;
    const uint32_t tick = static_cast<uint32_t>(ORV_BaseGetMilliSecondTicks());
    uint32_t seq, ack = 0;
    uint16_t ipId = 0;
    if (CtrlFlags == kSyn) {
        seq = static_cast<uint32_t>(l2w->Out.Isn);
        ipId = static_cast<uint16_t>(l2w->Out.DfIp4Id + 1);
    } else if (CtrlFlags == (kSyn | kAck)) {
        seq = l2wInit ? tick : static_cast<uint32_t>(l2w->Out.Isn);
        ack = static_cast<uint32_t>(Ext->W2L.In.NextRecvSeq);
        ipId = l2wInit ? static_cast<uint16_t>(tick * 17405u - 24893u) : static_cast<uint16_t>(l2w->Out.DfIp4Id + 1);
    } else {
        seq = static_cast<uint32_t>(l2w->In.NextRecvSeq);
        ack = static_cast<uint32_t>(Ext->W2L.In.NextRecvSeq);
    }
    uint8_t *o = p->EnvPacket.Buf + p->EnvPacket.L3Offset;
    _ORV_ELttFillL3Header(&flow->Key, optLen, o);
    if (!flow->Key.IsV6) {
        o[4] = static_cast<uint8_t>(ipId >> 8);
        o[5] = static_cast<uint8_t>(ipId);
    }
    uint8_t *tcp = o + l3h;
    _ORV_ELttFillTcpHeader(flow->Key.SrcPort, flow->Key.DstPort, seq, ack, optLen, CtrlFlags, tcp);
    if (syn) {
        uint32_t synFlags = ORV_LTT_SYN_FLAGS_NONE;
        if (!IsV2(Ext))
            synFlags |= ORV_LTT_SYN_FLAGS_V1;
        if (!Ext->LttD.IsRealtimeSkipAck)
            synFlags |= ORV_LTT_SYN_FLAGS_TCP;
        _ORV_ELttFillTcpSynOptions(SynMss(Ext, ltt), synFlags, tcp + 20);
        _ORV_ELttSetTcpMagicWindow(tcp, synFlags);
    }
    p->EnvPacket.L4Offset = static_cast<uint16_t>(tcp - p->EnvPacket.Buf);
    p->Tid = 0;
    p->CtxId = flow->Key.Viid;
    p->Flags |= ORV_TRANSIT_FLAG_CHKSUM_TCP | ORV_TRANSIT_FLAG_CHKSUM_IP | ORV_TRANSIT_FLAG_INTERNAL;
    ORV_ESetOpaquePacketL2Len(p, l3h + 20 + optLen);
    return p;
}

static void QueueInternal(ORV_FLOW_TCP_EXT *Ext, uint8_t CtrlFlags, BOOL *Queued)
{
    ORV_FLOW *flow = FlowOf(Ext);
    if (Queued)
        *Queued = FALSE;
    QN_OPAQUE_PACKET *p = _ORV_ELttCreateInternalPacket(Ext, CtrlFlags);
    if (!p)
        return; // dropped: the SYN timer or the peer tries again
    ORV_TRANSIT t;
    _ORV_ELttInnerTransit(flow, &t);
    if (_ORV_ELttQueuePendingPacket(flow->Engine, p, &t) == ORV_STATUS_OK && Queued)
        *Queued = TRUE;
}

ORV_LTT_RESULT ORV_ELttProcessSyn(ORV_FLOW_TCP_EXT *Ext, ORV_PACKET *Packet)
{
    ORV_FLOW *flow = FlowOf(Ext);
    ORV_LTT *ltt = ORV_ELttOf(Ext);
    const bool v2 = flow->IsV2Tunnel != 0;
    auto reset = [&](ORV_LTT_STATUS Status) {
        if (ORV_ELttOf(Ext))
            ORV_ELttNotify(Ext, Status, ORV_LTT_SLA_NONE, nullptr);
        return ORV_LTT_RESULT_RESET;
    };
    if (!Packet) {
        ORV_ETCP_ASSERT(ltt != nullptr);
        if (ltt->State != ORV_LTT_STATE_SYN_RCVD && ltt->State != ORV_LTT_STATE_ESTABLISHED)
            return reset(ORV_LTT_STATUS_N_UNEXPECTED);
        ltt->State = ORV_LTT_STATE_ESTABLISHED;
        if (v2)
            _ORV_ELttTunnelUp(flow->Engine);
        if (!v2) {
            V1Of(ltt)->RetryCnt = 0;
            HalfOpenLeave(ORV_ELttMgrOf(flow->Engine), V1Of(ltt));
            ORV_ELttProcessInitialPacketsV1(Ext);
        }
        return ORV_LTT_RESULT_OK;
    }
    if (Packet == ORV_LTT_SYN_TIMER_PACKET) {
        ORV_ETCP_ASSERT(ltt != nullptr);
        if (v2 && ltt->State == ORV_LTT_STATE_SYN_RCVD) {
            // The third ACK has not come: the peer, established on our SYN-ACK, never sends it
            // again, so the SYN-ACK goes again to draw it. Its retries used up, the tunnel waits
            // on without a word: its connection decides when to give up.
            if (ltt->SynCnt >= ORV_ECfg.LttMaxSynRetries)
                return ORV_LTT_RESULT_OK;
            BOOL queued;
            QueueInternal(Ext, kSyn | kAck, &queued);
            if (queued)
                ltt->SynCnt++;
            return ORV_LTT_RESULT_TIMER;
        }
        if (ltt->State != ORV_LTT_STATE_SYN_SENT)
            return ORV_LTT_RESULT_OK;
        if (ltt->SynCnt < ORV_ECfg.LttMaxSynRetries) {
            BOOL queued;
            QueueInternal(Ext, kSyn, &queued);
            if (queued)
                ltt->SynCnt++;
            return ORV_LTT_RESULT_TIMER;
        }
        if (v2)
            return reset(ORV_LTT_STATUS_N_NO_RSP);
        // A version 1 client gives up here; its datagrams then pass untunnelled.
        if (ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LTT_CLIENT)
            ORV_ELttBypassForClientV1(Ext);
        return reset(ORV_LTT_STATUS_N_UNEXPECTED);
    }
    const int32_t want = v2 ? ORV_LTT_SYN_TYPE_V2 : ORV_LTT_SYN_TYPE_V1;
    if (Packet->Tcp.Ltt != want)
        return reset(ORV_LTT_STATUS_N_CONFLICT);
    const bool fromLan = _ORV_DFlowIsLanToWan(Packet->DFlow) != 0;
    const bool internal = Packet->OpaquePacket && (Packet->OpaquePacket->Flags & ORV_TRANSIT_FLAG_INTERNAL);
    if (fromLan) {
        // Our SYN-ACK of a version 2 tunnel leaves with the SYN timer armed: it goes again
        // until the handshake completes.
        if (internal && v2 && (Packet->Tcp.Flags & kAck) && ltt && ltt->State == ORV_LTT_STATE_SYN_RCVD)
            return ORV_LTT_RESULT_TIMER;
        if (!internal || (Packet->Tcp.Flags & kAck))
            return ORV_LTT_RESULT_OK;
        if (!ltt && _ORV_ELttAlloc(Ext, TRUE))
            ltt = ORV_ELttOf(Ext);
        if (!ltt || (ltt->State != ORV_LTT_STATE_INIT && ltt->State != ORV_LTT_STATE_SYN_SENT &&
                     ltt->State != ORV_LTT_STATE_SYN_RCVD))
            return reset(ORV_LTT_STATUS_N_UNEXPECTED);
        if (ltt->State == ORV_LTT_STATE_INIT)
            ltt->SynCnt = 0;
        if (!v2 && ltt->State != ORV_LTT_STATE_SYN_SENT)
            V1Of(ltt)->RetryCnt++;
        if (!v2) // our own SYN now: its retry timer decides
            HalfOpenLeave(ORV_ELttMgrOf(flow->Engine), V1Of(ltt));
        ltt->State = ORV_LTT_STATE_SYN_SENT;
        return ORV_LTT_RESULT_TIMER;
    }
    // From the WAN. Anyone can send the SYN that made this flow: one refused before it has a
    // tunnel takes its flow with it at once, so a flood of them never fills the flow table.
    auto refuse = [&](ORV_LTT_STATUS Status) {
        if (!ORV_ELttOf(Ext)) {
            flow->Flags |= ORV_FLOW_FLAG_DESTROY;
            return ORV_LTT_RESULT_RESET;
        }
        return reset(Status);
    };
    // A tunnel peer always offers SACK.
    if (!Ext->L2W.TcpLink.Out.CanSendSack)
        return refuse(ORV_LTT_STATUS_N_CONFLICT);
    if (Packet->Tcp.Flags & kAck) {
        if (!ltt)
            return refuse(ORV_LTT_STATUS_N_UNEXPECTED);
        QueueInternal(Ext, kAck, nullptr);
        if (ltt->State == ORV_LTT_STATE_SYN_SENT) {
            ltt->State = ORV_LTT_STATE_ESTABLISHED;
            if (v2)
                _ORV_ELttTunnelUp(flow->Engine);
        }
        // Held datagrams wait for the ACK just queued: released ahead of it they would find the
        // link still opening and leave untunnelled. The handshake's end releases them.
        return ORV_LTT_RESULT_OK;
    }
    if (ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LTT_CLIENT)
        return refuse(ORV_LTT_STATUS_N_UNEXPECTED);
    if (!v2 && !_ORV_ELttIsListenPort(flow->Engine, flow->Key.SrcPort))
        return refuse(ORV_LTT_STATUS_N_UNEXPECTED);
    // Refused before it costs a tunnel, an event or a SYN-ACK.
    if (!v2 && !ltt && !HalfOpenRoom(ORV_ELttMgrOf(flow->Engine), &flow->Key))
        return refuse(ORV_LTT_STATUS_N_UNEXPECTED);
    if (!ltt && _ORV_ELttAlloc(Ext, TRUE))
        ltt = ORV_ELttOf(Ext);
    if (!ltt)
        return refuse(ORV_LTT_STATUS_N_UNEXPECTED);
    if (ltt->State == ORV_LTT_STATE_INIT) {
        ltt->State = ORV_LTT_STATE_SYN_RCVD;
        ltt->SynCnt = 0;
    }
    if (!v2 && ltt->State == ORV_LTT_STATE_SYN_RCVD)
        HalfOpenEnter(flow->Engine, V1Of(ltt));
    QueueInternal(Ext, kSyn | kAck, nullptr);
    if (ltt->Flags & ORV_LTT_FLAGS_OPTION) {
        Ext->L2W.TcpLink.Mss = static_cast<uint16_t>(Ext->L2W.TcpLink.Mss - ORV_LTT_DELAY_OPT_LEN);
        Ext->L2W.TcpLink.Pmtu.OrigMss = static_cast<uint16_t>(Ext->L2W.TcpLink.Pmtu.OrigMss - ORV_LTT_DELAY_OPT_LEN);
    }
    return ORV_LTT_RESULT_OK;
}

void _ORV_ELttTunnelEnd(ORV_FLOW_TCP_EXT *Ext, ORV_LTT_EOP Option)
{
    ORV_FLOW *flow = FlowOf(Ext);
    ORV_ENGINE *e = flow->Engine;
    ORV_LTT_MGR *mgr = ORV_ELttMgrOf(e);
    ORV_LTT *ltt = ORV_ELttOf(Ext);
    const bool fin = Option == ORV_LTT_EOP_NORMAL && Ext->L2W.TcpLink.State >= LINK_ESTABLISHED;
    QN_OPAQUE_PACKET *seg = _ORV_ELttCreateInternalPacket(Ext, fin ? uint8_t(kFin | kAck) : kRst);
    // The inner flows stay out of reach while the segment is processed: it cannot destroy them.
    ORV_LIST inner;
    ORV_ListInit(&inner);
    const bool v2 = ltt && flow->IsV2Tunnel;
    if (v2)
        ORV_ListJoin(&inner, &V2Of(ltt)->InnerFlows);
    if (seg) {
        ORV_TRANSIT t;
        _ORV_ELttInnerTransit(flow, &t);
        ORV_EFlowProcessOpaquePacket(e, seg, &t);
    } else {
        ORV_ETcpTerminateLinkPairAndSendRst(&Ext->L2W.TcpLink);
    }
    ltt = ORV_ELttOf(Ext);
    if (!ltt)
        return;
    if (Option == ORV_LTT_EOP_NORMAL)
        ltt->Flags |= ORV_LTT_FLAGS_GRACEFUL;
    if (v2) {
        ORV_ListJoin(&V2Of(ltt)->InnerFlows, &inner);
        if (!ORV_ListIsNodeLinked(&Ext->LttD.ListNode)) {
            mgr->NextTimeoutTime = e->CurTime;
            ORV_ListInsertHeadNode(&mgr->ResetTunnels, &Ext->LttD.ListNode);
        }
    }
}

BOOL _ORV_ELttTunnelClose(ORV_FLOW_TCP_EXT *Ext, ORV_PACKET *Packet)
{
    ORV_FLOW *flow = FlowOf(Ext);
    ORV_TCPLINK *l2w = &Ext->L2W.TcpLink, *w2l = &Ext->W2L;
    if (l2w->State == LINK_FINACKED)
        return FALSE;
    const uint32_t pay = Packet->L4Len > Packet->Tcp.HdrLen ? Packet->L4Len - Packet->Tcp.HdrLen : 0u;
    w2l->Out.NextSendSeq = static_cast<int32_t>(static_cast<uint32_t>(Packet->Tcp.Seq) + pay + 1u);
    if (l2w->State == LINK_ESTABLISHED) {
        BOOL queued;
        QueueInternal(Ext, kFin | kAck, &queued);
        if (queued)
            l2w->State = LINK_FINSEEN;
    } else if (QN_OPAQUE_PACKET *ack = _ORV_ELttCreateInternalPacket(Ext, kAck)) {
        ORV_ESendFlowPacketWan(flow, ack);
    }
    w2l->State = LINK_FINACKED;
    return TRUE;
}

void ORV_ELttOnIdleTimeout(ORV_FLOW_TCP_EXT *Ext)
{
    ORV_FLOW *flow = FlowOf(Ext);
    const bool est = Ext->L2W.TcpLink.State == LINK_ESTABLISHED && Ext->W2L.State == LINK_ESTABLISHED;
    if ((flow->IsV1Tunnel && ORV_ECfg.LttIdleTimeoutCnt != 0) || !est)
        _ORV_ELttTunnelEnd(Ext, ORV_LTT_EOP_NORMAL);
}

BOOL ORV_ELttRestart(ORV_FLOW_TCP_EXT *Ext)
{
    ORV_FLOW *flow = FlowOf(Ext);
    ORV_LTT *ltt = ORV_ELttOf(Ext);
    if (!ltt || flow->IsV2Tunnel || ltt->State != ORV_LTT_STATE_INIT ||
        V1Of(ltt)->RetryCnt >= ORV_ECfg.LttMaxFailRetries)
        return TRUE;
    ORV_FLOW_KEY key;
    ORV_EFlowKeyFromFlowKeyI(&key, &flow->Key);
    if (ORV_StatusIsFailure(ORV_EngineLttCreate(flow->Engine, &key, flow->ShaperId, ORV_LTT_TYPE_V1)))
        ORV_EFlowLttRefresh(flow);
    return FALSE;
}

BOOL ORV_ELttTcpNoResponse(ORV_FLOW_TCP_EXT *Ext)
{
    Ext->LttD.IsNoResponse = 1;
    ORV_ELttNotify(Ext, ORV_LTT_STATUS_N_NO_RSP, ORV_LTT_SLA_NONE, nullptr);
    return ORV_ELttIsMultiLtt(Ext) ? FALSE : TRUE;
}

BOOL ORV_ELttIsMultiLtt(const ORV_FLOW_TCP_EXT *Ext)
{
    const ORV_LTT *ltt = ORV_ELttOf(Ext);
    return ltt && (ltt->Flags & ORV_LTT_FLAGS_MULTI) ? TRUE : FALSE;
}

void ORV_ELttAddInnerFlow(ORV_FLOW_TCP_EXT *Tunnel, ORV_FLOW_TCP_EXT *Inner)
{
    ORV_LTT *ltt = ORV_ELttOf(Tunnel);
    if (!ltt || !FlowOf(Tunnel)->IsV2Tunnel || ORV_ListIsNodeLinked(&Inner->LttD.ListNode))
        return;
    ORV_ListInsertTailNode(&V2Of(ltt)->InnerFlows, &Inner->LttD.ListNode);
}

void ORV_ELttRemoveInnerFlow(ORV_FLOW_TCP_EXT *Inner)
{
    if (!Inner->Ltt && ORV_ListIsNodeLinked(&Inner->LttD.ListNode))
        ORV_ListRemoveNode(&Inner->LttD.ListNode);
    Inner->LttD.IsKept = 0;
}

BOOL ORV_ETcpSendInnerRst(ORV_FLOW_TCP_EXT *Inner)
{
    if (Inner->L2W.TcpLink.State != LINK_TERMINATED)
        ORV_ETcpTerminateLinkPairAndSendRst(&Inner->L2W.TcpLink);
    return TRUE;
}

BOOL _ORV_ELttInnerHoldsUnacked(const ORV_FLOW_TCP_EXT *Inner)
{
    // The link from the host into the tunnel: what it took runs up to the next sequence it expects
    // from the host (a FIN counted), what the far end acknowledged up to its first unacknowledged
    // one. Before the handshake is done nothing was taken.
    const ORV_TCPLINK &in = Inner->W2L;
    if (in.State < LINK_ESTABLISHED || in.State == LINK_TERMINATED)
        return FALSE;
    return SeqDiff(in.In.NextRecvSeq, in.Out.SndUnaSeq) > 0 ? TRUE : FALSE;
}

void _ORV_ELttTunnelUp(ORV_ENGINE *Engine)
{
    ORV_LTT_MGR *mgr = ORV_ELttMgrOf(Engine);
    if (mgr && !ORV_ListIsEmpty(&mgr->Waiting))
        mgr->NextTimeoutTime = Engine->CurTime;
}

namespace {

// The record of the connections waiting since now for a tunnel with this id to the peer of the
// key Ends, or null without memory. Each going has its own: a wait counts from when the
// connection's own tunnel went, whatever goes after it, and never passes to another peer's
// tunnel that the id was given to meanwhile.
ORV_LTT_WAIT *WaitFor(ORV_ENGINE *Engine, uint32_t TunnelId, const ORV_FLOW_KEY_I *Ends)
{
    ORV_LTT_MGR *mgr = ORV_ELttMgrOf(Engine);
    // The newest record is last: one of this going is among the last.
    for (ORV_LIST *n = mgr->Waiting.Prev; n != &mgr->Waiting; n = n->Prev) {
        ORV_LTT_WAIT *w = QN_CONTAINER_OF(n, ORV_LTT_WAIT, Node);
        if (w->Since != Engine->CurTime)
            break;
        if (w->TunnelId == TunnelId && SamePeer(&w->Ends, Ends))
            return w;
    }
    ORV_LTT_WAIT *w = static_cast<ORV_LTT_WAIT *>(ORV_BaseMemAllocZero(sizeof(ORV_LTT_WAIT)));
    if (!w)
        return nullptr;
    ORV_ListInit(&w->Flows);
    w->TunnelId = TunnelId;
    w->Since = Engine->CurTime;
    w->Ends = *Ends;
    ORV_ListInsertTailNode(&mgr->Waiting, &w->Node);
    if (TimeDiff(mgr->NextTimeoutTime, TimeAdd(Engine->CurTime, ORV_LTT_WAIT_CHECK_MS)) > 0)
        mgr->NextTimeoutTime = TimeAdd(Engine->CurTime, ORV_LTT_WAIT_CHECK_MS);
    return w;
}

// A connection whose tunnel went. One that took data from its host which the far end never
// acknowledged cannot go on (those bytes went with the tunnel, and the host was told they had
// arrived): it is reset toward its host now and stays, ended, answering what its host still sends
// with a reset. Any other lost nothing and is kept as it is: the far end, judging its own side
// alike, keeps or resets it too, and a tunnel made anew with the same id tells the other end of
// a reset one. Either waits for that tunnel (without a record for it, it is reset at once).
void LeaveTunnel(ORV_FLOW_TCP_EXT *Tunnel, ORV_FLOW_TCP_EXT *Inner)
{
    ORV_FLOW *f = FlowOf(Inner);
    ORV_ENGINE *e = f->Engine;
    if (ORV_ListIsNodeLinked(&Inner->LttD.ListNode))
        ORV_ListRemoveNode(&Inner->LttD.ListNode);
    if (Inner->L2W.TcpLink.State == LINK_TERMINATED)
        return;
    const bool held = _ORV_ELttInnerHoldsUnacked(Inner) != FALSE;
    ORV_LTT_WAIT *w = ORV_ECfg.LttMaxFailWaitSec ? WaitFor(e, f->Key.TunnelId, &FlowOf(Tunnel)->Key) : nullptr;
    if (held || !w) {
        // Its host first: the reset toward the tunnel side may find no tunnel left.
        ORV_ETcpTerminateLinkPairAndSendRst(&Inner->L2W.TcpLink);
        e->Statistics.Ltt.TunnelInnerResets++;
        if (!w)
            return;
        // An ended connection is kept a short while; this one as long as it waits.
        ORV_EFlowSetLongevity(f, TRUE);
    } else {
        e->Statistics.Ltt.TunnelInnerWaits++;
    }
    Inner->LttD.IsKept = 1;
    ORV_ListInsertTailNode(&w->Flows, &Inner->LttD.ListNode);
}

// Whether the hosts of a connection kept for a tunnel that never came back went on without it:
// the engine carries their connection, never split, in an established tunnel to the same peer
// under another id (the tunnel recreated on its back port, or another connection on that road),
// whose id their segments now carry.
bool WentOnElsewhere(ORV_ENGINE *Engine, const ORV_LTT_WAIT *W, const ORV_FLOW *Kept)
{
    ORV_LTT_MGR *mgr = ORV_ELttMgrOf(Engine);
    for (uint32_t b = 0; b <= mgr->HashMask; b++) {
        ORV_LIST *head = mgr->HashTable[b];
        if (!head)
            continue;
        ORV_LIST *n = head;
        do {
            const ORV_LTT_V2 *v2 = QN_CONTAINER_OF(n, ORV_LTT_V2, HashNode);
            const ORV_FLOW_TCP_EXT *t = v2->Ltt.TcpExt;
            if (v2->TunnelId != W->TunnelId && SamePeer(&FlowOf(t)->Key, &W->Ends) &&
                t->L2W.TcpLink.State == LINK_ESTABLISHED && t->W2L.State == LINK_ESTABLISHED) {
                ORV_FLOW_KEY k = Kept->Key;
                k.TunnelId = v2->TunnelId;
                if (ORV_EFlowFindFlowByKey(Engine->FlowMgr, &k, FALSE))
                    return true;
            }
            n = n->Next;
        } while (n != head);
    }
    return false;
}

// The connections waiting for their tunnel, with a budget of connections served: those whose
// tunnel is up again go on in it (a reset one is reset toward the far end through it), those
// that waited the fail wait in vain are reset toward their hosts (the far end does the same, or
// reset its own already), or let go unsaid when their hosts went on through another tunnel to the
// peer. The budget left is returned.
uint32_t ServeWaiting(ORV_ENGINE *Engine, uint32_t Budget)
{
    ORV_LTT_MGR *mgr = ORV_ELttMgrOf(Engine);
    const int32_t wait = static_cast<int32_t>(ORV_ECfg.LttMaxFailWaitSec) * 1000;
    ORV_LIST *n = mgr->Waiting.Next;
    while (Budget && n != &mgr->Waiting) {
        ORV_LTT_WAIT *w = QN_CONTAINER_OF(n, ORV_LTT_WAIT, Node);
        n = n->Next;
        // The id made anew between the same ends (never a connection to another peer).
        ORV_FLOW_TCP_EXT *t = ORV_ELttGetEstablishedTunnelFlowById(Engine, w->TunnelId);
        if (t && !SamePeer(&FlowOf(t)->Key, &w->Ends))
            t = nullptr;
        if (!t && TimeDiff(Engine->CurTime, w->Since) < wait && !ORV_ListIsEmpty(&w->Flows))
            continue;
        while (Budget && !ORV_ListIsEmpty(&w->Flows)) {
            ORV_FLOW_TCP_EXT *in = QN_CONTAINER_OF(ORV_ListRemoveHeadNode(&w->Flows), ORV_FLOW_TCP_EXT, LttD.ListNode);
            ORV_FLOW *f = FlowOf(in);
            Budget--;
            if (in->L2W.TcpLink.State == LINK_TERMINATED) {
                // Reset when its tunnel went, or for want of one for its host's data: the far end
                // hears of it at the sequence it was sent up to (an end that got less answers with
                // its own acknowledgement, which this end's reset then meets exactly). Then it
                // stays the short while of any ended one.
                in->LttD.IsKept = 0;
                if (t)
                    ORV_ETcpTerminateLinkPairAndSendRst(&in->L2W.TcpLink);
                ORV_EFlowSetLongevity(f, FALSE);
            } else if (t) {
                // It says where it stands: a far end that reset its own when the tunnel went
                // answers with its reset at exactly that, wherever its own first reset fell (its
                // data that went with the tunnel may have run to the edge of this end's window,
                // and a reset there is refused).
                in->LttD.IsKept = 0;
                ORV_ELttAddInnerFlow(t, in);
                ORV_ETcpSendInnerStand(in);
                Engine->Statistics.Ltt.TunnelInnerResumes++;
            } else if (WentOnElsewhere(Engine, w, f)) {
                // A reset from here would cut what goes on.
                ORV_EFlowForceDestroyFlow(f);
            } else {
                // Still kept while it is reset: its reset toward the far end finds no tunnel
                // (the id may be another peer's tunnel by now).
                ORV_ETcpTerminateLinkPairAndSendRst(&in->L2W.TcpLink);
                in->LttD.IsKept = 0;
                Engine->Statistics.Ltt.TunnelInnerResets++;
            }
        }
        if (ORV_ListIsEmpty(&w->Flows)) {
            ORV_ListRemoveNode(&w->Node);
            ORV_BaseMemFree(w);
        }
    }
    return Budget;
}

// When the next call has work for the waiting connections, at most the check interval ahead.
int32_t NextWaitingCheck(ORV_LTT_MGR *Mgr, int32_t Now)
{
    if (ORV_ListIsEmpty(&Mgr->Waiting))
        return ORV_LTT_NO_TIMEOUT;
    const int32_t wait = static_cast<int32_t>(ORV_ECfg.LttMaxFailWaitSec) * 1000;
    int32_t next = ORV_LTT_WAIT_CHECK_MS;
    for (ORV_LIST *n = Mgr->Waiting.Next; n != &Mgr->Waiting; n = n->Next) {
        const int32_t left = TimeDiff(TimeAdd(QN_CONTAINER_OF(n, ORV_LTT_WAIT, Node)->Since, wait), Now);
        if (left < next)
            next = left > 0 ? left : 1;
    }
    return next;
}

} // namespace

BOOL _ORV_ELttInnerWaitsToTellReset(ORV_FLOW_TCP_EXT *Inner)
{
    ORV_FLOW *f = FlowOf(Inner);
    ORV_ENGINE *e = f->Engine;
    ORV_LTT_MGR *mgr = ORV_ELttMgrOf(e);
    ORV_LIST *node = &Inner->LttD.ListNode;
    if (!mgr || !ORV_ListIsNodeLinked(node))
        return FALSE;
    // Already waiting for its tunnel made anew: that tunnel will tell the far end.
    if (Inner->LttD.IsKept) {
        ORV_EFlowSetLongevity(f, TRUE);
        return TRUE;
    }
    // Still in its ending tunnel, whose going would pass over an ended connection.
    ORV_FLOW_TCP_EXT *t = ORV_ELttGetTunnelFlowById(e, f->Key.TunnelId);
    ORV_LTT_WAIT *w = t && ORV_ECfg.LttMaxFailWaitSec ? WaitFor(e, f->Key.TunnelId, &FlowOf(t)->Key) : nullptr;
    ORV_ListRemoveNode(node);
    if (!w)
        return FALSE;
    ORV_EFlowSetLongevity(f, TRUE);
    Inner->LttD.IsKept = 1;
    ORV_ListInsertTailNode(&w->Flows, node);
    return TRUE;
}

void ORV_ELttReset(ORV_FLOW_TCP_EXT *Ext)
{
    ORV_LTT *ltt = ORV_ELttOf(Ext);
    if (!ltt)
        return;
    ORV_ENGINE *e = FlowOf(Ext)->Engine;
    if (ltt->ReasPacket)
        ORV_BaseFreeOpaquePacket(e->OpaqueEngine, ltt->ReasPacket);
    ltt->ReasPacket = nullptr;
    ltt->ReasPayload = nullptr;
    ltt->ReasLen = ltt->ReasOffset = ltt->ReasL2HdrLen = 0;
    _ORV_ELttReassembleFree(&ltt->Rx);
    if (FlowOf(Ext)->IsV2Tunnel) {
        ORV_LIST *inner = &V2Of(ltt)->InnerFlows;
        while (!ORV_ListIsEmpty(inner))
            LeaveTunnel(Ext, QN_CONTAINER_OF(inner->Next, ORV_FLOW_TCP_EXT, LttD.ListNode));
    } else {
        FreePacketBaseList(e, &V1Of(ltt)->InitialPackets);
        V1Of(ltt)->InitialPacketCnt = 0;
        HalfOpenLeave(ORV_ELttMgrOf(e), V1Of(ltt));
    }
    if (ltt->State != ORV_LTT_STATE_BYPASS)
        ltt->State = ORV_LTT_STATE_INIT;
    ltt->Flags |= ORV_LTT_FLAGS_RESET;
}

void ORV_ELttDestroyTunnel(ORV_FLOW_TCP_EXT *Ext)
{
    ORV_LTT *ltt = ORV_ELttOf(Ext);
    if (!ltt)
        return;
    ORV_FLOW *flow = FlowOf(Ext);
    ORV_ENGINE *e = flow->Engine;
    ORV_LTT_MGR *mgr = ORV_ELttMgrOf(e);
    ORV_ELttReset(Ext);
    ORV_LTT_INFO info;
    const bool tell = mgr->CallbackFn != nullptr;
    if (tell) {
        _ORV_ELttFillTunnelInfo(Ext, &info);
        info.Status = ORV_LTT_STATUS_DESTROYED;
    }
    // A flow destroyed while its inner flows wait for their resets leaves that list too.
    if (ORV_ListIsNodeLinked(&Ext->LttD.ListNode))
        ORV_ListRemoveNode(&Ext->LttD.ListNode);
    if (flow->IsV2Tunnel) {
        ORV_LTT_V2 *v2 = V2Of(ltt);
        if (ORV_ListIsNodeLinked(&v2->HashNode)) {
            ORV_ShListRemoveNode(&mgr->HashTable[_ORV_ELttHashBucket(mgr, v2->TunnelId)], &v2->HashNode);
            mgr->TunnelCnt--;
        }
        if (ORV_ListIsNodeLinked(&v2->SchdNode))
            ORV_ListRemoveNode(&v2->SchdNode);
        // Connections still waiting for this tunnel's room wait no more.
        while (!ORV_ListIsEmpty(&v2->SchdFlows))
            ORV_ETcpSchdListRemove(v2->SchdFlows.Next);
        ORV_FLOW_KEY key;
        ORV_EFlowKeyFromFlowKeyI(&key, &flow->Key);
        ORV_BasePcapLogMarker(e->OpaqueEngine, 0, &key, 0xbd000000u | (v2->TunnelId & 0xFFFFu),
                              static_cast<uint32_t>(flow->Key.SrcPort) << 16 | flow->Key.DstPort);
        ORV_BaseMemFree(v2);
        if (e->Statistics.Ltt.NumOfV2Tunnels)
            e->Statistics.Ltt.NumOfV2Tunnels--;
    } else {
        ORV_LTT_V1 *v1 = V1Of(ltt);
        if (ORV_ListIsNodeLinked(&v1->Map6Node.Map6Node))
            ORV_ELttIp6Remove(&mgr->Ip6Map, &v1->Map6Node);
        ORV_BaseMemFree(v1);
        if (e->Statistics.Ltt.NumOfV1Tunnels)
            e->Statistics.Ltt.NumOfV1Tunnels--;
    }
    Ext->Ltt = nullptr;
    if (tell)
        mgr->CallbackFn(e->OpaqueEngine, &info);
}

int32_t ORV_ELttProcessTimer(ORV_ENGINE *Engine)
{
    ORV_LTT_MGR *mgr = ORV_ELttMgrOf(Engine);
    if (!mgr)
        return ORV_LTT_NO_TIMEOUT;
    const int32_t now = Engine->CurTime;
    if (TimeDiff(mgr->NextTimeoutTime, now) > 0)
        return TimeDiff(mgr->NextTimeoutTime, now);
    // Tunnels a peer opened and never finished end here, oldest first.
    while (!ORV_ListIsEmpty(&mgr->HalfOpenV1)) {
        ORV_LTT_V1 *v1 = QN_CONTAINER_OF(mgr->HalfOpenV1.Next, ORV_LTT_V1, HalfOpenNode);
        if (TimeDiff(now, v1->HalfOpenSince) < ORV_LTT_V1_HALF_OPEN_MS)
            break;
        HalfOpenLeave(mgr, v1);
        if (v1->Ltt.State == ORV_LTT_STATE_SYN_RCVD)
            ORV_EFlowForceDestroyFlow(FlowOf(v1->Ltt.TcpExt));
    }
    uint32_t budget = ORV_LTT_RESET_BUDGET;
    while (budget && !ORV_ListIsEmpty(&mgr->ResetTunnels)) {
        ORV_FLOW_TCP_EXT *ext = QN_CONTAINER_OF(mgr->ResetTunnels.Next, ORV_FLOW_TCP_EXT, LttD.ListNode);
        ORV_LTT *ltt = ORV_ELttOf(ext);
        ORV_LIST *inner = ltt && FlowOf(ext)->IsV2Tunnel ? &V2Of(ltt)->InnerFlows : nullptr;
        while (budget && inner && !ORV_ListIsEmpty(inner)) {
            LeaveTunnel(ext, QN_CONTAINER_OF(inner->Next, ORV_FLOW_TCP_EXT, LttD.ListNode));
            budget--;
        }
        if (inner && !ORV_ListIsEmpty(inner))
            break;
        ORV_ListRemoveNode(&ext->LttD.ListNode);
        if (!ltt || !(ltt->Flags & ORV_LTT_FLAGS_GRACEFUL))
            ORV_EFlowForceDestroyFlow(FlowOf(ext));
    }
    if (budget)
        budget = ServeWaiting(Engine, budget);
    int32_t wait = ORV_ListIsEmpty(&mgr->ResetTunnels) && budget ? ORV_LTT_NO_TIMEOUT : ORV_LTT_RESET_PAUSE_MS;
    if (budget) {
        const int32_t w = NextWaitingCheck(mgr, now);
        if (w < wait)
            wait = w;
    }
    if (!ORV_ListIsEmpty(&mgr->HalfOpenV1)) {
        ORV_LTT_V1 *v1 = QN_CONTAINER_OF(mgr->HalfOpenV1.Next, ORV_LTT_V1, HalfOpenNode);
        const int32_t left = TimeDiff(TimeAdd(v1->HalfOpenSince, ORV_LTT_V1_HALF_OPEN_MS), now);
        if (left < wait)
            wait = left > 0 ? left : 1;
    }
    mgr->NextTimeoutTime = TimeAdd(now, wait);
    return wait;
}

ORV_STATUS ORV_EngineLttSetCallback(ORV_ENGINE *Engine, ORV_LTT_CALLBACK_FN Callback, ORV_LTT_CALLBACK_FN *Previous)
{
    ORV_LTT_MGR *mgr = ORV_ELttMgrOf(Engine);
    if (!mgr)
        return ORV_STATUS_NOTREADY;
    if (Previous)
        *Previous = mgr->CallbackFn;
    mgr->CallbackFn = Callback;
    return ORV_STATUS_OK;
}

void ORV_EngineLttGetListenPorts(ORV_ENGINE *Engine, uint16_t *Ports, uint32_t Count)
{
    if (!Ports)
        return;
    memset(Ports, 0, sizeof(uint16_t) * Count);
    if (ORV_LTT_MGR *m = ORV_ELttMgrOf(Engine))
        memcpy(Ports, m->ListenPort, sizeof(uint16_t) * (Count < ORV_LTT_LISTEN_PORTS ? Count : ORV_LTT_LISTEN_PORTS));
}

ORV_STATUS ORV_EngineLttSetListenPorts(ORV_ENGINE *Engine, const uint16_t *Ports, uint32_t Count)
{
    ORV_LTT_MGR *m = ORV_ELttMgrOf(Engine);
    if (!m)
        return ORV_STATUS_NOTREADY;
    if (!Ports || Count == 0) {
        memset(m->ListenPort, 0, sizeof(m->ListenPort));
        return ORV_STATUS_OK;
    }
    if (Count > ORV_LTT_LISTEN_PORTS)
        return ORV_STATUS_INVALIDARG;
    memcpy(m->ListenPort, Ports, sizeof(uint16_t) * Count);
    if (Count < ORV_LTT_LISTEN_PORTS)
        m->ListenPort[Count] = 0;
    return ORV_STATUS_OK;
}

BOOL _ORV_ELttIsListenPort(ORV_ENGINE *Engine, uint16_t Port)
{
    if (Port == ORV_ECfg.LttPort)
        return TRUE;
    ORV_LTT_MGR *m = ORV_ELttMgrOf(Engine);
    for (uint32_t i = 0; m && i < ORV_LTT_LISTEN_PORTS && m->ListenPort[i]; i++)
        if (m->ListenPort[i] == Port)
            return TRUE;
    return FALSE;
}
