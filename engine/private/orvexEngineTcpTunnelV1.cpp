#include "engine/private/orvexEngineTcpTunnelV1.h"

#include <string.h>

#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/orvexEngineClsf.h"
#include "engine/private/orvexEngineLttNatSip.h"
#include "engine/private/orvexEngineTcpTunnel.h"
#include "engine/private/orvexEngineTcpTunnelTx.h"

namespace {

constexpr uint8_t kSyn = 0x02, kPshAck = 0x18;
// Segments the engine makes toward the WAN, with their checksums to complete.
constexpr uint32_t kSynFlags4 =
    ORV_TRANSIT_FLAG_L2W | ORV_TRANSIT_FLAG_CHKSUM_TCP | ORV_TRANSIT_FLAG_CHKSUM_IP | ORV_TRANSIT_FLAG_INTERNAL;
constexpr uint32_t kSynFlags6 = ORV_TRANSIT_FLAG_L2W | ORV_TRANSIT_FLAG_CHKSUM_TCP | ORV_TRANSIT_FLAG_INTERNAL;
// Outside the named transit flags: a packet that came out of a tunnel.
constexpr uint32_t kFlagLeftLtt = 0x800;

uint16_t Rd16(const uint8_t *P)
{
    return static_cast<uint16_t>(P[0] << 8 | P[1]);
}
uint32_t Rd32(const uint8_t *P)
{
    return static_cast<uint32_t>(P[0]) << 24 | static_cast<uint32_t>(P[1]) << 16 | static_cast<uint32_t>(P[2]) << 8 |
           P[3];
}

ORV_LTT_V1 *V1Of(ORV_LTT *Ltt)
{
    return QN_CONTAINER_OF(Ltt, ORV_LTT_V1, Ltt);
}

// The trigger's addresses (IPv4 in host order) and its UDP destination port; FALSE for a
// datagram whose headers do not fit its buffer.
bool ParseTrigger(const QN_OPAQUE_PACKET *P, ORV_FLOW_KEY_I *Key, uint16_t *UdpDstPort)
{
    const QN_ENV_PACKET &e = P->EnvPacket;
    const uint32_t end = static_cast<uint32_t>(e.Tail - e.Buf);
    if (e.L3Offset + 20u > end)
        return false;
    const uint8_t *ip = e.Buf + e.L3Offset;
    memset(Key, 0, sizeof(*Key));
    if ((ip[0] >> 4) == 6) {
        if (e.L3Offset + 40u > end)
            return false;
        Key->IsV6 = 1;
        memcpy(Key->SrcIp.V6, ip + 8, 16);
        memcpy(Key->DstIp.V6, ip + 24, 16);
    } else {
        Key->SrcIp.V4 = Rd32(ip + 12);
        Key->DstIp.V4 = Rd32(ip + 16);
    }
    const uint32_t l4 = e.L4Offset ? e.L4Offset : e.L3Offset + (Key->IsV6 ? 40u : (ip[0] & 0xfu) * 4u);
    if (l4 <= e.L3Offset || l4 + 8u > end)
        return false;
    *UdpDstPort = Rd16(e.Buf + l4 + 2);
    return true;
}

void ReleaseHeld(ORV_FLOW_TCP_EXT *Ext)
{
    ORV_LTT *ltt = ORV_ELttOf(Ext);
    if (!ltt || !Ext->L2W.TcpLink.Flow->IsV1Tunnel)
        return;
    ORV_LTT_V1 *v1 = V1Of(ltt);
    ORV_LTT_MGR *mgr = ORV_ELttMgrOf(Ext->L2W.TcpLink.Flow->Engine);
    ORV_ListJoin(&mgr->PendingList, &v1->InitialPackets);
    v1->InitialPacketCnt = 0;
}

// The UDP datagram of a LAN packet: its offset and its length as its header gives it, checked
// against the buffer; FALSE for headers that do not fit.
bool UdpOf(const QN_OPAQUE_PACKET *P, uint32_t *Off, uint32_t *Len)
{
    const QN_ENV_PACKET &e = P->EnvPacket;
    const uint32_t end = static_cast<uint32_t>(e.Tail - e.Buf);
    if (e.L4Offset <= e.L3Offset || e.L4Offset + 8u > end)
        return false;
    const uint32_t len = Rd16(e.Buf + e.L4Offset + 4);
    if (len < 8 || e.L4Offset + len > end)
        return false;
    *Off = e.L4Offset;
    *Len = len;
    return true;
}

uint32_t OptionLen(const ORV_LTT *Ltt)
{
    return (Ltt->Flags & ORV_LTT_FLAGS_OPTION) ? ORV_LTT_DELAY_OPT_LEN : 0u;
}

void Discard(ORV_ENGINE *E)
{
    E->Statistics.Ltt.TunnelMtuDiscards++;
}

} // namespace

ORV_PACKET *_ORV_ELttSegmentV1(ORV_FLOW_TCP_EXT *Ext, const QN_OPAQUE_PACKET *Packet, uint32_t MaxUdpLen)
{
    ORV_FLOW *f = Ext->L2W.TcpLink.Flow;
    const uint32_t o = OptionLen(ORV_ELttOf(Ext));
    uint32_t udpOff = 0, udpLen = 0;
    if (MaxUdpLen == 0 || !UdpOf(Packet, &udpOff, &udpLen))
        return nullptr;
    const uint8_t *udp = Packet->EnvPacket.Buf + udpOff;
    const ORV_DFLOW d = _ORV_DFlowFromFlow(f, FALSE);
    ORV_PACKET *head = nullptr, *tail = nullptr;
    for (uint32_t off = MaxUdpLen; off < udpLen;) {
        const uint32_t n = udpLen - off < MaxUdpLen + ORV_LTT_V1_REC_HDR_LEN ? udpLen - off : MaxUdpLen + 4u;
        const uint32_t l3h = f->Key.IsV6 ? 40u : 20u;
        ORV_PACKET *p = ORV_EAcquirePacketTcp(d, l3h + 20u + o + n);
        if (!p) {
            if (head)
                ORV_EReleasePacketList(head);
            return nullptr;
        }
        uint8_t *tcp = p->Head + p->L4Offset;
        _ORV_ELttFillTcpHeader(f->Key.SrcPort, f->Key.DstPort, 0, 0, o, kPshAck, tcp);
        memcpy(tcp + 20 + o, udp + off, n);
        p->Tcp.HdrLen = static_cast<uint8_t>(20u + o);
        p->Tcp.Flags = kPshAck;
        p->L4Len = static_cast<uint16_t>(20u + o + n);
        p->Next = nullptr;
        p->Prev = tail;
        if (tail)
            tail->Next = p;
        else
            head = p;
        tail = p;
        off += n;
    }
    return head;
}

QN_OPAQUE_PACKET *ORV_ELttV1TunnelPacketize(ORV_FLOW_TCP_EXT *Ext, QN_OPAQUE_PACKET *Packet, ORV_PACKET **Extra)
{
    ORV_FLOW *f = Ext->L2W.TcpLink.Flow;
    ORV_ENGINE *e = f->Engine;
    ORV_LTT *ltt = ORV_ELttOf(Ext);
    *Extra = nullptr;
    if (e->Pmtud)
        ORV_ELttPmtuUpdate(Ext);
    uint32_t udpOff = 0, udpLen = 0;
    if (!UdpOf(Packet, &udpOff, &udpLen)) {
        Discard(e);
        return nullptr;
    }
    QN_ENV_PACKET &in = Packet->EnvPacket;
    const uint8_t *ip = in.Buf + in.L3Offset;
    const bool v6 = (ip[0] >> 4) == 6;
    const bool df = !v6 && (ip[6] & 0x40) != 0;
    const uint32_t l3h = udpOff - in.L3Offset;
    const uint32_t o = OptionLen(ltt);
    ORV_LTT_V1_SEND_PLAN plan;
    _ORV_ELttV1SendPlan(Ext->L2W.TcpLink.Mss, ltt->MtuCut, ORV_ECfg.MaxReasL4Size, udpLen, v6 ? TRUE : FALSE,
                        df ? TRUE : FALSE, &plan);
    ORV_PACKET *extra = nullptr;
    uint32_t firstUdp = udpLen;
    switch (plan.Action) {
    case ORV_LTT_V1_SEND_ICMP:
        ORV_ESendIcmpUnreachNoFlow(e, Packet, plan.IcmpMtu, f->QN.PolicyId);
        Discard(e);
        return nullptr;
    case ORV_LTT_V1_SEND_REFUSE:
        Discard(e);
        return nullptr;
    case ORV_LTT_V1_SEND_CUT:
        extra = _ORV_ELttSegmentV1(Ext, Packet, plan.MaxUdpLen);
        if (!extra) {
            Discard(e);
            return nullptr;
        }
        firstUdp = plan.MaxUdpLen;
        break;
    default:
        break;
    }
    const uint32_t ins = 20u + o + ORV_LTT_V1_REC_HDR_LEN;
    const uint32_t l3Len = l3h + ins + firstUdp;
    const uint32_t front = in.L2Offset < in.L3Offset ? in.L2Offset : in.L3Offset;
    const uint32_t origL2Len = Packet->L2Len;
    QN_OPAQUE_PACKET *out = Packet;
    if (front >= ins && !(Packet->Flags & ORV_TRANSIT_FLAG_FIXED)) {
        // In place: the layer-2 and IP headers move forward to make room for the TCP header and
        // the prefix in front of the UDP header.
        memmove(in.Buf + front - ins, in.Buf + front, udpOff - front);
        in.L2Offset = static_cast<uint16_t>(in.L2Offset - ins);
        in.L3Offset = static_cast<uint16_t>(in.L3Offset - ins);
    } else {
        out = ORV_EAllocOpaquePacketByTmpl(e, Packet, l3Len);
        if (!out) {
            if (extra)
                ORV_EReleasePacketList(extra);
            e->Statistics.Ltt.TunnelResDiscards++;
            return nullptr;
        }
        uint8_t *dst = out->EnvPacket.Buf + out->EnvPacket.L3Offset;
        memcpy(dst, in.Buf + in.L3Offset, l3h);
        memcpy(dst + l3h + ins, in.Buf + udpOff, firstUdp);
        out->Tid = Packet->Tid;
        out->CtxId = Packet->CtxId;
        ORV_BaseFreeOpaquePacket(e->OpaqueEngine, Packet);
    }
    QN_ENV_PACKET &env = out->EnvPacket;
    env.Data = env.Buf + env.L3Offset;
    env.Tail = env.Data + l3Len;
    env.DataLen = static_cast<uint16_t>(l3Len);
    env.L4Offset = static_cast<uint16_t>(env.L3Offset + l3h);
    ORV_INOUT_STATS &st = Ext->LttD.IsRealtimeSkipAck ? e->Statistics.Ltt.TunnelU : e->Statistics.Ltt.TunnelT;
    st.InBytes += origL2Len;
    st.InPackets++;
    uint8_t *oip = env.Data;
    if (v6) {
        oip[4] = static_cast<uint8_t>((l3Len - 40) >> 8);
        oip[5] = static_cast<uint8_t>(l3Len - 40);
        (void)ORV_Ip6SetProtocol(oip, l3h, 6);
        out->Flags = kSynFlags6;
    } else {
        oip[2] = static_cast<uint8_t>(l3Len >> 8);
        oip[3] = static_cast<uint8_t>(l3Len);
        oip[9] = 6;
        out->Flags = kSynFlags4;
    }
    uint8_t *tcp = oip + l3h;
    _ORV_ELttFillTcpHeader(f->Key.SrcPort, f->Key.DstPort, 0, 0, o, kPshAck, tcp);
    _ORV_ELttFillV1RecordPrefix(tcp + 20 + o);
    ORV_ESetOpaquePacketL2Len(out, l3Len);
    *Extra = extra;
    return out;
}

ORV_STATUS _ORV_ELttV1SendPacketLan(ORV_FLOW_TCP_EXT *Ext, QN_OPAQUE_PACKET *Packet, uint32_t L3Size)
{
    ORV_FLOW *f = Ext->L2W.TcpLink.Flow;
    ORV_ENGINE *e = f->Engine;
    QN_ENV_PACKET &env = Packet->EnvPacket;
    const uint32_t end = static_cast<uint32_t>(env.Tail - env.Buf);
    uint8_t *ip = env.Buf + env.L3Offset;
    const bool v6 = L3Size >= 1 && env.L3Offset < end && (ip[0] >> 4) == 6;
    const uint32_t ihl = v6 ? 40u : (env.L3Offset < end ? (ip[0] & 0xfu) * 4u : 0u);
    // The record check bounded the length; the headers must still lie inside it and the buffer.
    if (ihl < 20 || L3Size < ihl + 8 || env.L3Offset + L3Size > end) {
        (v6 ? e->Statistics.V6 : e->Statistics.V4).MalformedDiscards++;
        ORV_BaseFreeOpaquePacket(e->OpaqueEngine, Packet);
        return ORV_STATUS_MALFORMED;
    }
    uint32_t flags = ORV_TRANSIT_FLAG_CHKSUM_UDP | ORV_TRANSIT_FLAG_W2L | kFlagLeftLtt;
    if (v6) {
        ip[4] = static_cast<uint8_t>((L3Size - 40) >> 8);
        ip[5] = static_cast<uint8_t>(L3Size - 40);
        (void)ORV_Ip6SetProtocol(ip, L3Size, 17);
        env.L4Offset = static_cast<uint16_t>(env.L3Offset + ihl);
    } else {
        uint8_t *udp = ip + ihl;
        const ORV_LTT_NATD natd = {f->Key.SrcPort, f->Key.DstPort, Rd16(udp)};
        ORV_LTT_MGR *mgr = ORV_ELttMgrOf(e);
        const uint16_t mapped = ORV_ELttNatForward(mgr->NatMap, f->Key.Viid, f->Key.SrcIp.V4, f->Key.DstIp.V4, &natd);
        if (mapped == 0) {
            e->Statistics.Ltt.TunnelNatDiscards++;
            ORV_BaseFreeOpaquePacket(e->OpaqueEngine, Packet);
            return ORV_STATUS_OUTOFMEMORY;
        }
        ip[2] = static_cast<uint8_t>(L3Size >> 8);
        ip[3] = static_cast<uint8_t>(L3Size);
        ip[6] = ip[7] = 0;
        ip[9] = 17;
        udp[0] = static_cast<uint8_t>(mapped >> 8);
        udp[1] = static_cast<uint8_t>(mapped);
        env.L4Offset = static_cast<uint16_t>(env.L3Offset + ihl);
        env.Data = ip;
        env.Tail = ip + L3Size;
        env.DataLen = static_cast<uint16_t>(L3Size);
        if (Rd16(udp + 2) == ORV_ECfg.LttSipPort) {
            Packet->CtxId = f->Key.Viid;
            if (ORV_StatusIsFailure(ORV_ELttNatSipProcess(mgr->NatMap, Packet, f->Key.SrcPort, f->Key.DstPort, TRUE)))
                e->Statistics.Ltt.TunnelNatSipFails++;
            L3Size = Rd16(ip + 2);
        }
        flags |= ORV_TRANSIT_FLAG_CHKSUM_IP;
    }
    env.Data = ip;
    env.Tail = ip + L3Size;
    env.DataLen = static_cast<uint16_t>(L3Size);
    ORV_ESetOpaquePacketL2Len(Packet, L3Size);
    Packet->Flags = static_cast<uint16_t>(flags);
    ORV_TRANSIT t;
    memset(&t, 0, sizeof(t));
    t.InIfIndex = f->WanIfIndex;
    t.OutIfIndex = f->LanIfIndex;
    t.ShaperId = f->ShaperId;
    t.Priority = 1;
    return _ORV_ELttQueuePendingPacket(e, Packet, &t);
}

QN_OPAQUE_PACKET *ORV_ELttInitiateTunnel(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Trigger, const ORV_TRANSIT *Transit,
                                         uint16_t LocalTPort, uint16_t PeerTPort)
{
    if (!(Engine->Flags & ORV_ENGINE_FLAG_FLOW_CTRL))
        return Trigger;
    ORV_FLOW_KEY_I key;
    uint16_t udpDst = 0;
    if (!ParseTrigger(Trigger, &key, &udpDst))
        return Trigger;
    key.SrcPort = LocalTPort;
    key.DstPort = PeerTPort;
    key.Protocol = 6;
    key.TunnelId = Trigger->Tid;
    key.Viid = Trigger->CtxId;

    // The outer header is a plain one (no extension headers) of the trigger's family.
    const uint32_t outerL3 = key.IsV6 ? 40u : 20u;
    const uint32_t l3Size = outerL3 + 20u + ORV_LTT_SYN_OPT_LEN_V1;
    QN_OPAQUE_PACKET *syn = ORV_EAllocOpaquePacketByTmpl(Engine, Trigger, l3Size);
    if (!syn)
        return Trigger;
    const uint32_t tick = static_cast<uint32_t>(ORV_BaseGetMilliSecondTicks());
    uint8_t *o = syn->EnvPacket.Buf + syn->EnvPacket.L3Offset;
    _ORV_ELttFillL3Header(&key, ORV_LTT_SYN_OPT_LEN_V1, o);
    if (!key.IsV6) {
        const uint16_t id = static_cast<uint16_t>(tick * 17405u - 24893u);
        o[4] = static_cast<uint8_t>(id >> 8);
        o[5] = static_cast<uint8_t>(id);
    }
    uint8_t *tcp = o + outerL3;
    _ORV_ELttFillTcpHeader(LocalTPort, PeerTPort, tick, 0, ORV_LTT_SYN_OPT_LEN_V1, kSyn, tcp);
    _ORV_ELttFillTcpSynOptions(ORV_ECfg.MaxMss, ORV_LTT_SYN_FLAGS_V1, tcp + 20);
    _ORV_ELttSetTcpMagicWindow(tcp, ORV_LTT_SYN_FLAGS_V1);
    syn->EnvPacket.L4Offset = static_cast<uint16_t>(tcp - syn->EnvPacket.Buf);
    syn->Tid = Trigger->Tid;
    syn->CtxId = Trigger->CtxId;
    syn->Flags = key.IsV6 ? kSynFlags6 : kSynFlags4;
    ORV_ESetOpaquePacketL2Len(syn, l3Size);

    ORV_TRANSIT t;
    memset(&t, 0, sizeof(t));
    t.InIfIndex = Transit->InIfIndex;
    t.OutIfIndex = Transit->OutIfIndex;
    t.Actions = ORV_FLOW_ACTION_ACC;
    t.ShaperId = Transit->ShaperId;
    t.Priority = 1;
    t.HashIdxWord = Transit->HashIdxWord & ~QN_OPAQUE_PACKET_HASH_IDX_MASK;
    t.ReverseHashIdxWord = Transit->ReverseHashIdxWord & ~QN_OPAQUE_PACKET_HASH_IDX_MASK;
    t.LanRateLimitId = Transit->LanRateLimitId;
    t.WanRateLimitId = Transit->WanRateLimitId;
    if (const ORV_CLSF_PROFILE_CFG *prof = ORV_EClsfMatchProfile(Engine, &key)) {
        t.Priority = prof->Priority[0];
        t.PolicyId = prof->ID;
    }

    // The peer must see the datagram's own destination port: a NAT entry that maps it elsewhere
    // (the port is taken by another tunnel's peer) leaves this datagram untunnelled.
    if (!key.IsV6) {
        ORV_LTT_NATD natd = {LocalTPort, PeerTPort, udpDst};
        ORV_LTT_MGR *mgr = ORV_ELttMgrOf(Engine);
        if (!mgr || ORV_ELttNatForward(mgr->NatMap, key.Viid, key.SrcIp.V4, key.DstIp.V4, &natd) != udpDst) {
            ORV_BaseFreeOpaquePacket(Engine->OpaqueEngine, syn);
            return Trigger;
        }
    }
    if (ORV_StatusIsFailure(_ORV_ELttQueuePendingPacket(Engine, syn, &t)))
        return Trigger; // the SYN went with the failure
    (void)_ORV_ELttQueuePendingPacket(Engine, Trigger, Transit);
    return nullptr;
}

QN_OPAQUE_PACKET *ORV_ELttProcessWithoutEstablishedTunnelV1(ORV_FLOW_TCP_EXT *Ext, QN_OPAQUE_PACKET *Packet,
                                                            const ORV_TRANSIT *Transit)
{
    ORV_LTT *ltt = ORV_ELttOf(Ext);
    // A bypassed tunnel lives on while its datagrams pass: left to its time-out it would end
    // under them, and the next datagram would start a handshake that holds the traffic again.
    if (ltt && ltt->State == ORV_LTT_STATE_BYPASS)
        ORV_EFlowLttRefresh(Ext->L2W.TcpLink.Flow);
    if (!ltt || ltt->State == ORV_LTT_STATE_ESTABLISHED || ltt->State == ORV_LTT_STATE_BYPASS ||
        (ltt->Flags & ORV_LTT_FLAGS_RESET))
        return Packet;
    ORV_ENGINE *e = Ext->L2W.TcpLink.Flow->Engine;
    ORV_LTT_V1 *v1 = V1Of(ltt);
    if (v1->InitialPacketCnt >= ORV_ECfg.LttMaxSynPending) {
        e->Statistics.Ltt.TunnelFullDiscards++;
        ORV_BaseFreeOpaquePacket(e->OpaqueEngine, Packet);
        return nullptr;
    }
    ORV_PACKET_BASE *pb = ORV_EAcquireRawPacketBase(e);
    if (!pb) {
        e->Statistics.Ltt.TunnelResDiscards++;
        ORV_BaseFreeOpaquePacket(e->OpaqueEngine, Packet);
        return nullptr;
    }
    pb->Transit = *Transit;
    pb->OpaquePacket = Packet;
    ORV_ListInsertTailNode(&v1->InitialPackets, &pb->ListNode);
    v1->InitialPacketCnt++;
    return nullptr;
}

void ORV_ELttProcessInitialPacketsV1(ORV_FLOW_TCP_EXT *Ext)
{
    ReleaseHeld(Ext);
}

void ORV_ELttBypassForClientV1(ORV_FLOW_TCP_EXT *Ext)
{
    ReleaseHeld(Ext);
    ORV_LTT *ltt = ORV_ELttOf(Ext);
    if (ltt && ltt->State == ORV_LTT_STATE_SYN_SENT && !(ltt->Flags & ORV_LTT_FLAGS_RESET))
        ltt->State = ORV_LTT_STATE_BYPASS;
}

ORV_FLOW *ORV_ELttIp6FindLttFlow(ORV_LTT_MGR *Mgr, uint32_t Viid, const uint8_t *SrcIp, const uint8_t *DstIp)
{
    ORV_LTT_IP6_NODE *n = Mgr ? _ORV_ELttIp6Find(&Mgr->Ip6Map, Viid, SrcIp, DstIp) : nullptr;
    if (!n)
        return nullptr;
    ORV_LTT_V1 *v1 = QN_CONTAINER_OF(n, ORV_LTT_V1, Map6Node);
    return v1->Ltt.TcpExt ? v1->Ltt.TcpExt->L2W.TcpLink.Flow : nullptr;
}
