// What remains of the tunnel connection layer's least form: its tunables, the net id and the
// WAN a connection leaves through.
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
