// Packet actions and outputs: what each output type does with a packet, the IP header work on
// the way and the per-flow rate limit.
#include "qnconn/flow/qn_flow_act.h"
#include "qnconn/pipeline/qn_datapath_actions.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include "qnconn/base/dp_settings.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/flow/qn_flow_audit.h"
#include "qnconn/nat/qn_nat_alg.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_pkt.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/netio/pkt_hdr.h"
#include "qnconn/netio/qn_netio_query.h"
#include "qnconn/netio/qn_netio_xmit.h"
#include "qnconn/pipeline/qn_datapath_output.h"
#include "qnconn/qos/qn_engine.h"
#include "qnconn/qos/qn_ratelimit.h"
#include "qnconn/qos/shaper_stats.h"
#include "qnconn/rule/qn_rule.h"
#include "tessel/common/checksum.h"
#include "tessel/common/ip_headers.h"
#include "tessel/common/qn_log.h"

namespace {

// The action was to drop. Nothing in this file frees the packet on this result, and the two entry
// points at the end count it.
constexpr int kDrop = 0;
// Another module has taken the descriptor over, so the packet must not be touched again after this
// result.
constexpr int kHandedOn = 2;

// The packet's IP header when it has one that lies inside the data.
uint8_t *IpHdr(QN_OPAQUE_PACKET *Pkt, bool *V6)
{
    if (!QN_NetIoPktHasL3(Pkt))
        return nullptr;
    QN_ENV_PACKET &e = Pkt->EnvPacket;
    *V6 = (Pkt->PacketFlags & QN_PKT_FLAG_IPV6) != 0;
    uint32_t start = static_cast<uint32_t>(e.Data - e.Buf);
    uint32_t need = *V6 ? QN_IP6_HDR_LEN : QN_IP4_HDR_MIN_LEN;
    // L3Offset counts from Buf, whereas the valid bytes begin at Data. With start 128 and DataLen
    // 30 the data ends at 158, so a header reaching to 168 is refused. Only the fixed header is
    // covered, not IPv4 options.
    if (e.L3Offset < start || e.L3Offset + need > start + e.DataLen)
        return nullptr;
    return e.Buf + e.L3Offset;
}

using namespace qnflowact;

bool IsTunnelIn(uint8_t T)
{
    return IsConn(T) || T == QN_CONF_DP_IF_TYPE_TRANSCONN;
}

// Sends an ICMP error about the packet toward its source; the ICMP sender owns the packet.
void SendIcmp(QN_OPAQUE_PACKET *Pkt, const QN_DP_KEY *Key, uint8_t Type4, uint8_t Code4, uint8_t Type6, uint8_t Code6,
              uint32_t Info)
{
    if (QN_DpKeyIsIpv6(Key))
        QN_NetIoIcmp6Send(Pkt, Pkt->CtxId, Type6, Code6, Info);
    else
        QN_NetIoIcmpSend(Pkt, Pkt->CtxId, Type4, Code4, Info);
}

// The layer-2 output and control-flow marks of the packet.
void SetOutputMarks(QN_OPAQUE_PACKET *Pkt, const QN_FLOW *Flow, const QN_DP_KEY *Key, bool L2Fwd)
{
    uint32_t set = 0;
    if (L2Fwd && (Key->ParseFlags & QN_DP_KEY_PF_L2))
        set |= QN_PKT_FLAG_OUTPUT_L2;
    if (QN_FlagTest(&Flow->Flags1, QN_FLOW_F1_CONTROL))
        set |= QN_PKT_FLAG_CTRL_FLOW;
    // Both marks are replaced, so one left from an earlier pass through the pipeline does not
    // survive.
    Pkt->PacketFlags = (Pkt->PacketFlags & ~static_cast<uint32_t>(QN_PKT_FLAG_OUTPUT_L2 | QN_PKT_FLAG_CTRL_FLOW)) | set;
}

void SetPktPolicy(QN_OPAQUE_PACKET *Pkt, const QN_FLOW *Flow, const QN_FLOW_ACTIONS &A)
{
    Pkt->PolicyId = (A.Flags & QN_FLOW_ACT_F_SET_POLICYID) ? A.SetPolicyId : Flow->PolicyId;
}

void SetHashWords(QN_OPAQUE_PACKET *Pkt, const QN_FLOW *Flow)
{
    Pkt->FlowId = Flow->FlowId;
    // A direction without a hash index leaves the packet's present value as it is.
    if (QN_FlowHasHashIdx(Flow))
        QN_OpaquePacketSetHashIdx(Pkt, QN_FlowHashIdx(Flow));
    const QN_FLOW *rev = QN_Flow2RevFlow(Flow);
    if (QN_FlowHasHashIdx(rev))
        QN_OpaquePacketSetReverseHashIdx(Pkt, QN_FlowHashIdx(rev));
}

// The MSS option of a TCP SYN, or 0 where it has none or its options are malformed.
uint16_t SynMss(const QN_OPAQUE_PACKET *Pkt)
{
    const QN_ENV_PACKET *e = &Pkt->EnvPacket;
    const uint8_t *end = e->Data + e->DataLen;
    const uint8_t *tcp = e->Buf + e->L4Offset;
    // The offset comes with the descriptor, so the fixed TCP header is checked against the data
    // before it is read.
    if (tcp < e->Data || tcp + 20 > end)
        return 0;
    const uint32_t hl = (tcp[12] >> 4) * 4U;
    if (hl < 20 || tcp + hl > end)
        return 0;
    for (uint32_t i = 20; i < hl;) {
        const uint8_t kind = tcp[i];
        if (kind == 0)
            return 0;
        if (kind == 1) {
            i++;
            continue;
        }
        // A length below 2 is refused because a length of 0 would never advance the loop. The
        // option also has to end within the header, which keeps the reads of its value in bounds.
        if (i + 1 >= hl || tcp[i + 1] < 2 || i + tcp[i + 1] > hl)
            return 0;
        // The bytes 02 04 05 B4 give 1460. An MSS option of another length than 4 counts as none.
        if (kind == 2)
            return tcp[i + 1] == 4 ? static_cast<uint16_t>(tcp[i + 2] << 8 | tcp[i + 3]) : 0;
        i += tcp[i + 1];
    }
    return 0;
}

// 0 pass, 2 handed to the ICMP sender, -1 drop. A TCP packet larger than the link is the
// host's segmentation offload at work: the output hands it to the kernel to be cut into
// segments, so it is not refused here.
int CheckMtu(QN_OPAQUE_PACKET *Pkt, const QN_DP_KEY *Key, uint8_t OutType, uint32_t OutId, uint32_t Counter)
{
    // The exemption is for TCP itself; an ICMP error with a TCP key is still measured.
    if (Key->FlowKey.Proto == QN_IPPROTO_TCP && !QN_DpKeyIsIcmpErr(Key))
        return 0;
    // The host's own IPv6 datagram is one the host would fragment once it left the datapath: a
    // "packet too big" cannot help its sender. The output fragments it.
    if (QN_DpKeyIsIpv6(Key) && (Pkt->PacketFlags & QN_PKT_FLAG_FROM_LOCAL) && !QN_DpKeyIsIcmpErr(Key))
        return 0;
    uint16_t mtu = 0;
    if (QN_NetIoGetIfMtu(Pkt->CtxId, OutId, OutType, &mtu, QN_DpKeyIsIpv6(Key) ? 1 : 0) != 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Get interface mtu error: type=%u, id=%u.\n", OutType,
                  OutId);
        // The packet has not been handed on here, and the callers turn this into a drop.
        return -1;
    }
    uint32_t reduction = QN_NetIoGetMtuReduction();
    uint32_t len = Pkt->EnvPacket.DataLen;
    // A packet of exactly the MTU plus the reduction passes.
    if (len <= mtu + reduction)
        return 0;
    if (QN_DpKeyIsIpv6(Key))
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO,
                  "The IPv6 packet is too big: len=%u, mtu=%u mtuReduction = %u.\n", len, mtu, reduction);
    else
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO,
                  "Fragmentation is needed but DF set: len=%u, mtu=%u mtuReduction = %u.\n", len, mtu, reduction);
    QN_StatsInc(Counter);
    // IPv4 gets type 3 code 4, fragmentation needed; IPv6 gets type 2, packet too big. Both report
    // the interface MTU without the reduction. The sender owns the packet afterwards, hence
    // kHandedOn.
    SendIcmp(Pkt, Key, 3, 4, 2, 0, mtu);
    return kHandedOn;
}

void ClearRatelimit(QN_FLOW *Flow)
{
    QN_DUAL_FLOW *d = QN_Flow2DualFlow(Flow);
    // The two directions share one lock in the dual flow, and flags of both are changed here.
    QN_SpinGuard g(&d->Lock);
    QN_FlagClear(&Flow->Flags2, QN_FLOW_F2_ZERO_WIN);
    QN_FlagClear(&QN_Flow2RevFlow(Flow)->Flags2, QN_FLOW_F2_ZERO_WIN);
    memset(Flow->RateLimitData, 0, sizeof(Flow->RateLimitData));
}

bool IsConfigRatelimit(const QN_FLOW *Flow, const QN_RL_INFO *Info)
{
    if (QN_RuleHasRateLimit(Flow->RuleTblType, Flow->RuleIdx))
        return true;
    // Side is 0 for calls from LanActions and 1 for calls from WanActions. Limits of a connection
    // count on side 0 only; a rule's limit counts on both.
    if (Info->Side != 0)
        return false;
    return (IsConn(Info->OutType) && Info->OutId != 0 && QN_ConnHasRateLimit(Info->OutId)) ||
           (IsConn(Info->InType) && Info->InId != 0 && QN_ConnHasRateLimit(Info->InId));
}

int DoRatelimit(QN_OPAQUE_PACKET *Pkt, QN_FLOW *Flow, const QN_RL_INFO *Info, int Dir, uint32_t *RlId,
                uint32_t *RevRlId)
{
    QN_RL_STATUS status;
    memset(&status, 0, sizeof(status));
    int ret = QN_GetRateLimitInfoFromRuleEntry(Flow->RuleTblType, Flow->RuleIdx, static_cast<uint8_t>(Dir), &status);
    if (ret < 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO, "Error happend when get policy ratelimit.\n");
        // On side 1 the negative result ends the check with both ids still 0, and WanActions,
        // which drops only on 0, sends the packet on. On side 0 a connection's limit may still
        // apply, so the work continues.
        if (Info->Side == 1)
            return ret;
    }
    if (Info->Side == 0) {
        uint32_t id;
        // The outgoing connection takes precedence: a packet relayed from one connection to
        // another is held to the outgoing one's limit only.
        if (IsConn(Info->OutType)) {
            id = Info->OutId;
            // The log splits the id into 8, 3 and 21 bits: 0x01200005 is netid 1, vni 1, label 5.
            if (QN_ConnGetDistRatelimit(Flow->CustomerId, id, 1, &status) < 0)
                QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO,
                          "Error happend when get qn outbound ratelimit: <netid=%u vni=%u label=%u>.\n", id >> 24,
                          (id >> 21) & 7, id & 0x1fffff);
        } else if (IsConn(Info->InType)) {
            id = Info->InId;
            if (QN_ConnGetDistRatelimit(Flow->CustomerId, id, 0, &status) < 0)
                QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO,
                          "Error happend when get qn inbound ratelimit: <netid=%u vni=%u label=%u>.\n", id >> 24,
                          (id >> 21) & 7, id & 0x1fffff);
        }
    }
    QN_FLOW *rev = QN_Flow2RevFlow(Flow);
    QN_DUAL_FLOW *d = QN_Flow2DualFlow(Flow);
    uint8_t data[QN_FLOW_RL_DATA_LEN], revData[QN_FLOW_RL_DATA_LEN];
    {
        // The stored state is copied out under the lock and written back under it further down, so
        // the spin lock is not held while the limits are evaluated.
        QN_SpinGuard g(&d->Lock);
        memcpy(data, Flow->RateLimitData, sizeof(data));
        memcpy(revData, rev->RateLimitData, sizeof(revData));
    }
    // Brings the counts kept in the flow into the status before the check, so throttling carries
    // on from one packet to the next.
    QN_FlowDataThrottleCntToRLStatus(data, &status);
    uint8_t src[16] = {0}, dst[16] = {0};
    int v4 = 1;
    if (Info->EthType == QN_ETH_TYPE_IPV6) {
        v4 = 0;
        memcpy(src, Flow->Key.Ip.V6.SrcAddr, 16);
        // The destination is the source address in the reverse flow's key, not a field read from
        // the packet. IPv4 addresses fill only the first 4 bytes of the zeroed buffers; for
        // another EthType both stay zero.
        memcpy(dst, rev->Key.Ip.V6.SrcAddr, 16);
    } else if (Info->EthType == QN_ETH_TYPE_IPV4) {
        memcpy(src, &Flow->Key.Ip.V4.SrcAddr, 4);
        memcpy(dst, &rev->Key.Ip.V4.SrcAddr, 4);
    }
    int pass = QN_RateLimitCheck(Pkt, v4, src, dst, Dir, &status);
    QN_RLStatusToFlowData(&status, data);
    *RlId = QN_RLFlowDataGetFirstThrottleRLMid(data);
    *RevRlId = QN_RLFlowDataGetFirstThrottleRLMid(revData);
    {
        QN_SpinGuard g(&d->Lock);
        // A direction is marked zero-window exactly while its data names a throttling limit, that
        // is, while its id is not 0. The reverse id comes from the data stored earlier, since this
        // packet is checked for its own direction only.
        QN_FlagAssign(&Flow->Flags2, QN_FLOW_F2_ZERO_WIN, *RlId != 0);
        QN_FlagAssign(&rev->Flags2, QN_FLOW_F2_ZERO_WIN, *RevRlId != 0);
        memcpy(Flow->RateLimitData, data, sizeof(data));
    }
    if (QN_FlagTest(&Flow->Flags2, QN_FLOW_F2_ZERO_WIN))
        Pkt->PacketFlags |= QN_PKT_FLAG_CURR_0WIN;
    if (QN_FlagTest(&rev->Flags2, QN_FLOW_F2_ZERO_WIN))
        Pkt->PacketFlags |= QN_PKT_FLAG_REV_0WIN;
    // The callers drop the packet on 0 and continue on other values.
    return pass;
}

} // namespace

uint32_t QN_NetIoGetMtuReduction(void)
{
    return 0;
}

int _QN_DpDecreaseTTL(QN_OPAQUE_PACKET *Pkt)
{
    bool v6 = false;
    uint8_t *ip = IpHdr(Pkt, &v6);
    // A packet without a readable IP header has no hop count to judge and passes.
    if (ip == nullptr)
        return 0;
    if (!v6)
        return ip[8] <= 1 ? -EINVAL : 0;
    // Tested before the decrement, so a hop limit of 0 cannot wrap to 255: 1 is refused and 2 goes
    // on as 1.
    if (ip[7] <= 1)
        return -EINVAL;
    // The IPv6 header has no checksum, so no correction has to follow.
    ip[7]--;
    return 0;
}

int _QN_DpCheckDFFlag(const QN_OPAQUE_PACKET *Pkt)
{
    bool v6 = false;
    const uint8_t *ip = IpHdr(const_cast<QN_OPAQUE_PACKET *>(Pkt), &v6);
    // IPv6 is not fragmented on the way, so it is treated like don't-fragment and the callers go
    // on to the MTU check. A packet without a readable IP header gets the same answer.
    if (ip == nullptr || v6)
        return 1;
    return (ip[6] & 0x40) != 0 ? 1 : 0;
}

void _QN_DpClearDFFlag(QN_OPAQUE_PACKET *Pkt)
{
    bool v6 = false;
    uint8_t *ip = IpHdr(Pkt, &v6);
    if (ip != nullptr && !v6)
        ip[6] &= static_cast<uint8_t>(~0x40);
}

void _QN_DpActionsSetDscpField(QN_OPAQUE_PACKET *Pkt, uint8_t Dscp)
{
    bool v6 = false;
    uint8_t *ip = IpHdr(Pkt, &v6);
    if (ip == nullptr)
        return;
    if (!v6) {
        // The two low bits are ECN and are kept. DSCP 46 gives 0xB8 plus those bits. The header
        // checksum is left to the caller.
        ip[1] = static_cast<uint8_t>((Dscp << 2) | (ip[1] & 0x3));
        return;
    }
    // The IPv6 traffic class straddles two bytes: for DSCP 46 the low half of byte 0 becomes 0xB
    // and the top two bits of byte 1 become binary 10. The version, the ECN bits and the start of
    // the flow label stay.
    ip[0] = static_cast<uint8_t>((ip[0] & 0xf0) | ((Dscp >> 2) & 0x0f));
    ip[1] = static_cast<uint8_t>(((Dscp & 0x3) << 6) | (ip[1] & 0x3f));
}

void _QN_DpSetPktAcc(QN_OPAQUE_PACKET *Pkt, uint8_t Acc, uint8_t L4Proto)
{
    // The mark is written either way, so an old one cannot remain. Protocol 255 is not accelerated
    // whatever the action says.
    if (Acc && L4Proto != 255)
        Pkt->PacketFlags |= QN_PKT_FLAG_ACC;
    else
        Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_ACC);
}

bool _QN_IsDropDnsPacketType4A(const QN_DP_KEY *Key, uint8_t InType, uint32_t InId, uint8_t OutType, uint32_t OutId)
{
    if (!QN_DpKeyIsDns(Key) || !(Key->L4Info & QN_DP_KEY_L4_DNS_HAS_AAAA) || !QN_NetIoPlatformIsPop() ||
        !QN_GetDropDnsPacketType4A())
        return false;
    // A query is judged by where it goes out and a reply by where it came in, so both are judged
    // by the interface on the server's side.
    bool reply = (Key->L4Info & QN_DP_KEY_L4_DNS_QR) != 0;
    uint8_t t = reply ? InType : OutType;
    uint32_t id = reply ? InId : OutId;
    int wan;
    if (t == QN_CONF_DP_IF_TYPE_WAN)
        wan = static_cast<int>(id);
    else if (IsTunnelIn(t))
        wan = QN_ConnWanIdGet(id);
    else
        return false;
    // A connection whose WAN is not known does not cause a drop.
    if (wan < 0)
        return false;
    // No WAN of this system reports a usable IPv6 address.
    return true;
}

// Answers 0 for traffic toward this side, 1 for traffic toward the remote side and 2 where no
// limit applies. On side 0, tunnel to LAN gives 0, LAN to WAN gives 1 and LAN to LAN gives 2.
// Traffic from a tunnel to a remote output has no local end, so the flow's direction flag decides.
int _QN_RatelimitDirection(const QN_FLOW *Flow, const QN_RL_INFO *Info)
{
    bool dir = QN_FlagTest(&Flow->Flags1, QN_FLOW_F1_DIR);
    uint8_t out = Info->OutType;
    bool toLocal = out == QN_CONF_DP_IF_TYPE_LAN || out == QN_CONF_DP_IF_TYPE_LOCAL;
    // Relies on the numeric order of the types: whatever lies from WAN to TRANSCONN counts as
    // remote, so renumbering them or adding one in between changes this decision.
    bool toRemote = out >= QN_CONF_DP_IF_TYPE_WAN && out <= QN_CONF_DP_IF_TYPE_TRANSCONN;
    if (Info->Side == 0) {
        if (IsTunnelIn(Info->InType)) {
            if (toLocal)
                return 0;
            if (toRemote)
                return dir ? 0 : 1;
            return 2;
        }
        return toRemote ? 1 : 2;
    }
    if (toLocal)
        return 0;
    if (toRemote)
        return dir ? 0 : 1;
    return 2;
}

int _QN_RatelimitProcess(QN_OPAQUE_PACKET *Pkt, QN_FLOW *Flow, const QN_RL_INFO *Info, uint32_t *RlId,
                         uint32_t *RevRlId)
{
    *RlId = 0;
    *RevRlId = 0;
    int dir = _QN_RatelimitDirection(Flow, Info);
    // No direction means no limit, and 1 lets the packet pass. The ids were zeroed first, so the
    // callers may use them on this path too.
    if (dir == 2)
        return 1;
    if (IsConfigRatelimit(Flow, Info))
        return DoRatelimit(Pkt, Flow, Info, dir, RlId, RevRlId);
    // The rule or connection has no limit now. State left from an earlier one has to go, or the
    // flow would remain marked as zero-window.
    ClearRatelimit(Flow);
    return 1;
}

int _QN_LanActionOutput(QN_OPAQUE_PACKET *Pkt, QN_FLOW *Flow, uint32_t InPolicyId, uint8_t InType, uint32_t InId,
                        uint8_t OutType, uint32_t OutId, uint32_t InVpnId, uint32_t RlId, uint32_t RevRlId)
{
    (void)InVpnId;
    const QN_FLOW_ACTIONS &a = Flow->Acts[0];
    switch (OutType) {
    case QN_CONF_DP_IF_TYPE_LAN:
    case QN_DP_IF_TYPE_PHY:
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG, "LAN Actions: Send Packet to LAN.\n");
        if (!(Pkt->PacketFlags & (QN_PKT_FLAG_LTT_OUT | QN_PKT_FLAG_ACCELERATED)))
            QN_XmitUpdateTcpSynMss(Pkt);
        // The transmit function takes the descriptor over even when it fails, so its result cannot
        // lead to kDrop.
        QN_NetIoPacketXmit(Pkt, OutId, OutType, 0);
        return kHandedOn;
    case QN_CONF_DP_IF_TYPE_WAN: {
        uint8_t shaper = QN_WanGetShaperId(OutId);
        // 255 means that the WAN has no shaper, and the packet is dropped before any of its fields
        // are changed.
        if (shaper == 255)
            return kDrop;
        Pkt->ShaperId = shaper;
        // Marks the direction through the engine as outbound; WanActions sets the same flag for
        // the way to the LAN. A flag left set would describe the wrong direction.
        Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_W2L);
        SetPktPolicy(Pkt, Flow, a);
        Pkt->IfIndex = OutId;
        // Here the limit of the packet's own direction goes into LanRateLimitId and that of the
        // reverse direction into WanRateLimitId. WanActions assigns them the other way round for
        // packets toward the LAN.
        Pkt->LanRateLimitId = RlId;
        Pkt->WanRateLimitId = RevRlId;
        QN_XmitUpdateTcpSynMss(Pkt);
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG, "LAN Actions: Send Packet to WAN Through Engine.\n");
        QN_EngineIn(Pkt, Flow->EngineId);
        return kHandedOn;
    }
    case QN_CONF_DP_IF_TYPE_QNCONN_C2C:
    case QN_CONF_DP_IF_TYPE_QNCONN_C2P:
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG, "LAN Actions: Send Packet to QN Connection: %u.\n", OutId);
        // With this flag the policy id that arrived with the packet travels on and takes
        // precedence over both the action's and the flow's.
        if (QN_FlagTest(&Flow->Flags1, QN_FLOW_F1_PASS_ID))
            Pkt->PolicyId = InPolicyId;
        else
            SetPktPolicy(Pkt, Flow, a);
        Pkt->WanRateLimitId = RlId;
        Pkt->LanRateLimitId = RevRlId;
        QN_ConnTx(Pkt, OutId, Flow->LttIndex, Flow->EngineId);
        return kHandedOn;
    case QN_CONF_DP_IF_TYPE_TRANSCONN:
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG,
                  "LAN Actions: Send Packet to QN Transparent Connection: %u.\n", OutId);
        if (QN_FlagTest(&Flow->Flags1, QN_FLOW_F1_PASS_ID))
            Pkt->PolicyId = InPolicyId;
        else
            SetPktPolicy(Pkt, Flow, a);
        QN_TransConnTx(Pkt, static_cast<uint8_t>(OutId & 0xff));
        return kHandedOn;
    case QN_CONF_DP_IF_TYPE_LOCAL: {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG, "LAN Actions: Send Packet to LOCAL.\n");
        int wan = IsTunnelIn(InType) ? QN_ConnWanIdGet(InId) : 0;
        // The local side learns the WAN beneath the tunnel the packet came through; 0 stands for
        // another kind of input or an unknown WAN.
        QN_XmitPacketToLocal(Pkt, wan > 0 ? static_cast<uint32_t>(wan) : 0, 0, 0);
        return kHandedOn;
    }
    case QN_CONF_DP_IF_TYPE_DROP:
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG, "LAN Actions: Drop Packet.\n");
        return kDrop;
    default:
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO, "Invalid LAN Actions: %u.\n", OutType);
        return kDrop;
    }
}

namespace {

// The bits above the segment size in QN_DUAL_FLOW::TcpMss. Direction 0 is the dual flow's first
// flow, 1 its reverse.
constexpr uint32_t kSegMssMask = 0xffffU;
// The segment size and these state bits share one atomic word, so a single exchange updates both
// and no reader sees a new size with an old state.
constexpr uint32_t kSegSynSeen[2] = {1U << 16, 1U << 17};
constexpr uint32_t kSegSynAckSeen = 1U << 18;
constexpr uint32_t kSegPlainSeen[2] = {1U << 19, 1U << 20}; // a segment without SYN
// An MSS below 536 is legal (a narrow path offers it) and binds the connection's segments; an
// offer below the Linux kernel's floor is broken and is taken as the floor, so it cannot cut each
// large write into a flood of tiny segments. An MSS of 0 teaches nothing.
constexpr uint16_t kSegMinMss = 88;

} // namespace

void _QN_DpTcpSegSize(QN_OPAQUE_PACKET *Pkt, QN_FLOW *Flow, const QN_DP_KEY *Key)
{
    if (Key->FlowKey.Proto != QN_IPPROTO_TCP || QN_DpKeyIsIcmpErr(Key) || Pkt->EnvPacket.L4Proto != QN_IPPROTO_TCP)
        return;
    QN_DUAL_FLOW *d = QN_Flow2DualFlow(Flow);
    const int dir = QN_FlowIsRev(Flow) ? 1 : 0;
    const bool syn = (Key->L4Info & QN_DP_KEY_L4_SYN) != 0, ack = (Key->L4Info & QN_DP_KEY_L4_ACK) != 0;
    uint16_t mss = syn ? SynMss(Pkt) : 0;
    // Raises tiny offers only: 40 becomes 88, 536 stays, and 0 stays 0, meaning no usable offer.
    if (mss != 0 && mss < kSegMinMss)
        mss = kSegMinMss;
    // Relaxed order is enough because the word stands alone. A failed exchange reloads cur, and
    // next is worked out again from it, so an update from the other direction is not lost. A
    // packet that changes nothing writes nothing.
    uint32_t cur = d->TcpMss.load(std::memory_order_relaxed), next;
    do {
        next = cur;
        // Once answered, or once both sides are past their SYN (a flow met mid-connection), the
        // opening is over: a later SYN is a stray or forged one and teaches nothing.
        const bool over = (cur & kSegSynAckSeen) || ((cur & kSegPlainSeen[0]) && (cur & kSegPlainSeen[1]));
        const uint32_t known = cur & kSegMssMask;
        const bool offered = mss != 0;
        if (!syn) {
            next |= kSegPlainSeen[dir];
        } else if (!over && !ack) {
            // The opening SYN, or its repeat; a SYN from the other side meanwhile is not its answer.
            if (!(cur & kSegSynSeen[dir ^ 1]))
                next = (offered ? (next & ~kSegMssMask) | mss : next) | kSegSynSeen[dir];
        } else if (!over && !(cur & kSegSynSeen[dir])) {
            // The answer comes from the side that did not send the SYN; it can only lower the size.
            next |= kSegSynAckSeen;
            // A SYN offering 1460 in direction 0 stores 1460; an answer offering 1400 lowers it to
            // 1400, while one offering 8960 would leave 1460. A size of 0 is still unknown, so the
            // answer's offer is then taken as it is.
            if (offered && (known == 0 || mss < known))
                next = (next & ~kSegMssMask) | mss;
        }
    } while (next != cur && !d->TcpMss.compare_exchange_weak(cur, next, std::memory_order_relaxed));
    // Set on segments without SYN as well, from what the handshake taught; 0 means that no size is
    // known.
    Pkt->TcpSegSize = static_cast<uint16_t>(next & kSegMssMask);
}

namespace {

int LanActions(QN_OPAQUE_PACKET *Pkt, QN_FLOW *Flow, QN_DP_KEY *Key)
{
    const QN_FLOW_ACTIONS &a = Flow->Acts[0];
    uint8_t outType = a.OutputIdType, inType = Key->InPortType;
    uint32_t outId = a.OutputId, inId = Key->InPortId;
    if (_QN_IsDropDnsPacketType4A(Key, inType, inId, outType, outId)) {
        QN_StatsInc(QN_STATS_IDX_DpDnsType4ADrop);
        return kDrop;
    }
    bool icmpErr = QN_DpKeyIsIcmpErr(Key);
    bool l2fwd = (a.Flags & QN_FLOW_ACT_F_L2) != 0;
    // Translation applies to routed packets only. An ICMP error raised by the local host into a
    // connection takes this path even when the action names no SNAT or DNAT.
    bool nat = !l2fwd && ((a.Flags & (QN_FLOW_ACT_F_SNAT | QN_FLOW_ACT_F_DNAT)) ||
                          (icmpErr && inType == QN_NETIO_TYPE_LOCAL && IsConn(outType)));
    if (outType == QN_CONF_DP_IF_TYPE_LOCAL && inType == QN_NETIO_TYPE_LOCAL) {
        QN_StatsInc(QN_STATS_IDX_DpLocalToLocalDrop);
        return kDrop;
    }
    SetOutputMarks(Pkt, Flow, Key, l2fwd);
    _QN_DpTcpSegSize(Pkt, Flow, Key);
    if (a.OutputPhyIfIndex != 0)
        Pkt->PhyIfIndex = a.OutputPhyIfIndex;
    // Must come before the MTU check and the ICMP errors below, because both use CtxId.
    if (a.Flags & QN_FLOW_ACT_F_SET_VPNID)
        Pkt->CtxId = QN_Flow2RevFlow(Flow)->Key.VpnId;
    if (a.Flags & QN_FLOW_ACT_F_SET_DSCP) {
        _QN_DpActionsSetDscpField(Pkt, a.Dscp);
        // The header changed, so its checksum is stale until the calculation further down.
        Pkt->PacketFlags |= QN_PKT_FLAG_NEEDSUM;
    }
    uint32_t rl = 0, revRl = 0;
    // A flow whose action is to drop skips the header work and the rate limit and goes straight to
    // the output switch.
    if (outType != QN_CONF_DP_IF_TYPE_DROP) {
        bool host = QN_IsHostMode();
        // The hop count matters only where this system routes: not in host mode, not for layer-2
        // forwarding and not for packets the local host sent itself.
        if (!host && !l2fwd && inType != QN_NETIO_TYPE_LOCAL &&
            (outType == 1 || outType == 2 || outType == 3 || outType == 4 || outType == 5 || outType == 14) &&
            _QN_DpDecreaseTTL(Pkt) == -EINVAL) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO, "TTL is 0 after decrease.\n");
            QN_StatsInc(QN_STATS_IDX_DpLanActsTTLDrop);
            // Time exceeded in transit is type 11 code 0 in ICMP and type 3 code 0 in ICMPv6. The
            // packet now belongs to the sender, so the result is kHandedOn and not a drop.
            SendIcmp(Pkt, Key, 11, 0, 3, 0, 0);
            return kHandedOn;
        }
        if (!host && _QN_DpCheckDFFlag(Pkt) == 1) {
            bool acce = QN_FlagTest(&a.Flags2, QN_FLOW_ACT_F2_ACCE);
            // Accelerated flows are not measured here. For a connection the action may instead
            // remove don't-fragment, which changes the header and so requires a new checksum.
            if (!acce && (outType == 1 || outType == 2 || outType == 14)) {
                int r = CheckMtu(Pkt, Key, outType, outId, QN_STATS_IDX_DpLanActsMtuDrop);
                if (r < 0)
                    return kDrop;
                if (r == kHandedOn)
                    return kHandedOn;
            } else if (IsConn(outType) && QN_FlagTest(&a.Flags2, QN_FLOW_ACT_F2_CLEAR_DF)) {
                _QN_DpClearDFFlag(Pkt);
                Pkt->PacketFlags |= QN_PKT_FLAG_NEEDSUM;
            }
        }
        // Translation comes after the TTL and MTU checks, so an ICMP error raised there still
        // quotes the addresses the packet came with. It has to come before the checksum
        // calculation, which must see the final header.
        if (a.Proxy == 0 && nat && QN_NatHandle(Pkt, Flow, Key) < 0) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "Error in NAT Handle\n");
            return kDrop;
        }
        if (a.Proxy == 1 && QN_Sip_Proxy(Pkt, Flow) < 0) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "Error in Sip Proxy");
            return kDrop;
        }
        // Done once for all header changes above, and the flag is then cleared so that the output
        // does not repeat it. Where nothing asked for it but the packet arrived with a partial
        // checksum, the flag is set instead, leaving the completion to a later stage.
        if (Pkt->PacketFlags & QN_PKT_FLAG_NEEDSUM) {
            QN_TxCsumCalc(Pkt);
            Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_NEEDSUM);
        } else if (Key->CsumPartial) {
            Pkt->PacketFlags |= QN_PKT_FLAG_NEEDSUM;
        }
        QN_DUAL_FLOW *d = QN_Flow2DualFlow(Flow);
        // Requests are parsed only until the dual flow has a URL; later packets skip the work.
        if (QN_FlagTest(&Flow->Flags1, QN_FLOW_F1_URL_AUDIT) && d->Url == nullptr)
            QN_FlowUrlParseHttp(Pkt, Key, d);
        SetHashWords(Pkt, Flow);
        // For packets from a WAN, WanActions has its own check with side 1 before the engine, so
        // they are not charged a second time here.
        if (inType != QN_NETIO_TYPE_WAN) {
            QN_RL_INFO info = {0, ntohs(Key->FlowKey.EthType), outType, outId, inType, inId};
            if (_QN_RatelimitProcess(Pkt, Flow, &info, &rl, &revRl) == 0)
                return kDrop;
        }
        _QN_DpSetPktAcc(Pkt, QN_FlagTest(&a.Flags2, QN_FLOW_ACT_F2_ACCE) ? 1 : 0, Key->FlowKey.Proto);
        Pkt->Priority = (a.Flags & QN_FLOW_ACT_F_HIGH_PRIO) ? 1 : 0;
    }
    return _QN_LanActionOutput(Pkt, Flow, Key->InPolicyId[0], inType, inId, outType, outId, Key->InVpnId, rl, revRl);
}

int WanActions(QN_OPAQUE_PACKET *Pkt, QN_FLOW *Flow, QN_DP_KEY *Key)
{
    // Acts[1] is the decision for packets on the WAN side, Acts[0] the one that LanActions carries
    // out.
    const QN_FLOW_ACTIONS &a = Flow->Acts[1];
    bool l2fwd = (a.Flags & QN_FLOW_ACT_F_L2) != 0;
    if (Key->CsumPartial)
        Pkt->PacketFlags |= QN_PKT_FLAG_NEEDSUM;
    SetOutputMarks(Pkt, Flow, Key, l2fwd);
    _QN_DpTcpSegSize(Pkt, Flow, Key);
    if (a.Flags & QN_FLOW_ACT_F_SET_VPNID)
        Pkt->CtxId = QN_Flow2RevFlow(Flow)->Key.VpnId;
    uint8_t shaper = QN_WanGetShaperId(Key->InPortId);
    // The shaper is looked up by the input WAN and is required for each output type below,
    // including those that do not pass the engine.
    if (shaper == 255)
        return kDrop;
    Pkt->ShaperId = shaper;
    if (a.OutputPhyIfIndex != 0)
        Pkt->PhyIfIndex = a.OutputPhyIfIndex;
    uint8_t inType = Key->InPortType;
    switch (a.OutputIdType) {
    case QN_DP_IF_TYPE_LAN_BY_ENGINE: {
        uint32_t rl = 0, revRl = 0;
        const QN_FLOW_ACTIONS &lan = Flow->Acts[0];
        // This action's own output is only the engine, so the direction is judged by the output in
        // Acts[0]. With side 1 the input type and id at the end are not read.
        QN_RL_INFO info = {1, ntohs(Key->FlowKey.EthType), lan.OutputIdType, lan.OutputId, 15, 0};
        if (_QN_RatelimitProcess(Pkt, Flow, &info, &rl, &revRl) == 0)
            return kDrop;
        if (inType != QN_NETIO_TYPE_WAN && inType != QN_DP_IF_TYPE_PHY) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN,
                      "Invalid WAN Actions. OutputIDType: %u  InputIDType: %u.\n", a.OutputIdType, inType);
            return kDrop;
        }
        _QN_DpSetPktAcc(Pkt, QN_FlagTest(&a.Flags2, QN_FLOW_ACT_F2_ACCE) ? 1 : 0, Key->FlowKey.Proto);
        Pkt->PacketFlags |= QN_PKT_FLAG_W2L;
        Pkt->Priority = (a.Flags & QN_FLOW_ACT_F_HIGH_PRIO) ? 1 : 0;
        SetPktPolicy(Pkt, Flow, a);
        Pkt->IfIndex = Key->InPortId;
        SetHashWords(Pkt, Flow);
        // The packet's own direction is WAN to LAN here, so its limit goes into WanRateLimitId,
        // the opposite of the WAN case in _QN_LanActionOutput.
        Pkt->WanRateLimitId = rl;
        Pkt->LanRateLimitId = revRl;
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG,
                  "WAN Actions: Send Packet to LAN Match through Engine.flowid=%u,zerowin=%u:%u,WAN_RLID=%u,"
                  "LAN_RLID=%u\n",
                  Flow->FlowId, QN_FlagTest(&Flow->Flags2, QN_FLOW_F2_ZERO_WIN) ? 1U : 0U,
                  QN_FlagTest(&QN_Flow2RevFlow(Flow)->Flags2, QN_FLOW_F2_ZERO_WIN) ? 1U : 0U, rl, revRl);
        // Has to run before QN_EngineIn, after which the packet's fields must not be read. The
        // Ethernet header is added because DataLen does not include it.
        QN_ShaperPriIncInStats(Pkt->ShaperId, Pkt->Priority, Pkt->EnvPacket.DataLen + QN_ETH_HDR_LEN);
        QN_EngineIn(Pkt, Flow->EngineId);
        return kHandedOn;
    }
    case QN_DP_IF_TYPE_LAN_BY_CONN: {
        uint32_t id = a.OutputId;
        _QN_DpSetPktAcc(Pkt, QN_FlagTest(&a.Flags2, QN_FLOW_ACT_F2_ACCE) ? 1 : 0, Key->FlowKey.Proto);
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG,
                  "WAN Actions: Send Packet to LAN Match through QNCONN: <netid=%u,vni=%u,label=%u>\n", id >> 24,
                  (id >> 21) & 7, id & 0x1fffff);
        // The raw connection input takes the packet with the id alone; no rate limit, policy id or
        // hash words are set on this path.
        QN_RawConnRx(Pkt, id);
        return kHandedOn;
    }
    case QN_CONF_DP_IF_TYPE_WAN: {
        bool host = QN_IsHostMode();
        if (!host && !l2fwd && _QN_DpDecreaseTTL(Pkt) == -EINVAL) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO, "TTL is 0 after decrease.\n");
            QN_StatsInc(QN_STATS_IDX_DpWanActsTTLDrop);
            SendIcmp(Pkt, Key, 11, 0, 3, 0, 0);
            return kHandedOn;
        }
        if (!host && _QN_DpCheckDFFlag(Pkt) == 1) {
            // Unlike in LanActions, accelerated flows are measured too.
            int r = CheckMtu(Pkt, Key, a.OutputIdType, a.OutputId, QN_STATS_IDX_DpWanActsMtuDrop);
            if (r < 0)
                return kDrop;
            if (r == kHandedOn)
                return kHandedOn;
        }
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG, "WAN Actions: Send Packet to WAN.\n");
        // The SYN's MSS is adjusted before the transmit call, which takes the descriptor over.
        QN_XmitUpdateTcpSynMss(Pkt);
        QN_NetIoPacketXmit(Pkt, a.OutputId, a.OutputIdType, 0);
        return kHandedOn;
    }
    default:
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG, "WAN Actions: Drop Packet\n");
        return kDrop;
    }
}

} // namespace

// Every drop of either decision is also counted in the tunnel layer's block, where the
// statistics text shows it beside the tunnel's own drops.
int _QN_DoLanActions(QN_OPAQUE_PACKET *Pkt, QN_FLOW *Flow, QN_DP_KEY *Key)
{
    int ret = LanActions(Pkt, Flow, Key);
    // Only 0 is counted. A packet answered with an ICMP error returns 2 and shows up in the TTL or
    // MTU counter instead.
    if (ret == kDrop)
        QN_DpStatisticsInc(QN_DP_STATISTICS_LAN_ACTION_DROP);
    return ret;
}

int _QN_DoWanActions(QN_OPAQUE_PACKET *Pkt, QN_FLOW *Flow, QN_DP_KEY *Key)
{
    int ret = WanActions(Pkt, Flow, Key);
    // This includes drops for a missing shaper and for an exceeded rate limit, not just those the
    // action asks for.
    if (ret == kDrop)
        QN_DpStatisticsInc(QN_DP_STATISTICS_WAN_ACTION_DROP);
    return ret;
}
