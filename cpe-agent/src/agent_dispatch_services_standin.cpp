// Stand-ins for what the agent services module offers the platform layer and is not built yet:
// the VPN-service sender, the platform version and the default shaper.
#include "cpe-agent/src/agent_dispatch_services.h"

#include <atomic>

#include "librtc/agent_log.h"

namespace {

std::atomic<QN_VPN_SERVICE_CONFIG_FN> s_VpnServiceConfig{nullptr};
std::atomic<const char *> s_PlatformVersion{nullptr};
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

void QN_AgentSetVersionOps(const char *PlatformVersion, const char *VersionPath, const char *ISOVersionPath,
                           const char *ThirdPatchVersionPath, const char *DriverPatchVersionPath)
{
    (void)VersionPath;
    (void)ISOVersionPath;
    (void)ThirdPatchVersionPath;
    (void)DriverPatchVersionPath;
    s_PlatformVersion.store(PlatformVersion);
}

const char *QN_AgentGetPlatformVersion(void)
{
    return s_PlatformVersion.load();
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
