// The rule engine's settings. Each is a single word (or a 16-byte address) written by the
// configuration thread and read by the packet threads; the SNAT port range keeps its two bounds
// in one atomic word, so that a reader never sees a minimum of one setting with the maximum of
// another.
#include "qnconn/rule/rule_settings.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "ipset/src/qn_ipset.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_rcu.h"

#define QN_RULE_LOG(Level, Format, ...)                                                                                \
    QN_LOG_EX(QN_LOG_MOD_DATAPATH, Level, QN_LOG_TAG_DATAPATH, "", "<%s:%s:rule>%s[%s:%d] ", Format, ##__VA_ARGS__)

namespace {

std::atomic<QN_BE32> s_ConnDns1{0x08080808U}, s_ConnDns2{0x04040808U}, s_WanDns1{0x08080808U}, s_WanDns2{0x04040808U};
// IPv6 servers: 16-byte stores under a small lock (the configuration thread writes them rarely).
std::mutex s_Dns6Lock;
QN_IN6_ADDR s_ConnDns6[2], s_WanDns6[2];
std::atomic<uint32_t> s_SnatPorts{(10000U << 16) | 65534U};
std::atomic<uint8_t> s_SnatAttempts{20};
// Set ids of the LPM policy sets by VPN id, for the lookups of the packet path; VPN ids beyond
// the array are looked up by name.
constexpr uint32_t kLpmCache = 4096;
std::atomic<int32_t> s_LpmSets[kLpmCache];
std::once_flag s_LpmOnce;

void LpmCacheInit(void)
{
    std::call_once(s_LpmOnce, [] {
        for (std::atomic<int32_t> &a : s_LpmSets)
            a.store(-1);
    });
}

void Get6(const QN_IN6_ADDR &From, QN_IN6_ADDR *To)
{
    std::lock_guard<std::mutex> g(s_Dns6Lock);
    *To = From;
}

void Set6(QN_IN6_ADDR &To, const QN_IN6_ADDR *From)
{
    std::lock_guard<std::mutex> g(s_Dns6Lock);
    To = *From;
}

} // namespace

QN_BE32 QN_GetQNConnDefaultDns1Ip(void)
{
    return s_ConnDns1.load(std::memory_order_relaxed);
}
QN_BE32 QN_GetQNConnDefaultDns2Ip(void)
{
    return s_ConnDns2.load(std::memory_order_relaxed);
}
QN_BE32 QN_GetWanDefaultDns1Ip(void)
{
    return s_WanDns1.load(std::memory_order_relaxed);
}
QN_BE32 QN_GetWanDefaultDns2Ip(void)
{
    return s_WanDns2.load(std::memory_order_relaxed);
}
void QN_SetQNConnDefaultDns1Ip(QN_BE32 Ip)
{
    s_ConnDns1.store(Ip, std::memory_order_relaxed);
}
void QN_SetQNConnDefaultDns2Ip(QN_BE32 Ip)
{
    s_ConnDns2.store(Ip, std::memory_order_relaxed);
}
void QN_SetWanDefaultDns1Ip(QN_BE32 Ip)
{
    s_WanDns1.store(Ip, std::memory_order_relaxed);
}
void QN_SetWanDefaultDns2Ip(QN_BE32 Ip)
{
    s_WanDns2.store(Ip, std::memory_order_relaxed);
}
void QN_GetQNConnDefaultDns1Ip6(QN_IN6_ADDR *Ip6)
{
    Get6(s_ConnDns6[0], Ip6);
}
void QN_GetQNConnDefaultDns2Ip6(QN_IN6_ADDR *Ip6)
{
    Get6(s_ConnDns6[1], Ip6);
}
void QN_GetWanDefaultDns1Ip6(QN_IN6_ADDR *Ip6)
{
    Get6(s_WanDns6[0], Ip6);
}
void QN_GetWanDefaultDns2Ip6(QN_IN6_ADDR *Ip6)
{
    Get6(s_WanDns6[1], Ip6);
}
void QN_SetQNConnDefaultDns1Ip6(const QN_IN6_ADDR *Ip6)
{
    Set6(s_ConnDns6[0], Ip6);
}
void QN_SetQNConnDefaultDns2Ip6(const QN_IN6_ADDR *Ip6)
{
    Set6(s_ConnDns6[1], Ip6);
}
void QN_SetWanDefaultDns1Ip6(const QN_IN6_ADDR *Ip6)
{
    Set6(s_WanDns6[0], Ip6);
}
void QN_SetWanDefaultDns2Ip6(const QN_IN6_ADDR *Ip6)
{
    Set6(s_WanDns6[1], Ip6);
}

int _QN_RuleDefaultDns6Init(void)
{
    static const char *const kServers[2] = {"2001:4860:4860::8888", "2001:4860:4860::8844"};
    for (int i = 0; i < 2; i++) {
        QN_IN6_ADDR a;
        if (QN_SafeStrGetIp6Addr(kServers[i], static_cast<uint32_t>(strlen(kServers[i])), &a) == nullptr) {
            if (i == 0)
                QN_RULE_LOG(QN_LOG_LEVEL_ERROR, "Default DNS server 1 initialization error!");
            else
                QN_RULE_LOG(QN_LOG_LEVEL_ERROR, "Default DNS server 2 initialization error!");
            return -EINVAL;
        }
        Set6(s_WanDns6[i], &a);
        Set6(s_ConnDns6[i], &a);
    }
    return 0;
}

void _QN_RuleDefaultDns6Clear(void)
{
    std::lock_guard<std::mutex> g(s_Dns6Lock);
    memset(s_ConnDns6, 0, sizeof(s_ConnDns6));
    memset(s_WanDns6, 0, sizeof(s_WanDns6));
}

void QN_GetSnatPortRange(uint16_t *Min, uint16_t *Max)
{
    const uint32_t v = s_SnatPorts.load(std::memory_order_acquire);
    *Min = static_cast<uint16_t>(v >> 16);
    *Max = static_cast<uint16_t>(v & 0xFFFFU);
}

void QN_SetSnatPortRange(uint16_t Min, uint16_t Max)
{
    if (Max < Min)
        return;
    s_SnatPorts.store((static_cast<uint32_t>(Min) << 16) | Max, std::memory_order_release);
}

uint8_t QN_GetSnatMaxAttemptTimes(void)
{
    return s_SnatAttempts.load(std::memory_order_relaxed);
}

void QN_SetSnatMaxAttemptTimes(uint8_t Times)
{
    if (Times != 0)
        s_SnatAttempts.store(Times, std::memory_order_relaxed);
}

int QN_RuleLpmPolicyIpsetCreate(uint32_t VpnId, int32_t *SetId)
{
    char name[32];
    const int n = snprintf(name, sizeof(name), "vpn%u_LPMPolicy", VpnId);
    const int rc = QN_IPSetCreateWithIdOut(name, static_cast<size_t>(n), QN_IPSET_TYPE_HASH_NET_EXT, 65536, SetId);
    if (rc != 0) {
        QN_RULE_LOG(QN_LOG_LEVEL_ERROR, "LPM policy ipset for vpn %u initialization error!", VpnId);
        return rc;
    }
    LpmCacheInit();
    if (VpnId < kLpmCache)
        s_LpmSets[VpnId].store(*SetId, std::memory_order_release);
    return 0;
}

void QN_RuleLpmPolicyIpsetDestroy(int32_t SetId)
{
    LpmCacheInit();
    for (std::atomic<int32_t> &a : s_LpmSets) {
        int32_t want = SetId;
        a.compare_exchange_strong(want, -1);
    }
    QN_IPSetDestroyById(SetId, 0);
}

int32_t QN_RuleLpmPolicyIpsetGet(uint32_t VpnId)
{
    LpmCacheInit();
    if (VpnId < kLpmCache)
        return s_LpmSets[VpnId].load(std::memory_order_acquire);
    char name[32];
    const int n = snprintf(name, sizeof(name), "vpn%u_LPMPolicy", VpnId);
    int32_t set = -1;
    return QN_IPSetGetIdByName(name, static_cast<size_t>(n), &set) == 0 ? set : -1;
}

void QN_PolicyRealSendPacketCountCallback(uint32_t PolicyId, uint32_t Bytes)
{
    if (!QN_RuleGetPolicyStatsRealSendCountEnable() || !QN_RuleTblIsInited())
        return;
    QN_RULE_TBL *t = _QN_GetRuleTbl(QN_CONF_RULE_TBL_TYPE_POLICY);
    if (t == nullptr)
        return;
    QN_RcuReadGuard g;
    for (uint8_t z = 0; z <= t->ZoneMax; z++) {
        QN_LIST_HEAD *head = &t->Zones[z].Head;
        for (QN_LIST_HEAD *p = QN_RcuDereference(head->next); p != head; p = QN_RcuDereference(p->next)) {
            QN_RULE_ENTRY *e = _QN_GetRuleEntry(t, QN_ListEntry(p, QN_RULE_NODE, List)->Index);
            if (e == nullptr || e->PolicyId != PolicyId)
                continue;
            e->PacketsSend.fetch_add(1, std::memory_order_relaxed);
            e->BytesSend.fetch_add(Bytes, std::memory_order_relaxed);
            return;
        }
    }
}
