// The tunnel connection layer's packet paths in their least form: packets handed to a
// connection are dropped.
// Replaced by the connection layer itself.
#include "qnconn/conn/conn_standin.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "qnconn/base/qn_err.h"
#include "qnconn/base/qn_features.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_query.h"
#include "qnconn/conn/qn_conn_table.h"
#include "qnconn/qos/qn_ratelimit.h"
#include "tessel/common/qn_log.h"
#include "tessel/include/dpconf/qn_conf_records.h"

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

} // namespace

void QN_ConnNetIdSet(uint8_t NetId)
{
    s_NetId.store(NetId, std::memory_order_relaxed);
}

uint8_t QN_ConnNetIdGet(void)
{
    return s_NetId.load(std::memory_order_relaxed);
}

// Packets handed to a connection go nowhere while no connection exists.
int QN_TransConnRx(QN_OPAQUE_PACKET *Packet)
{
    QN_OpaquePacketDestory(Packet);
    return QN_ERR_NO_QNCONN;
}

int QN_TransConnTx(QN_OPAQUE_PACKET *Packet, uint8_t TransConnId)
{
    (void)TransConnId;
    QN_OpaquePacketDestory(Packet);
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

int QN_TransConnRxCont(QN_OPAQUE_PACKET *Packet)
{
    return DropCont(Packet, 'r', 0, 0);
}

int QN_TransConnTxCont(QN_OPAQUE_PACKET *Packet)
{
    return DropCont(Packet, 't', 0, 0);
}
