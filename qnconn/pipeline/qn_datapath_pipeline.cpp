// The per-packet pipeline: every packet that a datapath worker, the engine's return path or the
// tunnel layer hands over gets a key, finds its flow (flow table, expected flows, rule tables or
// the DNS road) and has that flow's actions applied. The descriptor is the callee's from the
// call on: it is handed on (outcome 2) or destroyed here (outcome 0).
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include "qnconn/base/dp_stats.h"
#include "qnconn/base/qn_worker_input.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/nat/qn_nat_alg.h"
#include "qnconn/netio/pkt_hdr.h"
#include "qnconn/pipeline/qn_datapath_actions.h"
#include "qnconn/pipeline/qn_datapath_key.h"
#include "qnconn/pipeline/qn_datapath_output.h"
#include "qnconn/processor/qn_worker_dp.h"
#include "qnconn/rule/qn_rule.h"
#include "tessel/common/packet_hdr_check.h"
#include "tessel/common/qn_log.h"

namespace {

constexpr int kDrop = 0;

bool IsIpPacket(const QN_OPAQUE_PACKET *Pkt)
{
    return QN_NetIoPktHasL3(Pkt);
}

int LogMatch(const char *Where, QN_FLOW *Flow)
{
    if (Flow == nullptr) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Find in %s. But the flow is NULL.\n", Where);
        QN_StatsInc(QN_STATS_IDX_DpMatchNullFlowDrop);
        return -EINVAL;
    }
    QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG, "Find in %s. PolicyID: %u-%u, OutputID: %u, OutputIDType: %u\n",
              Where, Flow->CustomerId, Flow->PolicyId, Flow->Acts[0].OutputId, Flow->Acts[0].OutputIdType);
    return 1;
}

} // namespace

int _QN_DpCheckTTLValid(const QN_OPAQUE_PACKET *Pkt)
{
    if (!IsIpPacket(Pkt))
        return 0;
    const QN_ENV_PACKET &e = Pkt->EnvPacket;
    uint32_t start = static_cast<uint32_t>(e.Data - e.Buf);
    bool v6 = (Pkt->PacketFlags & QN_PKT_FLAG_IPV6) != 0;
    uint32_t at = e.L3Offset + (v6 ? 7U : 8U);
    if (at < start || at >= start + e.DataLen)
        return 0; // no header to read: the key parser refuses the packet
    return e.Buf[at] == 0 ? -EINVAL : 0;
}

int _QN_DoActions(QN_OPAQUE_PACKET *Pkt, QN_FLOW *Flow, uint8_t MatchType, QN_DP_KEY *Key)
{
    if (Flow == nullptr) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "The Flow is NULL when doing actions.\n");
        return kDrop;
    }
    if (Key == nullptr) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "The Key is NULL when doing actions.\n");
        return kDrop;
    }
    if (MatchType == 0)
        return _QN_DoLanActions(Pkt, Flow, Key);
    if (MatchType == 1)
        return _QN_DoWanActions(Pkt, Flow, Key);
    QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Invalid Match Type: %u\n", MatchType);
    return kDrop;
}

int _QN_DoMatch(QN_DP_KEY *Key, QN_OPAQUE_PACKET *Pkt, const QN_DP_WORKER_INPUT *Input, uint8_t MatchType,
                uint32_t PacketLen, QN_FLOW **Flow)
{
    QN_StatsInc(QN_STATS_IDX_DpMatchEntrance);
    *Flow = nullptr;
    bool icmpErr = QN_DpKeyIsIcmpErr(Key);
    bool l2 = (Key->ParseFlags & QN_DP_KEY_PF_L2) != 0;
    uint8_t localErr = icmpErr && Key->InPortType == QN_NETIO_TYPE_LOCAL ? 1 : 0;
    bool alg = QN_GetDpNatAlgFeature() != 0;
    void *exp = nullptr;
    if (alg && !icmpErr && !l2)
        exp = QN_RemoveFlowClashWithExpFlow(Key);
    int retFlow = QN_FlowTableLookup(Key, MatchType, Pkt, PacketLen, 1, localErr, Flow);
    int retExp = 0, retRule = 0;
    if (retFlow == 0) {
        if (icmpErr) {
            Key->ParseFlags &= static_cast<uint8_t>(~QN_DP_KEY_PF_ICMP_ERR);
            int ret = QN_DpKeyParse(Pkt, Input, Key, 0);
            if (ret < 0) {
                QN_StatsInc(QN_STATS_IDX_DpKeyParseFailDrop);
                QN_ExpFlowFree(exp);
                return ret;
            }
            retRule = QN_RuleTableLookup(Key, MatchType, 0, Pkt, PacketLen, Flow);
        } else {
            if (alg && !l2)
                retExp = QN_GenFlowFromExpFlow(Key, Pkt, PacketLen, exp, Flow);
            if (retExp == 0)
                retRule = QN_RuleTableLookup(Key, MatchType, 0, Pkt, PacketLen, Flow);
        }
    }
    int ret;
    if (retFlow > 0) {
        ret = LogMatch("Flow Table", *Flow);
    } else if (retFlow == 0 && retExp > 0) {
        ret = LogMatch("Exp Flow Table", *Flow);
    } else if (retFlow == 0 && retExp == 0 && retRule > 0) {
        ret = LogMatch("Rule Table", *Flow);
    } else if (retFlow == 0 && retExp == 0 && retRule == 0) {
        QN_StatsInc(QN_STATS_IDX_DpMatchNotMatch);
        ret = 0;
    } else {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN,
                  "Error happened in Match: retFlowTable:%d, retExpFlow:%d, retRuleTable:%d.\n", retFlow, retExp,
                  retRule);
        ret = -EINVAL;
    }
    QN_ExpFlowFree(exp);
    return ret;
}

int _QN_DoDnsMatch(QN_DP_KEY *Key, uint8_t MatchType, QN_OPAQUE_PACKET *Pkt, uint32_t PacketLen, QN_FLOW **Flow)
{
    QN_StatsInc(QN_STATS_IDX_DpMatchDnsEntrance);
    *Flow = nullptr;
    if (!QN_DpKeyIsDns(Key)) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "[DNS Match] Invalid TransactionID DNS Packet.\n");
        return -EINVAL;
    }
    if (Key->FlowKey.Proto != 17) {
        if (QN_DpKeyIsIpv6(Key))
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR,
                      "[DNS Match] Invalid IPv6 Next Header for DNS Packet.\n");
        else
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "[DNS Match] Invalid IP Protocol for DNS Packet.\n");
        return -EINVAL;
    }
    int ret = QN_FlowTableLookup(Key, MatchType, Pkt, PacketLen, 1, 0, Flow);
    bool reply = (Key->L4Info & QN_DP_KEY_L4_DNS_QR) != 0;
    if (!reply) {
        if (ret < 0) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO, "[DNS Request] Need drop in Flow Table %d.\n", ret);
            QN_StatsInc(QN_STATS_IDX_DpFlowTableLookupFail);
            return ret;
        }
        if (ret > 0) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG, "[DNS Request] Find in Flow Table.\n");
            return 1;
        }
        if (Key->DomainInfo == nullptr)
            Key->DomainInfo = QN_DpKeyDomainInfoZeroAlloc();
        if (Key->DomainInfo == nullptr) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "[DNS Request] Error happens in DomainInfo Alloc.\n");
            QN_StatsInc(QN_STATS_IDX_DpKeyDomainInfoAllocFail);
            return -ENOMEM;
        }
        // The request analysis belongs to the access names; until they read names, a request
        // is matched without its name (match mode 0).
        uint8_t mode = 0;
        int rule = QN_RuleTableLookup(Key, MatchType, mode, Pkt, PacketLen, Flow);
        if (rule < 0) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN,
                      "[DNS Request] Error happens in Rule Match, MatchMode=%u.\n", mode);
            QN_StatsInc(QN_STATS_IDX_DpRuleTableLookupFail);
            return rule;
        }
        if (rule == 0) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO,
                      "[DNS Request] No Matched Entry in Flow Table and Rule Table, MatchMode=%u.\n", mode);
            QN_StatsInc(QN_STATS_IDX_DpRuleTableLookupFail);
            return 0;
        }
        if (*Flow == nullptr) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR,
                      "[DNS Request] Find in Rule Table. But the flow is NULL.\n");
            return -EINVAL;
        }
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG,
                  "[DNS Request] Find in Rule Table. PolicyId=%u:%u, OutputId=%u, OutputIdType=%u, MatchMode=%u\n",
                  (*Flow)->CustomerId, (*Flow)->PolicyId, (*Flow)->Acts[0].OutputId, (*Flow)->Acts[0].OutputIdType,
                  mode);
        return 1;
    }
    if (ret < 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO, "[DNS Reply] Need drop in Flow Table %d.\n", ret);
        QN_StatsInc(QN_STATS_IDX_DpFlowTableLookupFail);
        return ret;
    }
    if (ret == 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO, "[DNS Reply] No Matched Entry in Flow Table.\n");
        Key->ParseFlags |= QN_DP_KEY_PF_REPLY;
        int rule = QN_RuleTableLookup(Key, MatchType, 0, Pkt, PacketLen, Flow);
        if (rule < 0) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "[DNS Reply] Error happens in Rule Match.\n");
            QN_StatsInc(QN_STATS_IDX_DpRuleTableLookupFail);
            return rule;
        }
        if (rule == 0) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO,
                      "[DNS Reply] No Matched Entry in Flow Table and Rule Table.\n");
            QN_StatsInc(QN_STATS_IDX_DpRuleTableLookupFail);
            return 0;
        }
        if (*Flow == nullptr) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR,
                      "[DNS Reply] Find in Rule Table. But the flow is NULL.\n");
            return -EINVAL;
        }
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG,
                  "[DNS Reply] Find Matched Rule but not Access Name in Rule Table.\n");
        return 1;
    }
    if (*Flow == nullptr) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "[DNS Reply] Find in Flow Table. But the flow is NULL.\n");
        return -EINVAL;
    }
    // Learning from the reply belongs to the access names; a reply whose flow was made without a
    // queried name is forwarded without learning.
    QN_DUAL_FLOW *d = QN_Flow2DualFlow(*Flow);
    if (d->Domain == nullptr || d->Domain[0] == '\0')
        QN_StatsInc(QN_STATS_IDX_DpMatchDnsReplyInconsistent);
    return 1;
}

void QN_DpProcess(QN_OPAQUE_PACKET *Pkt)
{
    if (Pkt == nullptr || Pkt->EnvPacket.Buf == nullptr)
        return;
    QN_StatsInc(QN_STATS_IDX_DpProcessPkts);
    // Checksums are completed only for packets the actions rewrite (they set the mark): an
    // unchanged packet keeps its checksum state, and an offloaded one stays partial for the
    // segmentation behind the output.
    bool csumPartial = (Pkt->PacketFlags & QN_PKT_FLAG_NEEDSUM) != 0;
    Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_NEEDSUM);
    QN_DP_WORKER_INPUT input;
    memcpy(&input, Pkt->WorkerPriData, sizeof(input));
    if (Pkt->PacketFlags & QN_PKT_FLAG_PROXY_CONN) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG, "Datapath: Send Packet to QN Connection.\n");
        Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_PROXY_CONN);
        QN_StatsInc(QN_STATS_IDX_DpRxQNConnPkts);
        QN_ConnRx(Pkt);
        return;
    }
    if (Pkt->PacketFlags & QN_PKT_FLAG_TRANS_CONN) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG, "Datapath: Send Packet to QN Transparent Connection.\n");
        Pkt->IfIndex = input.InId;
        Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_TRANS_CONN);
        QN_StatsInc(QN_STATS_IDX_DpRxTransConnPkts);
        QN_TransConnRx(Pkt);
        return;
    }
    if (Pkt->PacketFlags & QN_PKT_FLAG_LTT_OUT) {
        int chk = QN_OpaquePacketCheckHdr(Pkt);
        if (chk == QN_ERR_PKT_L2_HDR)
            QN_StatsInc(QN_STATS_IDX_EngOutL2HdrError);
        else if (chk == QN_ERR_PKT_L3_HDR)
            QN_StatsInc(QN_STATS_IDX_EngOutL3HdrError);
        else if (chk == QN_ERR_PKT_L4_HDR)
            QN_StatsInc(QN_STATS_IDX_EngOutL4HdrError);
    }
    QN_DP_KEY *key = QN_DpKeyZeroAlloc();
    if (key == nullptr) {
        QN_StatsInc(QN_STATS_IDX_DpKeyAllocFail);
        QN_OpaquePacketDestory(Pkt);
        return;
    }
    key->CsumPartial = csumPartial ? 1 : 0;
    uint8_t matchType = Pkt->WorkerPriData[QN_DP_WORKER_FROM_WAN_OFFSET];
    uint32_t len = Pkt->EnvPacket.DataLen;
    int outcome = kDrop;
    QN_FLOW *flow = nullptr;
    int ret;
    if (IsIpPacket(Pkt) && _QN_DpCheckTTLValid(Pkt) < 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO, "TTL is 0.\n");
        QN_StatsInc(QN_STATS_IDX_DPTTLZeroDrop);
        goto out;
    }
    ret = QN_DpKeyParse(Pkt, &input, key, 1);
    if (ret < 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Parse Packet Error.\n");
        QN_StatsInc(QN_STATS_IDX_DpKeyParseFailDrop);
        goto out;
    }
    if (QN_GetDpDnsMatchFeature() && !QN_DpKeyIsIcmpErr(key) && QN_DpKeyIsDns(key) &&
        (matchType == 0 || (key->MatchFlags & QN_DP_KEY_MF_TUNNEL_IN)))
        ret = _QN_DoDnsMatch(key, matchType, Pkt, len, &flow);
    else
        ret = _QN_DoMatch(key, Pkt, &input, matchType, len, &flow);
    if (ret <= 0 || flow == nullptr) {
        QN_StatsInc(QN_STATS_IDX_DpMatchFailDrop);
        QN_FlowUnref(flow);
        goto out;
    }
    if (IsIpPacket(Pkt) && (input.L3Proto == htons(QN_ETH_TYPE_IPV4) || input.L3Proto == htons(QN_ETH_TYPE_IPV6))) {
        if (QN_FlowHasHashIdx(flow)) {
            QN_OpaquePacketSetHashIdx(Pkt, QN_FlowHashIdx(flow));
            QN_FLOW *rev = QN_Flow2RevFlow(flow);
            if (QN_FlowHasHashIdx(rev))
                QN_OpaquePacketSetReverseHashIdx(Pkt, QN_FlowHashIdx(rev));
        } else if (!QN_OpaquePacketHashIdxFlag(Pkt)) {
            QN_StatsInc(QN_STATS_IDX_DpNoHashFlagDrop);
            QN_FlowUnref(flow);
            goto out;
        } else {
            QN_FlowSetHashIdx(flow, QN_OpaquePacketHashIdx(Pkt));
        }
    }
    outcome = _QN_DoActions(Pkt, flow, matchType, key);
    QN_FlowUnref(flow);
    QN_StatsInc(QN_STATS_IDX_DpNormalReturn);
out:
    QN_DpKeyFree(key);
    if (outcome <= 0)
        QN_OpaquePacketDestory(Pkt);
}
