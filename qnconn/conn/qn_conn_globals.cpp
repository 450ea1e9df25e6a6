// The connection layer's tunables and the current net: read on the packet paths, set by the
// global arguments and the layer's start.
#include <stdint.h>

#include <atomic>

#include "qnconn/conn/qn_conn_dp.h"
#include "tessel/common/qn_log.h"
#include "tessel/include/dpconf/qn_link_keepalive.h"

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

void QN_ConnLinkKeepaliveIntervalSet(uint32_t Value)
{
    const uint8_t v = QN_LinkKeepaliveIntervalClamp(Value);
    if (v != Value)
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_WARN, "link keepalive interval %u outside 1-20: %u taken\n", Value, v);
    g_ConLinkKeepaliveInterval.store(v, std::memory_order_relaxed);
}

void QN_ConnLinkKeepaliveTimeoutSet(uint32_t Value)
{
    const uint8_t v = QN_LinkKeepaliveTimeoutClamp(Value);
    if (v != Value)
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_WARN, "link keepalive timeout %u outside 2-128: %u taken\n", Value, v);
    g_ConLinkKeepaliveTimeout.store(v, std::memory_order_relaxed);
}

void QN_ConnLinkKeepaliveDefaults(uint8_t *Interval, uint8_t *Timeout)
{
    *Interval = g_ConLinkKeepaliveInterval.load(std::memory_order_relaxed);
    *Timeout = g_ConLinkKeepaliveTimeout.load(std::memory_order_relaxed);
    // Set one at a time, the two may not fit each other (an interval of 10 beside a time-out of
    // 5): the time-out then grows to twice the interval.
    (void)QN_LinkKeepaliveClamp(Interval, Timeout);
}
