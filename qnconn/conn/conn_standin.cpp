// The tunnel connection layer's start and its crypto module in their least form.
// Its table answers as for a table without connections; packets handed to a connection are
// dropped. Replaced by the module itself.
#include "qnconn/conn/conn_standin.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "qnconn/base/module_standin.h"
#include "qnconn/base/qn_err.h"
#include "qnconn/base/qn_features.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_query.h"
#include "qnconn/qos/qn_ratelimit.h"
#include "securityengine/CryptoCard/qn_se_adapter.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_log.h"
#include "tessel/include/dpconf/qn_conf_records.h"

std::atomic<uint32_t> g_CryptCard{0};

// The crypto module's start: until the module itself lands, only its security engine step, which
// offers the PSK SM4 + HMAC-SM3 suite when the engine comes up.
int QN_ConnCryptoModInit(void)
{
    int ret = QN_ModuleStandinStart("QN_ConnCryptoModInit");
    if (ret != 0) {
        return ret;
    }
    if (QN_SECipherAdapterInit(1, 0) < 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR,
               "SE Cipher Adapter Init failed, as for now we take this as feature unsupport condition, not a critical "
               "mistake..\n");
    } else {
        // A card selected by the controller is served by the engine's own cores here.
        if (g_CryptCard.load() == 1) {
            QN_SECipherAlgoTypeUnSet(QN_SE_ALGO_TYPE_CARD);
        }
        if (QN_SECipherAlgoTypeSupport(QN_SE_ALGO_TYPE_CARD) != 0 ||
            QN_SECipherAlgoTypeSupport(QN_SE_ALGO_TYPE_SOFT) != 0) {
            QN_DatapathFeatureEnable(QN_DP_FEA_CRYPTO_IPSEC_PSK_SM4_HMAC_SM3);
        }
    }
    return 0;
}

void QN_ConnCryptoModExit(void)
{
    QN_SECipherAdapterExit();
    QN_ModuleStandinStop("QN_ConnCryptoModInit");
}

// The layer's start serves IMC module 3 with the least handler below, so that its global
// arguments reach the datapath.
int QN_ConnInit(uint32_t LowMem)
{
    (void)LowMem;
    int ret = QN_ModuleStandinStart("QN_ConnInit");
    if (ret != 0)
        return ret;
    ret = QN_ConnStandinImcRegister();
    if (ret != 0)
        QN_ModuleStandinStop("QN_ConnInit");
    return ret;
}

void QN_ConnExit(void)
{
    QN_ConnStandinImcUnregister();
    QN_ModuleStandinStop("QN_ConnInit");
}

std::atomic<uint16_t> g_TransConnPort{0};
std::atomic<uint8_t> g_ConDefaultKeepaliveInterval{1};
std::atomic<uint8_t> g_ConDefaultKeepaliveTimeout{10};
std::atomic<uint8_t> g_ConLinkKeepaliveInterval{1};
std::atomic<uint8_t> g_ConLinkKeepaliveTimeout{5};
std::atomic<uint32_t> g_ConMaxDelayBottom{500};
std::atomic<uint32_t> g_DFOffThreshold{1500};
std::atomic<uint32_t> g_NetIoShrinkPkt{1};
std::atomic<uint8_t> g_OrchConnected{0};
std::atomic<uint32_t> g_HostId{0};
std::atomic<uint8_t> g_ConDefaultProbeTimeout{10};
std::atomic<uint16_t> g_GtpUPort{0};

namespace {

std::atomic<uint8_t> s_NetId{0};
std::atomic<uint32_t> s_LswAgeTimeOutSec{0};
std::atomic<QN_CONN_GLOBAL_ARGS_FUNC> s_GlobalArgsFunc{nullptr};

} // namespace

void QN_ConnNetIdSet(uint8_t NetId)
{
    s_NetId.store(NetId, std::memory_order_relaxed);
}

uint8_t QN_ConnNetIdGet(void)
{
    return s_NetId.load(std::memory_order_relaxed);
}

int QN_LswSetAgeTimeOutSec(uint32_t Secs)
{
    s_LswAgeTimeOutSec.store(Secs, std::memory_order_relaxed);
    return 0;
}

uint32_t QN_LswGetAgeTimeOutSec(void)
{
    return s_LswAgeTimeOutSec.load(std::memory_order_relaxed);
}

void QN_ConnGlobalArgsFuncSet(QN_CONN_GLOBAL_ARGS_FUNC Func)
{
    s_GlobalArgsFunc.store(Func, std::memory_order_release);
}

int QN_ConnIfStatusGet(uint32_t ConnId)
{
    (void)ConnId;
    return 2;
}

bool QN_ConnVpnIdCheck(uint32_t VpnId, uint32_t ConnId)
{
    (void)VpnId;
    (void)ConnId;
    return false;
}

int32_t QN_ConnGetVpnIdByConnId(uint32_t ConnId)
{
    (void)ConnId;
    return -1;
}

int QN_ConnIsMinUsage(uint32_t ConnId)
{
    (void)ConnId;
    return 0;
}

int QN_ConnIsBackup(uint32_t ConnId)
{
    (void)ConnId;
    return 0;
}

int QN_ConnIsExclusive(uint32_t ConnId)
{
    (void)ConnId;
    return 0;
}

int QN_ConnGetPriorityBandWidth(uint32_t ConnId, uint8_t Direction, uint64_t *Limit, uint64_t *Remaining)
{
    (void)ConnId;
    (void)Direction;
    (void)Limit;
    (void)Remaining;
    return QN_ERR_NO_QNCONN;
}

int QN_ConnGetSnatInfo(uint32_t VpnId, uint32_t ConnId, uint32_t Selector, QN_INET_ADDR *Addr)
{
    (void)VpnId;
    (void)ConnId;
    (void)Selector;
    (void)Addr;
    return QN_ERR_NO_QNCONN;
}

// ---- the links and link addresses of IMC module 3, with the connection list, until the
// connection layer lands; the full-configuration stand-in notes and removes links here ----

namespace {

struct LinkIpKey {
    uint8_t Type;
    uint32_t SiteId;
    uint32_t VpnId;
    uint8_t SiteIpId;
    bool operator<(const LinkIpKey &O) const
    {
        return std::tie(Type, SiteId, VpnId, SiteIpId) < std::tie(O.Type, O.SiteId, O.VpnId, O.SiteIpId);
    }
};

const size_t kLinkMax = 64;

struct ConfTables {
    std::mutex Lock;
    std::map<uint32_t, QN_CONF_LINK> Links; // by IdWord
    std::map<LinkIpKey, QN_CONF_LINK_IP_ENTRY> LinkIps;
    std::set<uint32_t> NotedLinks; // links of an open full configuration not sent again
    std::map<std::pair<uint8_t, uint16_t>, int32_t> FailNext;
    std::vector<QN_GLOBAL_ARG> GlobalArgs; // every global argument received, in order
    // Seeded connections with their TCP and UDP LTT tunnel counts.
    std::vector<std::tuple<QN_IMC_CONN_INFO, uint8_t, uint8_t>> Conns;
};

ConfTables s_Conf;

// A failure the test asked for, taken once.
bool TakeFail(uint8_t Mod, uint16_t Op, int32_t *Code)
{
    auto it = s_Conf.FailNext.find({Mod, Op});
    if (it == s_Conf.FailNext.end())
        return false;
    *Code = it->second;
    s_Conf.FailNext.erase(it);
    return true;
}

QN_ERR_T ReplyCode(QN_FLEXIBLE_MSG *Msg, int32_t Code)
{
    QN_ImcReplyInitHdr(Msg, Code);
    return Code;
}

QN_ERR_T ReplyAck(QN_FLEXIBLE_MSG *Msg, int32_t Code, const QN_CONF_ACK &Ack)
{
    QN_ImcReplyInitHdr(Msg, Code);
    int rc = QN_ImcSafeSetReplyPayload(Msg, &Ack, sizeof(Ack));
    return rc != 0 ? rc : Code;
}

// One page of connections: skips Offset, then adds entries while the estimate of 964 bytes per
// connection and 112 per LTT tunnel stays within MaxDataLen (and MaxCount, when not 0).
QN_ERR_T ReplyConnPage(QN_FLEXIBLE_MSG *Msg, const char *Payload, uint64_t Bytes)
{
    if (Bytes < sizeof(QN_CONF_MULTI_REQUEST_HEAD))
        return ReplyCode(Msg, -EINVAL);
    QN_CONF_MULTI_REQUEST_HEAD req;
    memcpy(&req, Payload, sizeof(req));
    const uint32_t maxLen = req.MaxDataLen == 0 || req.MaxDataLen > QN_CONF_MULTI_MAX_DATA_LEN
                                ? QN_CONF_MULTI_MAX_DATA_LEN
                                : req.MaxDataLen;
    std::string data;
    uint32_t count = 0;
    uint64_t estimate = 0;
    size_t i = req.Offset;
    for (; i < s_Conf.Conns.size(); i++) {
        const auto &c = s_Conf.Conns[i];
        const uint32_t tunnels = static_cast<uint32_t>(std::get<1>(c)) + std::get<2>(c);
        const uint64_t next = estimate + QN_IMC_CONN_PAGE_ENTRY_ESTIMATE + QN_IMC_CONN_PAGE_LTT_ESTIMATE * tunnels;
        if (next > maxLen || (req.MaxCount != 0 && count >= req.MaxCount))
            break;
        estimate = next;
        QN_IMC_CONN_INFO_HEAD head = {static_cast<uint8_t>(tunnels != 0 ? 1 : 0), 0, 0};
        const uint32_t lttBytes = tunnels * static_cast<uint32_t>(sizeof(QN_IMC_CONN_LTT_ENTRY_INFO));
        head.DataLen = static_cast<uint16_t>(sizeof(QN_IMC_CONN_INFO) +
                                             (tunnels != 0 ? sizeof(QN_IMC_CONN_LTT_INFO) + lttBytes : 0));
        data.append(reinterpret_cast<const char *>(&head), sizeof(head));
        data.append(reinterpret_cast<const char *>(&std::get<0>(c)), sizeof(QN_IMC_CONN_INFO));
        if (tunnels != 0) {
            QN_IMC_CONN_LTT_INFO ltt;
            memset(&ltt, 0, sizeof(ltt));
            ltt.TcpTunNum = std::get<1>(c);
            ltt.UdpTunNum = std::get<2>(c);
            ltt.DataLen = static_cast<uint16_t>(lttBytes);
            data.append(reinterpret_cast<const char *>(&ltt), sizeof(ltt));
            for (uint32_t t = 0; t < tunnels; t++) {
                QN_IMC_CONN_LTT_ENTRY_INFO e;
                memset(&e, 0, sizeof(e));
                e.State = t < ltt.TcpTunNum ? 1 : 2; // TCP tunnels first
                e.LttTid = t;
                data.append(reinterpret_cast<const char *>(&e), sizeof(e));
            }
        }
        count++;
    }
    QN_CONF_MULTI_ENTRY_MSG_HEAD head;
    memset(&head, 0, sizeof(head));
    head.TotalCount = static_cast<uint32_t>(s_Conf.Conns.size());
    head.Count = count;
    head.NextOffset = req.Offset + count;
    head.IsLastEntry = i >= s_Conf.Conns.size() || count == 0 || count >= head.TotalCount ? 1 : 0;
    head.DataLen = static_cast<uint32_t>(data.size());
    data.insert(0, reinterpret_cast<const char *>(&head), sizeof(head));
    QN_ImcReplyInitHdr(Msg, 0);
    return QN_ImcSafeSetReplyPayload(Msg, data.data(), data.size());
}

QN_ERR_T ReplyLinks(QN_FLEXIBLE_MSG *Msg, const char *Payload, uint64_t Bytes, bool One)
{
    std::string data;
    uint32_t count = 0;
    uint32_t want = 0;
    if (One) {
        if (Bytes < sizeof(QN_IMC_LINK_GET_REQ))
            return ReplyCode(Msg, -EINVAL);
        memcpy(&want, Payload, sizeof(want));
    }
    for (const auto &l : s_Conf.Links) {
        if (One && l.first != want)
            continue;
        QN_IMC_LINK_INFO info;
        memset(&info, 0, sizeof(info));
        info.LinkConf = l.second;
        info.Mtu = 1400;
        data.append(reinterpret_cast<const char *>(&info), sizeof(info));
        count++;
    }
    if (One) {
        if (count == 0)
            return ReplyCode(Msg, -QN_ERR_QNCONN_LINK_NOT_EXIST);
        QN_ImcReplyInitHdr(Msg, 0);
        return QN_ImcSafeSetReplyPayload(Msg, data.data(), data.size());
    }
    QN_CONF_MULTI_ENTRY_MSG_HEAD head;
    memset(&head, 0, sizeof(head));
    head.TotalCount = head.Count = count;
    head.IsLastEntry = 1;
    head.DataLen = static_cast<uint32_t>(data.size());
    data.insert(0, reinterpret_cast<const char *>(&head), sizeof(head));
    QN_ImcReplyInitHdr(Msg, 0);
    return QN_ImcSafeSetReplyPayload(Msg, data.data(), data.size());
}

QN_ERR_T ConfModuleQnconn(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR hdr = *QN_ImcRequestHdr(Msg);
    const char *payload = Msg->FlexBuf + QN_IMC_HDR_LEN;
    const uint64_t bytes = hdr.PayloadBytes;
    std::lock_guard<std::mutex> guard(s_Conf.Lock);
    QN_CONF_ACK ack;
    memset(&ack, 0, sizeof(ack));
    int32_t code = 0;
    const bool fail = TakeFail(QN_IMC_MOD_QNCONN, hdr.OpType, &code);
    switch (hdr.OpType) {
    case QN_IMC_TYPE_CONN_ADD_LINK:
    case QN_IMC_TYPE_CONN_DEL_LINK: {
        if (bytes < sizeof(QN_CONF_LINK))
            return ReplyAck(Msg, -EINVAL, ack);
        if (fail)
            return ReplyAck(Msg, code, ack);
        QN_CONF_LINK link;
        memcpy(&link, payload, sizeof(link));
        auto it = s_Conf.Links.find(link.IdWord);
        if (hdr.OpType == QN_IMC_TYPE_CONN_DEL_LINK) {
            if (it == s_Conf.Links.end())
                return ReplyAck(Msg, -QN_ERR_QNCONN_LINK_NOT_EXIST, ack);
            if ((it->second.Flags & QN_CONF_LINK_PERSISTENT) != 0)
                ack.Flags |= QN_CONF_ACK_OLD_PERSISTENT;
            s_Conf.Links.erase(it);
            return ReplyAck(Msg, 0, ack);
        }
        if (it == s_Conf.Links.end() && s_Conf.Links.size() >= kLinkMax)
            return ReplyAck(Msg, -QN_ERR_QNCONN_LINK_FULL, ack);
        if (it != s_Conf.Links.end()) {
            ack.Flags |= QN_CONF_ACK_IS_UPDATE;
            if ((it->second.Flags & QN_CONF_LINK_PERSISTENT) != 0)
                ack.Flags |= QN_CONF_ACK_OLD_PERSISTENT;
        }
        if ((link.Flags & QN_CONF_LINK_PERSISTENT) != 0)
            ack.Flags |= QN_CONF_ACK_NEW_PERSISTENT;
        s_Conf.Links[link.IdWord] = link;
        s_Conf.NotedLinks.erase(link.IdWord);
        return ReplyAck(Msg, 0, ack);
    }
    case QN_IMC_TYPE_CONN_ADD_CPEIP:
    case QN_IMC_TYPE_CONN_DEL_CPEIP:
    case QN_IMC_TYPE_CONN_ADD_POPIP:
    case QN_IMC_TYPE_CONN_DEL_POPIP: {
        if (bytes < sizeof(QN_CONF_LINK_IP_ENTRY))
            return ReplyAck(Msg, -EINVAL, ack);
        if (fail)
            return ReplyAck(Msg, code, ack);
        QN_CONF_LINK_IP_ENTRY entry;
        memcpy(&entry, payload, sizeof(entry));
        const LinkIpKey key = {entry.Type, entry.SiteId, entry.VpnId, entry.SiteIpId};
        auto it = s_Conf.LinkIps.find(key);
        const bool isDel = hdr.OpType == QN_IMC_TYPE_CONN_DEL_CPEIP || hdr.OpType == QN_IMC_TYPE_CONN_DEL_POPIP;
        if (isDel) {
            if (it == s_Conf.LinkIps.end())
                return ReplyAck(Msg, -ENOENT, ack);
            if ((it->second.Flags & QN_CONF_LINK_IP_PERSISTENT) != 0)
                ack.Flags |= QN_CONF_ACK_OLD_PERSISTENT;
            s_Conf.LinkIps.erase(it);
            return ReplyAck(Msg, 0, ack);
        }
        if (it != s_Conf.LinkIps.end()) {
            ack.Flags |= QN_CONF_ACK_IS_UPDATE;
            if ((it->second.Flags & QN_CONF_LINK_IP_PERSISTENT) != 0)
                ack.Flags |= QN_CONF_ACK_OLD_PERSISTENT;
        }
        if ((entry.Flags & QN_CONF_LINK_IP_PERSISTENT) != 0)
            ack.Flags |= QN_CONF_ACK_NEW_PERSISTENT;
        s_Conf.LinkIps[key] = entry;
        return ReplyAck(Msg, 0, ack);
    }
    case QN_IMC_TYPE_CONN_GET_LINK:
    case QN_IMC_TYPE_CONN_GET_LINK_ALL:
        return fail ? ReplyCode(Msg, code) : ReplyLinks(Msg, payload, bytes, hdr.OpType == QN_IMC_TYPE_CONN_GET_LINK);
    case QN_IMC_TYPE_CONN_GET_TUNNEL_ALL:
        return fail ? ReplyCode(Msg, code) : ReplyConnPage(Msg, payload, bytes);
    case QN_IMC_TYPE_CONN_UDP_CMD: {
        if (bytes != sizeof(QN_GLOBAL_ARG))
            return ReplyCode(Msg, -EINVAL);
        QN_GLOBAL_ARG arg;
        memcpy(&arg, payload, sizeof(arg));
        s_Conf.GlobalArgs.push_back(arg);
        if (fail)
            return ReplyCode(Msg, code);
        QN_CONN_GLOBAL_ARGS_FUNC func = s_GlobalArgsFunc.load(std::memory_order_acquire);
        return ReplyCode(Msg, func != nullptr ? func(&arg) : 0);
    }
    default:
        return ReplyCode(Msg, fail ? code : -EINVAL);
    }
}

} // namespace

int QN_ConnStandinImcRegister(void)
{
    return QN_ImcConfRegister(QN_IMC_MOD_QNCONN, ConfModuleQnconn);
}

void QN_ConnStandinImcUnregister(void)
{
    QN_ImcConfUnregister(QN_IMC_MOD_QNCONN);
}

void QN_ConnStandinFullConfigNote(void)
{
    std::lock_guard<std::mutex> guard(s_Conf.Lock);
    s_Conf.NotedLinks.clear();
    for (const auto &l : s_Conf.Links)
        s_Conf.NotedLinks.insert(l.first);
}

void QN_ConnStandinFullConfigRemoveNoted(void)
{
    std::lock_guard<std::mutex> guard(s_Conf.Lock);
    for (uint32_t id : s_Conf.NotedLinks)
        s_Conf.Links.erase(id);
    s_Conf.NotedLinks.clear();
}

void QN_ConnStandinFullConfigDropNotes(void)
{
    std::lock_guard<std::mutex> guard(s_Conf.Lock);
    s_Conf.NotedLinks.clear();
}

void QN_ConnStandinFailNext(uint8_t Mod, uint16_t Op, int32_t Code)
{
    std::lock_guard<std::mutex> guard(s_Conf.Lock);
    s_Conf.FailNext[{Mod, Op}] = Code;
}

void QN_ConnStandinSeedConns(uint32_t Count, uint8_t Tcp, uint8_t Udp)
{
    std::lock_guard<std::mutex> guard(s_Conf.Lock);
    s_Conf.Conns.clear();
    for (uint32_t i = 0; i < Count; i++) {
        QN_IMC_CONN_INFO info;
        memset(&info, 0, sizeof(info));
        info.Config.IdWord = QN_ConfConnIdWord(i + 1, 0, 0); // label i + 1, VNI 0, net id 0
        info.Config.TcpTunNum = Tcp;
        info.Config.UdpTunNum = Udp;
        s_Conf.Conns.emplace_back(info, Tcp, Udp);
    }
}

std::string QN_ConnStandinDumpJson(void)
{
    std::lock_guard<std::mutex> guard(s_Conf.Lock);
    std::string out = "{\"fullconfig\":";
    out += QN_DpFullConfigOps()->IsRunning() ? "true" : "false";
    out += ",\"links\":[";
    bool first = true;
    for (const auto &l : s_Conf.Links) {
        out += (first ? "" : ",") + std::string("{\"netid\":") + std::to_string(QN_ConfLinkNetId(&l.second)) +
               ",\"linkid\":" + std::to_string(QN_ConfLinkId(&l.second)) +
               ",\"persistent\":" + ((l.second.Flags & QN_CONF_LINK_PERSISTENT) != 0 ? "true" : "false") + "}";
        first = false;
    }
    out += "],\"linkips\":[";
    first = true;
    for (const auto &e : s_Conf.LinkIps) {
        out += (first ? "" : ",") + std::string("{\"type\":") + std::to_string(e.first.Type) +
               ",\"siteid\":" + std::to_string(e.first.SiteId) + ",\"vpnid\":" + std::to_string(e.first.VpnId) +
               ",\"siteipid\":" + std::to_string(e.first.SiteIpId) + "}";
        first = false;
    }
    out += "],\"globalargs\":[";
    first = true;
    for (const QN_GLOBAL_ARG &a : s_Conf.GlobalArgs) {
        out += (first ? "" : ",") + std::string("{\"type\":") + std::to_string(a.Type) +
               ",\"lenth\":" + std::to_string(a.Lenth) +
               ",\"value\":" + std::to_string(a.Lenth == 8 ? a.Value64 : a.Value) + "}";
        first = false;
    }
    out += "]}";
    return out;
}

// Packets handed to a connection go nowhere while no connection exists.
int QN_ConnRx(QN_OPAQUE_PACKET *Packet)
{
    QN_OpaquePacketDestory(Packet);
    return QN_ERR_NO_QNCONN;
}

int QN_TransConnRx(QN_OPAQUE_PACKET *Packet)
{
    QN_OpaquePacketDestory(Packet);
    return QN_ERR_NO_QNCONN;
}

int QN_ConnTx(QN_OPAQUE_PACKET *Packet, uint32_t ConnId, uint16_t LttIndex, uint8_t EngineId)
{
    (void)ConnId;
    (void)LttIndex;
    (void)EngineId;
    QN_OpaquePacketDestory(Packet);
    return QN_ERR_NO_QNCONN;
}

int QN_TransConnTx(QN_OPAQUE_PACKET *Packet, uint8_t TransConnId)
{
    (void)TransConnId;
    QN_OpaquePacketDestory(Packet);
    return QN_ERR_NO_QNCONN;
}

int QN_RawConnRx(QN_OPAQUE_PACKET *Packet, uint32_t ConnId)
{
    (void)ConnId;
    QN_OpaquePacketDestory(Packet);
    return QN_ERR_NO_QNCONN;
}

namespace {
// Connection id in the high half, WAN id in the low byte; 0: none. Read on the packet path.
std::atomic<uint64_t> s_ConnWan{0};
} // namespace

void QN_ConnStandinSetWanId(uint32_t ConnId, uint8_t WanId)
{
    s_ConnWan.store(WanId == 0 ? 0 : (static_cast<uint64_t>(ConnId) << 32 | WanId), std::memory_order_release);
}

int QN_ConnWanIdGet(uint32_t ConnId)
{
    uint64_t v = s_ConnWan.load(std::memory_order_acquire);
    if (v != 0 && static_cast<uint32_t>(v >> 32) == ConnId)
        return static_cast<int>(v & 0xff);
    return QN_ERR_NO_QNCONN;
}

bool QN_ConnIsL2Conn(uint32_t ConnId)
{
    (void)ConnId;
    return false;
}

int QN_ConnIsRawConn(uint32_t ConnId)
{
    (void)ConnId;
    return 0;
}

uint32_t QN_ConnRawCntGet(void)
{
    return 0;
}

int QN_ConnGetLttIndexAndEngineIdByHashIdx(uint32_t ConnId, uint32_t HashIdx, uint8_t Acce, uint16_t *LttIndex,
                                           uint8_t *EngineId)
{
    (void)ConnId;
    (void)HashIdx;
    (void)Acce;
    (void)LttIndex;
    (void)EngineId;
    return QN_ERR_NO_QNCONN;
}

bool QN_ConnHasRateLimit(uint32_t ConnId)
{
    (void)ConnId;
    return false;
}

int QN_ConnGetDistRatelimit(uint32_t CustomerId, uint32_t ConnId, uint8_t Outbound, QN_RL_STATUS *Status)
{
    (void)CustomerId;
    (void)ConnId;
    (void)Outbound;
    (void)Status;
    return QN_ERR_NO_QNCONN;
}

namespace {
std::mutex g_ContLock;
QN_CONN_STANDIN_CONT g_LastCont = {0, 0, 0, 0};

// Without connections a packet for a tunnel has nowhere to go.
int DropCont(QN_OPAQUE_PACKET *Packet, char Kind, uint32_t IfIndex, uint32_t PolicyId)
{
    {
        std::lock_guard<std::mutex> g(g_ContLock);
        g_LastCont.Kind = Kind;
        g_LastCont.IfIndex = IfIndex;
        g_LastCont.PolicyId = PolicyId;
        g_LastCont.Count++;
    }
    QN_OpaquePacketDestory(Packet);
    return QN_ERR_NO_QNCONN;
}
} // namespace

QN_CONN_STANDIN_CONT QN_ConnStandinLastCont(void)
{
    std::lock_guard<std::mutex> g(g_ContLock);
    return g_LastCont;
}

int QN_ConnTxCont(QN_OPAQUE_PACKET *Packet, uint32_t IfIndex)
{
    return DropCont(Packet, 'T', IfIndex, 0);
}

int QN_ConnRxCont(QN_OPAQUE_PACKET *Packet, uint32_t IfIndex, uint32_t PolicyId)
{
    return DropCont(Packet, 'R', IfIndex, PolicyId);
}

int QN_TransConnRxCont(QN_OPAQUE_PACKET *Packet)
{
    return DropCont(Packet, 'r', 0, 0);
}

int QN_TransConnTxCont(QN_OPAQUE_PACKET *Packet)
{
    return DropCont(Packet, 't', 0, 0);
}
