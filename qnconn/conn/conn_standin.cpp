// The tunnel connection layer's crypto module and its packet paths in their least form: packets
// handed to a connection are dropped.
// Replaced by the connection layer itself.
#include "qnconn/conn/conn_standin.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "qnconn/base/module_standin.h"
#include "qnconn/base/qn_err.h"
#include "qnconn/base/qn_features.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_query.h"
#include "qnconn/conn/qn_conn_table.h"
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

// The connection state machine is not here yet: connections stay INIT and have no per-second work.
void _QN_ConnPerSecondHandle(QN_CONN *Conn)
{
    (void)Conn;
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
