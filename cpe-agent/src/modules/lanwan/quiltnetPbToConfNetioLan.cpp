/*
 * Converts one LAN item of the controller into the datapath record and the RTC record that hang
 * off the same LanConf. The interface name and ids come first because the ipset names are built
 * from them, then the flags, then the subnet lists. Subnets come either from the plain network
 * list or from the route items; the latter are walked twice, once to count and once to fill, and
 * each array is then cut to the entries really appended. An error in the subnet step frees both
 * arrays but leaves the RTC record attached to LanConf.
 */
#include "cpe-agent/src/modules/lanwan/quiltnetPbToConfNetioLan.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "cpe-agent/src/base/agent_addr_conv.h"
#include "cpe-agent/src/core/agent_msg_trace.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentLanConfList.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentLanIpset.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_sqlite.h"

namespace {

// "255.255.255.255/32" and its NUL.
constexpr size_t kIpv4TextLen = 19;

// How many more ZeroAlloc calls may succeed; a negative value means no limit. With 1, the next
// call succeeds and lowers it to 0, and later calls return null until it is set again.
std::atomic<int> s_AllocBudget{-1};

// The memory comes back zeroed, so entry fields that the fill code does not write read as 0.
void *ZeroAlloc(size_t Num, size_t Size)
{
    int left = s_AllocBudget.load();
    if (left == 0)
        return nullptr;
    if (left > 0)
        s_AllocBudget.store(left - 1);
    return calloc(Num, Size);
}

// The pointers are cleared after the free, so releasing the same record again does no harm.
void FreeSubnets(QN_RTC_CONF_LAN *Rtc)
{
    if (Rtc == nullptr)
        return;
    free(Rtc->TrustSubnet);
    free(Rtc->UndSubnet);
    Rtc->TrustSubnet = nullptr;
    Rtc->UndSubnet = nullptr;
}

// Only the arrays go: the record itself stays reachable through LanConf, whose holder still has it
// to release.
int Fail(QN_RTC_CONF_LAN *Rtc, int Ret)
{
    FreeSubnets(Rtc);
    return Ret;
}

// An IPv4 item without an address or a CIDR has no text; it is skipped rather than read as
// whatever text the item before it left behind.
bool Ipv4HasText(const IpType *Ip)
{
    // The two forms are alternatives; when both are present, has_ip decides how the mask is
    // obtained in Ipv4ItemToIpMask.
    return Ip->has_ip || Ip->cidr != nullptr;
}

// 0, or -22 when the text cannot be made (a CIDR mask above 32).
int Ipv4ItemToIpMask(const IpType *Ip, uint32_t *Addr, uint8_t *Mask)
{
    // The item goes through its text form, so that one parser yields both address and mask.
    char text[kIpv4TextLen] = {0};
    int ret = QN_GetIPStrByIPtype(Ip, text, sizeof(text));
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ip string by iptype failed(%d:%s)\n", -ret, strerror(-ret));
        return -EINVAL;
    }
    *Addr = 0;
    *Mask = 0;
    QN_GetIPNumByIPStr(Addr, Mask, text, strlen(text));
    // The text of a CIDR of mask 0 has no "/0" and reads back as a host: keep the CIDR's mask.
    if (!Ip->has_ip)
        *Mask = static_cast<uint8_t>(Ip->cidr->mask);
    return 0;
}

// Shrinks an array to its appended count (freeing it when nothing was appended): 0 or -12.
int Shrink(QN_CONF_IP_MASK **Array, uint32_t *Num, size_t Appended, size_t Allocated, const char *What)
{
    // Also covers 0 of 0, where the array was never allocated and stays null.
    if (Appended >= Allocated) {
        *Num = static_cast<uint32_t>(Appended);
        return 0;
    }
    if (Appended == 0) {
        // Everything was skipped: a null array with count 0 stands for an empty list, and no
        // zero-sized block is asked for.
        free(*Array);
        *Array = nullptr;
        *Num = 0;
        return 0;
    }
    // With 5 allocated and 2 dropped as duplicates, a block of 3 is made and the count becomes 3.
    // If this allocation fails, the old array is still in place, and the caller's error path frees
    // it.
    QN_CONF_IP_MASK *exact = static_cast<QN_CONF_IP_MASK *>(ZeroAlloc(Appended, sizeof(QN_CONF_IP_MASK)));
    if (exact == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for rtc lan conf %s failed, %sCnt:%zu\n", What,
                     strcmp(What, "TrustSubnet") == 0 ? "trustSubnet" : "undSubnet", Appended);
        return -ENOMEM;
    }
    memcpy(exact, *Array, Appended * sizeof(QN_CONF_IP_MASK));
    free(*Array);
    *Array = exact;
    *Num = static_cast<uint32_t>(Appended);
    return 0;
}

// The plain network list: every item in order, nothing de-duplicated.
int NetlistToTrust(const LanItem *Lan, QN_RTC_CONF_LAN *Rtc)
{
    if (Lan->n_netlist == 0)
        return 0;
    Rtc->TrustSubnet = static_cast<QN_CONF_IP_MASK *>(ZeroAlloc(Lan->n_netlist, sizeof(QN_CONF_IP_MASK)));
    if (Rtc->TrustSubnet == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Alloc memory failed\n");
        return -ENOMEM;
    }
    // Provisional: this counts the allocated slots, and Shrink replaces it with the number of
    // entries appended.
    Rtc->TrustSubnetNum = static_cast<uint32_t>(Lan->n_netlist);
    size_t appended = 0;
    for (size_t i = 0; i < Lan->n_netlist; i++) {
        const IpType *ip = Lan->netlist[i];
        if (ip == nullptr || !Ipv4HasText(ip)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Lan netlist [%zu] has neither ip nor cidr, skipped\n", i);
            continue;
        }
        uint32_t addr = 0;
        uint8_t mask = 0;
        int ret = Ipv4ItemToIpMask(ip, &addr, &mask);
        if (ret != 0)
            return ret;
        // The index moves only for items that are kept, so skipped ones leave no gap. IpType 0
        // marks an IPv4 entry, 1 an IPv6 one.
        QN_CONF_IP_MASK *e = &Rtc->TrustSubnet[appended++];
        e->Ip = addr;
        e->IpType = 0;
        e->Mask = mask;
    }
    return Shrink(&Rtc->TrustSubnet, &Rtc->TrustSubnetNum, appended, Lan->n_netlist, "TrustSubnet");
}

// A route item without a subnet type counts as trusted. Both passes of RoutesToSubnets must sort
// items by these same two tests, or the fill could run past the counted size.
bool IsTrustKind(const LanRouteConf *R)
{
    return !R->has_subnettype || R->subnettype == QN_TRUST_SUBNET;
}

// Needs the type to be given explicitly; an item of a third type matches neither test and is
// ignored in both passes.
bool IsUndKind(const LanRouteConf *R)
{
    return R->has_subnettype && R->subnettype == QN_UND_SUBNET;
}

// Appends the item's networks to Array, which must have room for all of them: there is no bounds
// check here, the counting pass guarantees the space. Array may be null only when the matching
// lists are empty, as then no entry is written.
int FillRouteItem(const LanRouteConf *R, QN_CONF_IP_MASK *Array, size_t *Appended)
{
    if (R->addrtype == QN_NET_ADDR_IPV4) {
        for (size_t j = 0; j < R->n_ipv4netlist; j++) {
            const IpType *ip = R->ipv4netlist[j];
            if (ip == nullptr) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Lan ipv4 netlist is null\n");
                return -EINVAL;
            }
            if (!Ipv4HasText(ip)) {
                QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Lan ipv4 netlist [%zu] has neither ip nor cidr, skipped\n", j);
                continue;
            }
            uint32_t addr = 0;
            uint8_t mask = 0;
            int ret = Ipv4ItemToIpMask(ip, &addr, &mask);
            if (ret != 0)
                return ret;
            // Array gathers all route items of one kind, so this drops repeats across items as
            // well as within one. The same network in both the trusted and the other array is kept
            // in each, and the same address with another mask is a separate entry.
            if (_QN_LanIsIpv4SubnetExist(Array, *Appended, addr, mask))
                continue;
            QN_CONF_IP_MASK *e = &Array[(*Appended)++];
            e->Ip = addr;
            e->IpType = 0;
            e->Mask = mask;
        }
        return 0;
    }
    // Any address type other than IPv4 is read as IPv6, just as the counting pass does.
    for (size_t j = 0; j < R->n_ipv6netlist; j++) {
        const Ipv6Type *ip6 = R->ipv6netlist[j];
        if (ip6 == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Lan ipv6 netlist is null\n");
            return -EINVAL;
        }
        if (!ip6->has_ipv6 && ip6->ipv6cidr == nullptr)
            continue;
        QN_IN6_ADDR addr;
        // All 16 bytes are compared and copied below, so none may be left undefined.
        memset(&addr, 0, sizeof(addr));
        uint8_t mask = 0;
        int ret = QN_GetIpv6WithMaskByIpv6Type(ip6, &addr, &mask);
        // The converter takes any prefix that fits a byte; the IPv4 list refuses one beyond 32.
        if (ret == 0 && mask > 128)
            ret = -EINVAL;
        // A prefix of 128 passes, 129 ends the conversion with -22; whatever the converter's own
        // code was, the caller sees -22.
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ipv6 with mask by iptype failed(%d:%s)\n", EINVAL, strerror(EINVAL));
            return -EINVAL;
        }
        if (_QN_LanIsIpv6SubnetExist(Array, *Appended, reinterpret_cast<const uint8_t *>(&addr), mask))
            continue;
        QN_CONF_IP_MASK *e = &Array[(*Appended)++];
        memcpy(&e->Ip6, &addr, sizeof(addr));
        e->IpType = 1;
        e->Mask = mask;
    }
    return 0;
}

int RoutesToSubnets(const LanItem *Lan, QN_CONF_LAN *Dp, QN_RTC_CONF_LAN *Rtc)
{
    if (Lan->lanrouteconf == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "lan route conf is null\n");
        return -EINVAL;
    }
    // Upper bounds, not final counts: items without an address and duplicates are included here
    // and dropped by the fill.
    size_t trustCnt = 0;
    size_t undCnt = 0;
    for (size_t i = 0; i < Lan->n_lanrouteconf; i++) {
        const LanRouteConf *r = Lan->lanrouteconf[i];
        if (r == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "lan route conf [%zu] is null\n", i);
            return -EINVAL;
        }
        size_t *cnt = IsTrustKind(r) ? &trustCnt : IsUndKind(r) ? &undCnt : nullptr;
        // Leaves before the next hop is looked at, so an item of an unknown kind does not change
        // it.
        if (cnt == nullptr)
            continue;
        if (r->addrtype == QN_NET_ADDR_IPV4) {
            *cnt += r->n_ipv4netlist;
            // The record has one next hop per address family, so the last item that carries one
            // wins.
            if (r->has_ipv4nexthop)
                Dp->CommConf.Nexthop = r->ipv4nexthop;
        } else {
            *cnt += r->n_ipv6netlist;
            if (r->has_ipv6nexthop) {
                QN_IN6_ADDR hop;
                memset(&hop, 0, sizeof(hop));
                int ret = QN_GetIpv6AddrFromIpv6Pb(&r->ipv6nexthop, &hop);
                if (ret != 0) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ipv6 addr from ipv6 protobuf failed(%d:%s)\n", -ret,
                                 strerror(-ret));
                    return -EINVAL;
                }
                memcpy(&Dp->CommConf.Nexthop6, &hop, sizeof(hop));
            }
        }
    }
    Rtc->TrustSubnetNum = static_cast<uint32_t>(trustCnt);
    Rtc->UndSubnetNum = static_cast<uint32_t>(undCnt);
    // A route item may carry a next hop and no networks; the next hop has been stored by now, and
    // no array is needed.
    if (trustCnt == 0 && undCnt == 0)
        return 0;
    if (trustCnt != 0) {
        Rtc->TrustSubnet = static_cast<QN_CONF_IP_MASK *>(ZeroAlloc(trustCnt, sizeof(QN_CONF_IP_MASK)));
        if (Rtc->TrustSubnet == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for rtc lan conf TrustSubnet failed\n");
            return -ENOMEM;
        }
    }
    if (undCnt != 0) {
        Rtc->UndSubnet = static_cast<QN_CONF_IP_MASK *>(ZeroAlloc(undCnt, sizeof(QN_CONF_IP_MASK)));
        if (Rtc->UndSubnet == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for rtc lan conf UndSubnet failed\n");
            return -ENOMEM;
        }
    }
    // Each kind has its own append position, which runs on from one route item to the next.
    size_t trustApp = 0;
    size_t undApp = 0;
    for (size_t i = 0; i < Lan->n_lanrouteconf; i++) {
        const LanRouteConf *r = Lan->lanrouteconf[i];
        int ret = 0;
        if (IsTrustKind(r))
            ret = FillRouteItem(r, Rtc->TrustSubnet, &trustApp);
        else if (IsUndKind(r))
            ret = FillRouteItem(r, Rtc->UndSubnet, &undApp);
        if (ret != 0)
            return ret;
    }
    // If the second Shrink fails, the first array has already been cut down and is still owned by
    // Rtc, so the caller's Fail releases both.
    int ret = Shrink(&Rtc->TrustSubnet, &Rtc->TrustSubnetNum, trustApp, trustCnt, "TrustSubnet");
    if (ret != 0)
        return ret;
    return Shrink(&Rtc->UndSubnet, &Rtc->UndSubnetNum, undApp, undCnt, "UndSubnet");
}

// Arguments are VPN id, LAN id, output buffer and its size. Both ids have the same type, so the
// compiler would not notice them swapped.
typedef int (*NAME_FN)(uint32_t, uint32_t, char *, size_t);

} // namespace

// Limits the subnet arrays, their shrunk copies and the RTC record; the message text buffer is
// allocated outside this budget. A Budget of 0 makes the very next counted allocation fail, -1
// lifts the limit.
void _QN_PbToConfNetioLanSetAllocBudget(int Budget)
{
    s_AllocBudget.store(Budget);
}

// Linear search for an exact match of family, address and mask; a wider network that contains the
// address does not count. A null array holds nothing.
int _QN_LanIsIpv4SubnetExist(const QN_CONF_IP_MASK *Subnet, size_t SubnetCnt, uint32_t Ipv4, uint8_t Mask)
{
    for (size_t i = 0; Subnet != nullptr && i < SubnetCnt; i++)
        if (Subnet[i].IpType == 0 && Subnet[i].Mask == Mask && memcmp(&Subnet[i].Ip, &Ipv4, sizeof(Ipv4)) == 0)
            return 1;
    return 0;
}

// Ipv6Addr must point to 16 bytes; a null one is reported as not found.
int _QN_LanIsIpv6SubnetExist(const QN_CONF_IP_MASK *Subnet, size_t SubnetCnt, const uint8_t *Ipv6Addr, uint8_t Mask)
{
    for (size_t i = 0; Subnet != nullptr && Ipv6Addr != nullptr && i < SubnetCnt; i++)
        if (Subnet[i].IpType == 1 && Subnet[i].Mask == Mask &&
            memcmp(&Subnet[i].Ip6, Ipv6Addr, sizeof(QN_IN6_ADDR)) == 0)
            return 1;
    return 0;
}

// Flags are only ORed in and optional fields are written only when the item has them, so LanConf
// should come in zeroed or old values remain. Its two pointers may be null or already set: buffers
// that are present are reused. On failure the fields filled so far stay, and what was attached to
// LanConf remains the caller's to free.
int QN_PbToConfNetioLan(const LanItem *Lan, QN_RTC_NETIO_CONF_LAN *LanConf, uint32_t *IsHistoryPersistentPtr)
{
    if (Lan == nullptr || LanConf == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "LanItem is null!\n");
        return -EINVAL;
    }
    QN_CONF_LAN *dp = &LanConf->DpLanConf;
    // The size includes the NUL, so a name as long as the buffer is refused. A missing name gives
    // the same -75.
    if (Lan->ifname == nullptr || strlen(Lan->ifname) >= sizeof(dp->PhyIfName)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Lan->ifname is null!\n");
        return -EOVERFLOW;
    }
    memcpy(dp->PhyIfName, Lan->ifname, strlen(Lan->ifname) + 1);
    // The record's id has 16 bits; 65536 would otherwise become LAN 0 and lend its ipset names to
    // the wrong LAN.
    if (Lan->id > 65535) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Lan->id is overflow!\n");
        return -EOVERFLOW;
    }
    dp->CommConf.Id = static_cast<uint16_t>(Lan->id);
    dp->CommConf.VpnId = Lan->has_vpnid ? Lan->vpnid : 0;

    // The text form of the message is optional: if it cannot be allocated or made, the conversion
    // goes on, with an empty string when there is a buffer.
    if (LanConf->LanPbMsgStr == nullptr)
        LanConf->LanPbMsgStr = static_cast<char *>(calloc(1, QN_LAN_PB_MSG_STR_LEN));
    if (LanConf->LanPbMsgStr == nullptr ||
        QN_TransProtobuf2MsgStr(&Lan->base, LanConf->LanPbMsgStr, QN_LAN_PB_MSG_STR_LEN) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Failed to convert Lan pb conf to string\n");
        if (LanConf->LanPbMsgStr != nullptr)
            LanConf->LanPbMsgStr[0] = '\0';
    }

    // Pairs each name function with its output field and the field's name for the log. Each output
    // must hold QN_CONF_IPSET_NAME_LEN bytes, as the loop passes that size for all of them.
    struct {
        NAME_FN Fn;
        char *Out;
        const char *Field;
    } names[] = {
        {QN_LanTrustStaticIpsetNameGet, dp->IpsetTrustLocalSubnet, "IpsetTrustLocalSubnet"},
        {QN_LanUndStaticIpsetNameGet, dp->IpsetUndLocalSubnet, "IpsetUndLocalSubnet"},
        {QN_LanValidatedIpsetNameGet, dp->IpsetValidatedLocalSubnet, "IpsetValidatedLocalSubnet"},
        {QN_LanDynRtIpsetNameGet, dp->IpsetDynRoute, "IpsetDynRoute"},
        {QN_LanSuperIpsetNameGet, dp->IpsetLanSuper, "IpsetLanSuper"},
    };
    for (const auto &n : names) {
        int ret = n.Fn(dp->CommConf.VpnId, dp->CommConf.Id, n.Out, QN_CONF_IPSET_NAME_LEN);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "get LanConf->%s failed(ret = %d).\n", n.Field, ret);
            return ret;
        }
    }

    uint8_t *flags = &dp->CommConf.Flags;
    if (Lan->has_l2 && Lan->l2)
        *flags |= QN_CONF_LAN_FLAG_L2LAN;
    // With the feature off, both persistence settings are ignored and the caller's history value
    // is not written, so the caller must initialise it.
    if (QN_IsOrchPersistentConfEnable()) {
        if (Lan->has_persistentflag && Lan->persistentflag)
            *flags |= QN_CONF_LAN_FLAG_PERSISTENT;
        if (Lan->has_historypersistent && IsHistoryPersistentPtr != nullptr)
            *IsHistoryPersistentPtr = Lan->historypersistent ? 1 : 0;
    }
    if (Lan->has_vswitchid)
        dp->CommConf.VSwitchId = static_cast<uint8_t>(Lan->vswitchid & 0xff);
    if (Lan->has_virtual_ && Lan->virtual_)
        *flags |= QN_CONF_LAN_FLAG_VIRTUAL;

    // Attached to LanConf as soon as it exists, before the lists are filled, so a later error
    // cannot lose it.
    QN_RTC_CONF_LAN *rtc = static_cast<QN_RTC_CONF_LAN *>(LanConf->RtcLanConf);
    if (rtc == nullptr) {
        rtc = static_cast<QN_RTC_CONF_LAN *>(ZeroAlloc(1, sizeof(QN_RTC_CONF_LAN)));
        if (rtc == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Alloc memory failed\n");
            return -ENOMEM;
        }
        LanConf->RtcLanConf = rtc;
    }
    // Route items take precedence: as soon as there is one, the plain network list is not read at
    // all.
    int ret = Lan->n_lanrouteconf == 0 ? NetlistToTrust(Lan, rtc) : RoutesToSubnets(Lan, dp, rtc);
    if (ret != 0)
        return Fail(rtc, ret);

    if (Lan->has_macfilterid)
        dp->CommConf.MacFilterId = static_cast<uint8_t>(Lan->macfilterid & 0xff);
    return 0;
}
