// The tunnel's virtual address and the two rules per family that make it work: SNAT of what
// goes into tunnel connections, DNAT of what arrives from peer sites to the WAN's address.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/time.h>

#include <atomic>

#include "qnconn/netio/netio_tables.h"
#include "qnconn/netio/netio_upcalls.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mem.h"

namespace {

#define VIP_WARN(...) QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_WARN, __VA_ARGS__)

std::atomic<uint32_t> s_VirtualIp{0};
QN_IN6_ADDR s_VirtualIp6 = {}; // written under s_Vip6Lock
std::atomic<int> s_VirtualIpMemModId{-1};
std::atomic<uint32_t> s_OldLocalIp{0};
QN_IN6_ADDR s_OldLocalIp6 = {}; // the local IPv6 address of the last re-targeting; under s_Vip6Lock
std::atomic_flag s_Vip6Lock = ATOMIC_FLAG_INIT;

constexpr uint32_t kRuleId4 = 20U | 0x80000000U;
constexpr uint32_t kRuleId6 = 21U | 0x80000000U;

QN_IN6_ADDR LoadVip6(void)
{
    while (s_Vip6Lock.test_and_set(std::memory_order_acquire)) {
    }
    QN_IN6_ADDR v = s_VirtualIp6;
    s_Vip6Lock.clear(std::memory_order_release);
    return v;
}

void StoreVip6(const QN_IN6_ADDR &V)
{
    while (s_Vip6Lock.test_and_set(std::memory_order_acquire)) {
    }
    s_VirtualIp6 = V;
    s_Vip6Lock.clear(std::memory_order_release);
}

QN_IN6_ADDR LoadOldLocal6(void)
{
    while (s_Vip6Lock.test_and_set(std::memory_order_acquire)) {
    }
    QN_IN6_ADDR v = s_OldLocalIp6;
    s_Vip6Lock.clear(std::memory_order_release);
    return v;
}

void StoreOldLocal6(const QN_IN6_ADDR &V)
{
    while (s_Vip6Lock.test_and_set(std::memory_order_acquire)) {
    }
    s_OldLocalIp6 = V;
    s_Vip6Lock.clear(std::memory_order_release);
}

bool IsZero6(const QN_IN6_ADDR &A)
{
    static const QN_IN6_ADDR kZero = {};
    return memcmp(&A, &kZero, sizeof(kZero)) == 0;
}

void WarnDnat6(int Ret, const QN_IN6_ADDR &Vip6, const QN_IN6_ADDR &Local)
{
    const uint8_t *v = Vip6.In6.U6Addr8, *l = Local.In6.U6Addr8;
    VIP_WARN("Update DNAT rule for virtual & local ip6 failed: ret=%d, "
             "virtual-ip6=%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x "
             "local-ip6=%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x.\n",
             Ret, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15],
             l[0], l[1], l[2], l[3], l[4], l[5], l[6], l[7], l[8], l[9], l[10], l[11], l[12], l[13], l[14], l[15]);
}

int Config(QN_CONF_RULE *Rule, uint8_t Table, const char *What)
{
    struct timeval tv;
    Rule->TimeStamp = gettimeofday(&tv, nullptr) == 0 ? static_cast<uint64_t>(tv.tv_sec) : 0;
    int ret = QN_NetIoUpcalls()->RuleConfig(Rule, 0, Table);
    if (ret < 0)
        VIP_WARN("QN mobile Virtual IP %s Rule configuration failed: err=%d.\n", What, ret);
    return ret;
}

QN_CONF_RULE *NewRule(uint8_t Table, bool V6)
{
    int mod = s_VirtualIpMemModId.load(std::memory_order_acquire);
    QN_CONF_RULE *r = static_cast<QN_CONF_RULE *>(QN_MemZeroAlloc_NoTrace(mod, sizeof(QN_CONF_RULE), 0));
    if (r == nullptr) {
        VIP_WARN("No memory for QN_CONF_RULE.\n");
        return nullptr;
    }
    r->OpType = 0;
    r->Table = 0;
    r->Zone = 0;
    r->Id = V6 ? kRuleId6 : kRuleId4;
    r->Flags = QN_CONF_RULE_REVAL | QN_CONF_RULE_L2 | QN_CONF_RULE_L3;
    r->Actions.NatInfo.IpType = V6 ? 1 : 0;
    r->Actions.NatInfo.IpNum = 1;
    if (Table == QN_RULE_TABLE_SNAT) {
        r->Match.OutPortNum = 2;
        r->Match.OutPort[0].Type = QN_CONF_DP_IF_TYPE_QNCONN_C2C;
        r->Match.OutPort[1].Type = QN_CONF_DP_IF_TYPE_QNCONN_C2P;
        r->Match.DstIpNum = 1;
        r->Match.Dst.Ip[0].IpType = V6 ? 1 : 0;
        r->Match.Dst.Ip[0].Mask = 0;
        r->Actions.Flags |= QN_CONF_RULE_ACTION_SNAT;
    } else {
        r->Match.InPortNum = 1;
        r->Match.InPort[0].Type = QN_CONF_DP_IF_TYPE_QNCONN_C2C;
        r->Match.DstIpNum = 1;
        r->Match.Dst.Ip[0].IpType = V6 ? 1 : 0;
        r->Match.Dst.Ip[0].Mask = V6 ? 128 : 32;
        r->Actions.Flags |= QN_CONF_RULE_ACTION_DNAT;
    }
    return r;
}

void FreeRule(QN_CONF_RULE *R)
{
    QN_MemFree_NoTrace(s_VirtualIpMemModId.load(std::memory_order_acquire), R);
}

} // namespace

int QN_NetIoVirtualIpInit(void)
{
    int id = QN_MemModRegister("memmod_virtual_ip", sizeof("memmod_virtual_ip") - 1);
    if (id < 0) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Virtual ip memory module register error!\n");
        return -ENOMEM;
    }
    s_VirtualIpMemModId.store(id, std::memory_order_release);
    return 0;
}

void QN_NetIoVirtualIpExit(void)
{
    // The DNAT rule made for the last local address goes with the rule tables: the next start
    // makes it again, also for the same address.
    s_OldLocalIp.store(0, std::memory_order_release);
    int id = s_VirtualIpMemModId.exchange(-1, std::memory_order_acq_rel);
    if (id >= 0)
        QN_MemModUnRegister(id);
}

uint32_t QN_NetIoVirtualIpGet(void)
{
    return s_VirtualIp.load(std::memory_order_acquire);
}

QN_IN6_ADDR QN_NetIoVirtualIp6Get(void)
{
    return LoadVip6();
}

uint32_t QN_NetIoLocalIpGet(uint8_t WanId)
{
    uint32_t ip = 0;
    if (QN_WanGetLocalIp(0, WanId, 0, &ip) != 0)
        return 0;
    return ip;
}

int QN_NetIoVirtualIpUpdateQNConnSnatRule(uint32_t Vip)
{
    QN_CONF_RULE *r = NewRule(QN_RULE_TABLE_SNAT, false);
    if (r == nullptr)
        return -ENOMEM;
    r->Actions.NatInfo.Ip[0] = ntohl(Vip);
    int ret = Config(r, QN_RULE_TABLE_SNAT, "SNAT");
    FreeRule(r);
    return ret;
}

int QN_NetIoVirtualIpUpdateQNConnDnatRule(uint32_t Vip, uint32_t LocalIp)
{
    QN_CONF_RULE *r = NewRule(QN_RULE_TABLE_DNAT, false);
    if (r == nullptr)
        return -ENOMEM;
    r->Match.Dst.Ip[0].Ip = ntohl(Vip);
    r->Actions.NatInfo.Ip[0] = ntohl(LocalIp);
    int ret = Config(r, QN_RULE_TABLE_DNAT, "DNAT");
    FreeRule(r);
    return ret;
}

int QN_NetIoVirtualIpUpdateQNConnSnatRule6(void)
{
    QN_CONF_RULE *r = NewRule(QN_RULE_TABLE_SNAT, true);
    if (r == nullptr)
        return -ENOMEM;
    r->Actions.NatInfo.Ip6[0] = LoadVip6();
    int ret = Config(r, QN_RULE_TABLE_SNAT, "SNAT");
    FreeRule(r);
    return ret;
}

int QN_NetIoVirtualIpUpdateQNConnDnatRule6(const QN_IN6_ADDR *Vip6, const QN_IN6_ADDR *LocalIp6)
{
    QN_CONF_RULE *r = NewRule(QN_RULE_TABLE_DNAT, true);
    if (r == nullptr)
        return -ENOMEM;
    r->Match.Dst.Ip[0].Ip6 = *Vip6;
    r->Actions.NatInfo.Ip6[0] = *LocalIp6;
    int ret = Config(r, QN_RULE_TABLE_DNAT, "DNAT");
    FreeRule(r);
    return ret;
}

// The SNAT rule needs only the virtual address and is installed at once; the DNAT rule waits for
// a local address, which a later address change on WAN 1 brings (the re-targeting below). A set
// that waited for both left the tunnels without their SNAT rule when the address came later.
int QN_NetIoVirtualIpSet(uint32_t Vip)
{
    s_VirtualIp.store(Vip, std::memory_order_release);
    uint16_t ids[QN_NETIO_TBL_SIZE] = {};
    QN_WanGetWanIdsAll(ids);
    uint32_t local = 0;
    for (uint32_t i = 0; i < ids[0] && local == 0; i++)
        local = QN_NetIoLocalIpGet(static_cast<uint8_t>(ids[1 + i]));
    const uint8_t *v = reinterpret_cast<const uint8_t *>(&Vip), *l = reinterpret_cast<const uint8_t *>(&local);
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO, "Virtual IP set to %u.%u.%u.%u LocalIp set to %u.%u.%u.%u.\n", v[0],
           v[1], v[2], v[3], l[0], l[1], l[2], l[3]);
    if (Vip == 0)
        return 0;
    // Until a DNAT rule of this address is in, no local address counts as already served: the
    // next one WAN 1 gets (the same as before an outage included) installs it.
    s_OldLocalIp.store(0, std::memory_order_release);
    int ret;
    if (local != 0) {
        ret = QN_NetIoVirtualIpUpdateQNConnDnatRule(Vip, local);
        if (ret != 0) {
            VIP_WARN("Update DNAT rule for virtual & local ip failed: ret=%d, virtual-ip=%u.%u.%u.%u "
                     "local-ip=%u.%u.%u.%u.\n",
                     ret, v[0], v[1], v[2], v[3], l[0], l[1], l[2], l[3]);
            return ret;
        }
    }
    ret = QN_NetIoVirtualIpUpdateQNConnSnatRule(Vip);
    if (ret != 0)
        VIP_WARN("Update SNAT rule for virtual ip failed: ret=%d, virtual-ip=%u.%u.%u.%u.\n", ret, v[0], v[1], v[2],
                 v[3]);
    return ret;
}

// As for IPv4: the SNAT rule at once, the DNAT rule only with an IPv6 address on WAN 1 (a DNAT to
// "::" would lose what it catches); the re-targeting after an address change brings it later.
int QN_NetIoVirtualIpSetV6(const QN_IN6_ADDR *Vip6)
{
    if (Vip6 == nullptr)
        return -EINVAL;
    QN_IN6_ADDR local = {};
    QN_WanGetLocalIp(0, 1, 1, &local);
    StoreVip6(*Vip6);
    if (IsZero6(*Vip6))
        return 0;
    StoreOldLocal6(QN_IN6_ADDR{});
    int ret;
    if (!IsZero6(local)) {
        ret = QN_NetIoVirtualIpUpdateQNConnDnatRule6(Vip6, &local);
        if (ret != 0) {
            WarnDnat6(ret, *Vip6, local);
            return ret;
        }
    }
    ret = QN_NetIoVirtualIpUpdateQNConnSnatRule6();
    if (ret != 0) {
        const uint8_t *v = Vip6->In6.U6Addr8;
        VIP_WARN("Update SNAT rule for virtual ip6 failed: ret=%d, "
                 "virtual-ip6=%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x.\n",
                 ret, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14],
                 v[15]);
    }
    return ret;
}

namespace {

// The IPv6 DNAT rule follows WAN 1's IPv6 address as the IPv4 one follows its IPv4 address. A WAN
// without an IPv6 address, or no IPv6 virtual address, is the usual case here and says nothing.
int RetargetDnat6(void)
{
    QN_IN6_ADDR local = {};
    if (QN_WanGetLocalIp(0, 1, 1, &local) != 0 || IsZero6(local))
        return 0;
    const QN_IN6_ADDR old = LoadOldLocal6();
    if (memcmp(&local, &old, sizeof(local)) == 0)
        return 0;
    const QN_IN6_ADDR vip = LoadVip6();
    if (IsZero6(vip))
        return 0;
    int ret = QN_NetIoVirtualIpUpdateQNConnDnatRule6(&vip, &local);
    if (ret == 0)
        StoreOldLocal6(local);
    else
        WarnDnat6(ret, vip, local);
    return ret;
}

} // namespace

int QN_LinuxLocalIpUpdateDpDnatRule(uint8_t WanId)
{
    if (WanId != 1)
        return 0;
    const int ret6 = RetargetDnat6();
    uint32_t local = QN_NetIoLocalIpGet(1);
    const uint8_t *l = reinterpret_cast<const uint8_t *>(&local);
    if (local == 0 || local == s_OldLocalIp.load(std::memory_order_acquire)) {
        VIP_WARN("Invalid or same local ip %u.%u.%u.%u, bypass updating DNAT rule\n", l[0], l[1], l[2], l[3]);
        return ret6;
    }
    uint32_t vip = s_VirtualIp.load(std::memory_order_acquire);
    const uint8_t *v = reinterpret_cast<const uint8_t *>(&vip);
    if (vip == 0) {
        VIP_WARN("Invalid virtual ip %u.%u.%u.%u, bypass updating DNAT rule\n", v[0], v[1], v[2], v[3]);
        return ret6;
    }
    int ret = QN_NetIoVirtualIpUpdateQNConnDnatRule(vip, local);
    if (ret == 0)
        s_OldLocalIp.store(local, std::memory_order_release);
    else
        VIP_WARN(
            "Update DNAT rule for virtual & local ip failed: ret=%d, virtual-ip=%u.%u.%u.%ulocal-ip=%u.%u.%u.%u.\n",
            ret, v[0], v[1], v[2], v[3], l[0], l[1], l[2], l[3]);
    return ret != 0 ? ret : ret6;
}
