#include "cpe-agent/src/modules/lanwan/quiltnetAgentLanIpset.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include "cpe-agent/src/base/agent_identity.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_safe_str.h"

namespace {

// One bounded print: -75 when the text needs the whole buffer or more.
int __attribute__((format(printf, 3, 4))) NamePrint(char *Buf, size_t Size, const char *Fmt, ...)
{
    if (Buf == nullptr || Size == 0)
        return -EOVERFLOW;
    uint32_t size = Size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(Size);
    va_list ap;
    va_start(ap, Fmt);
    uint32_t n = QN_VSNPrintf(Buf, size, Fmt, ap);
    va_end(ap);
    return n >= size ? -EOVERFLOW : 0;
}

// Reads "<Lit><u32>" at *Pos within [.., End): advances *Pos past the number.
bool TakeLitNum(const char **Pos, const char *End, const char *Lit, uint32_t *Value)
{
    size_t lit = strlen(Lit);
    if (static_cast<size_t>(End - *Pos) < lit || memcmp(*Pos, Lit, lit) != 0)
        return false;
    const char *p = *Pos + lit;
    // The number must lie within the name's length: copy what is left into a bounded buffer.
    char num[32];
    size_t left = static_cast<size_t>(End - p);
    size_t take = left < sizeof(num) - 1 ? left : sizeof(num) - 1;
    memcpy(num, p, take);
    num[take] = '\0';
    const char *next = QN_SafeStrGetU32(num, 10, Value);
    if (next == nullptr)
        return false;
    *Pos = p + (next - num);
    return true;
}

} // namespace

int QN_LocalSiteSuperIpsetNameGet(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, char *SuperIpset,
                                  size_t SuperIpsetSize)
{
    return NamePrint(SuperIpset, SuperIpsetSize, "vpn%u_trust_%u_%u", VpnId, CustomerId, ClientId);
}

int QN_LocalSiteSuperIpsetNameGetByVpnId(uint32_t VpnId, char *SuperIpset, size_t SuperIpsetSize)
{
    uint32_t customer = 0;
    uint32_t client = 0;
    if (VpnId == 0) {
        customer = QN_PlatformGetCustomerId();
        client = QN_PlatformGetDeviceId();
    }
    int ret = QN_LocalSiteSuperIpsetNameGet(VpnId, customer, client, SuperIpset, SuperIpsetSize);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                     "QN_LocalSiteSuperIpsetNameGet failed(ret = %d VpnId = %u customerId = %u clientId = %u).\n", ret,
                     VpnId, customer, client);
    return ret;
}

int QN_LanSuperIpsetNameGet(uint32_t VpnId, uint32_t LanId, char *Ipset, size_t IpsetSize)
{
    return NamePrint(Ipset, IpsetSize, "vpn%u_lan%u_super_subnet", VpnId, LanId);
}

int QN_LanTrustSuperIpsetNameGet(uint32_t VpnId, uint32_t LanId, char *Ipset, size_t IpsetSize)
{
    return NamePrint(Ipset, IpsetSize, "vpn%u_lan%u_trust_super_subnet", VpnId, LanId);
}

int QN_LanTrustStaticIpsetNameGet(uint32_t VpnId, uint32_t LanId, char *Ipset, size_t IpsetSize)
{
    return NamePrint(Ipset, IpsetSize, "vpn%u_lan%u_static_trust_subnet", VpnId, LanId);
}

int QN_LanUndStaticIpsetNameGet(uint32_t VpnId, uint32_t LanId, char *Ipset, size_t IpsetSize)
{
    return NamePrint(Ipset, IpsetSize, "vpn%u_lan%u_static_und_subnet", VpnId, LanId);
}

int QN_LanValidatedIpsetNameGet(uint32_t VpnId, uint32_t LanId, char *Ipset, size_t IpsetSize)
{
    return NamePrint(Ipset, IpsetSize, "vpn%u_lan%u_validated_ip", VpnId, LanId);
}

int QN_LanDynRtIpsetNameGet(uint32_t VpnId, uint32_t LanId, char *Ipset, size_t IpsetSize)
{
    return NamePrint(Ipset, IpsetSize, "vpn%u_lan%u_dynroute_subnet", VpnId, LanId);
}

int QN_BgpNeighIpsetNameGet(uint32_t VpnId, const QN_CONF_IP_MASK *NeighIp, char *NeighIpset, size_t NeighIpsetSize)
{
    if (NeighIp == nullptr)
        return -EINVAL;
    if (NeighIp->IpType == 0) {
        uint32_t ip = NeighIp->Ip;
        return NamePrint(NeighIpset, NeighIpsetSize, "vpn%u_dyn_%u.%u.%u.%u", VpnId, ip >> 24, (ip >> 16) & 0xff,
                         (ip >> 8) & 0xff, ip & 0xff);
    }
    if (NeighIp->IpType == 1) {
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&NeighIp->Ip6);
        return NamePrint(NeighIpset, NeighIpsetSize,
                         "vpn%u_dyn_%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", VpnId,
                         b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                         b[15]);
    }
    return -EINVAL;
}

int QN_PeerSiteSuperIpsetNameGet(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, char *SuperIpset,
                                 size_t SuperIpsetSize)
{
    return NamePrint(SuperIpset, SuperIpsetSize, "vpn%u_super_%u_%u", VpnId, CustomerId, ClientId);
}

int QN_PeerSiteLanIpsetNameGet(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint32_t LanPortId, char *Ipset,
                               size_t IpsetSize, BOOL IsStaticRt)
{
    return NamePrint(Ipset, IpsetSize, "vpn%u_cpe_%u_%u_lan%u_%s", VpnId, CustomerId, ClientId, LanPortId,
                     IsStaticRt ? "static" : "dyn");
}

int QN_PeerSiteOrchIpsetNameGet(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint32_t LanPortId, char *Ipset,
                                size_t IpsetSize, BOOL IsStaticRt)
{
    return NamePrint(Ipset, IpsetSize, "vpn%u_cpe_%u_%u_lan%u_%s_orch", VpnId, CustomerId, ClientId, LanPortId,
                     IsStaticRt ? "static" : "dyn");
}

int QN_LPMPolicyIpsetNameGet(uint32_t VpnId, char *Ipset, size_t IpsetSize)
{
    return NamePrint(Ipset, IpsetSize, "vpn%u_LPMPolicy", VpnId);
}

int QN_PublishRtIpsetNameGet(uint32_t VpnId, char *Ipset, size_t IpsetSize)
{
    return NamePrint(Ipset, IpsetSize, "vpn%u_PublishRt", VpnId);
}

int QN_GetSuperIpsetInfoByName(uint32_t *VpnId, uint32_t *CustomerId, uint32_t *ClientId, const char *IpsetName,
                               size_t NameLen)
{
    if (VpnId == nullptr || CustomerId == nullptr || ClientId == nullptr || IpsetName == nullptr)
        return -EINVAL;
    const char *p = IpsetName;
    const char *end = IpsetName + NameLen;
    if (NameLen > 13 && TakeLitNum(&p, end, "vpn", VpnId) && TakeLitNum(&p, end, "_super_", CustomerId) &&
        TakeLitNum(&p, end, "_", ClientId))
        return 0;
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%.*s is not super ipset name.\n", static_cast<int>(NameLen), IpsetName);
    return -EINVAL;
}

int QN_GetLanIpsetInfoByName(uint32_t *VpnId, uint32_t *CustomerId, uint32_t *ClientId, uint32_t *LanPortId,
                             const char *IpsetName, size_t NameLen)
{
    if (VpnId == nullptr || CustomerId == nullptr || ClientId == nullptr || LanPortId == nullptr ||
        IpsetName == nullptr)
        return -EINVAL;
    const char *p = IpsetName;
    const char *end = IpsetName + NameLen;
    if (NameLen > 16 && TakeLitNum(&p, end, "vpn", VpnId) && TakeLitNum(&p, end, "_cpe_", CustomerId) &&
        TakeLitNum(&p, end, "_", ClientId) && TakeLitNum(&p, end, "_lan", LanPortId))
        return 0;
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%.*s is not lan ipset name.\n", static_cast<int>(NameLen), IpsetName);
    return -EINVAL;
}
