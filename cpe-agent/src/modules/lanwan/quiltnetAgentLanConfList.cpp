#include "cpe-agent/src/modules/lanwan/quiltnetAgentLanConfList.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <list>
#include <mutex>

#include "librtc/agent_log.h"

namespace {

std::recursive_mutex s_Lock;
std::list<QN_RTC_NETIO_CONF_LAN> *s_LanConfHead = nullptr;
std::atomic<uint32_t> gs_LanConfListInitFlag{0};
// Test hook: allocations left before the next one fails (-1: none fails).
std::atomic<int> s_AllocBudget{-1};

void *ZeroAlloc(size_t Num, size_t Size)
{
    int left = s_AllocBudget.load();
    if (left == 0)
        return nullptr;
    if (left > 0)
        s_AllocBudget.store(left - 1);
    return calloc(Num, Size);
}

const QN_RTC_CONF_LAN *Rtc(const QN_RTC_NETIO_CONF_LAN *L)
{
    return static_cast<const QN_RTC_CONF_LAN *>(L->RtcLanConf);
}

QN_CONF_IP_MASK *CopyArray(const QN_CONF_IP_MASK *Src, uint32_t Num)
{
    QN_CONF_IP_MASK *p = static_cast<QN_CONF_IP_MASK *>(ZeroAlloc(Num != 0 ? Num : 1, sizeof(QN_CONF_IP_MASK)));
    if (p != nullptr && Num != 0)
        memcpy(p, Src, Num * sizeof(QN_CONF_IP_MASK));
    return p;
}

// A copy that shares nothing with Src. On failure Out holds only null pointers: nothing of it
// needs freeing and nothing of it points into Src.
int DeepCopy(const QN_RTC_NETIO_CONF_LAN *Src, QN_RTC_NETIO_CONF_LAN *Out)
{
    QN_RTC_NETIO_CONF_LAN copy;
    memset(&copy, 0, sizeof(copy));
    copy.DpLanConf = Src->DpLanConf;
    const QN_RTC_CONF_LAN *rtc = Rtc(Src);
    QN_RTC_CONF_LAN *rtcCopy = nullptr;
    bool ok = true;
    if (rtc != nullptr) {
        rtcCopy = static_cast<QN_RTC_CONF_LAN *>(ZeroAlloc(1, sizeof(QN_RTC_CONF_LAN)));
        ok = rtcCopy != nullptr;
        if (ok) {
            rtcCopy->TrustSubnetNum = rtc->TrustSubnetNum;
            rtcCopy->UndSubnetNum = rtc->UndSubnetNum;
            if (rtc->TrustSubnet != nullptr)
                ok = (rtcCopy->TrustSubnet = CopyArray(rtc->TrustSubnet, rtc->TrustSubnetNum)) != nullptr;
            if (ok && rtc->UndSubnet != nullptr)
                ok = (rtcCopy->UndSubnet = CopyArray(rtc->UndSubnet, rtc->UndSubnetNum)) != nullptr;
        }
    }
    copy.RtcLanConf = rtcCopy;
    if (ok && Src->LanPbMsgStr != nullptr)
        ok = (copy.LanPbMsgStr = strdup(Src->LanPbMsgStr)) != nullptr;
    if (!ok) {
        QN_ReleaseLanConf(&copy);
        *Out = copy;
        return -ENOMEM;
    }
    *Out = copy;
    return 0;
}

bool IpMaskSame(const QN_CONF_IP_MASK &A, const QN_CONF_IP_MASK &B)
{
    if (A.IpType != B.IpType || A.Mask != B.Mask)
        return false;
    if (A.IpType == 0)
        return A.Ip == B.Ip;
    if (A.IpType == 1)
        return memcmp(&A.Ip6, &B.Ip6, sizeof(A.Ip6)) == 0;
    return false;
}

// Every entry of A occurs in B (the counts are compared before).
bool AllFound(const QN_CONF_IP_MASK *A, const QN_CONF_IP_MASK *B, uint32_t Num)
{
    for (uint32_t i = 0; i < Num; i++) {
        bool found = false;
        for (uint32_t j = 0; j < Num && !found; j++)
            found = IpMaskSame(A[i], B[j]);
        if (!found)
            return false;
    }
    return true;
}

// Both ways: with equal counts, a stored list that repeats an entry would otherwise hide a new
// entry ({A, A} against {A, B}), and the edit that adds it would never be applied.
bool SameEntries(const QN_CONF_IP_MASK *Stored, const QN_CONF_IP_MASK *New, uint32_t Num)
{
    return AllFound(Stored, New, Num) && AllFound(New, Stored, Num);
}

std::list<QN_RTC_NETIO_CONF_LAN>::iterator FindById(uint32_t LanId)
{
    for (auto it = s_LanConfHead->begin(); it != s_LanConfHead->end(); ++it) {
        if (it->DpLanConf.CommConf.Id == static_cast<uint16_t>(LanId))
            return it;
    }
    return s_LanConfHead->end();
}

bool Flag(const QN_CONF_LAN &L, uint8_t Bit)
{
    return (L.CommConf.Flags & Bit) != 0;
}

int IsLanConfSameNL(const QN_RTC_NETIO_CONF_LAN *New, const QN_RTC_NETIO_CONF_LAN *Cur)
{
    const QN_CONF_LAN &n = New->DpLanConf, &c = Cur->DpLanConf;
    const char *diff = nullptr;
    if (!Flag(c, QN_CONF_LAN_FLAG_VIRTUAL) && strncmp(n.PhyIfName, c.PhyIfName, sizeof(n.PhyIfName)) != 0)
        diff = "Lan ifname is not same\n";
    else if (n.CommConf.VSwitchId != c.CommConf.VSwitchId)
        diff = "Lan VSwitchId is not same\n";
    else if (n.CommConf.MacFilterId != c.CommConf.MacFilterId)
        diff = "Lan MacFilterId is not same\n";
    else if (n.CommConf.VpnId != c.CommConf.VpnId)
        diff = "Lan VpnId is not same\n";
    else if (Flag(n, QN_CONF_LAN_FLAG_L2LAN) != Flag(c, QN_CONF_LAN_FLAG_L2LAN))
        diff = "Lan L2LanFlag is not same\n";
    else if (Flag(n, QN_CONF_LAN_FLAG_VIRTUAL) != Flag(c, QN_CONF_LAN_FLAG_VIRTUAL))
        diff = "Lan VirtualFlag is not same\n";
    else if (Flag(n, QN_CONF_LAN_FLAG_PERSISTENT) != Flag(c, QN_CONF_LAN_FLAG_PERSISTENT))
        diff = "Lan Persistent is not same\n";
    else if (n.CommConf.Nexthop != c.CommConf.Nexthop)
        diff = "Lan Nexthop is not same\n";
    else if (memcmp(&n.CommConf.Nexthop6, &c.CommConf.Nexthop6, sizeof(n.CommConf.Nexthop6)) != 0)
        diff = "Lan Nexthop6 is not same\n";
    if (diff == nullptr)
        return 1;
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "%s", diff);
    return 0;
}

} // namespace

void QN_LanConfListFailAllocAfter(int Allocations)
{
    s_AllocBudget.store(Allocations);
}

void QN_ReleaseLanConf(QN_RTC_NETIO_CONF_LAN *LanConf)
{
    if (LanConf == nullptr)
        return;
    QN_RTC_CONF_LAN *rtc = static_cast<QN_RTC_CONF_LAN *>(LanConf->RtcLanConf);
    if (rtc != nullptr) {
        free(rtc->TrustSubnet);
        free(rtc->UndSubnet);
        free(rtc);
    }
    free(LanConf->LanPbMsgStr);
    memset(LanConf, 0, sizeof(*LanConf));
}

int QN_InitLanConfList(void)
{
    if (gs_LanConfListInitFlag.load() == 1)
        return 0;
    s_LanConfHead = new (std::nothrow) std::list<QN_RTC_NETIO_CONF_LAN>();
    if (s_LanConfHead == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for lan conf list failed\n");
        return -ENOMEM;
    }
    gs_LanConfListInitFlag.store(1);
    return 0;
}

void QN_ReleaseLanConfList(void)
{
    if (gs_LanConfListInitFlag.load() == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Lan conf has not been inited\n");
        return;
    }
    gs_LanConfListInitFlag.store(0);
    std::lock_guard<std::recursive_mutex> g(s_Lock);
    for (auto &n : *s_LanConfHead)
        QN_ReleaseLanConf(&n);
    delete s_LanConfHead;
    s_LanConfHead = nullptr;
}

int QN_ReplaceLanConfFromList(const QN_RTC_NETIO_CONF_LAN *LanConf)
{
    if (LanConf == nullptr)
        return -EINVAL;
    if (gs_LanConfListInitFlag.load() == 0) {
        int ret = QN_InitLanConfList();
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init lan conf list failed\n");
            return ret;
        }
    }
    std::lock_guard<std::recursive_mutex> g(s_Lock);
    auto it = FindById(LanConf->DpLanConf.CommConf.Id);
    if (it != s_LanConfHead->end()) {
        QN_ReleaseLanConf(&*it);
        s_LanConfHead->erase(it);
    }
    QN_RTC_NETIO_CONF_LAN node;
    if (DeepCopy(LanConf, &node) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create lan conf node failed\n");
        return -ENOMEM;
    }
    s_LanConfHead->push_back(node);
    return 0;
}

namespace {

template <typename Match>
int GetBy(Match M, QN_RTC_NETIO_CONF_LAN *LanConf)
{
    if (LanConf == nullptr)
        return -EINVAL;
    if (gs_LanConfListInitFlag.load() == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Lan conf has not been inited\n");
        return -ENOENT;
    }
    std::lock_guard<std::recursive_mutex> g(s_Lock);
    for (const auto &n : *s_LanConfHead) {
        if (!M(n))
            continue;
        if (DeepCopy(&n, LanConf) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for lan conf subnet failed\n");
            return -ENOMEM;
        }
        return 0;
    }
    return -ENOENT;
}

} // namespace

int QN_GetLanConfFromListByLanId(uint32_t LanId, QN_RTC_NETIO_CONF_LAN *LanConf)
{
    return GetBy([LanId](const QN_RTC_NETIO_CONF_LAN &n) { return n.DpLanConf.CommConf.Id == LanId; }, LanConf);
}

int QN_GetLanConfFromListByIfname(const char *IfName, QN_RTC_NETIO_CONF_LAN *LanConf)
{
    if (IfName == nullptr)
        return -EINVAL;
    return GetBy(
        [IfName](const QN_RTC_NETIO_CONF_LAN &n) {
            return strncmp(n.DpLanConf.PhyIfName, IfName, sizeof(n.DpLanConf.PhyIfName)) == 0 &&
                   strlen(IfName) < sizeof(n.DpLanConf.PhyIfName);
        },
        LanConf);
}

void QN_DelLanConfFromList(uint32_t LanId)
{
    if (gs_LanConfListInitFlag.load() == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Lan conf has not been inited\n");
        return;
    }
    std::lock_guard<std::recursive_mutex> g(s_Lock);
    auto it = FindById(LanId);
    if (it != s_LanConfHead->end()) {
        QN_ReleaseLanConf(&*it);
        s_LanConfHead->erase(it);
    }
}

int QN_IsLanConfSame(const QN_RTC_NETIO_CONF_LAN *LanConf)
{
    if (LanConf == nullptr || gs_LanConfListInitFlag.load() == 0)
        return 0;
    std::lock_guard<std::recursive_mutex> g(s_Lock);
    auto it = FindById(LanConf->DpLanConf.CommConf.Id);
    if (it == s_LanConfHead->end()) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Not find lan conf from list\n");
        return 0;
    }
    return IsLanConfSameNL(LanConf, &*it);
}

int QN_IsLanSubnetSame(const QN_RTC_NETIO_CONF_LAN *LanConf)
{
    if (LanConf == nullptr || gs_LanConfListInitFlag.load() == 0)
        return 0;
    std::lock_guard<std::recursive_mutex> g(s_Lock);
    auto it = FindById(LanConf->DpLanConf.CommConf.Id);
    if (it == s_LanConfHead->end()) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Not find lan conf from list\n");
        return 0;
    }
    static const QN_RTC_CONF_LAN kNone = {0, 0, nullptr, nullptr};
    const QN_RTC_CONF_LAN *cur = Rtc(&*it) != nullptr ? Rtc(&*it) : &kNone;
    const QN_RTC_CONF_LAN *n = Rtc(LanConf) != nullptr ? Rtc(LanConf) : &kNone;
    if (cur->TrustSubnetNum != n->TrustSubnetNum) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Lan TrustSubnetNum is not same\n");
        return 0;
    }
    if (cur->UndSubnetNum != n->UndSubnetNum) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Lan UndSubnet is not same\n");
        return 0;
    }
    if (!SameEntries(cur->TrustSubnet, n->TrustSubnet, cur->TrustSubnetNum) ||
        !SameEntries(cur->UndSubnet, n->UndSubnet, cur->UndSubnetNum)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Lan Subnet is not same\n");
        return 0;
    }
    return 1;
}

int QN_AgentLanIsExist(const char *IfName)
{
    if (IfName == nullptr)
        return 0;
    if (gs_LanConfListInitFlag.load() == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Lan conf has not been inited\n");
        return 0;
    }
    std::lock_guard<std::recursive_mutex> g(s_Lock);
    for (const auto &n : *s_LanConfHead) {
        if (strncmp(n.DpLanConf.PhyIfName, IfName, sizeof(n.DpLanConf.PhyIfName)) == 0)
            return 1;
    }
    return 0;
}

void QN_ReleaseLanConfListByHead(QN_LIST_HEAD *Head)
{
    if (Head == nullptr)
        return;
    QN_LIST_HEAD *pos = nullptr;
    QN_LIST_HEAD *next = nullptr;
    QN_ListForEachSafe(pos, next, Head)
    {
        QN_AGENT_LAN_CONF_NODE *node = QN_ListEntry(pos, QN_AGENT_LAN_CONF_NODE, List);
        QN_ListDel(pos);
        QN_ReleaseLanConf(&node->LanConf);
        free(node);
    }
    free(Head);
}

QN_LIST_HEAD *QN_GetAllLanConfList(void)
{
    if (gs_LanConfListInitFlag.load() == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Lan conf has not been inited\n");
        return nullptr;
    }
    QN_LIST_HEAD *head = static_cast<QN_LIST_HEAD *>(ZeroAlloc(1, sizeof(QN_LIST_HEAD)));
    if (head == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "head malloc error\n");
        return nullptr;
    }
    QN_InitListHead(head);
    std::lock_guard<std::recursive_mutex> g(s_Lock);
    if (s_LanConfHead == nullptr)
        return head;
    for (const QN_RTC_NETIO_CONF_LAN &stored : *s_LanConfHead) {
        QN_AGENT_LAN_CONF_NODE *node =
            static_cast<QN_AGENT_LAN_CONF_NODE *>(ZeroAlloc(1, sizeof(QN_AGENT_LAN_CONF_NODE)));
        if (node == nullptr || DeepCopy(&stored, &node->LanConf) != 0) {
            free(node);
            QN_ReleaseLanConfListByHead(head);
            return nullptr;
        }
        QN_ListAddTail(&node->List, head);
    }
    return head;
}
