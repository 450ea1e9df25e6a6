// IMC module 3. The handler holds no lock of its own: the host tables and the link table lock
// themselves, connection changes run under the control mutex, and the reads walk the lists
// under RCU. A reply that cannot grow answers -12 with no data, never part of a record.
#include "qnconn/conn/qn_conn_imc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "engine/platform/orvapi.h"
#include "engine/private/orvexEngineInternal.h"
#include "qnconn/conn/qn_conn_cfg.h"
#include "qnconn/conn/qn_conn_ctl.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_host.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_net.h"
#include "qnconn/conn/qn_conn_event.h"
#include "qnconn/conn/qn_conn_show.h"
#include "qnconn/conn/qn_conn_text_cmd.h"
#include "qnconn/conn/qn_conn_state.h"
#include "qnconn/conn/qn_prot_v2.h"
#include "qnconn/qos/qn_engine.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_log.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_rcu.h"

std::atomic<int32_t> g_ConnImcConfigRef{0};

namespace {

std::atomic<QN_CONN_GLOBAL_ARGS_FUNC> s_GlobalArgsFunc{nullptr};

const uint32_t kConnInfoRoom = sizeof(QN_IMC_CONN_INFO_HEAD) + sizeof(QN_IMC_CONN_INFO); // 916

struct Request {
    uint16_t Op;
    uint64_t Bytes;
    const char *Payload;
};

Request RequestOf(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR *hdr = QN_ImcRequestHdr(Msg);
    return {hdr->OpType, hdr->PayloadBytes, Msg->FlexBuf + QN_IMC_HDR_LEN};
}

// Sets the header to Code and appends the acknowledgement, whatever the code.
QN_ERR_T ReplyAck(QN_FLEXIBLE_MSG *Msg, int32_t Code, const QN_CONF_ACK &Ack)
{
    QN_ImcReplyInitHdr(Msg, Code);
    const int rc = QN_ImcSafeSetReplyPayload(Msg, &Ack, sizeof(Ack));
    if (rc != 0)
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "add conf_ack failed,ret=%d\n", rc);
    return rc;
}

QN_ERR_T ReplyCode(QN_FLEXIBLE_MSG *Msg, int32_t Code)
{
    QN_ImcReplyInitHdr(Msg, Code);
    return Code;
}

bool ShortPayload(const Request &Req, uint64_t Min)
{
    if (Req.Bytes >= Min)
        return false;
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "FlexMsg Err,ret=%d\n", -EINVAL);
    return true;
}

// An address as the IMC records carry it: IPv4 as a word in host order with IpType 0, IPv6 as
// its 16 bytes with IpType 1.
void ToIpMask(const QN_INET_ADDR &Addr, bool V6, QN_CONF_IP_MASK *Out)
{
    memset(Out, 0, sizeof(*Out));
    if (V6) {
        memcpy(&Out->Ip6, &Addr, sizeof(Out->Ip6));
        Out->IpType = 1;
    } else {
        Out->Ip = ntohl(Addr.All[0]);
    }
}

void LinkInfoRecord(QN_LINK *Link, QN_IMC_LINK_INFO *Rec)
{
    QN_LINK_INFO info;
    QN_LinkInfoCopy(Link, &info);
    memset(Rec, 0, sizeof(*Rec));
    const bool v6 = (info.LinkConf.Flags & QN_CONF_LINK_IPV6) != 0;
    ToIpMask(info.LocalIp, v6, &Rec->LocalIp);
    ToIpMask(info.PeerIp, v6, &Rec->PeerIp);
    Rec->LastReplyRxTicks = info.LastReplyRxTicks;
    Rec->LastRequestTxTicks = info.LastRequestTxTicks;
    Rec->Mtu = info.Mtu;
    Rec->LinkConf = info.LinkConf;
    Rec->LinkStats = info.LinkStats;
}

// ---- host interfaces ----

QN_ERR_T ConfHostIf(QN_FLEXIBLE_MSG *Msg, const Request &Req)
{
    QN_CONF_ACK ack;
    memset(&ack, 0, sizeof(ack));
    if (ShortPayload(Req, sizeof(QN_CONF_LINK_IP_ENTRY)))
        return ReplyAck(Msg, -EINVAL, ack);
    QN_CONF_LINK_IP_ENTRY e;
    memcpy(&e, Req.Payload, sizeof(e));
    int32_t code = 0;
    switch (Req.Op) {
    case QN_IMC_TYPE_CONN_ADD_CPEIP:
        code = QNCon_CpeTblIfAdd(&e, &ack.Flags);
        break;
    case QN_IMC_TYPE_CONN_DEL_CPEIP:
        QNCon_CpeTblIfDel(e.CustomerId, e.SiteId, e.VpnId, e.SiteIpId, &ack.Flags);
        break;
    case QN_IMC_TYPE_CONN_ADD_POPIP:
        code = QNCon_PopTblIfAdd(QN_ConnNetIdGet(), &e, &ack.Flags);
        break;
    default: // QN_IMC_TYPE_CONN_DEL_POPIP
        (void)QNCon_PopTblIfDel(QN_ConnNetIdGet(), 0, e.SiteId, e.VpnId, e.SiteIpId, 0, &ack.Flags);
        break;
    }
    return ReplyAck(Msg, code, ack);
}

// ---- links ----

QN_ERR_T ConfAddLink(QN_FLEXIBLE_MSG *Msg, const Request &Req)
{
    QN_CONF_ACK ack;
    memset(&ack, 0, sizeof(ack));
    if (ShortPayload(Req, sizeof(QN_CONF_LINK)))
        return ReplyAck(Msg, -EINVAL, ack);
    QN_CONF_LINK link;
    memcpy(&link, Req.Payload, sizeof(link));
    if (link.KeepaliveInterval == 0 || link.KeepaliveTimeout == 0)
        QN_ConnLinkKeepaliveDefaults(&link.KeepaliveInterval, &link.KeepaliveTimeout);
    return ReplyAck(Msg, QN_CtlLinkAdd(QN_ConnNetIdGet(), &link, &ack.Flags), ack);
}

QN_ERR_T ConfDelLink(QN_FLEXIBLE_MSG *Msg, const Request &Req)
{
    QN_CONF_ACK ack;
    memset(&ack, 0, sizeof(ack));
    if (ShortPayload(Req, sizeof(QN_CONF_LINK)))
        return ReplyAck(Msg, -EINVAL, ack);
    QN_CONF_LINK link;
    memcpy(&link, Req.Payload, sizeof(link));
    const int ret = QN_LinkDel(QN_ConnNetIdGet(), QN_ConfLinkId(&link), &ack.Flags);
    if (ret < 0)
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "del link entry failed,ret=%d\n", ret);
    return ReplyAck(Msg, ret, ack);
}

QN_ERR_T ConfGetLink(QN_FLEXIBLE_MSG *Msg, const Request &Req)
{
    // The record is a single word; a shorter payload names no link.
    if (ShortPayload(Req, sizeof(QN_IMC_LINK_GET_REQ)))
        return ReplyCode(Msg, -EINVAL);
    QN_IMC_LINK_GET_REQ req;
    memcpy(&req, Req.Payload, sizeof(req));
    QN_ImcReplyInitHdr(Msg, 0);
    QN_LINK *link = QN_LinkGet(static_cast<uint8_t>(req.IdWord & 0xFFU), req.IdWord >> 8);
    if (link == nullptr)
        return ReplyCode(Msg, QN_ERR_NOLINK);
    int32_t code = -ENOMEM;
    if (QN_FlexMsgDataMaybePull(Msg, sizeof(QN_IMC_LINK_INFO))) {
        QN_IMC_LINK_INFO rec;
        LinkInfoRecord(link, &rec);
        code = QN_ImcSafeSetReplyPayload(Msg, &rec, sizeof(rec)) == 0 ? 0 : -ENOMEM;
    }
    QN_LinkPut(link);
    if (code != 0)
        return ReplyCode(Msg, code);
    return 0;
}

QN_ERR_T ConfGetLinkAll(QN_FLEXIBLE_MSG *Msg)
{
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "Start get all link info.\n");
    QN_ImcReplyInitHdr(Msg, 0);
    QN_CONF_MULTI_ENTRY_MSG_HEAD head;
    memset(&head, 0, sizeof(head));
    QN_LINK_TBL *tbl = QN_NetLinkDirTblGet(QN_ConnNetIdGet());
    const uint32_t links = tbl != nullptr ? tbl->LinkCount.load() : 0;
    if (!QN_FlexMsgDataMaybePull(Msg, sizeof(head) + (static_cast<size_t>(links) + 10) * sizeof(QN_IMC_LINK_INFO)) ||
        QN_ImcSafeSetReplyPayload(Msg, &head, sizeof(head)) != 0)
        return ReplyCode(Msg, -ENOMEM);
    if (tbl != nullptr) {
        QN_RcuReadGuard rg;
        for (QN_LINK *l = tbl->LinkList.load(std::memory_order_acquire); l != nullptr;
             l = l->Next.load(std::memory_order_acquire)) {
            // Links added since the reply was sized may not fit; those are left out whole.
            if (!QN_FlexMsgDataEnoughSpace(Msg, sizeof(QN_IMC_LINK_INFO))) {
                QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_WARN, "flexmsg buf not enough for dump link info\n");
                break;
            }
            QN_IMC_LINK_INFO rec;
            LinkInfoRecord(l, &rec);
            QN_FlexMsgUnsafeSetData(Msg, &rec, sizeof(rec));
            head.Count++;
            head.DataLen += sizeof(rec);
        }
    }
    head.TotalCount = head.Count;
    head.IsLastEntry = 1;
    memcpy(QN_ImcReplyPayload(Msg), &head, sizeof(head));
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "End get all link info. link count:%u, datalen:%u\n", head.Count,
           head.DataLen);
    QN_ImcSetReplyHdr(Msg, 0, sizeof(head) + head.DataLen);
    return 0;
}

// ---- connections ----

QN_ERR_T ConfAddTunnel(QN_FLEXIBLE_MSG *Msg, const Request &Req)
{
    QN_CONF_ACK ack;
    memset(&ack, 0, sizeof(ack));
    if (ShortPayload(Req, sizeof(QN_CONF_CONN)))
        return ReplyAck(Msg, -EINVAL, ack);
    QN_CONF_CONN conf;
    memcpy(&conf, Req.Payload, sizeof(conf));
    const int ret = QN_CtlConnAdd(&conf, nullptr, &ack);
    if (ret < 0)
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "add conn failed,ret=%d\n", ret);
    return ReplyAck(Msg, ret, ack);
}

QN_ERR_T ConfAddDupConn(QN_FLEXIBLE_MSG *Msg, const Request &Req)
{
    QN_CONF_ACK ack;
    memset(&ack, 0, sizeof(ack));
    if (ShortPayload(Req, 2 * sizeof(QN_CONF_CONN)))
        return ReplyAck(Msg, -EINVAL, ack);
    QN_CONF_CONN conf[2];
    memcpy(conf, Req.Payload, sizeof(conf));
    const bool m0 = (conf[0].Flags & QN_CONF_CONN_MASTER) != 0, m1 = (conf[1].Flags & QN_CONF_CONN_MASTER) != 0;
    if (m0 == m1) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "FlexMsg Err, should only one master, ret=%d\n", -EINVAL);
        return ReplyAck(Msg, -EINVAL, ack);
    }
    QN_CONF_CONN *master = m0 ? &conf[0] : &conf[1];
    QN_CONF_CONN *slave = m0 ? &conf[1] : &conf[0];
    const int ret = QN_CtlConnAdd(master, slave, &ack);
    if (ret < 0)
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "add conn failed,ret=%d\n", ret);
    return ReplyAck(Msg, ret, ack);
}

QN_ERR_T ConfDelTunnel(QN_FLEXIBLE_MSG *Msg, const Request &Req)
{
    QN_CONF_ACK ack;
    memset(&ack, 0, sizeof(ack));
    if (ShortPayload(Req, sizeof(QN_CONF_CONN)))
        return ReplyAck(Msg, -EINVAL, ack);
    QN_CONF_CONN conf;
    memcpy(&conf, Req.Payload, sizeof(conf));
    const int ret = QN_CtlConnDelete(&conf, &ack);
    if (ret < 0)
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "delete conn {%u:%u:%u} failed,ret=%d\n",
               conf.IdWord >> QN_CONF_CONN_NETID_SHIFT, conf.IdWord & QN_CONF_CONN_LABEL_MASK,
               (conf.IdWord >> QN_CONF_CONN_VNI_SHIFT) & QN_CONF_CONN_VNI_MASK, ret);
    return ReplyAck(Msg, ret, ack);
}

QN_ERR_T ConfPathChg(QN_FLEXIBLE_MSG *Msg, const Request &Req)
{
    if (ShortPayload(Req, sizeof(QN_CONF_LINK_PATH)))
        return ReplyCode(Msg, -EINVAL);
    QN_CONF_LINK_PATH path;
    memcpy(&path, Req.Payload, sizeof(path));
    const int ret = QN_CtlConnPathChg(&path);
    if (ret < 0)
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "add conn failed,ret=%d\n", ret);
    return ReplyCode(Msg, ret);
}

// One connection of a page that ends at End: the head and record, then the LTT part with the
// entries that fit. Returns the bytes appended; 0 when even the record does not fit.
uint32_t DumpConnInfo(QN_FLEXIBLE_MSG *Msg, const QN_CONN_DUMP_VIEW &Conn, size_t End)
{
    auto room = [Msg, End](size_t Bytes) { return Msg->Pos + Bytes <= End; };
    if (!room(kConnInfoRoom)) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_WARN, "flexmsg buf not enough for dump conn head and info\n");
        return 0;
    }
    const size_t headAt = Msg->Pos;
    QN_IMC_CONN_INFO_HEAD head = {0, 0, static_cast<uint16_t>(sizeof(QN_IMC_CONN_INFO))};
    QN_FlexMsgUnsafeSetData(Msg, &head, sizeof(head));
    QN_FlexMsgUnsafeSetData(Msg, &Conn.Info, sizeof(Conn.Info));
    uint32_t bytes = kConnInfoRoom;
    if (Conn.HasLtt) {
        if (!room(sizeof(QN_IMC_CONN_LTT_INFO))) {
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_WARN, "flexmsg buf not enough for dump conn ltt info\n");
        } else {
            const size_t lttAt = Msg->Pos;
            QN_IMC_CONN_LTT_INFO ltt = Conn.Ltt;
            ltt.DataLen = 0;
            QN_FlexMsgUnsafeSetData(Msg, &ltt, sizeof(ltt));
            for (const QN_IMC_CONN_LTT_ENTRY_INFO &e : Conn.Entries) {
                if (!room(sizeof(e))) {
                    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_WARN, "flexmsg buf not enough for dump ltt entry info\n");
                    continue;
                }
                QN_FlexMsgUnsafeSetData(Msg, &e, sizeof(e));
                ltt.DataLen = static_cast<uint16_t>(ltt.DataLen + sizeof(e));
            }
            memcpy(Msg->FlexBuf + lttAt, &ltt, sizeof(ltt));
            head.LttInfoIsInclude = 1;
            head.DataLen = static_cast<uint16_t>(head.DataLen + sizeof(ltt) + ltt.DataLen);
            bytes += static_cast<uint32_t>(sizeof(ltt) + ltt.DataLen);
            memcpy(Msg->FlexBuf + headAt, &head, sizeof(head));
        }
    }
    return bytes;
}

QN_ERR_T ConfGetTunnelAll(QN_FLEXIBLE_MSG *Msg, const Request &Req)
{
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "Start get all connection info.\n");
    if (Req.Bytes < sizeof(QN_CONF_MULTI_REQUEST_HEAD)) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR,
               "The length of payload:%zu is less than QN_CONF_MULTI_ENTRY_MSG_HEAD:%zu\n",
               static_cast<size_t>(Req.Bytes), sizeof(QN_CONF_MULTI_REQUEST_HEAD));
        return ReplyCode(Msg, -EINVAL);
    }
    QN_CONF_MULTI_REQUEST_HEAD req;
    memcpy(&req, Req.Payload, sizeof(req));
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "[multiReqHdr]Offset:%u, MaxCount:%u, MaxDataLen:%u\n", req.Offset,
           req.MaxCount, req.MaxDataLen);
    const uint32_t maxLen = req.MaxDataLen == 0 || req.MaxDataLen > QN_CONF_MULTI_MAX_DATA_LEN
                                ? QN_CONF_MULTI_MAX_DATA_LEN
                                : req.MaxDataLen;
    QN_ImcReplyInitHdr(Msg, 0);
    // The whole page is reserved first: the records are written into it and the reply ends at
    // the last one appended.
    if (!QN_FlexMsgDataMaybePull(Msg, maxLen))
        return ReplyCode(Msg, -ENOMEM);
    const size_t start = Msg->Pos;
    memset(Msg->FlexBuf + start, 0, maxLen);
    QN_CONF_MULTI_ENTRY_MSG_HEAD head;
    memset(&head, 0, sizeof(head));
    QN_FlexMsgUnsafeSetData(Msg, &head, sizeof(head));
    uint32_t index = 0;
    // The page holds its header too: a page the records alone would fill exactly loses the last
    // record's last tunnel entry.
    uint64_t estimate = sizeof(head);
    bool complete = true;
    QN_ConnWalk([&](const QN_CONN_DUMP_VIEW &Conn) {
        if (index++ < req.Offset)
            return true;
        estimate += QN_IMC_CONN_PAGE_ENTRY_ESTIMATE + QN_IMC_CONN_PAGE_LTT_ESTIMATE * Conn.Entries.size();
        if (estimate > maxLen) {
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "estimateSize:%zu large than MaxDataLen:%u\n",
                   static_cast<size_t>(estimate), maxLen);
            complete = false;
            return false;
        }
        const uint32_t n = DumpConnInfo(Msg, Conn, start + maxLen);
        if (n > 0) {
            head.DataLen += n;
            head.Count++;
            if (req.MaxCount != 0 && head.Count >= req.MaxCount) {
                QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "Count:%u large than MaxCount:%u\n", head.Count,
                       req.MaxCount);
                complete = false;
                return false;
            }
        }
        return true;
    });
    head.TotalCount = QN_ConnNumGet();
    head.NextOffset = req.Offset + head.Count;
    head.IsLastEntry = complete || head.Count == 0 || head.Count >= head.TotalCount ? 1 : 0;
    memcpy(Msg->FlexBuf + start, &head, sizeof(head));
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG,
           "End get all connection info. connection nextoffset:%u, count:%u, totalcount:%u, datalen:%u, "
           "islastentry:%u\n",
           head.NextOffset, head.Count, head.TotalCount, head.DataLen, head.IsLastEntry);
    QN_ImcSetReplyHdr(Msg, 0, sizeof(head) + head.DataLen);
    QN_FlexMsgSetDataLen(Msg, QN_IMC_HDR_LEN + sizeof(head) + head.DataLen);
    return 0;
}

// ---- global arguments ----

QN_ERR_T ConfGlobalArgs(QN_FLEXIBLE_MSG *Msg, const Request &Req)
{
    // The applier reads the whole record: a shorter payload is refused before it is read.
    if (ShortPayload(Req, sizeof(QN_GLOBAL_ARG)))
        return ReplyCode(Msg, -EINVAL);
    QN_GLOBAL_ARG arg;
    memcpy(&arg, Req.Payload, sizeof(arg));
    QN_CONN_GLOBAL_ARGS_FUNC func = s_GlobalArgsFunc.load(std::memory_order_acquire);
    const int ret = func != nullptr ? func(&arg) : -EINVAL;
    if (ret != 0)
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Config Global Args failed, ret = %d\n", ret);
    return ReplyCode(Msg, ret > 0 ? -ret : ret);
}

} // namespace

void QN_ConnEngineStatsAdd(QN_ENGINE_STATS *S, const ORV_ENGINE_STATISTICS *One)
{
    const ORV_ENGINE_STATISTICS &E = *One;
    S->IPV.ReasDiscards += E.V4.ReasDiscards + E.V6.ReasDiscards;
    S->IPV.ReasBadFragDiscards += E.V4.ReasBadFragDiscards + E.V6.ReasBadFragDiscards;
    S->IPV.ReasBadPacketDiscards += E.V4.ReasBadPacketDiscards + E.V6.ReasBadPacketDiscards;
    S->IPV.ReasBadChksumDiscards += E.V4.ReasBadChksumDiscards + E.V6.ReasBadChksumDiscards;
    S->IPV.MalformedDiscards += E.V4.MalformedDiscards + E.V6.MalformedDiscards;
    S->L2_UntunneledDiscards += E.L2.UntunneledDiscards;
    S->AcquirePacketFails += E.AcquirePacketFails;
    S->AcquireOpaquePacketFails += E.AcquireOpaquePacketFails;
    S->CloneOpaquePacketFails += E.CloneOpaquePacketFails;
    S->TcpPacketLimitFails += E.TcpPacketLimitFails;
    S->CreateFlowFails += E.CreateFlowFails;
    S->CreateTcpFlowFails += E.CreateTcpFlowFails;
    S->CreateCompLinkFails += E.CreateCompLinkFails;
    S->BadComps += E.BadComps;
    S->ByteCacheEdgeFails += E.ByteCacheEdgeFails;
    S->AcquirePacketBaseFails += E.AcquirePacketBaseFails;

    QN_ENGINE_TCP_TRAFFIC &t = S->Tcp;
    const ORV_TCP_TRAFFIC &et = E.Tcp;
    t.IntfLanOutDiscards += et.IntfLanOutDiscards;
    t.IntfWanOutDiscards += et.IntfWanOutDiscards;
    t.ClsfRecvDiscards += et.ClsfRecvDiscards;
    t.ClsfSendDiscards += et.ClsfSendDiscards;
    t.PacketPoolLowDiscards += et.PacketPoolLowDiscards;
    t.PacketBasePoolLowDiscards += et.PacketBasePoolLowDiscards;
    t.MssDiscards += et.MssDiscards;
    t.BadAckDiscards += et.BadAckDiscards;
    t.BadPacketDiscards += et.BadPacketDiscards;
    t.FlowNullDiscards += et.FlowNullDiscards;
    t.FlowDropDiscards += et.FlowDropDiscards;
    t.FlowDestroyDiscards += et.FlowDestroyDiscards;
    t.FlowDestroyAckDiscards += et.FlowDestroyAckDiscards;
    t.SchdQueueFullDiscards += et.SchdQueueFullDiscards;
    t.SchdAckQueueFullDiscards += et.SchdAckQueueFullDiscards;
    t.SchdAckMergeDiscards += et.SchdAckMergeDiscards;
    t.AccClsfSendDiscards += et.AccClsfSendDiscards;
    t.AccPacketPoolLowDiscards += et.AccPacketPoolLowDiscards;
    t.AccPacketMemLowDiscards += et.AccPacketMemLowDiscards;

    struct UdpLike {
        QN_ENGINE_UDP_TRAFFIC *To;
        const ORV_UDP_TRAFFIC *From;
    } groups[] = {{&S->Udp, &E.Udp}, {&S->Misc, &E.Misc.Udp}};
    for (const UdpLike &g : groups) {
        g.To->IntfLanOutDiscards += g.From->IntfLanOutDiscards;
        g.To->IntfWanOutDiscards += g.From->IntfWanOutDiscards;
        g.To->ClsfRecvDiscards += g.From->ClsfRecvDiscards;
        g.To->ClsfSendDiscards += g.From->ClsfSendDiscards;
        g.To->PacketPoolLowDiscards += g.From->PacketPoolLowDiscards;
        g.To->PacketBasePoolLowDiscards += g.From->PacketBasePoolLowDiscards;
        g.To->FlowNullDiscards += g.From->FlowNullDiscards;
        g.To->FlowDropDiscards += g.From->FlowDropDiscards;
        g.To->FlowDestroyDiscards += g.From->FlowDestroyDiscards;
        g.To->SchdQueueFullDiscards += g.From->SchdQueueFullDiscards;
    }

    QN_ENGINE_LTT_TRAFFIC &l = S->Ltt;
    const ORV_LTT_TRAFFIC &el = E.Ltt;
    l.TunnelLimitFails += el.TunnelLimitFails;
    l.TunnelNatSipFails += el.TunnelNatSipFails;
    l.TunnelNoRouteDiscards += el.TunnelNoRouteDiscards;
    l.TunnelMtuDiscards += el.TunnelMtuDiscards;
    l.TunnelFullDiscards += el.TunnelFullDiscards;
    l.TunnelResDiscards += el.TunnelResDiscards;
    l.TunnelNatDiscards += el.TunnelNatDiscards;
    l.NoTunnelDiscards += el.NoTunnelDiscards;
    l.ConflictFlowDiscards += el.ConflictFlowDiscards;
    l.L2HeaderTooBigDiscards += el.L2HeaderTooBigDiscards;
    l.CryptEncapFailDiscards += el.CryptEncapFailDiscards;
    l.CryptEncapMtuDiscards += el.CryptEncapMtuDiscards;
    l.CryptDecapFailDiscards += el.CryptDecapFailDiscards;
    l.CryptNoFlowDiscards += el.CryptNoFlowDiscards;
    S->NoSchedulerDiscards += E.NoSchedulerDiscards;
}

namespace {

// The engines' discard counters summed over every engine; no data when one cannot be read.
QN_ERR_T ConfGetEngineStat(QN_FLEXIBLE_MSG *Msg)
{
    QN_ENGINE_STATS sum;
    memset(&sum, 0, sizeof(sum));
    int ret = 0;
    const uint8_t engines = QN_EngineNum();
    for (uint32_t id = 0; id < engines; id++) {
        ORV_ENGINE_STATISTICS one;
        memset(&one, 0, sizeof(one));
        ret = QN_BaseEngineStatGet(id, &one);
        if (ret != 0) {
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Can not get pktloss by engineid:%u\n", id);
            break;
        }
        QN_ConnEngineStatsAdd(&sum, &one);
    }
    QN_ImcReplyInitHdr(Msg, ret);
    if (ret != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Get pkt loss failed, ret = %d\n", ret);
        return ret;
    }
    const int rc = QN_ImcSafeSetReplyPayload(Msg, &sum, sizeof(sum));
    if (rc != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Set payload failed, ret = %d\n", rc);
        // Never half a record: the reply keeps the header alone.
        return ReplyCode(Msg, -ENOMEM);
    }
    return 0;
}

} // namespace

QN_ERR_T _QNCon_ImcConf(QN_FLEXIBLE_MSG *Msg)
{
    g_ConnImcConfigRef.fetch_add(1);
    const Request req = RequestOf(Msg);
    QN_ERR_T ret;
    switch (req.Op) {
    case QN_IMC_TYPE_CONN_ADD_CPEIP:
    case QN_IMC_TYPE_CONN_DEL_CPEIP:
    case QN_IMC_TYPE_CONN_ADD_POPIP:
    case QN_IMC_TYPE_CONN_DEL_POPIP:
        ret = ConfHostIf(Msg, req);
        break;
    case QN_IMC_TYPE_CONN_ADD_LINK:
        ret = ConfAddLink(Msg, req);
        break;
    case QN_IMC_TYPE_CONN_DEL_LINK:
        ret = ConfDelLink(Msg, req);
        break;
    case QN_IMC_TYPE_CONN_GET_LINK:
        ret = ConfGetLink(Msg, req);
        break;
    case QN_IMC_TYPE_CONN_GET_LINK_ALL:
        ret = ConfGetLinkAll(Msg);
        break;
    case QN_IMC_TYPE_CONN_ADD_TUNNEL:
        ret = ConfAddTunnel(Msg, req);
        break;
    case QN_IMC_TYPE_CONN_DEL_TUNNEL:
    case QN_IMC_TYPE_CONN_DEL_DUPCONN:
        ret = ConfDelTunnel(Msg, req);
        break;
    case QN_IMC_TYPE_CONN_PATHCHG_TUNNEL:
        ret = ConfPathChg(Msg, req);
        break;
    case QN_IMC_TYPE_CONN_GET_TUNNEL_ALL:
        ret = ConfGetTunnelAll(Msg, req);
        break;
    case QN_IMC_TYPE_CONN_ADD_DUPCONN:
        ret = ConfAddDupConn(Msg, req);
        break;
    case QN_IMC_TYPE_CONN_UDP_CMD:
        ret = ConfGlobalArgs(Msg, req);
        break;
    case QN_IMC_TYPE_CONN_GET_ENGINE_STAT:
        ret = ConfGetEngineStat(Msg);
        break;
    default:
        ret = ReplyCode(Msg, -EINVAL);
        break;
    }
    g_ConnImcConfigRef.fetch_sub(1);
    return ret;
}

void QN_ConnGenlStateReply(const QN_CON_STATE_NOTIFY *Reply)
{
    // Link notices are types 32 to 63; all others acknowledge a connection's report.
    if (Reply->Type >= QNC_NOTIFY_LINK_UP && Reply->Type <= 63)
        QN_LinkStateReplyHandle(Reply->Type, Reply->Id, Reply->Value);
    else
        _QN_ConnStateReplyHandle(Reply);
}

namespace {

QN_DISPATCH_DESC *_QNCon_NotifyStateReply(QN_DISPATCH_DESC *Desc)
{
    const QN_DISPATCH_HDR *hdr = QN_DispatchHeader(Desc);
    const uint32_t bytes = hdr->Length > QN_DISPATCH_HDR_LEN ? hdr->Length - QN_DISPATCH_HDR_LEN : 0;
    // An acknowledgement changes datapath state: root only.
    if (QN_DispatchRequestUid() != 0) {
        QN_DispatchSetRetCode(Desc, -EACCES);
        return Desc;
    }
    if (bytes < sizeof(QN_CON_STATE_NOTIFY)) {
        QN_DispatchSetRetCode(Desc, -EINVAL);
        return Desc;
    }
    QN_CON_STATE_NOTIFY reply;
    memcpy(&reply, QN_DispatchPayload(Desc), sizeof(reply));
    QN_ConnGenlStateReply(&reply);
    QN_DispatchSetRetCode(Desc, 0);
    return Desc;
}

} // namespace

QN_DISPATCH_DESC *_QNCon_ConfigFunc(QN_DISPATCH_DESC *Desc)
{
    if (Desc == nullptr)
        return Desc;
    g_ConnConfigRef.fetch_add(1);
    QN_DISPATCH_DESC *ret = QN_DispatchHeader(Desc)->Type == QN_CONN_NOTIFY_TYPE_STATE ? _QNCon_NotifyStateReply(Desc)
                                                                                       : _QNCon_ConfigTextFunc(Desc);
    g_ConnConfigRef.fetch_sub(1);
    return ret;
}

int QNCon_ConfigInit(void)
{
    g_LoadTs.store(static_cast<uint64_t>(time(nullptr)) * 1000, std::memory_order_relaxed);
    return QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_QNCONN, _QNCon_ConfigFunc);
}

void QNCon_ConfigExit(void)
{
    QN_DispatchDelModuleFunc(QN_DISPATCH_MOD_QNCONN, _QNCon_ConfigFunc);
    int32_t ref;
    while ((ref = g_ConnConfigRef.load()) != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_WARN, "QNConn config module refcnt=%d\n", ref);
        usleep(100 * 1000);
    }
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "QNConn config module exit\n");
}

int QNCon_ImcConfigInit(void)
{
    int ret = QN_ImcConfRegister(QN_IMC_MOD_QNCONN, _QNCon_ImcConf);
    if (ret != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Register Imc Config Function failed, ret=%d\n", ret);
        return ret;
    }
    ret = QNCon_ConfigInit();
    if (ret != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Register Dispatch Config Function failed, ret=%d\n", ret);
        return ret;
    }
    return 0;
}

void QNCon_ImcConfigExit(void)
{
    QN_ImcConfUnregister(QN_IMC_MOD_QNCONN);
    int32_t ref;
    while ((ref = g_ConnImcConfigRef.load()) != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_WARN, "QNConn Imc config module refcnt=%d\n", ref);
        usleep(100 * 1000);
    }
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "QNConn Imc config module exit\n");
    QNCon_ConfigExit();
}

void QN_ConnGlobalArgsFuncSet(QN_CONN_GLOBAL_ARGS_FUNC Func)
{
    s_GlobalArgsFunc.store(Func, std::memory_order_release);
}
