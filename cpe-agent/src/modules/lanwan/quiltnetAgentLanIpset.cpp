#include "cpe-agent/src/modules/lanwan/quiltnetAgentLanIpset.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include "cpe-agent/src/base/agent_identity.h"
#include "librtc/agent_log.h"
#include "librtc/linuxRtcIpset.h"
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

namespace {

int Tolerate(int Ret, int Harmless)
{
    return Ret == Harmless ? 0 : Ret;
}

} // namespace

int QN_LanIpsetCreateAll(uint32_t VpnId, uint32_t LanId)
{
    char site[QN_IPSET_NAME_BUF_LEN], super[QN_IPSET_NAME_BUF_LEN], trustSuper[QN_IPSET_NAME_BUF_LEN];
    char trust[QN_IPSET_NAME_BUF_LEN], und[QN_IPSET_NAME_BUF_LEN], validated[QN_IPSET_NAME_BUF_LEN];
    char dynRt[QN_IPSET_NAME_BUF_LEN];
    int ret = QN_LocalSiteSuperIpsetNameGetByVpnId(VpnId, site, sizeof(site));
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_LocalSiteSuperIpsetNameGetByVpnId failed(ret = %d).\n", ret);
        return ret;
    }
    if ((ret = Tolerate(QN_RTCIpsetCreateSuperIgnoreExist(site, 64), -EEXIST)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetCreateSuper failed(ret = %d localSitesuperLanIpset = [%s]).\n",
                     ret, site);
        return ret;
    }
    if ((ret = QN_LanSuperIpsetNameGet(VpnId, LanId, super, sizeof(super))) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_LanSuperIpsetNameGet failed(ret = %d).\n", ret);
        return ret;
    }
    if ((ret = Tolerate(QN_RTCIpsetCreateSuperIgnoreExist(super, 64), -EEXIST)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetCreateSuper failed(ret = %d suoerLanIpset = [%s]).\n", ret, super);
        return ret;
    }
    if ((ret = QN_LanTrustSuperIpsetNameGet(VpnId, LanId, trustSuper, sizeof(trustSuper))) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_LanTrustSuperIpsetNameGet failed(ret = %d).\n", ret);
        return ret;
    }
    if ((ret = Tolerate(QN_RTCIpsetCreateSuperIgnoreExist(trustSuper, 64), -EEXIST)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetCreateSuper failed(ret = %d trustsuperLanIpset = [%s]).\n", ret,
                     trustSuper);
        return ret;
    }
    // The static and validated sets start empty each time the LAN is added.
    struct Flushed {
        int (*Name)(uint32_t, uint32_t, char *, size_t);
        char *Buf;
        uint32_t Size;
        const char *NameFail;
        const char *Label;
    } flushed[] = {
        {QN_LanTrustStaticIpsetNameGet, trust, 1024, "QN_LantruststaticLanIpsetNameGet", "truststaticLanIpset"},
        {QN_LanUndStaticIpsetNameGet, und, 1024, "QN_LanUndStaticIpsetNameGet", "undstaticLanIpset"},
        {QN_LanValidatedIpsetNameGet, validated, 8192, "QN_LanvalidatedIpsetNameGet", "validatedIpset"},
    };
    for (const Flushed &f : flushed) {
        if ((ret = f.Name(VpnId, LanId, f.Buf, QN_IPSET_NAME_BUF_LEN)) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s failed(ret = %d lanId = %u).\n", f.NameFail, ret, LanId);
            return ret;
        }
        if ((ret = Tolerate(QN_RTCIpsetHashNetCreate(f.Buf, f.Size), -EEXIST)) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetHashNetCreate failed(ret = %d %s = [%s]).\n", ret, f.Label,
                         f.Buf);
            return ret;
        }
        if ((ret = QN_RTCIpsetFlush(f.Buf)) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetFlush failed(ret = %d %s = [%s]).\n", ret, f.Label, f.Buf);
            return ret;
        }
    }
    struct Member {
        const char *Super, *Sub, *SubLabel, *SuperLabel;
    };
    const Member members[] = {
        {super, trust, "truststaticLanIpset", "superLanIpset"},
        {super, und, "undstaticLanIpset", "superLanIpset"},
        {trustSuper, trust, "truststaticLanIpset", "trustsuperLanIpset"},
        {trustSuper, validated, "validatedIpset", "trustsuperLanIpset"},
        {site, trust, "truststaticLanIpset", "localSitesuperLanIpset"},
        {site, validated, "validatedIpset", "localSitesuperLanIpset"},
    };
    for (const Member &m : members) {
        if ((ret = Tolerate(QN_RTCIpsetAddSubIpset(m.Super, m.Sub), -EEXIST)) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetAddSubIpset failed(ret = %d %s = [%s] %s = [%s]).\n", ret,
                         m.SubLabel, m.Sub, m.SuperLabel, m.Super);
            return ret;
        }
    }
    // The dynamic-route set keeps what the site-subnet code put there.
    if ((ret = QN_LanDynRtIpsetNameGet(VpnId, LanId, dynRt, sizeof(dynRt))) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_LanDynRtIpsetNameGet failed(ret = %d LanId = [%u]).\n", ret, LanId);
        return ret;
    }
    if ((ret = Tolerate(QN_RTCIpsetHashNetCreate(dynRt, 8192), -EEXIST)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetHashNetCreate failed(ret = %d dynRtLanIpset = [%s]).\n", ret,
                     dynRt);
        return ret;
    }
    const Member dynMembers[] = {
        {super, dynRt, "dynRtLanIpset", "superLanIpset"},
        {trustSuper, dynRt, "dynRtLanIpset", "trustsuperLanIpset"},
        {site, dynRt, "dynRtLanIpset", "sitesuperIpset"},
    };
    for (const Member &m : dynMembers) {
        if ((ret = Tolerate(QN_RTCIpsetAddSubIpset(m.Super, m.Sub), -EEXIST)) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetAddSubIpset failed(ret = %d %s = [%s] %s = [%s]).\n", ret,
                         m.SubLabel, m.Sub, m.SuperLabel, m.Super);
            return ret;
        }
    }
    return 0;
}

int QN_LanIpsetDestroy(uint32_t VpnId, uint32_t LanId)
{
    char site[QN_IPSET_NAME_BUF_LEN], super[QN_IPSET_NAME_BUF_LEN], trustSuper[QN_IPSET_NAME_BUF_LEN];
    char sub[QN_IPSET_NAME_BUF_LEN];
    int ret = QN_LocalSiteSuperIpsetNameGetByVpnId(VpnId, site, sizeof(site));
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_LocalSiteSuperIpsetNameGetByVpnId failed(ret = %d).\n", ret);
        return ret;
    }
    if ((ret = QN_LanSuperIpsetNameGet(VpnId, LanId, super, sizeof(super))) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_LanSuperIpsetNameGet failed(ret = %d).\n", ret);
        return ret;
    }
    if ((ret = QN_LanTrustSuperIpsetNameGet(VpnId, LanId, trustSuper, sizeof(trustSuper))) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_LanTrustSuperIpsetNameGet failed(ret = %d).\n", ret);
        return ret;
    }
    // The LAN's sets leave the VPN's shared set first, so the recursive destroys below take them.
    struct Removed {
        int (*Name)(uint32_t, uint32_t, char *, size_t);
        const char *NameFail;
        const char *Label;
    } removed[] = {
        {QN_LanValidatedIpsetNameGet, "QN_LanvalidatedIpsetNameGet", "validatedIpset"},
        {QN_LanTrustStaticIpsetNameGet, "QN_LanTrustStaticIpsetNameGet", "staticLanIpset"},
        {QN_LanUndStaticIpsetNameGet, "QN_LanUndStaticIpsetNameGet", "staticLanIpset"},
        {QN_LanDynRtIpsetNameGet, "QN_LanDynRtIpsetNameGet", "dynRtLanIpset"},
    };
    for (const Removed &r : removed) {
        if ((ret = r.Name(VpnId, LanId, sub, sizeof(sub))) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s failed(ret = %d lanId = %u).\n", r.NameFail, ret, LanId);
            return ret;
        }
        if ((ret = Tolerate(QN_RTCIpsetDelSubIpset(site, sub), -ENOENT)) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                         "QN_RTCIpsetDelSubIpset failed(ret = %d %s = [%s] sitesuperIpset = [%s]).\n", ret, r.Label,
                         sub, site);
            return ret;
        }
    }
    if ((ret = Tolerate(QN_RTCIpsetDestroySuperRecurse(super), -ENOENT)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetDestroySuperRecurse failed(ret = %d superLanIpset = [%s]).\n", ret,
                     super);
        return ret;
    }
    if ((ret = Tolerate(QN_RTCIpsetDestroySuperRecurse(trustSuper), -ENOENT)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetDestroySuperRecurse failed(ret = %d trustsuperLanIpset = [%s]).\n",
                     ret, trustSuper);
        return ret;
    }
    return 0;
}
