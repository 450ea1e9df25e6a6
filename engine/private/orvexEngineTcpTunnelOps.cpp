// The operations through which the platform drives the engine's tunnels: creation for a flow
// key, ending by id, queries and statistics.
#include <errno.h>
#include <string.h>

#include "engine/platform/orvapi.h"
#include "engine/platform/quiltnetBaseIo.h"
#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/platform/quiltnetBaseLtt.h"
#include "engine/private/orvexEngineTcpTunnel.h"
#include "engine/private/orvexEngineTcpTunnelMgr.h"

namespace {

bool SameEnds(const ORV_FLOW_KEY_I &A, const ORV_FLOW_KEY_I &B)
{
    if (A.SrcPort != B.SrcPort || A.DstPort != B.DstPort || A.Protocol != B.Protocol || A.Viid != B.Viid ||
        A.IsV6 != B.IsV6)
        return false;
    if (A.IsV6)
        return memcmp(A.SrcIp.V6, B.SrcIp.V6, 16) == 0 && memcmp(A.DstIp.V6, B.DstIp.V6, 16) == 0;
    return A.SrcIp.V4 == B.SrcIp.V4 && A.DstIp.V4 == B.DstIp.V4;
}

uint32_t PortPair(const ORV_FLOW_KEY_I &K)
{
    return static_cast<uint32_t>(K.SrcPort) << 16 | K.DstPort;
}

bool IsTunnel(const ORV_FLOW *F)
{
    return F->IsV1Tunnel || F->IsV2Tunnel;
}

ORV_FLOW *FindFlow(ORV_ENGINE *Engine, const ORV_FLOW_KEY *Key, BOOL AccOnly)
{
    ORV_FLOW_KEY k = *Key;
    k.TunnelId = 0;
    return Engine->FlowMgr ? ORV_EFlowFindFlowByKey(Engine->FlowMgr, &k, AccOnly) : nullptr;
}

ORV_STATUS CreateTunnel(ORV_ENGINE *Engine, const ORV_FLOW_KEY *Key, uint8_t ShaperId, ORV_LTT_TYPE Type)
{
    ORV_ECacheCurrentTime(Engine);
    const bool v2 = Type == ORV_LTT_TYPE_V2;
    const uint32_t need = v2 ? ORV_ETCP_FLAG_LTT_V2 : ORV_ETCP_FLAG_LTT_V1;
    if (!(Engine->Flags & ORV_ENGINE_FLAG_FLOW_CTRL) || !(ORV_ECfg.TcpFlags & need))
        return ORV_STATUS_CANNOTAGREE;
    ORV_LTT_CFG cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.Priority = 1;
    if (v2) {
        const ORV_STATUS st = ORV_BaseQueryLttCfg(Engine, Key, &cfg);
        if (ORV_StatusIsFailure(st))
            return st;
        if (ORV_FLOW_TCP_EXT *old = ORV_ELttGetTunnelFlowById(Engine, cfg.TunnelId)) {
            const ORV_FLOW_KEY_I &k = old->L2W.TcpLink.Flow->Key;
            return SameEnds(k, *Key) && k.TunnelId == 0 ? ORV_STATUS_OK : ORV_STATUS_FAIL;
        }
    }
    ORV_FLOW *f = FindFlow(Engine, Key, FALSE);
    if (f && !IsTunnel(f)) {
        ORV_EFlowForceDestroyFlow(f);
        f = nullptr;
    }
    if (f) {
        const ORV_FLOW_TCP_EXT *ext = ORV_ELttExtOf(f);
        const bool otherVersion = v2 ? !f->IsV2Tunnel : !f->IsV1Tunnel;
        if (otherVersion || !ext || ext->L2W.TcpLink.State != LINK_TERMINATED || ext->W2L.State != LINK_TERMINATED)
            return ORV_STATUS_ALREADYEXIST;
    }
    uint32_t synFlags = v2 ? ORV_LTT_SYN_FLAGS_NONE : ORV_LTT_SYN_FLAGS_V1;
    if (v2 && !cfg.IsSkipAck)
        synFlags |= ORV_LTT_SYN_FLAGS_TCP;
    const uint16_t mss = v2 ? static_cast<uint16_t>(cfg.Mtu + ORV_LTT_V2_REC_HDR_LEN) : uint16_t(ORV_ECfg.MaxMss);
    ORV_FLOW_KEY_I key = *Key;
    key.TunnelId = 0;
    QN_OPAQUE_PACKET *syn = _ORV_ELttCreateInternalSynPacket(Engine, &key, mss, synFlags);
    if (!syn)
        return ORV_STATUS_OUTOFMEMORY;
    ORV_TRANSIT t;
    memset(&t, 0, sizeof(t));
    if (f) {
        t.InIfIndex = f->LanIfIndex;
        t.OutIfIndex = f->WanIfIndex;
        t.Priority = f->Key.L2WPriority;
        t.PolicyId = f->QN.PolicyId;
    } else {
        const uint32_t tid = v2 ? cfg.TunnelId : syn->Tid;
        if (ORV_BaseLttIfDeriveFlowCtx(syn, tid, &t) < 0) {
            Engine->Statistics.Ltt.TunnelNoRouteDiscards++;
            ORV_BaseFreeOpaquePacket(Engine->OpaqueEngine, syn);
            return ORV_STATUS_NOTUNNEL;
        }
        if (t.Priority < cfg.Priority)
            t.Priority = cfg.Priority;
        if (t.PolicyId == 0)
            t.PolicyId = cfg.PolicyId;
    }
    t.Actions = 1;
    t.ShaperId = ShaperId;
    const ORV_STATUS st = ORV_EFlowProcessOpaquePacket(Engine, syn, &t);
    if (ORV_StatusIsFailure(st))
        return st;
    return FindFlow(Engine, Key, TRUE) ? ORV_STATUS_OK : ORV_STATUS_UNEXPECTED;
}

} // namespace

QN_OPAQUE_PACKET *_ORV_ELttCreateInternalSynPacket(ORV_ENGINE *Engine, const ORV_FLOW_KEY_I *Key, uint16_t Mss,
                                                   uint32_t SynFlags)
{
    const uint32_t optLen = (SynFlags & ORV_LTT_SYN_FLAGS_V1) ? ORV_LTT_SYN_OPT_LEN_V1 : ORV_LTT_SYN_OPT_LEN_V2;
    const uint32_t l3h = Key->IsV6 ? 40 : 20;
    QN_OPAQUE_PACKET *p = ORV_EAllocOpaquePacket(Engine, -1, FALSE, l3h + 20 + optLen);
    if (!p)
        return nullptr;
    const uint32_t tick = static_cast<uint32_t>(ORV_BaseGetMilliSecondTicks());
    uint8_t *o = p->EnvPacket.Buf + p->EnvPacket.L3Offset;
    _ORV_ELttFillL3Header(Key, optLen, o);
    if (!Key->IsV6) {
        const uint16_t id = static_cast<uint16_t>(tick * 17405u - 24893u);
        o[4] = static_cast<uint8_t>(id >> 8);
        o[5] = static_cast<uint8_t>(id);
    }
    uint8_t *tcp = o + l3h;
    _ORV_ELttFillTcpHeader(Key->SrcPort, Key->DstPort, tick, 0, optLen, 0x02, tcp);
    _ORV_ELttFillTcpSynOptions(Mss, SynFlags, tcp + 20);
    _ORV_ELttSetTcpMagicWindow(tcp, SynFlags);
    p->EnvPacket.L4Offset = static_cast<uint16_t>(tcp - p->EnvPacket.Buf);
    p->Tid = 0;
    p->CtxId = Key->Viid;
    p->Flags |= ORV_TRANSIT_FLAG_CHKSUM_TCP | ORV_TRANSIT_FLAG_CHKSUM_IP | ORV_TRANSIT_FLAG_INTERNAL;
    ORV_ESetOpaquePacketL2Len(p, l3h + 20 + optLen);
    return p;
}

ORV_STATUS ORV_EngineLttCreate(ORV_ENGINE *Engine, const ORV_FLOW_KEY *Key, uint8_t ShaperId, ORV_LTT_TYPE Type)
{
    const ORV_STATUS st = CreateTunnel(Engine, Key, ShaperId, Type);
    ORV_FLOW_KEY k = *Key;
    ORV_BasePcapLogMarker(Engine->OpaqueEngine, 0, &k, 0xbb000000u | (st & 0xffffffu), PortPair(*Key));
    return st;
}

void ORV_EngineLttDestroy(ORV_ENGINE *Engine, uint32_t TunnelId, ORV_LTT_EOP Option)
{
    ORV_FLOW_TCP_EXT *ext = ORV_ELttGetTunnelFlowById(Engine, TunnelId);
    if (!ext)
        return;
    ORV_FLOW *f = ext->L2W.TcpLink.Flow;
    ORV_FLOW_KEY k = f->Key;
    ORV_BasePcapLogMarker(Engine->OpaqueEngine, 0, &k, 0xbc000000u | (Option << 16) | (TunnelId & 0xFFFFu),
                          PortPair(f->Key));
    if (Option == ORV_LTT_EOP_FORCE)
        ORV_EFlowForceDestroyFlow(f);
    else
        _ORV_ELttTunnelEnd(ext, Option);
}

ORV_STATUS ORV_EngineLttQuery(ORV_ENGINE *Engine, uint32_t TunnelId, ORV_LTT_INFO *Info)
{
    ORV_FLOW_TCP_EXT *ext = ORV_ELttGetTunnelFlowById(Engine, TunnelId);
    if (!ext)
        return ORV_STATUS_NOTEXIST;
    _ORV_ELttFillTunnelInfo(ext, Info);
    return ORV_STATUS_OK;
}

ORV_STATUS ORV_EngineLttQueryByFlow(ORV_ENGINE *Engine, const ORV_FLOW_KEY *Key, ORV_LTT_INFO *Info)
{
    ORV_FLOW *f = FindFlow(Engine, Key, FALSE);
    if (!f || !IsTunnel(f) || !ORV_EFlowIsAccelerated(f))
        return ORV_STATUS_NOTEXIST;
    _ORV_ELttFillTunnelInfo(ORV_ELttExtOf(f), Info);
    return ORV_STATUS_OK;
}

ORV_STATUS ORV_EngineLttGetTunnelStats(ORV_ENGINE *Engine, uint32_t TunnelId, ORV_TCP_FLOW_STATS *Stats,
                                       ORV_TCP_FLOW_STATS_INTERNAL *Internal)
{
    ORV_FLOW_TCP_EXT *ext = ORV_ELttGetTunnelFlowById(Engine, TunnelId);
    if (!ext)
        return ORV_STATUS_NOTEXIST;
    ORV_ETcpGetStats(ext, Stats, Internal);
    return ORV_STATUS_OK;
}

ORV_STATUS ORV_EngineLttGetTunnelStatsByFlow(ORV_ENGINE *Engine, const ORV_FLOW_KEY *Key, ORV_TCP_FLOW_STATS *Stats,
                                             ORV_TCP_FLOW_STATS_INTERNAL *Internal)
{
    ORV_FLOW *f = FindFlow(Engine, Key, TRUE);
    if (!f || !IsTunnel(f) || !f->Ext)
        return ORV_STATUS_NOTEXIST;
    ORV_ETcpGetStats(ORV_ELttExtOf(f), Stats, Internal);
    return ORV_STATUS_OK;
}
