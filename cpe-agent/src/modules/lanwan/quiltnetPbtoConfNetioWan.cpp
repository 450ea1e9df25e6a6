/*
 * Translates the controller's WAN protobuf messages into the fixed-layout records the datapath
 * takes. The main conversion works straight down the item: identity, type and interface name, then
 * option bits, addresses, gateways and DNS, and last the bridge-proxy and MAC-binding groups. It
 * stops at the first value it refuses and returns a negative errno. Option bits are ORed in and
 * absent optional fields are mostly left alone, so the result is right only when the record starts
 * out zeroed. A record must not be used after a non-zero return, because it is then half filled.
 */
#include "cpe-agent/src/modules/lanwan/quiltnetPbtoConfNetioWan.h"

#include <errno.h>
#include <string.h>
#include <sys/types.h>

#include "cpe-agent/src/base/agent_addr_conv.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentWan.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_sqlite.h"
#include "tessel/common/qn_safe_str.h"

namespace {

// Bounds the indices written into DnsIp and DnsIp6; the copy loops have no check of their own.
constexpr uint32_t kWanDnsMax = 2;
// The datapath keeps this much of the MTU free whatever the controller asks, as long as the
// asked value fits in 16 bits.
constexpr uint16_t kWanMtuReserve = 16;

// Passes the converter's code through unchanged. Errors are negative errno values, hence the sign
// flip before strerror.
int Ipv6(const ProtobufCBinaryData &Pb, QN_IN6_ADDR *Out)
{
    int ret = QN_GetIpv6AddrFromIpv6Pb(&Pb, Out);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ipv6 addr from ipv6 protobuf failed(%d:%s)\n", -ret, strerror(-ret));
    return ret;
}

// An optional protobuf boolean counts as on only when it is both present and true, so an absent
// field reads as off whatever its value member holds.
bool Set(protobuf_c_boolean Has, protobuf_c_boolean Value)
{
    return Has && Value;
}

} // namespace

// Both counts are checked before the first write, so an oversized list of either family leaves the
// record untouched. A bad IPv6 server, in contrast, returns with the IPv4 servers and any earlier
// IPv6 ones already stored.
int _QN_PbToConfNetioWanDns(const WanItem *WanPb, QN_CONF_WAN_COMMON *WanCommConf)
{
    if (WanPb == nullptr || WanCommConf == nullptr)
        return -EINVAL;
    if (WanPb->n_dns > kWanDnsMax || WanPb->n_ipv6dns > kWanDnsMax)
        return -EOVERFLOW;
    for (size_t i = 0; i < WanPb->n_dns; i++)
        WanCommConf->DnsIp[i] = WanPb->dns[i];
    for (size_t i = 0; i < WanPb->n_ipv6dns; i++) {
        int ret = Ipv6(WanPb->ipv6dns[i], &WanCommConf->DnsIp6[i]);
        if (ret != 0)
            return ret;
    }
    return 0;
}

int _QN_PbToConfNetioWanMac(const char *ColonHexMacStrPb, uint8_t *MacArr, size_t MacArrSize)
{
    // The size is tested before the parser runs, so a too-short output array is never handed to
    // it.
    if (MacArrSize < QN_MAC_ADDR_LEN) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "the target data-struct is invaid. %zu is eq %d\n", MacArrSize,
                     QN_MAC_ADDR_LEN);
        return -EINVAL;
    }
    // A null text becomes an empty one, which keeps strlen and the %s in the log valid and leaves
    // the verdict to the parser.
    const char *text = ColonHexMacStrPb != nullptr ? ColonHexMacStrPb : "";
    int ret = QN_FormatMacHexStrToArray(text, strlen(text), MacArr, MacArrSize);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "the mac(%s) format is error\n", text);
    return ret;
}

int QN_PbToConfNetioWan(const WanItem *WanPb, QN_CONF_WAN *WanConf, int32_t *IsHistoryPersistentPtr)
{
    if (WanPb == nullptr || WanPb->wantable == nullptr || WanConf == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s %d: wantable is null!\n", __func__, __LINE__);
        return -EINVAL;
    }
    const WanTable *t = WanPb->wantable;
    QN_CONF_WAN_COMMON *c = &WanConf->CommConf;
    // Tested before the cast to a byte: an id of 256 would otherwise become 0 and name another
    // WAN.
    if (t->id > UINT8_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s %d: WanId(%u) is over uint8_t !\n", __func__, __LINE__, t->id);
        return -EINVAL;
    }
    c->WanId = static_cast<uint8_t>(t->id);
    if (WanPb->has_vpnid)
        c->VpnId = WanPb->vpnid;
    if (t->wantype >= WAN_TYPE_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s %d: wantype (%u) is inval!\n", __func__, __LINE__, t->wantype);
        return -EINVAL;
    }
    // A missing shaper id is tolerated with a warning, and ShaperId then keeps the zero of the
    // fresh record.
    if (WanPb->has_shaperid)
        c->ShaperId = static_cast<uint8_t>(WanPb->shaperid & 0xFFU);
    else
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Lack of shaper id in wan protobuf\n");
    QN_ConfWanSetType(c, static_cast<uint8_t>(t->wantype));

    const char *ifname = t->ifname != nullptr ? t->ifname : "";
    // A return equal to the buffer size signals truncation. The field holds 15 characters and the
    // terminator, so a 15-character name passes and a 16-character one is refused.
    if (QN_SafeStrCopy(WanConf->PhyIfName, sizeof(WanConf->PhyIfName), ifname) == sizeof(WanConf->PhyIfName)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to get real name by %s, ret = %d\n", ifname, -EOVERFLOW);
        return -EOVERFLOW;
    }

    // These steps can set a bit but never clear one, so a bit left over from an earlier use of the
    // record would survive a false or absent field.
    if (Set(t->has_asdefaultroute, t->asdefaultroute))
        c->TypeBits |= QN_CONF_WAN_BIT_SYS_ROUTE;
    if (Set(t->has_minusage, t->minusage))
        c->TypeBits |= QN_CONF_WAN_BIT_MIN_USAGE;
    if (Set(t->has_exclusivemode, t->exclusivemode))
        c->Flags |= QN_CONF_WAN_BIT_EXCLUSIVE;
    if (Set(t->has_backupflag, t->backupflag))
        c->Flags |= QN_CONF_WAN_BIT_BACKUP;
    if (Set(t->has_multisubinterface, t->multisubinterface))
        c->Flags |= QN_CONF_WAN_BIT_MULTI_SUBIF;

    // The asked value is range-checked but not stored: 100 and 60000 both end as 16 in the record,
    // while 65536 refuses the item.
    if (t->has_mtureserve && t->mtureserve > UINT16_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Too big mtureserve %u\n", t->mtureserve);
        return -EINVAL;
    }
    c->MtuReserveSpace = kWanMtuReserve;

    // With persistence off, neither the flag bit nor the caller's output is touched, so the caller
    // has to preset the output.
    if (QN_IsOrchPersistentConfEnable()) {
        if (Set(WanPb->has_persistentflag, WanPb->persistentflag))
            c->Flags |= QN_CONF_WAN_BIT_PERSISTENT;
        if (WanPb->has_historypersistent && IsHistoryPersistentPtr != nullptr)
            *IsHistoryPersistentPtr = WanPb->historypersistent ? 1 : 0;
    }

    if (t->masterip != nullptr) {
        c->MasterIp = t->masterip->ip;
        // A prefix beyond 32 would become the interface's mask when the WAN is recovered; the
        // bridge proxy's is refused the same way.
        if (t->masterip->mask > 32) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "WanPb->wantable->masterip->mask %u is overflow\n", t->masterip->mask);
            return -EINVAL;
        }
        c->MasterIpMask = static_cast<uint8_t>(t->masterip->mask);
    }
    if (t->ipv6masterip != nullptr) {
        // The prefix arrives as a byte and may be anything up to 255, so 129 to 255 are refused
        // here after a successful conversion.
        int ret = QN_GetIpv6AddrAndMaskFromIpv6CidrPb(t->ipv6masterip, &c->MasterIp6, &c->MasterIp6Mask);
        if (ret == 0 && c->MasterIp6Mask > 128)
            ret = -EINVAL;
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ipv6 addr and mask from ipv6 protobuf failed(%d:%s)\n", -ret,
                         strerror(-ret));
            return ret;
        }
    }
    c->GwIp = t->has_gatewayip ? t->gatewayip : 0;
    if (t->has_ipv6gatewayip) {
        int ret = Ipv6(t->ipv6gatewayip, &c->GwIp6);
        if (ret != 0)
            return ret;
    }
    // Must stay below both gateway assignments: the control-flow gateways are copies, and copying
    // earlier would pick up zeros.
    c->CtrlFlowGwIp = c->GwIp;
    c->CtrlFlowGwIp6 = c->GwIp6;
    if (t->orchconnection)
        c->TypeBits |= QN_CONF_WAN_BIT_ORCH;
    if (t->priority > UINT8_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invaild WanPb->wantable->priority : %u\n", t->priority);
        return -EINVAL;
    }
    c->Priority = static_cast<uint8_t>(t->priority);

    if (WanPb->n_dns != 0 || WanPb->n_ipv6dns != 0) {
        int ret = _QN_PbToConfNetioWanDns(WanPb, c);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "DNS convert failed!\n");
            return ret;
        }
    }

    // The proxy fields are ignored unless the feature is switched on, and each is optional by
    // itself. A prefix of 33 gives -EOVERFLOW here, while the master address's prefix of 33 gives
    // -EINVAL.
    if (Set(t->has_enablebridgeproxy, t->enablebridgeproxy)) {
        if (t->has_bridgeproxyip)
            c->ProxyIp = t->bridgeproxyip;
        if (t->has_bridgeproxymask) {
            if (t->bridgeproxymask > 32) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "WanPb->wantable->bridgeproxymask %u is overflow\n",
                             t->bridgeproxymask);
                return -EOVERFLOW;
            }
            c->ProxyIpMask = static_cast<uint8_t>(t->bridgeproxymask);
        }
        if (t->has_ipv6bridgeproxyip) {
            int ret = Ipv6(t->ipv6bridgeproxyip, &c->ProxyIp6);
            if (ret != 0)
                return ret;
        }
        if (t->has_ipv6bridgeproxymask) {
            if (t->ipv6bridgeproxymask > 128) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "WanPb->wantable->ipv6bridgeproxymask %u is overflow\n",
                             t->ipv6bridgeproxymask);
                return -EOVERFLOW;
            }
            c->ProxyIp6Mask = static_cast<uint8_t>(t->ipv6bridgeproxymask);
        }
        if (t->has_bridgeintfip)
            c->BridgeIntfIp = t->bridgeintfip;
        if (t->has_ipv6bridgeintfip) {
            int ret = Ipv6(t->ipv6bridgeintfip, &c->BridgeIntfIp6);
            if (ret != 0)
                return ret;
        }
    }

    // Binding is flagged even when the item carries no MAC text; the matching array then stays
    // zero. A text that is present but malformed refuses the whole item.
    if (Set(t->has_enablebindmac, t->enablebindmac)) {
        c->TypeBits |= QN_CONF_WAN_BIT_BIND_MAC;
        if (t->gatewaymac != nullptr) {
            int ret = _QN_PbToConfNetioWanMac(t->gatewaymac, c->GwMac, sizeof(c->GwMac));
            if (ret != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "the mac gatewaymac is error %s\n", t->gatewaymac);
                return ret;
            }
        }
        if (t->proxymac != nullptr) {
            int ret = _QN_PbToConfNetioWanMac(t->proxymac, c->ProxyMac, sizeof(c->ProxyMac));
            if (ret != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "the proxymac format is error %s\n", t->proxymac);
                return ret;
            }
        }
    }
    return 0;
}

int QN_PbToConfNetioWanSubIf(const WanSetSubInterface *WanSubIfPb, QN_CONF_WAN_SUBIF *WanSubIfConf)
{
    if (WanSubIfPb == nullptr || WanSubIfConf == nullptr)
        return -EINVAL;
    WanSubIfConf->WanId = static_cast<uint8_t>(WanSubIfPb->wanid & 0xFFU);
    // A missing name is stored as an empty one and accepted, as in the main conversion.
    const char *ifname = WanSubIfPb->ifname != nullptr ? WanSubIfPb->ifname : "";
    if (QN_SafeStrCopy(WanSubIfConf->PhyIfName, sizeof(WanSubIfConf->PhyIfName), ifname) ==
        sizeof(WanSubIfConf->PhyIfName)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "the ifname is truncated, name : %s over %zd\n", WanSubIfConf->PhyIfName,
                     static_cast<ssize_t>(sizeof(WanSubIfConf->PhyIfName)));
        return -EOVERFLOW;
    }
    return 0;
}
