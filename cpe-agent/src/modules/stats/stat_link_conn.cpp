// The link part of element 0 and the connection part of a VPN's element.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/format_convert.h"
#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/modules/stats/stat_collectors.h"
#include "cpe-agent/src/modules/stats/stat_fragment.h"
#include "cpe-agent/src/modules/stats/stat_rate_buffer.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_mem.h"
#include "librtc/rtc_query.h"

namespace {

constexpr uint32_t kInterfaceConn = 3;
constexpr uint32_t kIpTextLen = 19;

// Quality values of the datapath are in eighths.
uint32_t Q(uint16_t V)
{
    return static_cast<uint32_t>(V) >> 3;
}

// The link type of the report from the link's own: P2P 0 -> 3, C2P 1 -> 2, C2C 2 -> 1.
bool LinkTypeOf(uint8_t Type, uint32_t *Out)
{
    static const uint32_t kMap[] = {3, 2, 1};
    if (Type > 2)
        return false;
    *Out = kMap[Type];
    return true;
}

char *DottedText(QN_MSG *PMsg, uint32_t Ip)
{
    char *text = static_cast<char *>(QN_GetMsgFieldBuffer(PMsg, kIpTextLen));
    if (text != nullptr)
        snprintf(text, kIpTextLen, "%u.%u.%u.%u", (Ip >> 24) & 0xFF, (Ip >> 16) & 0xFF, (Ip >> 8) & 0xFF, Ip & 0xFF);
    return text;
}

// One link into a LinkStats: 0, -75 (arena), -22 (link type) or the IPv6 store's failure.
QN_ERR_T FillLink(QN_MSG *PMsg, const QN_IMC_LINK_INFO &Info, LinkStats **Out)
{
    LinkStats *ls = QnArenaNew(PMsg, link_stats__init);
    if (ls == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        return -EOVERFLOW;
    }
    const QN_STATS_LINK &st = Info.LinkStats;
    ls->linkid = QN_ConfLinkId(&Info.LinkConf);
    if (!LinkTypeOf(QN_ConfLinkType(&Info.LinkConf), &ls->linktype)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Link type is wrong!\n");
        return -EINVAL;
    }
    ls->rtt = Q(st.Latency);
    ls->pktloss = Q(st.SndLossRate);
    ls->peerpktloss = Q(st.RcvLossRate);
    ls->jitter = Q(st.Jitter);
    ls->has_txbytes = ls->has_rxbytes = ls->has_txpackets = ls->has_rxpackets = TRUE;
    ls->txbytes = st.SendBytes;
    ls->rxbytes = st.RecvBytes;
    ls->txpackets = st.SendPkts;
    ls->rxpackets = st.RecvPkts;
    InterfaceStats scratch;
    interface_stats__init(&scratch);
    _QN_FillIntfStats(st.RecvBytes, st.RecvPkts, st.SendBytes, st.SendPkts, &scratch);
    char key[QN_STATS_REPORT_NAME_LEN];
    snprintf(key, sizeof(key), "%u", ls->linkid);
    _QN_CalculateListStatsRate(&scratch, key, QN_LINK_STATS);
    ls->has_rxbps = ls->has_txbps = ls->has_rxpps = ls->has_txpps = TRUE;
    ls->rxbps = scratch.rxbps;
    ls->txbps = scratch.txbps;
    ls->rxpps = scratch.rxpps;
    ls->txpps = scratch.txpps;
    ls->has_smoothrxbps = ls->has_smoothtxbps = ls->has_smoothrxpps = ls->has_smoothtxpps = TRUE;
    ls->smoothrxbps = scratch.smoothrxbps;
    ls->smoothtxbps = scratch.smoothtxbps;
    ls->smoothrxpps = scratch.smoothrxpps;
    ls->smoothtxpps = scratch.smoothtxpps;
    if (Info.LocalIp.IpType == QN_IN_ADDR_TYPE_IPV4) {
        if ((ls->srcip = DottedText(PMsg, Info.LocalIp.Ip)) == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
            return -EOVERFLOW;
        }
    } else {
        int rc = QN_SetIpv6PbByIpv6Addr(PMsg, reinterpret_cast<const uint8_t *>(&Info.LocalIp.Ip6), &ls->srcipv6);
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Set ipv6 protobuf for link stats src ipv6 addr failed(%d:%s)\n", -rc,
                         strerror(-rc));
            return rc;
        }
        ls->has_srcipv6 = TRUE;
    }
    if (Info.PeerIp.IpType == QN_IN_ADDR_TYPE_IPV4) {
        if ((ls->dstip = DottedText(PMsg, Info.PeerIp.Ip)) == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
            return -EOVERFLOW;
        }
    } else {
        int rc = QN_SetIpv6PbByIpv6Addr(PMsg, reinterpret_cast<const uint8_t *>(&Info.PeerIp.Ip6), &ls->dstipv6);
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Set ipv6 protobuf for link stats dst ipv6 addr failed(%d:%s)\n", -rc,
                         strerror(-rc));
            return rc;
        }
        ls->has_dstipv6 = TRUE;
    }
    ls->has_realtimertt = ls->has_realtimepktloss = ls->has_realtimepeerpktloss = ls->has_realtimejitter = TRUE;
    ls->realtimertt = Q(st.RealTimeLatency);
    ls->realtimepktloss = Q(st.RealTimeSndLossRate);
    ls->realtimepeerpktloss = Q(st.RealTimeRcvLossRate);
    ls->realtimejitter = Q(st.RealTimeJitter);
    ls->has_incrxbytes = scratch.has_incrxbytes;
    ls->incrxbytes = scratch.incrxbytes;
    ls->has_inctxbytes = scratch.has_inctxbytes;
    ls->inctxbytes = scratch.inctxbytes;
    ls->has_incrxpkts = scratch.has_incrxpkts;
    ls->incrxpkts = scratch.incrxpkts;
    ls->has_inctxpkts = scratch.has_inctxpkts;
    ls->inctxpkts = scratch.inctxpkts;
    *Out = ls;
    return 0;
}

template <typename T>
T ReadAt(const void *Base, size_t Offset)
{
    T v;
    memcpy(&v, static_cast<const uint8_t *>(Base) + Offset, sizeof(T));
    return v;
}

ConnId *NewConnId(QN_MSG *PMsg, uint32_t Word)
{
    ConnId *id = QnArenaNew(PMsg, conn_id__init);
    if (id != nullptr) {
        id->netid = Word >> 24;
        id->vni = (Word >> 21) & 0x7u;
        id->label = Word & 0x1FFFFFu;
    }
    return id;
}

// The quality of one LTT; Loss adds the four loss values (the non-TCP LTTs).
UserStats *NewLttStats(QN_MSG *PMsg, const QN_CONN_SLA_STATS &S, bool Loss)
{
    UserStats *u = QnArenaNew(PMsg, user_stats__init);
    if (u == nullptr)
        return nullptr;
    u->smlatency = Q(S.ConnSmoothSRtt);
    u->rtlatency = Q(S.ConnSRtt);
    u->smjitter = Q(S.ConnSmoothJitter);
    u->rtjitter = Q(S.ConnJitter);
    if (Loss) {
        u->smrxlossrate = Q(S.ConnSmoothLossRate);
        u->rtrxlossrate = Q(S.ConnLossRate);
        u->smtxlossrate = Q(S.ConnPeerSmoothLossRate);
        u->rttxlossrate = Q(S.ConnPeerLossRate);
    }
    return u;
}

// One connection into a ConnStats: the item, or none when the arena ran out.
ConnStats *FillConn(QN_MSG *PMsg, const QN_RTCConnectionListNode *Node)
{
    const QN_IMC_CONN_INFO &info = Node->ConnInfo;
    const QN_CONF_CONN &cfg = info.Config;
    const auto state = ReadAt<int32_t>(&info, QN_IMC_CONN_INFO_STATE_OFFSET);
    const auto policyId = ReadAt<uint32_t>(&info, QN_IMC_CONN_INFO_POLICY_OFFSET);
    const auto st = ReadAt<QN_CONN_STATISTICS>(&info, QN_IMC_CONN_INFO_STATS_OFFSET);
    const auto sla = ReadAt<QN_CONN_SLA_STATS>(&info, QN_IMC_CONN_INFO_SLA_OFFSET);
    const uint32_t word = QN_ConfConnLabelWord(&cfg);

    ConnStats *cs = QnArenaNew(PMsg, conn_stats__init);
    if (cs == nullptr || (cs->connid = NewConnId(PMsg, word)) == nullptr)
        return nullptr;
    if (cfg.BuddyConnId != 0 && (cs->buddyconnid = NewConnId(PMsg, cfg.BuddyConnId)) == nullptr)
        return nullptr;
    char name[QN_STATS_REPORT_NAME_LEN];
    snprintf(name, sizeof(name), "ltt-%d-%d", static_cast<int>(word & 0x1FFFFFu), static_cast<int>((word >> 21) & 7u));
    InterfaceStats *intf = QnArenaNew(PMsg, interface_stats__init);
    if (intf == nullptr || (intf->interfacename = QnArenaStrDup(PMsg, name)) == nullptr)
        return nullptr;
    cs->conninterface = intf;
    intf->interfacetype = kInterfaceConn;
    _QN_FillIntfStats(st.UserRxBytes, st.UserRxPackets, st.UserTxBytes, st.UserTxPackets, intf);
    _QN_CalculateListStatsRate(intf, name, QN_CONN_STATS);
    cs->latency = Q(sla.ConnSmoothSRtt);
    cs->jitter = Q(sla.ConnSmoothJitter);
    const bool peerValid = (sla.Flags & QN_CONN_SLA_PEER_SMOOTH_LOSS_VALID) != 0;
    const bool ownValid = (sla.Flags & QN_CONN_SLA_SMOOTH_LOSS_VALID) != 0;
    if (peerValid) {
        cs->has_sendlossrate = TRUE;
        cs->sendlossrate = Q(sla.ConnPeerSmoothLossRate);
    }
    if (ownValid) {
        cs->has_recvlossrate = TRUE;
        cs->recvlossrate = Q(sla.ConnSmoothLossRate);
    }
    if (peerValid && ownValid) {
        cs->has_duallossrate = TRUE;
        cs->duallossrate = Q(sla.ConnSmoothDualLossRate);
    }
    InterfaceStats scratch;
    interface_stats__init(&scratch);
    _QN_FillIntfStats(st.RxBytes, st.RxPackets, st.TxBytes, st.TxPackets, &scratch);
    _QN_CalculateListStatsRate(&scratch, name, QN_TUNNEL_STATS);
    TunnelStats *tun = QnArenaNew(PMsg, tunnel_stats__init);
    if (tun == nullptr)
        return nullptr;
    tun->rxbytes = st.RxBytes;
    tun->txbytes = st.TxBytes;
    tun->rxpackets = st.RxPackets;
    tun->txpackets = st.TxPackets;
    tun->rxbps = scratch.rxbps;
    tun->txbps = scratch.txbps;
    tun->rxpps = scratch.rxpps;
    tun->txpps = scratch.txpps;
    tun->has_smoothrxbps = tun->has_smoothtxbps = tun->has_smoothrxpps = tun->has_smoothtxpps = TRUE;
    tun->smoothrxbps = scratch.smoothrxbps;
    tun->smoothtxbps = scratch.smoothtxbps;
    tun->smoothrxpps = scratch.smoothrxpps;
    tun->smoothtxpps = scratch.smoothtxpps;
    tun->has_incrxbytes = scratch.has_incrxbytes;
    tun->incrxbytes = scratch.incrxbytes;
    tun->has_inctxbytes = scratch.has_inctxbytes;
    tun->inctxbytes = scratch.inctxbytes;
    tun->has_incrxpkts = scratch.has_incrxpkts;
    tun->incrxpkts = scratch.incrxpkts;
    tun->has_inctxpkts = scratch.has_inctxpkts;
    tun->inctxpkts = scratch.inctxpkts;
    cs->tunnelstats = tun;
    switch (state) {
    case 3: // up
        cs->connstatus = 1;
        break;
    case 4: // down
        cs->connstatus = 2;
        break;
    case 1: // probe
        cs->connstatus = 3;
        break;
    case 2: // connected
        cs->connstatus = 4;
        break;
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unknown connection status (%d)\n", state);
        break;
    }
    cs->has_realtimelatency = cs->has_realtimejitter = TRUE;
    cs->realtimelatency = Q(sla.ConnSRtt);
    cs->realtimejitter = Q(sla.ConnJitter);
    cs->has_realtimesendlossrate = cs->has_realtimerecvlossrate = TRUE;
    cs->realtimesendlossrate = Q(sla.ConnPeerLossRate);
    cs->realtimerecvlossrate = Q(sla.ConnLossRate);
    cs->has_realtimeduallossrate = TRUE;
    cs->realtimeduallossrate = Q(sla.ConnDualLossRate);
    cs->has_policyid = TRUE;
    cs->policyid = policyId;
    SlaState *ss = QnArenaNew(PMsg, sla_state__init);
    if (ss == nullptr)
        return nullptr;
    ss->issrttalarm = (sla.Flags & QN_CONN_SLA_SRTT_HIGH) != 0;
    ss->isjitteralarm = (sla.Flags & QN_CONN_SLA_JITTER_HIGH) != 0;
    ss->islossratealarm = (sla.Flags & QN_CONN_SLA_DUAL_LOSS_HIGH) != 0;
    ss->has_isrtsrttalarm = ss->has_isrtjitteralarm = ss->has_isrtlossratealarm = TRUE;
    ss->isrtsrttalarm = (sla.Flags & QN_CONN_SLA_RT_SRTT_HIGH) != 0;
    ss->isrtjitteralarm = (sla.Flags & QN_CONN_SLA_RT_JITTER_HIGH) != 0;
    ss->isrtlossratealarm = (sla.Flags & QN_CONN_SLA_RT_DUAL_LOSS_HIGH) != 0;
    cs->slastate = ss;
    const uint32_t tcp = cfg.TcpTunNum;
    const uint32_t udp = cfg.UdpTunNum;
    if (tcp != 0) {
        if ((cs->tcplttstats = QnArenaArray<UserStats *>(PMsg, tcp)) == nullptr)
            return nullptr;
        for (uint32_t i = 0; i < tcp; i++) {
            const auto s = ReadAt<QN_CONN_SLA_STATS>(&Node->LttInfo[i], QN_IMC_CONN_LTT_ENTRY_SLA_OFFSET);
            if ((cs->tcplttstats[i] = NewLttStats(PMsg, s, false)) == nullptr)
                return nullptr;
        }
        cs->n_tcplttstats = tcp;
    }
    if (udp != 0) {
        if ((cs->nontcplttstats = QnArenaArray<UserStats *>(PMsg, udp)) == nullptr)
            return nullptr;
        for (uint32_t i = 0; i < udp; i++) {
            const auto s = ReadAt<QN_CONN_SLA_STATS>(&Node->LttInfo[tcp + i], QN_IMC_CONN_LTT_ENTRY_SLA_OFFSET);
            if ((cs->nontcplttstats[i] = NewLttStats(PMsg, s, true)) == nullptr)
                return nullptr;
        }
        cs->n_nontcplttstats = udp;
    }
    return cs;
}

} // namespace

QN_ERR_T _QN_FillLinkStats(QN_MSG **PMsg, uint32_t *FragSeq, QN_LIST_HEAD *LinkList, uint32_t LinkCount)
{
    if (LinkList == nullptr || LinkCount == 0)
        return 0;
    auto *links = static_cast<QN_IMC_LINK_INFO *>(QN_AgentMemZeroAlloc(LinkCount * sizeof(QN_IMC_LINK_INFO)));
    if (links == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed.\n");
        return -ENOMEM;
    }
    // Only the links this client initiates: the responder's side is reported by its initiator.
    uint32_t left = 0;
    QN_LIST_HEAD *pos;
    QN_ListForEach(pos, LinkList)
    {
        const QN_IMC_LINK_INFO &info = reinterpret_cast<QN_RTCLinkListNode *>(pos)->LinkInfo;
        if (left < LinkCount && (info.LinkConf.Flags & QN_CONF_LINK_ROLE) == 0)
            links[left++] = info;
    }
    QN_ERR_T result = 0;
    uint32_t done = 0;
    while (left > 0) {
        uint32_t fit = 0;
        QN_ERR_T rc = _QN_CalculateStatsPbMsgFreeStatsItemNum(*PMsg, QN_STATS_TYPE_LINK, &fit);
        if (rc < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Calculate stats protobuf of link item number failed(%d:%s)\n", -rc,
                         strerror(-rc));
            result = rc;
            break;
        }
        const uint32_t batch = fit < left ? fit : left;
        StatsReportV2C2O *elem0 = (*PMsg)->Payload->msgbase->statsreportv2[0];
        LinkStats **arr = nullptr;
        if (batch > 0 && (arr = QnArenaArray<LinkStats *>(*PMsg, batch)) == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
            result = -EOVERFLOW;
            break;
        }
        for (uint32_t i = 0; i < batch; i++) {
            rc = FillLink(*PMsg, links[done + i], &arr[i]);
            if (rc != 0) {
                QN_AgentMemFree(links);
                return rc;
            }
        }
        elem0->n_linkstats = batch;
        elem0->linkstats = arr;
        done += batch;
        left -= batch;
        if (left == 0)
            break;
        const uint64_t timestamp = elem0->timestamp;
        QN_MSG *next = _QN_SendMsgAndRecreateStatsMsg(*PMsg, FragSeq);
        *PMsg = next;
        if (next == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for msg failed\n");
            result = -ENOMEM;
            break;
        }
        StatsReportV2C2O *e = QnArenaNew(next, stats_report_v2__c2_o__init);
        if (e == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
            result = -EOVERFLOW;
            break;
        }
        e->timestamp = timestamp;
        next->Payload->msgbase->statsreportv2[0] = e;
        next->Payload->msgbase->n_statsreportv2 = 1;
    }
    QN_AgentMemFree(links);
    return result;
}

QN_ERR_T _QN_CreateLinkStat(QN_MSG **PMsg, uint32_t *FragSeq)
{
    uint32_t count = 0;
    QN_LIST_HEAD *list = QN_RtcQNConnLinkGetAll(&count);
    QN_ERR_T rc = _QN_FillLinkStats(PMsg, FragSeq, list, count);
    if (list != nullptr)
        QN_RTCQNConnNodeListRelease(list);
    return rc;
}

QN_ERR_T _QN_CreateConnStat(QN_MSG *PMsg, StatsReportV2C2O *StatsReport, QN_AGENT_MULTI_VPN_LIST_NODE *VpnNode)
{
    if (VpnNode->ConnNum == 0) {
        StatsReport->n_connstats = 0;
        StatsReport->connstats = nullptr;
        return 0;
    }
    const uint32_t free = QN_GetMsgBufferFreeSize(PMsg);
    if (free < QN_STATS_MSG_FREE_RESERVE)
        return -ENOSPC;
    size_t estimate = (free - QN_STATS_MSG_FREE_RESERVE) / (_QN_StatsItemPbMsgSize(QN_STATS_TYPE_CONN) + 8);
    if (estimate < VpnNode->ConnNum)
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "estimate[%zu] pmsg free size can't fill all connection\n", estimate);
    else
        estimate = VpnNode->ConnNum;
    auto **arr = estimate > 0 ? QnArenaArray<ConnStats *>(PMsg, estimate) : nullptr;
    if (arr == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        return -ENOSPC;
    }
    StatsReport->connstats = arr;
    StatsReport->n_connstats = 0;
    QN_ERR_T result = 0;
    QN_LIST_HEAD *pos;
    QN_LIST_HEAD *n;
    QN_ListForEachSafe(pos, n, &VpnNode->ConnList)
    {
        if (estimate == 0 || !_QN_CheckIfSpaceEnoughForOneItem(PMsg, QN_STATS_TYPE_CONN)) {
            result = -ENOSPC;
            break;
        }
        ConnStats *cs = FillConn(PMsg, reinterpret_cast<QN_RTCConnectionListNode *>(pos));
        if (cs == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
            return -EOVERFLOW;
        }
        arr[StatsReport->n_connstats++] = cs;
        QN_ListDel(pos);
        QN_LibrtcMemFree(pos);
        VpnNode->ConnNum--;
        estimate--;
    }
    return result;
}
