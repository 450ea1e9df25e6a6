// The tunnel connection layer's crypto module, its connection objects and their operations in
// their least form: connections are kept as their records and never leave INIT (so they are not
// in the connection tables); the queries still here answer as for a table without connections;
// packets handed to a connection are dropped.
// Replaced by the connection layer itself.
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
#include "qnconn/conn/qn_conn_fullcfg.h"
#include "qnconn/conn/qn_conn_obj.h"
#include "qnconn/conn/qn_conn_query.h"
#include "qnconn/qos/qn_ratelimit.h"
#include "securityengine/CryptoCard/qn_se_adapter.h"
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

// ---- the connection list and the connection operations, until the connection layer lands:
// connections are kept as their records and stay INIT ----

namespace {

#define QN_ERR_NO_QNCONN_CODE (-11200)

struct StandinConn {
    QN_CONN_STANDIN_VIEW View;
};

std::mutex s_ConnLock;
std::vector<StandinConn> s_Conns; // list order

StandinConn *FindConn(uint32_t Id)
{
    for (StandinConn &c : s_Conns)
        if (c.View.Info.Config.IdWord == Id)
            return &c;
    return nullptr;
}

QN_CONN_STANDIN_VIEW ViewOf(const QN_CONF_CONN &Conf, uint8_t Tcp, uint8_t Udp)
{
    QN_CONN_STANDIN_VIEW v;
    memset(&v.Info, 0, sizeof(v.Info));
    memset(&v.Ltt, 0, sizeof(v.Ltt));
    v.Info.Config = Conf;
    // Keys never leave the datapath in a dump of this form.
    memset(&v.Info.Config.CryptoConf, 0, sizeof(v.Info.Config.CryptoConf));
    v.HasLtt = Tcp + Udp != 0;
    v.Ltt.TcpTunNum = Tcp;
    v.Ltt.UdpTunNum = Udp;
    for (uint32_t t = 0; t < static_cast<uint32_t>(Tcp) + Udp; t++) {
        QN_IMC_CONN_LTT_ENTRY_INFO e;
        memset(&e, 0, sizeof(e));
        e.State = t < Tcp ? 1 : 2; // TCP tunnels first
        e.LttTid = t;
        v.Entries.push_back(e);
    }
    return v;
}

int AddOne(const QN_CONF_CONN *Conf, QN_CONF_ACK *Ack)
{
    StandinConn *c = FindConn(Conf->IdWord);
    if (c != nullptr) {
        if (Ack != nullptr) {
            Ack->Flags |= QN_CONF_ACK_IS_UPDATE;
            if ((c->View.Info.Config.Flags & QN_CONF_CONN_PERSISTENT) != 0)
                Ack->Flags |= QN_CONF_ACK_OLD_PERSISTENT;
        }
        c->View = ViewOf(*Conf, Conf->TcpTunNum, Conf->UdpTunNum);
        return 0;
    }
    s_Conns.push_back({ViewOf(*Conf, Conf->TcpTunNum, Conf->UdpTunNum)});
    return 0;
}

} // namespace

void QN_ConnStandinSeedConns(uint32_t Count, uint8_t Tcp, uint8_t Udp)
{
    std::lock_guard<std::mutex> guard(s_ConnLock);
    s_Conns.clear();
    for (uint32_t i = 0; i < Count; i++) {
        QN_CONF_CONN conf;
        memset(&conf, 0, sizeof(conf));
        conf.IdWord = QN_ConfConnIdWord(i + 1, 0, 0); // label i + 1, VNI 0, net id 0
        conf.TcpTunNum = Tcp;
        conf.UdpTunNum = Udp;
        s_Conns.push_back({ViewOf(conf, Tcp, Udp)});
    }
}

void QN_ConnStandinWalk(const std::function<bool(const QN_CONN_STANDIN_VIEW &)> &Fn)
{
    std::lock_guard<std::mutex> guard(s_ConnLock);
    for (const StandinConn &c : s_Conns)
        if (!Fn(c.View))
            break;
}

uint32_t QN_ConnNumGet(void)
{
    std::lock_guard<std::mutex> guard(s_ConnLock);
    return static_cast<uint32_t>(s_Conns.size());
}

void QN_ConnGenerateTempIdTable(void)
{
    std::lock_guard<std::mutex> guard(s_ConnLock);
    for (const StandinConn &c : s_Conns)
        (void)QN_ConnTempIdTableAdd_NL(c.View.Info.Config.IdWord);
}

int QN_ConnAdd(const QN_CONF_CONN *Conf, const QN_CONF_CONN *Buddy, QN_CONF_ACK *Ack)
{
    int ret = QN_ConnConfDecodeCheck(Conf);
    if (ret == 0 && Buddy != nullptr)
        ret = QN_ConnConfDecodeCheck(Buddy);
    if (ret != 0)
        return ret;
    std::lock_guard<std::mutex> guard(s_ConnLock);
    ret = AddOne(Conf, Ack);
    if (ret == 0 && Buddy != nullptr)
        ret = AddOne(Buddy, nullptr);
    return ret;
}

int QN_ConnRecreate(const QN_CONF_CONN *Conf, const QN_CONF_CONN *Buddy, QN_CONF_ACK *Ack)
{
    return QN_ConnAdd(Conf, Buddy, Ack);
}

int QN_ConnUpdateCryptoKey(const QN_CONF_CONN *Conf)
{
    std::lock_guard<std::mutex> guard(s_ConnLock);
    return FindConn(Conf->IdWord) != nullptr ? 0 : QN_ERR_NO_QNCONN_CODE;
}

int QN_ConnDelete(const QN_CONF_CONN *Conf, QN_CONF_ACK *Ack)
{
    std::lock_guard<std::mutex> guard(s_ConnLock);
    for (size_t i = 0; i < s_Conns.size(); i++) {
        if (s_Conns[i].View.Info.Config.IdWord != Conf->IdWord)
            continue;
        if (Ack != nullptr && (s_Conns[i].View.Info.Config.Flags & QN_CONF_CONN_PERSISTENT) != 0)
            Ack->Flags |= QN_CONF_ACK_OLD_PERSISTENT;
        s_Conns.erase(s_Conns.begin() + static_cast<long>(i));
        return 0;
    }
    return QN_ERR_NO_QNCONN_CODE;
}

int QN_ConnPathChg(const QN_CONF_LINK_PATH *Path)
{
    std::lock_guard<std::mutex> guard(s_ConnLock);
    return FindConn(Path->IdWord) != nullptr ? 0 : QN_ERR_NO_QNCONN_CODE;
}

uint8_t QN_ConnNextProbeTimeout(uint32_t ConnId)
{
    (void)ConnId;
    return 0;
}

uint8_t QN_ConnGetClearDFFlag(uint32_t ConnId)
{
    std::lock_guard<std::mutex> guard(s_ConnLock);
    StandinConn *c = FindConn(ConnId);
    return c != nullptr && (c->View.Info.Config.Flags2 & QN_CONF_CONN_CLEAR_DF) != 0 ? 1 : 0;
}

uint8_t QN_ConnGetReportPmtuIgnored(uint32_t ConnId)
{
    std::lock_guard<std::mutex> guard(s_ConnLock);
    StandinConn *c = FindConn(ConnId);
    return c != nullptr && (c->View.Info.Config.Flags2 & QN_CONF_CONN_REPORT_PMTU_IGNORED) != 0 ? 1 : 0;
}

// Packets handed to a connection go nowhere while no connection exists.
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
