#include "qnconn/base/dp_settings.h"

#include <atomic>

uint32_t g_CpuCoreNum = 1;
uint32_t g_LowMemMode = 0;
uint32_t g_IsMatchInner5Tuple = 0;

namespace {

// The working mode: 1 is host mode. Nothing sets it yet.
uint32_t s_WorkingMode = 0;

std::atomic<uint32_t> s_DpDnsMatchOn{1};
std::atomic<uint32_t> s_DpDnsCacheTimeout{3600};
std::atomic<uint32_t> s_DropDnsPacketType4A{0};
std::atomic<uint64_t> s_DpIfLoadShareThreshold{10240};
std::atomic<uint32_t> s_DpDeviceAuthOn{0};
std::atomic<uint32_t> s_DpDeviceAuthTimeOut{3600};

} // namespace

bool QN_IsHostMode(void)
{
    return s_WorkingMode == 1;
}

const char *QN_DpVersion(void)
{
    return QN_DP_VERSION;
}

uint32_t QN_GetDpDnsMatchFeature(void)
{
    return s_DpDnsMatchOn.load(std::memory_order_relaxed);
}
void QN_SetDpDnsMatchFeature(uint32_t On)
{
    s_DpDnsMatchOn.store(On, std::memory_order_relaxed);
}
uint32_t QN_GetDpDnsCacheTimeout(void)
{
    return s_DpDnsCacheTimeout.load(std::memory_order_relaxed);
}
void QN_SetDpDnsCacheTimeout(uint32_t Secs)
{
    if (Secs != 0)
        s_DpDnsCacheTimeout.store(Secs, std::memory_order_relaxed);
}
uint32_t QN_GetDropDnsPacketType4A(void)
{
    return s_DropDnsPacketType4A.load(std::memory_order_relaxed);
}
void QN_SetDropDnsPacketType4A(uint32_t On)
{
    s_DropDnsPacketType4A.store(On, std::memory_order_relaxed);
}
uint64_t QN_GetDpIfLoadShareThreshold(void)
{
    return s_DpIfLoadShareThreshold.load(std::memory_order_relaxed);
}
void QN_SetDpIfLoadShareThreshold(uint64_t Threshold)
{
    s_DpIfLoadShareThreshold.store(Threshold, std::memory_order_relaxed);
}
uint32_t QN_GetDpDeviceAuthFeature(void)
{
    return s_DpDeviceAuthOn.load(std::memory_order_relaxed);
}
void QN_SetDpDeviceAuthFeature(uint32_t On)
{
    s_DpDeviceAuthOn.store(On, std::memory_order_relaxed);
}
uint32_t QN_GetDpDeviceAuthTimeOut(void)
{
    return s_DpDeviceAuthTimeOut.load(std::memory_order_relaxed);
}
void QN_SetDpDeviceAuthTimeOut(uint32_t Secs)
{
    s_DpDeviceAuthTimeOut.store(Secs, std::memory_order_relaxed);
}
