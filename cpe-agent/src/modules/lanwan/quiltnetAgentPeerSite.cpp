#include "cpe-agent/src/modules/lanwan/quiltnetAgentPeerSite.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentIpset.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentPeerSiteOps.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentPeerSubnetQueue.h"
#include "librtc/agent_log.h"
#include "tessel/linux-uspace/qn_time.h"

QN_RTC_LIST_WITH_LOCK s_PeerSiteHead = {QN_LIST_HEAD_INIT(s_PeerSiteHead.Head), {}};
uint32_t s_PeerSiteCount = 0;
std::atomic<BOOL> s_SiteSubnetInitialized{FALSE};
QN_SYN_VER_INFO gs_SynVerInfo = {};
QN_SYN_VER_INTERVAL gs_SynVerInterval = {};

namespace {

uint64_t RealMonoMs(void)
{
    return QN_GetCurrentTime();
}

uint64_t RealWallSecs(void)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "call gettimeofday failed:%s\n", strerror(errno));
        return 0;
    }
    return static_cast<uint64_t>(tv.tv_sec);
}

QN_PEER_SITE_CLOCK_FUNC s_MonoMs = RealMonoMs;
QN_PEER_SITE_CLOCK_FUNC s_WallSecs = RealWallSecs;

} // namespace

void QN_PeerSiteSetClocks(QN_PEER_SITE_CLOCK_FUNC MonoMs, QN_PEER_SITE_CLOCK_FUNC WallSecs)
{
    s_MonoMs = MonoMs != nullptr ? MonoMs : RealMonoMs;
    s_WallSecs = WallSecs != nullptr ? WallSecs : RealWallSecs;
}

uint64_t QN_PeerSiteNowMs(void)
{
    return s_MonoMs();
}

uint64_t QN_PeerSiteNowSecs(void)
{
    return s_MonoMs() / 1000;
}

uint64_t QN_CurrentTimeAsSecond(void)
{
    return s_WallSecs();
}

QN_PEER_SITE_ENTRY *_QN_PeerSiteEntryAlloc(void)
{
    auto *site = static_cast<QN_PEER_SITE_ENTRY *>(QN_AgentMemZeroAlloc(sizeof(QN_PEER_SITE_ENTRY)));
    if (site == nullptr)
        return nullptr;
    QN_InitListHead(&site->PolicyListHead);
    QN_InitListHead(&site->IntfListHead);
    QN_InitListHead(&site->List);
    return site;
}

void _QN_PeerSiteEntryFree(QN_PEER_SITE_ENTRY *Site)
{
    if (Site != nullptr)
        QN_AgentMemFree(Site);
}

QN_PEER_SITE_ENTRY *_QN_PeerSiteListLookup(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId)
{
    QN_PEER_SITE_ENTRY *site;
    QN_ListForEachEntry(site, &s_PeerSiteHead.Head, List)
    {
        if (site->VpnId == VpnId && site->CustomerId == CustomerId && site->ClientId == ClientId)
            return site;
    }
    return nullptr;
}

void _QN_PeerSiteListAdd_NL(QN_PEER_SITE_ENTRY *Site)
{
    QN_ListAddTail(&Site->List, &s_PeerSiteHead.Head);
    s_PeerSiteCount++;
}

void _QN_PeerSiteEntryRelease(QN_PEER_SITE_ENTRY *Site)
{
    if (Site == nullptr)
        return;
    s_PeerSiteCount--;
    QN_ListDelInit(&Site->List);
    _QN_PeerSiteDynRtIntfListRelease(&Site->IntfListHead);
    _QN_PeerSitePolicyListRelease(&Site->PolicyListHead);
    _QN_PeerSiteEntryFree(Site);
}

void QN_PeerSiteListRelease(void)
{
    std::lock_guard<std::recursive_mutex> g(s_PeerSiteHead.Lock);
    QN_PEER_SITE_ENTRY *site;
    QN_PEER_SITE_ENTRY *next;
    QN_ListForEachEntrySafe(site, next, &s_PeerSiteHead.Head, List) _QN_PeerSiteEntryRelease(site);
}

QN_PEER_SITE_DYNRT_INTF_ENTRY *_QN_PeerSiteDynRtIntfEntryAlloc(void)
{
    auto *intf =
        static_cast<QN_PEER_SITE_DYNRT_INTF_ENTRY *>(QN_AgentMemZeroAlloc(sizeof(QN_PEER_SITE_DYNRT_INTF_ENTRY)));
    if (intf == nullptr)
        return nullptr;
    intf->dynRouteInfo.IsStaticRt = FALSE;
    intf->staticRouteInfo.IsStaticRt = TRUE;
    QN_InitListHead(&intf->List);
    return intf;
}

void _QN_PeerSiteDynRtIntfEntryFree(QN_PEER_SITE_DYNRT_INTF_ENTRY *Intf)
{
    if (Intf == nullptr)
        return;
    _QN_PeerSiteFragInfoRelease(Intf->dynRouteInfo.FragInfo);
    _QN_PeerSiteFragInfoRelease(Intf->staticRouteInfo.FragInfo);
    QN_AgentMemFree(Intf);
}

QN_PEER_SITE_DYNRT_INTF_ENTRY *_QN_PeerSiteDynRtIntfListLookup(QN_LIST_HEAD *Head, uint8_t PortType, uint32_t PortId)
{
    QN_PEER_SITE_DYNRT_INTF_ENTRY *intf;
    QN_ListForEachEntry(intf, Head, List)
    {
        if (intf->PortType == PortType && intf->PortId == PortId)
            return intf;
    }
    return nullptr;
}

void _QN_PeerSiteDynRtIntfListRelease(QN_LIST_HEAD *Head)
{
    QN_PEER_SITE_DYNRT_INTF_ENTRY *intf;
    QN_PEER_SITE_DYNRT_INTF_ENTRY *next;
    QN_ListForEachEntrySafe(intf, next, Head, List)
    {
        QN_ListDelInit(&intf->List);
        _QN_PeerSiteDynRtIntfEntryFree(intf);
    }
}

void _QN_PeerSiteDynRtIntfClearDiffFlag(QN_LIST_HEAD *Head)
{
    QN_PEER_SITE_DYNRT_INTF_ENTRY *intf;
    QN_ListForEachEntry(intf, Head, List)
    {
        intf->dynRouteInfo.IsNeedDiff = FALSE;
        intf->staticRouteInfo.IsNeedDiff = FALSE;
    }
}

void _QN_PeerSiteDynRtIntfClearDiffFlagByPort(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint8_t PortType,
                                              uint32_t PortId)
{
    std::lock_guard<std::recursive_mutex> g(s_PeerSiteHead.Lock);
    QN_PEER_SITE_ENTRY *site = _QN_PeerSiteListLookup(VpnId, CustomerId, ClientId);
    if (site == nullptr)
        return;
    QN_PEER_SITE_DYNRT_INTF_ENTRY *intf = _QN_PeerSiteDynRtIntfListLookup(&site->IntfListHead, PortType, PortId);
    if (intf == nullptr)
        return;
    intf->dynRouteInfo.IsNeedDiff = FALSE;
    intf->staticRouteInfo.IsNeedDiff = FALSE;
}

void _QN_PeerSiteDynRtIntfClearDiffFlagByPeerId(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId)
{
    std::lock_guard<std::recursive_mutex> g(s_PeerSiteHead.Lock);
    QN_PEER_SITE_ENTRY *site = _QN_PeerSiteListLookup(VpnId, CustomerId, ClientId);
    if (site != nullptr)
        _QN_PeerSiteDynRtIntfClearDiffFlag(&site->IntfListHead);
}

QN_PEER_SITE_POLICY_ENTRY *_QN_PeerSitePolicyEntryAlloc(void)
{
    auto *p = static_cast<QN_PEER_SITE_POLICY_ENTRY *>(QN_AgentMemZeroAlloc(sizeof(QN_PEER_SITE_POLICY_ENTRY)));
    if (p != nullptr)
        QN_InitListHead(&p->List);
    return p;
}

void _QN_PeerSitePolicyEntryFree(QN_PEER_SITE_POLICY_ENTRY *Policy)
{
    if (Policy != nullptr)
        QN_AgentMemFree(Policy);
}

QN_PEER_SITE_POLICY_ENTRY *_QN_PeerSitePolicyListLookup(QN_LIST_HEAD *Head, uint32_t PolicyId)
{
    QN_PEER_SITE_POLICY_ENTRY *p;
    QN_ListForEachEntry(p, Head, List)
    {
        if (p->PolicyId == PolicyId)
            return p;
    }
    return nullptr;
}

void _QN_PeerSitePolicyListRelease(QN_LIST_HEAD *Head)
{
    QN_PEER_SITE_POLICY_ENTRY *p;
    QN_PEER_SITE_POLICY_ENTRY *next;
    QN_ListForEachEntrySafe(p, next, Head, List)
    {
        QN_ListDelInit(&p->List);
        _QN_PeerSitePolicyEntryFree(p);
    }
}

void _QN_PeerSitePolicyListAddPolicy(QN_LIST_HEAD *Head, QN_PEER_SITE_POLICY_ENTRY **Spare, uint32_t PolicyId,
                                     uint8_t ZoneId, BOOL IsDrop, BOOL IsTransit, BOOL IsInvalid)
{
    QN_PEER_SITE_POLICY_ENTRY *p = _QN_PeerSitePolicyListLookup(Head, PolicyId);
    if (p == nullptr) {
        if (Spare == nullptr || *Spare == nullptr)
            return;
        p = *Spare;
        *Spare = nullptr;
        p->ZoneId = ZoneId;
        p->PolicyId = PolicyId;
        QN_ListAddTail(&p->List, Head);
    }
    p->IsInvalid = IsInvalid;
    p->IsDrop = IsDrop;
    p->IsTransit = IsTransit;
    p->IsNeedDel = FALSE;
    p->IsUnavailable = FALSE;
}

void _QN_PolicyListDelByPolicyId_NL(QN_LIST_HEAD *Head, uint32_t PolicyId)
{
    QN_PEER_SITE_POLICY_ENTRY *p = _QN_PeerSitePolicyListLookup(Head, PolicyId);
    if (p == nullptr)
        return;
    QN_ListDelInit(&p->List);
    _QN_PeerSitePolicyEntryFree(p);
}

void _QN_PeerSitePolicyListDelByPolicyId(uint32_t PolicyId)
{
    std::lock_guard<std::recursive_mutex> g(s_PeerSiteHead.Lock);
    QN_PEER_SITE_ENTRY *site;
    QN_ListForEachEntry(site, &s_PeerSiteHead.Head, List)
    {
        QN_PEER_SITE_POLICY_ENTRY *p = _QN_PeerSitePolicyListLookup(&site->PolicyListHead, PolicyId);
        if (p == nullptr)
            continue;
        QN_ListDelInit(&p->List);
        _QN_PeerSitePolicyEntryFree(p);
        site->IsNeedDel = FALSE;
        if (site->PolicyId == PolicyId)
            site->PolicyId = 0;
        _QN_PeerSiteUpdateAndDealPolicyStatus_NL(site);
        if (QN_ListEmpty(&site->PolicyListHead)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                         "PeerSite is no exist policy, delete it[Vpnid:%u CustomerId:%u ClientId:%u].\n", site->VpnId,
                         site->CustomerId, site->ClientId);
            _QN_PeerSiteLanIpsetPersistDestroy(site);
            QN_PeerSiteSuperIpsetDestroy(site->VpnId, site->CustomerId, site->ClientId);
            _QN_PeerSiteEntryRelease(site);
        }
        return;
    }
}

void _QN_PeerSiteUpdateAndDealPolicyStatus_NL(QN_PEER_SITE_ENTRY *Site)
{
    QN_PEER_SITE_POLICY_ENTRY *p;
    QN_ListForEachEntry(p, &Site->PolicyListHead, List)
    {
        if (!p->IsInvalid && !p->IsTransit && !p->IsDrop) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Find one valid,non-transit and not drop policy(policyId:%u zoneId:%u)!\n",
                         p->PolicyId, p->ZoneId);
            Site->IsPublishRoute = TRUE;
            return;
        }
    }
    Site->IsPublishRoute = FALSE;
}

void _QN_PeerSiteSubnetIpsetFlushAll(QN_PEER_SITE_ENTRY *Site)
{
    QN_PEER_SITE_DYNRT_INTF_ENTRY *intf;
    QN_ListForEachEntry(intf, &Site->IntfListHead, List)
    {
        for (QN_PEER_SITE_ROUTE_VERSION_INFO *ri : {&intf->dynRouteInfo, &intf->staticRouteInfo}) {
            ri->LastRecvTime = 0;
            ri->IsNeedDiff = FALSE;
            _QN_PeerSiteFragInfoRelease(ri->FragInfo);
            ri->FragInfo = nullptr;
        }
    }
}

QN_PEER_SITE_FRAG_INFO *_QN_PeerSiteFragInfoAlloc(uint32_t TotalFragCnt)
{
    auto *fi = static_cast<QN_PEER_SITE_FRAG_INFO *>(QN_AgentMemZeroAlloc(sizeof(QN_PEER_SITE_FRAG_INFO)));
    if (fi == nullptr)
        return nullptr;
    // A fragment count of 0 still gets one slot so that the array is never empty.
    size_t slots = TotalFragCnt == 0 ? 1 : TotalFragCnt;
    fi->FragTable =
        static_cast<QN_PEER_SITE_FRAG_TABLE **>(QN_AgentMemZeroAlloc(slots * sizeof(QN_PEER_SITE_FRAG_TABLE *)));
    if (fi->FragTable == nullptr) {
        QN_AgentMemFree(fi);
        return nullptr;
    }
    fi->TotalFragCnt = TotalFragCnt;
    return fi;
}

void _QN_PeerSiteFragInfoRelease(QN_PEER_SITE_FRAG_INFO *FragInfo)
{
    if (FragInfo == nullptr)
        return;
    if (FragInfo->FragTable != nullptr) {
        for (uint32_t i = 0; i < FragInfo->TotalFragCnt; i++)
            QN_PeerSiteFragTableFree(FragInfo->FragTable[i]);
        QN_AgentMemFree(FragInfo->FragTable);
    }
    QN_AgentMemFree(FragInfo);
}

QN_PEER_SITE_FRAG_TABLE *QN_PeerSiteFragTableAlloc(size_t Count)
{
    if (Count > (SIZE_MAX - sizeof(QN_PEER_SITE_FRAG_TABLE)) / sizeof(QN_PEER_SITE_ROUTE_ITEM))
        return nullptr;
    return static_cast<QN_PEER_SITE_FRAG_TABLE *>(
        QN_AgentMemZeroAlloc(sizeof(QN_PEER_SITE_FRAG_TABLE) + Count * sizeof(QN_PEER_SITE_ROUTE_ITEM)));
}

void QN_PeerSiteFragTableFree(QN_PEER_SITE_FRAG_TABLE *Table)
{
    if (Table != nullptr)
        QN_AgentMemFree(Table);
}

// ---- Start, stop and dumps. ----

int QN_SiteSubnetInit(void)
{
    {
        std::lock_guard<std::recursive_mutex> g(s_PeerSiteHead.Lock);
        if (s_PeerSiteHead.Head.next == nullptr)
            QN_InitListHead(&s_PeerSiteHead.Head);
    }
    _QN_SynVerInfoReset();
    int ret = QN_InitPeerSubnetQueue();
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "PeerSubnet Init failed.(ret: %d).\n", ret);
        return ret;
    }
    s_SiteSubnetInitialized = TRUE;
    return ret;
}

void QN_SiteSubnetRelease(void)
{
    if (!s_SiteSubnetInitialized)
        return;
    QN_ReleasePeerSubnetQueue();
    s_SiteSubnetInitialized = FALSE;
}

namespace {

// Walks the model and hands each line to Emit; stops at the first negative result of Emit.
template <typename F>
int DumpLines(F Emit, uint32_t *Iterated)
{
    int ret = Emit("PeerSite dump begin: peerCount=%u\n", s_PeerSiteCount);
    if (ret < 0)
        return ret;
    uint32_t n = 0;
    QN_PEER_SITE_ENTRY *site;
    QN_ListForEachEntry(site, &s_PeerSiteHead.Head, List)
    {
        n++;
        uint32_t policies = 0;
        uint32_t intfs = 0;
        QN_PEER_SITE_POLICY_ENTRY *p;
        QN_ListForEachEntry(p, &site->PolicyListHead, List) policies++;
        QN_PEER_SITE_DYNRT_INTF_ENTRY *intf;
        QN_ListForEachEntry(intf, &site->IntfListHead, List) intfs++;
        ret = Emit("PeerSite[%u]: vpn=%u peer=%u_%u unreachable=%u recvUnAvail=%u waitTimeout=%u needDel=%u "
                   "policyId=%u publishRoute=%u pubRouteFail=%u setLpmFail=%u waitPolicyTimeout=%lu retryTimeout=%lu "
                   "policyCount=%u intfCount=%u\n",
                   n, site->VpnId, site->CustomerId, site->ClientId, site->IsUnreachable, site->IsRecvUnAvailable,
                   site->IsWaitTimeout, site->IsNeedDel, site->PolicyId, site->IsPublishRoute, site->IsPublishRouteFail,
                   site->IsSetLPMFail, static_cast<unsigned long>(site->WaitPolicyTimeout),
                   static_cast<unsigned long>(site->RetryTimeout), policies, intfs);
        if (ret < 0)
            return ret;
        uint32_t i = 0;
        QN_ListForEachEntry(p, &site->PolicyListHead, List)
        {
            ret =
                Emit("  Policy[%u]: policyId=%u zone=%u invalid=%u drop=%u transit=%u unavailable=%u needDel=%u\n", ++i,
                     p->PolicyId, p->ZoneId, p->IsInvalid, p->IsDrop, p->IsTransit, p->IsUnavailable, p->IsNeedDel);
            if (ret < 0)
                return ret;
        }
        i = 0;
        QN_ListForEachEntry(intf, &site->IntfListHead, List)
        {
            uint64_t dyn = intf->dynRouteInfo.FragInfo != nullptr ? intf->dynRouteInfo.FragInfo->IpsetVersion : 0;
            uint64_t st = intf->staticRouteInfo.FragInfo != nullptr ? intf->staticRouteInfo.FragInfo->IpsetVersion : 0;
            ret = Emit("  Intf[%u]: portType=%u portId=%u needDel=%u dynVer=%lu staticVer=%lu\n", ++i, intf->PortType,
                       intf->PortId, intf->IsNeedDel, static_cast<unsigned long>(dyn), static_cast<unsigned long>(st));
            if (ret < 0)
                return ret;
        }
    }
    *Iterated = n;
    return ret;
}

} // namespace

void QN_DumpPeerSiteInfo(void)
{
    uint32_t n = 0;
    if (!s_SiteSubnetInitialized) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "SiteSubnet is not initialized, skip PeerSite dump.\n");
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "PeerSite dump end: iterated=%u\n", n);
        return;
    }
    std::lock_guard<std::recursive_mutex> g(s_PeerSiteHead.Lock);
    DumpLines(
        [](const char *Fmt, auto... Args) {
            char line[512];
            snprintf(line, sizeof(line), Fmt, Args...);
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s", line);
            return 0;
        },
        &n);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "PeerSite dump end: iterated=%u\n", n);
}

int QN_DumpPeerSiteInfoToFlexMsg(QN_FLEXIBLE_MSG *Buf)
{
    if (Buf == nullptr)
        return -EINVAL;
    if (!s_SiteSubnetInitialized)
        return -EAGAIN;
    std::lock_guard<std::recursive_mutex> g(s_PeerSiteHead.Lock);
    uint32_t n = 0;
    bool first = true;
    int ret = DumpLines(
        [Buf, &first](const char *Fmt, auto... Args) {
            int r = QN_FlexMsgSetFormatData(Buf, Fmt, Args...);
            if (r < 0 && first)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_FlexMsgSetFormatData failed(ret = %d).\n", r);
            first = false;
            return r;
        },
        &n);
    if (ret < 0)
        return ret;
    return QN_FlexMsgSetFormatData(Buf, "PeerSite dump end: iterated=%u\n", n);
}
