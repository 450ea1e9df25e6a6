#include "engine/private/orvexEngineTcpTunnelMigrate.h"

#include <string.h>

#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/orvexEngineTcpTunnel.h"

namespace {

ORV_FLOW *FindFlow(ORV_ENGINE *Engine, const ORV_FLOW_KEY *Key)
{
    ORV_FLOW_KEY k = *Key;
    k.TunnelId = 0;
    return Engine->FlowMgr ? ORV_EFlowFindFlowByKey(Engine->FlowMgr, &k, FALSE) : nullptr;
}

bool IsEstablished(const ORV_FLOW_TCP_EXT *Ext)
{
    return Ext->L2W.TcpLink.State == LINK_ESTABLISHED && Ext->W2L.State == LINK_ESTABLISHED;
}

} // namespace

ORV_STATUS ORV_EngineLttSerialize(ORV_ENGINE *Engine, uint32_t TunnelId, ORV_LTT_SRL *Out)
{
    ORV_FLOW_TCP_EXT *ext = ORV_ELttGetTunnelFlowById(Engine, TunnelId);
    if (!ext)
        return ORV_STATUS_NOTEXIST;
    if (!IsEstablished(ext))
        return ORV_STATUS_NOTESTABLISHED;
    const ORV_FLOW *f = ext->L2W.TcpLink.Flow;
    memset(Out, 0, sizeof(*Out));
    ORV_EFlowKeyFromFlowKeyI(&Out->Params.FlowKey, &f->Key);
    Out->Params.PolicyId = f->QN.PolicyId;
    Out->Params.ShaperId = f->ShaperId;
    Out->Params.L2WPriority = f->Key.L2WPriority;
    Out->Params.W2LPriority = f->Key.W2LPriority;
    ORV_ETcpSerialize(ext, &Out->Internals);
    return ORV_STATUS_OK;
}

ORV_STATUS ORV_EngineLttDeserialize(ORV_ENGINE *Engine, const ORV_LTT_SRL *Srl, uint32_t *TunnelId)
{
    ORV_ECacheCurrentTime(Engine);
    if (!(Engine->Flags & ORV_ENGINE_FLAG_FLOW_CTRL) || !(ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LTT_V2))
        return ORV_STATUS_CANNOTAGREE;
    const ORV_LTT_SRL_PARAMS &p = Srl->Params;
    ORV_FLOW_KEY_I key = p.FlowKey;
    key.TunnelId = 0;
    key.L2WPriority = key.W2LPriority = 0;
    ORV_LTT_CFG cfg;
    memset(&cfg, 0, sizeof(cfg));
    ORV_STATUS st = ORV_BaseQueryLttCfg(Engine, &key, &cfg);
    if (ORV_StatusIsFailure(st))
        return st;
    if (ORV_FLOW *old = FindFlow(Engine, &key)) {
        ORV_FLOW_TCP_EXT *x = old->IsV2Tunnel && ORV_EFlowIsAccelerated(old) ? ORV_ELttExtOf(old) : nullptr;
        // A sibling that already runs here stays as it is.
        if (x && IsEstablished(x) && ORV_ELttIsMultiLtt(x))
            return ORV_STATUS_ALREADYEXIST;
        ORV_EFlowForceDestroyFlow(old);
    }
    uint32_t synFlags = ORV_LTT_SYN_FLAGS_NONE;
    if (!cfg.IsSkipAck)
        synFlags |= ORV_LTT_SYN_FLAGS_TCP;
    QN_OPAQUE_PACKET *syn = _ORV_ELttCreateInternalSynPacket(
        Engine, &key, static_cast<uint16_t>(cfg.Mtu + ORV_LTT_V2_REC_HDR_LEN), synFlags);
    if (!syn)
        return ORV_STATUS_OUTOFMEMORY;
    ORV_TRANSIT t;
    memset(&t, 0, sizeof(t));
    if (ORV_BaseLttIfDeriveFlowCtx(syn, cfg.TunnelId, &t) < 0) {
        Engine->Statistics.Ltt.TunnelNoRouteDiscards++;
        ORV_BaseFreeOpaquePacket(Engine->OpaqueEngine, syn);
        return ORV_STATUS_NOTUNNEL;
    }
    t.Actions = ORV_FLOW_ACTION_ACC;
    t.ShaperId = p.ShaperId;
    t.Priority = p.L2WPriority;
    t.PolicyId = p.PolicyId;
    ORV_FLOW *f = nullptr;
    st = ORV_EFlowCreateRaw(Engine, syn, &t, &f);
    ORV_BaseFreeOpaquePacket(Engine->OpaqueEngine, syn);
    if (ORV_StatusIsFailure(st))
        return st;
    if (!ORV_EFlowIsAccelerated(f)) {
        ORV_EFlowForceDestroyFlow(f);
        return ORV_STATUS_UNEXPECTED;
    }
    f->IsV2Tunnel = 1;
    f->Flags |= ORV_FLOW_FLAG_PEER_ACC;
    ORV_FLOW_TCP_EXT *ext = ORV_ELttExtOf(f);
    if (!_ORV_ELttAlloc(ext, FALSE))
        st = ORV_STATUS_OUTOFMEMORY;
    else if (!ORV_ELttIsMultiLtt(ext))
        st = ORV_STATUS_CONFLICT;
    else
        st = ORV_ETcpDeserialize(ext, &Srl->Internals);
    if (ORV_StatusIsFailure(st)) {
        ORV_EFlowForceDestroyFlow(f);
        return st;
    }
    ORV_LTT *ltt = ORV_ELttOf(ext);
    ltt->State = ORV_LTT_STATE_ESTABLISHED;
    // Connections kept when a tunnel with this id went go on in this one.
    _ORV_ELttTunnelUp(Engine);
    if (f->Key.W2LPriority != p.W2LPriority && f->VTable->OnPriority)
        f->VTable->OnPriority(f, p.L2WPriority, p.W2LPriority);
    if (TunnelId)
        *TunnelId = cfg.TunnelId;
    return ORV_STATUS_OK;
}
