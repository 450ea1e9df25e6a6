// Stand-ins for what the agent services module offers the platform layer and is not built yet:
// the VPN-service sender and the default shaper.
#include "cpe-agent/src/agent_dispatch_services.h"

#include <atomic>

#include "librtc/agent_log.h"

namespace {

std::atomic<QN_VPN_SERVICE_CONFIG_FN> s_VpnServiceConfig{nullptr};
std::atomic<uint32_t> s_ShaperAdds{0};
std::atomic<int> s_ShaperResult{0};

} // namespace

void QN_AgentSetVpnServiceOps(QN_VPN_SERVICE_CONFIG_FN VpnServiceConfig)
{
    s_VpnServiceConfig.store(VpnServiceConfig);
}

int QN_ConfigVPNServiceSetting(const void *Data, size_t Size)
{
    QN_VPN_SERVICE_CONFIG_FN fn = s_VpnServiceConfig.load();
    if (fn == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_ConfigVPNServiceSetting isn't implemented !\n");
        return -38;
    }
    return fn(Data, Size);
}

int QN_ConfigSetDefaultShaper(void)
{
    int rc = s_ShaperResult.load();
    if (rc == 0)
        s_ShaperAdds++;
    return rc;
}

uint32_t QN_ShaperStandinAddCount(void)
{
    return s_ShaperAdds.load();
}

void QN_ShaperStandinSetResult(int Result)
{
    s_ShaperResult.store(Result);
}
