#include "engine/private/orvexEngineTcpLink.h"

#include <string.h>

#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/orvexEngineRateLimit.h"

void _ORV_ETcpInitTcpLinkCommon(ORV_TCPLINK *Link, ORV_FLOW *Flow, BOOL IsL2W)
{
    Link->Flow = Flow;
    Link->State = LINK_INIT;
    Link->Mss = 536;
    Link->In.SrcWin = 0xffff;
    ORV_ListInit(&Link->Out.RetranList);
    const uint32_t maxMss = ORV_ECfg.MaxMss;
    if (IsL2W)
        Link->Cst.CWnd = ORV_ECfg.InitialCwndWan * maxMss;
    else
        Link->Cst.CWnd = Flow->Key.TunnelId ? 0x7fffffffu : ORV_ECfg.InitialCwndLan * maxMss;
    Link->Cst.SsThresh = IsL2W ? ORV_ECfg.DefaultSsThreshWan : ORV_ECfg.DefaultSsThreshLan;
    Link->MaxCWnd = ORV_ECfg.MaxCwndWan;
    Link->MinSsThresh = ORV_ECfg.MinSsThreshHigh * maxMss;
    Link->RttMin = -1;
    Link->Rto = ORV_ECfg.InitialRto;
    Link->SchdList = ORV_TCP_SCHD_MAX;
}

void _ORV_ETcpInitL2WTcpLink(ORV_TCPLINK_L2W *Link)
{
    ORV_ENGINE *e = Link->TcpLink.Flow->Engine;
    ORV_ListInit(&Link->SendList);
    ORV_ListInit(&Link->LD.OrderList);
    Link->IdealMaxAdvWin = 8576;
    Link->Trend.Rtt = 0x7fffffff;
    Link->MaxTxBpms = ORV_ECfg.MaxAccFlowTxBpms;
    if (e->Flags & ORV_ENGINE_FLAG_TRACK_LOSS)
        Link->TcpLink.IsTrackLoss = 1;
    if (e->Flags & (ORV_ENGINE_FLAG_CONSERV | ORV_ENGINE_FLAG_SHAPER_AUTO))
        Link->TcpLink.IsConservative = 1;
    if (e->Flags & ORV_ENGINE_FLAG_SHAPER_AUTO)
        Link->TcpLink.IsProbeRtt = 1;
}

void _ORV_ETcpInitTcpExt(ORV_FLOW_TCP_EXT *Ext, ORV_FLOW *Flow)
{
    Ext->Base.IsAcc = 1;
    Ext->Base.W2L.IsW2L = 1;
    _ORV_ETcpInitTcpLinkCommon(&Ext->L2W.TcpLink, Flow, TRUE);
    _ORV_ETcpInitTcpLinkCommon(&Ext->W2L, Flow, FALSE);
    _ORV_ETcpInitL2WTcpLink(&Ext->L2W);
    Ext->L2W.TcpLink.Partner = &Ext->W2L;
    Ext->W2L.Partner = &Ext->L2W.TcpLink;
    Ext->FStats.StartTimeMS = static_cast<uint32_t>(Flow->Engine->CurTime);
}

ORV_STATUS ORV_ETcpCreateFlowExtStatus(ORV_FLOW *Flow, const QN_OPAQUE_PACKET *Packet, ORV_FLOW_TCP_EXT **Out)
{
    ORV_ENGINE *e = Flow->Engine;
    e->Statistics.CreateTcpFlows++;
    auto *ext = static_cast<ORV_FLOW_TCP_EXT *>(ORV_EFlowCreateBaseTcpExt(e, ORV_MPOOL_TYPE_FLOW_TCP_EXT, Packet));
    if (!ext) {
        e->Statistics.CreateTcpFlowFails++;
        return ORV_STATUS_OUTOFMEMORY;
    }
    _ORV_ETcpInitTcpExt(ext, Flow);
    if (_ORV_ETcpAckSchdInit(ext) != ORV_STATUS_OK) {
        ORV_EFlowDestroyBaseTcpExt(e, ORV_MPOOL_TYPE_FLOW_TCP_EXT, ext);
        e->Statistics.CreateTcpFlowFails++;
        return ORV_STATUS_OUTOFMEMORY;
    }
    ORV_ListInsertTailNode(&e->Tcp.AccFlowList, &ext->AccListNode);
    (Flow->Key.IsV6 ? e->Statistics.V6 : e->Statistics.V4).NumOfAccFlows++;
    *Out = ext;
    return ORV_STATUS_OK;
}

void *ORV_ETcpCreateFlowExt(ORV_FLOW *Flow, const QN_OPAQUE_PACKET *Packet)
{
    ORV_FLOW_TCP_EXT *ext = nullptr;
    return ORV_ETcpCreateFlowExtStatus(Flow, Packet, &ext) == ORV_STATUS_OK ? ext : nullptr;
}

void ORV_ETcpReInitTcpExt(ORV_FLOW_TCP_EXT *Ext)
{
    const uint32_t minTx = Ext->L2W.MinTxBpms;
    void *ltt = Ext->Ltt;
    const ORV_FLOW_TCP_LTT lttD = Ext->LttD;
    ORV_OPAQUE_FCTX *ctx = Ext->Base.FlowCtx;
    ORV_FLOW *flow = Ext->L2W.TcpLink.Flow;
    const uint16_t l2wDf = Ext->L2W.TcpLink.Out.IsIp4Df, w2lDf = Ext->W2L.Out.IsIp4Df;
    ORV_ERateLimitUnthrottle(flow->Engine, &Ext->Base.L2W, TRUE);
    ORV_ERateLimitUnthrottle(flow->Engine, &Ext->Base.W2L, TRUE);
    const ORV_LIST acc = Ext->AccListNode;
    // The pending-ACK ring is kept, emptied.
    uint16_t *ackDiff = Ext->L2W.AckSchd.AckDiff;
    const uint16_t ackSlots = Ext->L2W.AckSchd.AckSlots;
    memset(static_cast<void *>(Ext), 0, sizeof(*Ext));
    ORV_ListInit(&Ext->L2W.AckSchd.AckPacketList);
    Ext->L2W.AckSchd.AckDiff = ackDiff;
    Ext->L2W.AckSchd.AckSlots = ackSlots;
    if (ackDiff)
        memset(ackDiff, 0, ackSlots * sizeof(uint16_t));
    Ext->Base.FlowCtx = ctx;
    _ORV_ETcpInitTcpExt(Ext, flow);
    Ext->L2W.TcpLink.Out.IsIp4Df = l2wDf;
    Ext->W2L.Out.IsIp4Df = w2lDf;
    // The extension keeps its place on the accelerated-flow list: its neighbours point at it.
    Ext->AccListNode = acc;
    Ext->L2W.MinTxBpms = minTx;
    Ext->Ltt = ltt;
    // The tunnel bits stay with the pair, and so does its place on a tunnel list. A duplicated
    // connection sees its segments arrive out of order by design: its sender keeps that mark.
    Ext->LttD = lttD;
    Ext->L2W.TcpLink.Out.IsReordered = lttD.IsDupConn;
}
