// Site-subnet policies and reachability: policies of zones 3 to 5 tie peer sites to the agent,
// their validity makes sites reachable or unreachable, the site's zone-5 policy id marks its
// prefixes in the VPN's longest-prefix policy set; availability notices, the controller's
// unreachable notice and the 30 s waits follow the site's state; full configurations sweep what
// the controller did not resend.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "cpe-agent/src/base/agent_file_path.h"
#include "cpe-agent/src/base/agent_identity.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/core/agent_health.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/core/msg_send.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentIpset.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentLanIpset.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentPeerSite.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentPeerSiteOps.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentPeerSubnetQueue.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentSiteIpset.h"
#include "librtc/agent_log.h"
#include "librtc/dp_command.h"
#include "librtc/linuxRtcPolicy.h"
#include "librtc/librtc.h"
#include "librtc/linuxRtcIpset.h"
#include "librtc/rtc_persistent.h"
#include "librtc/rtc_sqlite.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

uint32_t s_SynVerThreadSchedCnt = 120;

using Guard = std::lock_guard<std::recursive_mutex>;

uint8_t Zone(uint32_t ZoneId)
{
    return static_cast<uint8_t>(ZoneId & 0xff);
}

bool IsOwn(uint32_t CustomerId, uint32_t ClientId)
{
    return CustomerId == QN_PlatformGetCustomerId() && ClientId == QN_PlatformGetDeviceId();
}

QN_PEER_SITE_ENTRY *LookupByPolicyWithPolicy(uint32_t VpnId, uint32_t PolicyId, QN_PEER_SITE_POLICY_ENTRY **Policy)
{
    *Policy = nullptr;
    QN_PEER_SITE_ENTRY *site;
    QN_ListForEachEntry(site, &s_PeerSiteHead.Head, List)
    {
        if (site->VpnId != VpnId)
            continue;
        QN_PEER_SITE_POLICY_ENTRY *p = _QN_PeerSitePolicyListLookup(&site->PolicyListHead, PolicyId);
        if (p != nullptr) {
            *Policy = p;
            return site;
        }
    }
    return nullptr;
}

void LogRevalidateFailure(int Ret)
{
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCPolicyTblVersionUpdate failed!(%d,%s)\n", -Ret, strerror(-Ret));
}

int LpmDel(uint32_t VpnId, uint32_t PolicyId)
{
    int ret = QN_LPMPolicyDelByPolicyId(VpnId, PolicyId);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_LPMPolicyDelByPolicyId failed(ret = %d VpnId = %u PolicyId = %u).\n", ret,
                     VpnId, PolicyId);
    return ret;
}

void ResetPolicyIdStored(uint32_t VpnId, uint32_t PolicyId)
{
    int ret = QN_ResetIpsetPolicyIdPersistentConf(PolicyId);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                     "QN_ResetIpsetPolicyIdPersistentConf failed(ret = %d VpnId = %u PolicyId = %u).\n", ret, VpnId,
                     PolicyId);
}

} // namespace

// ---- Reachability and policy state. ----

uint32_t QN_IsZoneNeedTreatUnAvailable(uint32_t ZoneId)
{
    uint8_t z = Zone(ZoneId);
    return z == 3 || z == 4 || z == 5 ? 1 : 0;
}

BOOL _QN_CheckIsAllUnavailable(QN_PEER_SITE_ENTRY *Site)
{
    if (Site == nullptr)
        return FALSE;
    QN_PEER_SITE_POLICY_ENTRY *p;
    QN_ListForEachEntry(p, &Site->PolicyListHead, List)
    {
        if (QN_IsZoneNeedTreatUnAvailable(p->ZoneId) && !p->IsUnavailable)
            return FALSE;
    }
    return TRUE;
}

namespace {

int QueueAvailability(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId, BOOL IsUnavailable)
{
    if (!QN_IsZoneNeedTreatUnAvailable(ZoneId))
        return 0;
    int ret = QN_InsertPeerSubnetQueue_PolicyUnavailable(VpnId, ZoneId, PolicyId, IsUnavailable);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                     "insert peer site unavailable queue failed.[VpnId:%u, PolicyId:%u, ZoneId:%d]\n", VpnId, PolicyId,
                     Zone(ZoneId));
    return ret;
}

} // namespace

int QN_DealwithPeerHostUnAvailableASync(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId)
{
    return QueueAvailability(VpnId, ZoneId, PolicyId, TRUE);
}

int QN_DealwithPeerSitePolicyAvailableASync(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId)
{
    return QueueAvailability(VpnId, ZoneId, PolicyId, FALSE);
}

int QN_DealwithPeerSitePolicyAvailableStateToOrch(BOOL Available, uint32_t PolicyId)
{
    QN_MSG *msg = QN_AllocMsg();
    if (msg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
        return -ENOMEM;
    }
    BaseType *base = msg->Payload != nullptr ? msg->Payload->msgbase : nullptr;
    if (base == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Msg base is null.\n");
        QN_FreeMsg(msg);
        return -ENOENT;
    }
    auto *rep = QnArenaNew<PeerSitePolicyStateReportC2O>(msg, peer_site_policy_state_report__c2_o__init);
    if (rep == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        QN_FreeMsg(msg);
        return -EOVERFLOW;
    }
    base->peersitepolicystatereport = rep;
    rep->isavailable = Available ? 1 : 0;
    rep->policyid = PolicyId;
    int ret = QN_SendMsg(msg, base, QN_MSG_TYPE_PEER_SITE_POLICY_STATE, 0, nullptr);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send peer cpe reach state msg failed(ret:%d).\n", ret);
        QN_FreeMsg(msg);
        return ret < 0 ? ret : -EIO;
    }
    return 0;
}

int QN_DealRouteWithTimeout(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint32_t IsNeedReport)
{
    Guard g(s_PeerSiteHead.Lock);
    QN_PEER_SITE_ENTRY *site = _QN_PeerSiteListLookup(VpnId, CustomerId, ClientId);
    if (site == nullptr)
        return 0;
    const uint32_t policyId = site->PolicyId;
    if (_QN_CheckIsAllUnavailable(site)) {
        _QN_PeerSiteSubnetIpsetFlushAll(site);
        QN_PEER_SITE_POLICY_ENTRY *p;
        QN_ListForEachEntry(p, &site->PolicyListHead, List) p->IsInvalid = TRUE;
        site->IsUnreachable = TRUE;
        site->IsWaitTimeout = FALSE;
        site->PolicyId = 0;
        site->IsPublishRoute = FALSE;
        site->WaitPolicyTimeout = 0;
    }
    if (IsNeedReport) {
        if (policyId != 0)
            QN_DealwithPeerSitePolicyAvailableStateToOrch(FALSE, policyId);
        else
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN,
                         "Peer Site, zone3,4,5 are unavailable, but not have zone5 policy.[VpnId:%u CustomerId:%u "
                         "ClientId:%u].\n",
                         VpnId, CustomerId, ClientId);
    }
    return 0;
}

QN_PEER_SITE_ENTRY *_QN_PeerSiteListLookupByPolicyId(uint32_t VpnId, uint32_t PolicyId)
{
    QN_PEER_SITE_POLICY_ENTRY *policy = nullptr;
    return LookupByPolicyWithPolicy(VpnId, PolicyId, &policy);
}

int QN_DealLPMAndRoutewithTimeout(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint32_t IsNeedReport)
{
    Guard g(s_PeerSiteHead.Lock);
    QN_PEER_SITE_ENTRY *site = _QN_PeerSiteListLookup(VpnId, CustomerId, ClientId);
    if (site == nullptr)
        return 0;
    const uint32_t policyId = site->PolicyId;
    if (policyId != 0) {
        int ret = LpmDel(VpnId, policyId);
        if (ret < 0)
            return ret;
        ret = QN_RTCPolicyTblVersionUpdate();
        if (ret < 0) {
            LogRevalidateFailure(ret);
            return ret;
        }
    }
    _QN_PeerSiteSubnetIpsetFlushAll(site);
    QN_PEER_SITE_POLICY_ENTRY *p;
    QN_ListForEachEntry(p, &site->PolicyListHead, List) p->IsInvalid = TRUE;
    site->IsUnreachable = TRUE;
    site->IsWaitTimeout = FALSE;
    site->PolicyId = 0;
    site->IsPublishRoute = FALSE;
    site->WaitPolicyTimeout = 0;
    if (IsNeedReport) {
        if (policyId != 0)
            QN_DealwithPeerSitePolicyAvailableStateToOrch(FALSE, policyId);
        else
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN,
                         "Peer Site is unavailable but not have zone5 policy.[VpnId:%u CustomerId:%u ClientId:%u].\n",
                         VpnId, CustomerId, ClientId);
    }
    return 0;
}

int QN_DealwithPeerHostReachable(uint32_t, uint32_t, uint32_t)
{
    return 0;
}

int QN_DealwithPeerHostUnAvailableSync(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId)
{
    Guard g(s_PeerSiteHead.Lock);
    QN_PEER_SITE_POLICY_ENTRY *policy = nullptr;
    QN_PEER_SITE_ENTRY *site = LookupByPolicyWithPolicy(VpnId, PolicyId, &policy);
    if (site != nullptr) {
        policy->IsUnavailable = TRUE;
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                     "peer site is unavailable zoneId:%u.[CustomerId:%u, ClientId:%u, PolicyId:%u, ZoneId:%u, "
                     "IsUnavailable:%u]\n",
                     Zone(ZoneId), site->CustomerId, site->ClientId, PolicyId, policy->ZoneId, policy->IsUnavailable);
        if (site->IsUnreachable) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "peer site is already unreachable.[CustomerId:%u, ClientId:%u].\n",
                         site->CustomerId, site->ClientId);
        } else if (_QN_CheckIsAllUnavailable(site)) {
            site->IsRecvUnAvailable = TRUE;
            if (QN_GetAgentStatus() != QN_AGENT_STATUS_RUNNING) {
                QN_DealRouteWithTimeout(VpnId, site->CustomerId, site->ClientId, FALSE);
            } else if (site->IsWaitTimeout) {
                QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "peer site is already wait timeout.[CustomerId:%u, ClientId:%u].\n",
                             site->CustomerId, site->ClientId);
            } else {
                site->IsWaitTimeout = TRUE;
                site->WaitPolicyTimeout = QN_GetTimeAfterSecs(QN_PeerSiteNowMs(), QN_PEER_SITE_WAIT_TIMEOUT_SECS);
            }
        } else {
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG,
                         "Skip dealing with unavailable for VpnId:%u PolicyId:%u ZoneId:%u as not all zones are "
                         "unavailable\n",
                         VpnId, PolicyId, Zone(ZoneId));
        }
        return 0;
    }
    if (PolicyId != 0) {
        LpmDel(VpnId, PolicyId);
        int ret = QN_RTCPolicyTblVersionUpdate();
        if (ret < 0) {
            LogRevalidateFailure(ret);
            return ret;
        }
        if (QN_GetAgentStatus() == QN_AGENT_STATUS_RUNNING)
            QN_DealwithPeerSitePolicyAvailableStateToOrch(FALSE, PolicyId);
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Not find peerSiteEntry, only del LPM by policyId:%d\n", PolicyId);
    return 0;
}

int QN_DealwithPeerSitePolicyAvailableSync(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId)
{
    Guard g(s_PeerSiteHead.Lock);
    QN_PEER_SITE_POLICY_ENTRY *policy = nullptr;
    QN_PEER_SITE_ENTRY *site = LookupByPolicyWithPolicy(VpnId, PolicyId, &policy);
    if (site == nullptr)
        return 0;
    policy->IsUnavailable = FALSE;
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                 "peer site is available ZoneId:%u.[CustomerId:%u, ClientId:%u, PolicyId:%u, ZoneId:%u, "
                 "IsUnavailable:%u]\n",
                 Zone(ZoneId), site->CustomerId, site->ClientId, PolicyId, policy->ZoneId, policy->IsUnavailable);
    if (site->IsUnreachable) {
        if (site->IsRecvUnAvailable)
            QN_DealwithPeerSitePolicyAvailableStateToOrch(TRUE, PolicyId);
        else
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "peer site is already unreachable.[CustomerId:%u, ClientId:%u].\n",
                         site->CustomerId, site->ClientId);
    } else if (site->IsRecvUnAvailable && site->IsWaitTimeout) {
        site->IsRecvUnAvailable = FALSE;
        site->IsWaitTimeout = FALSE;
        site->WaitPolicyTimeout = 0;
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                     "recv policy available, cancel unavailable timeout event.[CustomerId:%u, ClientId:%u, "
                     "PolicyId:%u]\n",
                     site->CustomerId, site->ClientId, site->PolicyId);
    }
    return 0;
}

void QN_PeerSiteCheckTimeoutCallback(void)
{
    QN_AgentHeathMonitorCleanTimeCount();
    Guard g(s_PeerSiteHead.Lock);
    const uint64_t now = QN_PeerSiteNowMs();
    uint32_t expired = 0;
    QN_PEER_SITE_ENTRY *site;
    QN_PEER_SITE_ENTRY *next;
    QN_ListForEachEntrySafe(site, next, &s_PeerSiteHead.Head, List)
    {
        if (site->IsWaitTimeout && QN_TimeAfterEq(now, site->WaitPolicyTimeout)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                         "peerSite[CustomerId:%u ClientId:%u] no unreachable message recv for more than 30s.\n",
                         site->CustomerId, site->ClientId);
            QN_DealRouteWithTimeout(site->VpnId, site->CustomerId, site->ClientId, TRUE);
            if (++expired > 100 && expired % 100 == 1)
                QN_AgentHeathMonitorCleanTimeCount();
        }
        if (!site->IsSetLPMFail && !site->IsPublishRouteFail) {
            site->RetryTimeout = 0;
        } else if (site->RetryTimeout == 0) {
            site->RetryTimeout = QN_GetTimeAfterSecs(now, QN_PEER_SITE_RETRY_SECS);
        } else if (QN_TimeAfterEq(now, site->RetryTimeout)) {
            QN_InsertPeerSubnetQueue_Retry(site->VpnId, site->CustomerId, site->ClientId);
            site->RetryTimeout = 0;
        }
    }
}

int32_t QN_PeerSiteUnreachableInfoConfASync(CpeUnreachableInfo *Item)
{
    if (Item == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "This is an empty UNreachable message, possibly sent by Orch to avoid issues "
                                         "with message disorder.\n");
        return 0;
    }
    return QN_InsertPeerSubnetQueue_SiteUnreachable(Item);
}

int QN_PeerSiteUnreachableInfoConfSync(QN_SITE_UNREACHABLE_INFO_CONF *Conf)
{
    if (Conf == nullptr)
        return -EINVAL;
    QN_AGENT_LOG(QN_LOG_LEVEL_WARN,
                 "Receive unreachable notify from Orch due to all connections with %s %u(VpnId = %u) have been down\n",
                 Conf->CustomerId != 0 ? "CpeId" : "PopId", Conf->ClientId, Conf->VpnId);
    Guard g(s_PeerSiteHead.Lock);
    QN_PEER_SITE_ENTRY *site = _QN_PeerSiteListLookup(Conf->VpnId, Conf->CustomerId, Conf->ClientId);
    if (site != nullptr && !site->IsUnreachable) {
        if (site->PolicyId != 0) {
            int ret = LpmDel(site->VpnId, site->PolicyId);
            if (ret < 0)
                return ret;
        }
        _QN_PeerSiteSubnetIpsetFlushAll(site);
        site->IsRecvUnAvailable = FALSE;
        site->IsPublishRoute = FALSE;
        site->IsWaitTimeout = FALSE;
        site->PolicyId = 0;
        site->WaitPolicyTimeout = 0;
        site->IsUnreachable = TRUE;
    }
    if (Conf->IsClear) {
        if (site != nullptr) {
            _QN_PeerSiteLanIpsetPersistDestroy(site);
            _QN_PeerSiteEntryRelease(site);
        }
        QN_PeerSiteSuperIpsetDestroy(Conf->VpnId, Conf->CustomerId, Conf->ClientId);
    }
    return 0;
}

void _QN_PeerSiteLanIpsetPersistDestroy(QN_PEER_SITE_ENTRY *Site)
{
    QN_PEER_SITE_DYNRT_INTF_ENTRY *intf;
    QN_ListForEachEntry(intf, &Site->IntfListHead, List)
    {
        for (BOOL isStatic : {FALSE, TRUE}) {
            char name[QN_IPSET_NAME_BUF_LEN];
            if (QN_PeerSiteLanIpsetNameGet(Site->VpnId, Site->CustomerId, Site->ClientId, intf->PortId, name,
                                           sizeof(name), isStatic) < 0)
                return;
            QN_IPSET_PERSIST_CONF conf;
            memset(&conf, 0, sizeof(conf));
            snprintf(conf.IpsetName, sizeof(conf.IpsetName), "%s", name);
            conf.Type = QN_SUB_IPSET;
            int ret = QN_RtcIpsetDelPersistentConf(&conf);
            if (ret < 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Delete ipset %s persistent conf failed(%d:%s)\n", name, -ret,
                             strerror(-ret));
                return;
            }
            ret = QN_RtcIpsetTableDestory(name);
            if (ret < 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Destory ipset table %s failed(%d:%s)\n", name, -ret, strerror(-ret));
                return;
            }
        }
    }
}

// ---- Site-subnet policies. ----

namespace {

BOOL _QN_IsNeedSiteSubnetPolicyAdd(uint32_t ZoneId, const PolicyMatch *Match)
{
    uint8_t z = Zone(ZoneId);
    if (z != 3 && z != 4 && z != 5)
        return FALSE;
    if (Match == nullptr || !Match->has_dstcustomerid || !Match->has_dstclientid)
        return FALSE;
    return IsOwn(Match->dstcustomerid, Match->dstclientid) ? FALSE : TRUE;
}

BOOL _QN_IsNeedSubnetPolicyDelManual(uint32_t ZoneId, const PolicyMatch *Match)
{
    uint8_t z = Zone(ZoneId);
    if (z != 3 && z != 4)
        return FALSE;
    return Match == nullptr || (!Match->has_dstcustomerid && !Match->has_dstclientid) ? TRUE : FALSE;
}

BOOL _QN_IsNeedSubnetPolicyDel(uint32_t ZoneId)
{
    return QN_IsZoneNeedTreatUnAvailable(ZoneId) ? TRUE : FALSE;
}

int _QN_PeerSitePolicyInvaild(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint8_t ZoneId, uint32_t PolicyId,
                              BOOL IsTransit, BOOL IsDrop)
{
    QN_PEER_SITE_ENTRY *spare = _QN_PeerSiteEntryAlloc();
    QN_PEER_SITE_POLICY_ENTRY *spareP = _QN_PeerSitePolicyEntryAlloc();
    int ret = 0;
    if (spare == nullptr || spareP == nullptr) {
        ret = -ENOMEM;
    } else {
        Guard g(s_PeerSiteHead.Lock);
        QN_PEER_SITE_ENTRY *site = _QN_PeerSiteListLookup(VpnId, CustomerId, ClientId);
        if (site == nullptr) {
            site = spare;
            spare = nullptr;
            site->IsUnreachable = TRUE;
            site->VpnId = VpnId;
            site->CustomerId = CustomerId;
            site->ClientId = ClientId;
            _QN_PeerSiteListAdd_NL(site);
        }
        site->IsRecvUnAvailable = FALSE;
        site->IsWaitTimeout = FALSE;
        site->IsNeedDel = FALSE;
        site->WaitPolicyTimeout = 0;
        if (site->PolicyId == PolicyId)
            site->PolicyId = 0;
        _QN_PeerSitePolicyListAddPolicy(&site->PolicyListHead, &spareP, PolicyId, ZoneId, IsDrop, IsTransit, TRUE);
        _QN_PeerSiteUpdateAndDealPolicyStatus_NL(site);
        if (ZoneId == 5) {
            ResetPolicyIdStored(VpnId, PolicyId);
            int r = LpmDel(VpnId, PolicyId);
            if (r < 0) {
                site->IsSetLPMFail = TRUE;
                ret = r;
            } else {
                r = QN_RTCPolicyTblVersionUpdate();
                if (r < 0) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "QN_RTCPolicyTblVersionUpdate failed!(%d,%s)\n", -r, strerror(-r));
                    ret = r;
                }
                site->IsSetLPMFail = FALSE;
            }
        }
    }
    _QN_PeerSiteEntryFree(spare);
    _QN_PeerSitePolicyEntryFree(spareP);
    return ret;
}

int _QN_PeerSitePolicyVaild(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint8_t ZoneId, uint32_t PolicyId,
                            BOOL IsTransit, BOOL IsDrop)
{
    char super[QN_IPSET_NAME_BUF_LEN];
    int ret = QN_PeerSiteSuperIpsetNameGet(VpnId, CustomerId, ClientId, super, sizeof(super));
    if (ret < 0)
        return ret;
    QN_PEER_SITE_ENTRY *spare = _QN_PeerSiteEntryAlloc();
    QN_PEER_SITE_POLICY_ENTRY *spareP = _QN_PeerSitePolicyEntryAlloc();
    if (spare == nullptr || spareP == nullptr) {
        _QN_PeerSiteEntryFree(spare);
        _QN_PeerSitePolicyEntryFree(spareP);
        return -ENOMEM;
    }
    {
        Guard g(s_PeerSiteHead.Lock);
        bool refill = false;
        QN_PEER_SITE_ENTRY *site = _QN_PeerSiteListLookup(VpnId, CustomerId, ClientId);
        if (site != nullptr) {
            site->IsUnreachable = FALSE;
            site->IsRecvUnAvailable = FALSE;
            site->IsWaitTimeout = FALSE;
            site->IsNeedDel = FALSE;
            site->WaitPolicyTimeout = 0;
            if (ZoneId == 5) {
                if (site->PolicyId != PolicyId) {
                    _QN_PolicyListDelByPolicyId_NL(&site->PolicyListHead, site->PolicyId);
                    refill = true;
                    if (site->PolicyId != 0)
                        LpmDel(VpnId, site->PolicyId);
                } else if (site->IsSetLPMFail) {
                    refill = true;
                    site->IsSetLPMFail = FALSE;
                }
                int r = QN_RtcIpsetModifyPolicyBySuper(super, PolicyId);
                if (r < 0)
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                                 "QN_RtcIpsetModifyPolicyBySuper failed(ret:%d superIpset:%s PolicyId:%d).\n", r, super,
                                 PolicyId);
                site->PolicyId = PolicyId;
            }
        } else {
            site = spare;
            spare = nullptr;
            site->VpnId = VpnId;
            site->CustomerId = CustomerId;
            site->ClientId = ClientId;
            if (ZoneId == 5) {
                int r = QN_RtcIpsetModifyPolicyBySuper(super, PolicyId);
                if (r < 0)
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                                 "QN_RtcIpsetModifyPolicyBySuper failed(ret:%d superIpset:%s PolicyId:%d).\n", r, super,
                                 PolicyId);
                site->PolicyId = PolicyId;
            }
            _QN_PeerSiteListAdd_NL(site);
        }
        const BOOL wasPublish = site->IsPublishRoute;
        _QN_PeerSitePolicyListAddPolicy(&site->PolicyListHead, &spareP, PolicyId, ZoneId, IsDrop, IsTransit, FALSE);
        _QN_PeerSiteUpdateAndDealPolicyStatus_NL(site);
        bool publish = (!wasPublish && site->IsPublishRoute) || site->IsPublishRouteFail;
        site->IsPublishRouteFail = FALSE;
        ret = 0;
        if (publish || refill) {
            ret = _QN_PeerSiteReAddLPMAndRoute(site, publish ? TRUE : FALSE, refill ? TRUE : FALSE);
            if (ret < 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QN_PeerSiteReAddLPMAndRoute failed!(ret:%d)\n", ret);
        }
    }
    _QN_PeerSiteEntryFree(spare);
    _QN_PeerSitePolicyEntryFree(spareP);
    return ret;
}

int _QN_PeerSiteReAddLPMAndRouteByIpsetName(uint32_t VpnId, const char *IpsetName, uint32_t PolicyId, BOOL IsAddRoute,
                                            BOOL IsAddLPM)
{
    uint64_t version = 0;
    int ret = QN_AgentGetIpsetVersionByName(IpsetName, &version);
    if (ret == -ENOENT)
        return 0;
    if (ret < 0)
        version = 0;
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Recovery LPM(%u) and Route(%u), ipset:%s, version:%lu.\n", IsAddLPM, IsAddRoute,
                 IpsetName, static_cast<unsigned long>(version));
    QN_LIST_HEAD entries;
    QN_InitListHead(&entries);
    ret = QN_RTCIpsetGetEntryList(IpsetName, strlen(IpsetName), &entries, nullptr);
    if (ret == -ENOENT)
        return 0;
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetGetEntryList failed(ret = %d ipset = %s).\n", ret, IpsetName);
        return ret;
    }
    ret = 0;
    if (IsAddLPM && PolicyId != 0) {
        char buf[QN_IPSET_MULTI_CMD_BUF_LEN] = {};
        size_t len = 0;
        QN_RTCIPMaskStrNode *node;
        QN_ListForEachEntry(node, &entries, List)
        {
            ret = QN_LPMIpsetMultiCmdJoinAndExec(VpnId, 1, &node->IpMask, PolicyId, sizeof(buf), buf, &len);
            if (ret < 0 && ret != -EEXIST)
                break;
            ret = 0;
        }
        if (ret == 0)
            ret = QN_IpsetMultiCmdFlush(sizeof(buf), buf, &len, TRUE);
    }
    QN_RTCIpsetReleaseEntryList(&entries);
    return ret;
}

} // namespace

int _QN_PeerSiteReAddLPMAndRoute(QN_PEER_SITE_ENTRY *Site, BOOL IsAddRoute, BOOL IsAddLPM)
{
    Site->IsSetLPMFail = TRUE;
    Site->IsPublishRouteFail = TRUE;
    int ret = 0;
    bool failed = false;
    QN_PEER_SITE_DYNRT_INTF_ENTRY *intf;
    QN_ListForEachEntry(intf, &Site->IntfListHead, List)
    {
        for (BOOL isStatic : {TRUE, FALSE}) {
            char name[QN_IPSET_NAME_BUF_LEN];
            ret = QN_PeerSiteLanIpsetNameGet(Site->VpnId, Site->CustomerId, Site->ClientId, intf->PortId, name,
                                             sizeof(name), isStatic);
            if (ret < 0)
                return ret;
            ret = _QN_PeerSiteReAddLPMAndRouteByIpsetName(Site->VpnId, name, Site->PolicyId, IsAddRoute, IsAddLPM);
            if (ret < 0)
                failed = true;
        }
    }
    if (!failed) {
        Site->IsSetLPMFail = FALSE;
        Site->IsPublishRouteFail = FALSE;
    }
    return ret;
}

int QN_SiteSubnetPolicyAddASync(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId, BOOL IsPolicyInvalid,
                                BOOL RevalFlag, BOOL IsTransitPolicy, const PolicyMatch *Match, BOOL IsDropPolicy)
{
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                 "QN_SiteSubnetPolicyAddASync: VpnId: %u, ZoneId: %d, PolicyId: %u, IsPolicyInvalid: %d, RevalFlag: "
                 "%d, IsTransitPolicy: %d, IsDropPolicy: %d\n",
                 VpnId, Zone(ZoneId), PolicyId, IsPolicyInvalid, RevalFlag, IsTransitPolicy, IsDropPolicy);
    int ret = 0;
    if (_QN_IsNeedSiteSubnetPolicyAdd(ZoneId, Match)) {
        ret = QN_InsertPeerSubnetQueue_PolicyAdd(VpnId, ZoneId, PolicyId, IsPolicyInvalid, RevalFlag, IsTransitPolicy,
                                                 Match, IsDropPolicy);
        if (ret < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_PeerSiteReachable failed(ret = %d).\n", ret);
    } else if (_QN_IsNeedSubnetPolicyDelManual(ZoneId, Match)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "QN_SiteSubnetPolicyAddASync: ZoneId = %u, PolicyId = %u, del it directly.\n",
                     Zone(ZoneId), PolicyId);
        ret = QN_InsertPeerSubnetQueue_PolicyDel(VpnId, ZoneId, PolicyId);
        if (ret < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                         "QN_InsertPeerSubnetQueue_PolicyDel failed(ret = %d VpnId = %u ZoneId = %u PolicyId = %u).\n",
                         ret, VpnId, ZoneId, PolicyId);
    }
    return ret;
}

int QN_SiteSubnetPolicyDelASync(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId)
{
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "QN_SiteSubnetPolicyDelASync: VpnId = %u ZoneId = %u PolicyId = %u.\n", VpnId,
                 ZoneId, PolicyId);
    if (!_QN_IsNeedSubnetPolicyDel(ZoneId))
        return 0;
    int ret = QN_InsertPeerSubnetQueue_PolicyDel(VpnId, ZoneId, PolicyId);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                     "QN_InsertPeerSubnetQueue_PolicyDel failed(ret = %d VpnId = %u ZoneId = %u PolicyId = %u).\n", ret,
                     VpnId, ZoneId, PolicyId);
    return ret;
}

int QN_SiteSubnetPolicyAddSync(QN_SITE_SUBNET_POLICY_CONF *Conf)
{
    if (Conf == nullptr)
        return -EINVAL;
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                 "QN_SiteSubnetPolicyAddSync: VpnId: %u, ZoneId: %d, PolicyId: %u, IsPolicyInvalid: %d, RevalFlag: "
                 "%d, IsTransitPolicy: %d, IsDropPolicy: %d\n",
                 Conf->VpnId, Conf->ZoneId, Conf->PolicyId, Conf->IsInvalid, Conf->RevalFlag, Conf->IsTransit,
                 Conf->IsDrop);
    char super[QN_IPSET_NAME_BUF_LEN];
    int ret = QN_PeerSiteSuperIpsetNameGet(Conf->VpnId, Conf->CustomerId, Conf->ClientId, super, sizeof(super));
    if (ret < 0)
        return ret;
    if (QN_AddDstIpsetPersistConf(Conf->VpnId, super) < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "add super peer ipset to persist conf failed\n");
    if (Conf->IsInvalid) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                     "Dont request route for Invalid policy(CustomId = %u ClientId = %u ZoneId = %u PolicyId = %u) and "
                     "delete policy id from LPMPolicy if policy in zone5.\n",
                     Conf->CustomerId, Conf->ClientId, Conf->ZoneId, Conf->PolicyId);
        ret = _QN_PeerSitePolicyInvaild(Conf->VpnId, Conf->CustomerId, Conf->ClientId, Conf->ZoneId, Conf->PolicyId,
                                        Conf->IsTransit, Conf->IsDrop);
        if (ret < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QN_PeerSitePolicyInvaild failed(ret = %d).\n", ret);
        return ret;
    }
    ret = _QN_PeerSitePolicyVaild(Conf->VpnId, Conf->CustomerId, Conf->ClientId, Conf->ZoneId, Conf->PolicyId,
                                  Conf->IsTransit, Conf->IsDrop);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QN_PeerSitePolicyVaild failed(ret = %d).\n", ret);
        return ret;
    }
    if (Conf->RevalFlag && Conf->ZoneId == 5) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                     "refresh-lpm-policy: clear diff flag of all port of peer site(VpnId: %u %u_%u)so later receiving "
                     "QN_MSG_ORCH_DYNROUTE_ALL (37) would refresh LPM policy ID and 231-table for this peer site\n",
                     Conf->VpnId, Conf->CustomerId, Conf->ClientId);
        _QN_PeerSiteDynRtIntfClearDiffFlagByPeerId(Conf->VpnId, Conf->CustomerId, Conf->ClientId);
    }
    ret = _QN_PeerSiteReachablePolicyProcess(Conf);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QN_PeerSiteReachablePolicyProcess failed(ret = %d).\n", ret);
    return ret;
}

int QN_SiteSubnetPolicyDelSync(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId)
{
    if (Zone(ZoneId) == 5) {
        ResetPolicyIdStored(VpnId, PolicyId);
        int ret = LpmDel(VpnId, PolicyId);
        if (ret < 0)
            return ret;
        ret = QN_RTCPolicyTblVersionUpdate();
        if (ret < 0) {
            LogRevalidateFailure(ret);
            return ret;
        }
    }
    _QN_PeerSitePolicyListDelByPolicyId(PolicyId);
    return 0;
}

int QN_PeerSiteRetry(QN_SITE_SUBNET_POLICY_CONF *Conf)
{
    if (Conf == nullptr || IsOwn(Conf->CustomerId, Conf->ClientId))
        return -EINVAL;
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "will retry process site route info.[VpnId:%u Customer:%u Client: %u].\n",
                 Conf->VpnId, Conf->CustomerId, Conf->ClientId);
    Guard g(s_PeerSiteHead.Lock);
    QN_PEER_SITE_ENTRY *site = _QN_PeerSiteListLookup(Conf->VpnId, Conf->CustomerId, Conf->ClientId);
    if (site == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Not Find peer site, maybe del[VpnId:%u CustomerId:%u ClientId:%u ].\n",
                     Conf->VpnId, Conf->CustomerId, Conf->ClientId);
        return 0;
    }
    QN_PEER_SITE_POLICY_ENTRY *p;
    QN_ListForEachEntry(p, &site->PolicyListHead, List)
    {
        if (p->ZoneId != 5)
            continue;
        if (p->IsInvalid) {
            int ret = LpmDel(site->VpnId, p->PolicyId);
            if (ret < 0)
                return ret;
            if (site->PolicyId == p->PolicyId)
                site->PolicyId = 0;
        } else {
            if (site->PolicyId != p->PolicyId)
                QN_AGENT_LOG(
                    QN_LOG_LEVEL_WARN,
                    "peer site policy not the same valid policy? modify it.[peerSitePolicy:%u, validPolicy:%u]\n",
                    site->PolicyId, p->PolicyId);
            site->PolicyId = p->PolicyId;
        }
    }
    _QN_PeerSiteUpdateAndDealPolicyStatus_NL(site);
    const bool lpm = site->IsSetLPMFail && site->PolicyId != 0;
    const bool pub = site->IsPublishRouteFail && site->IsPublishRoute;
    if (lpm || pub) {
        int ret = _QN_PeerSiteReAddLPMAndRoute(site, pub ? TRUE : FALSE, lpm ? TRUE : FALSE);
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QN_PeerSiteReAddLPMAndRoute (ret:%d).\n", ret);
            return ret;
        }
    }
    return 0;
}

// ---- Reachable-policy route request. ----

namespace {

int _QN_PolicyCheckIpsetVersion(QN_PEER_SITE_ENTRY *Site, QN_PEER_SITE_DYNRT_INTF_ENTRY *Port,
                                QN_PEER_SITE_ROUTE_VERSION_INFO *Ri, uint64_t OrchVersion, QN_MSG *Msg,
                                RouteTable **Table)
{
    *Table = nullptr;
    char super[QN_IPSET_NAME_BUF_LEN];
    char lan[QN_IPSET_NAME_BUF_LEN];
    int ret = QN_PeerSiteSuperIpsetNameGet(Site->VpnId, Site->CustomerId, Site->ClientId, super, sizeof(super));
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                     "QN_PeerSiteSuperIpsetNameGet failed(ret: %d vpnId: %u customerId: %u clientId: %u).\n", ret,
                     Site->VpnId, Site->CustomerId, Site->ClientId);
        return ret;
    }
    ret = QN_PeerSiteLanIpsetNameGet(Site->VpnId, Site->CustomerId, Site->ClientId, Port->PortId, lan, sizeof(lan),
                                     Ri->IsStaticRt);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                     "QN_PeerSiteLanIpsetNameGet failed(ret: %d vpnId: %u customerId: %u clientId: %u portId: %u "
                     "isStaticRt: %u).\n",
                     ret, Site->VpnId, Site->CustomerId, Site->ClientId, Port->PortId, Ri->IsStaticRt);
        return ret;
    }
    uint64_t version = 0;
    bool exists = true;
    ret = QN_AgentGetIpsetVersionByName(lan, &version);
    if (ret == -ENOENT) {
        exists = false;
    } else if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_AgentGetIpsetVersionByName failed(ret: %d ipsetName: %s).\n", ret, lan);
        return ret;
    }
    bool member = QN_RTCIpsetTestStrictEntry(super, lan) == 0;
    if (!member)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "lanIpsetName: %s is not in superIpset: %s, need request route.\n", lan, super);
    if (exists && member && version == OrchVersion) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s is reachable, not need request Route.\n", lan);
        return 0;
    }
    RouteTable *t = QnArenaNew<RouteTable>(Msg, route_table__init);
    if (t == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "get RouteTable buffer failed(size: %zu).\n", sizeof(RouteTable));
        return -EOVERFLOW;
    }
    t->customerid = Site->CustomerId;
    t->clientid = Site->ClientId;
    t->has_vpnid = 1;
    t->vpnid = Site->VpnId;
    t->has_porttype = 1;
    t->porttype = Port->PortType;
    t->has_portid = 1;
    t->portid = Port->PortId;
    t->has_isstaticroute = 1;
    t->isstaticroute = Ri->IsStaticRt ? 1 : 0;
    if (exists) {
        t->has_ipsetversion = 1;
        t->ipsetversion = version;
    }
    *Table = t;
    return 0;
}

int _QN_PeerSubnetLanInfoDel(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint32_t PortId, uint32_t PolicyId,
                             BOOL IsStaticRt)
{
    char lan[QN_IPSET_NAME_BUF_LEN];
    char super[QN_IPSET_NAME_BUF_LEN];
    int ret = QN_PeerSiteLanIpsetNameGet(VpnId, CustomerId, ClientId, PortId, lan, sizeof(lan), IsStaticRt);
    if (ret == 0)
        ret = QN_PeerSiteSuperIpsetNameGet(VpnId, CustomerId, ClientId, super, sizeof(super));
    if (ret < 0)
        return ret;
    ret = QN_DstSupIpsetPersistDelOneIpset(lan, QN_IPSET_NAME_BUF_LEN, super);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                     "QN_RtcIpsetTableDelContent failed(ret = %d peerLanIpset = [%s] superIpset = [%s].\n", ret, lan,
                     super);
    ret = QN_DelDstIpsetPersistConf(lan);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_DelDstIpsetPersistConf failed(ret = %d peerLanIpset = [%s].\n", ret, lan);
    ret = QN_RTCIpsetDelSubIpset(super, lan);
    if (ret < 0 && ret != -ENOENT) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                     "QN_RTCIpsetDelSubIpset failed(ret = %d peerLanIpset = [%s] superIpset = [%s]).\n", ret, lan,
                     super);
        return ret;
    }
    QN_LIST_HEAD entries;
    QN_InitListHead(&entries);
    ret = QN_RTCIpsetGetEntryList(lan, strlen(lan), &entries, nullptr);
    if (ret == -ENOENT)
        return 0;
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetGetEntryList failed(ret = %d ipset = %s).\n", ret, lan);
        return ret;
    }
    ret = QN_PublishRtIpsetDelIpset(VpnId, lan);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_PublishRtIpsetDelIpset failed(ret: %d VpnId:%u IpsetName: [%s])\n", ret,
                     VpnId, lan);
    } else {
        ret = _QN_PeerSubnetDelFromList(&entries, VpnId, CustomerId, ClientId, PortId, PolicyId, IsStaticRt);
        if (ret == 0) {
            ret = QN_RTCIpsetDestroy(lan);
            if (ret < 0 && ret != -ENOENT)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetDestroy failed(ret = %d peerLanIpset = [%s]).\n", ret,
                             lan);
        }
    }
    QN_RTCIpsetReleaseEntryList(&entries);
    return ret;
}

} // namespace

int _QN_PeerSiteReachablePolicyProcess(QN_SITE_SUBNET_POLICY_CONF *Conf)
{
    std::vector<RouteTable *> slots;
    slots.reserve(Conf->PortNum * 2);
    QN_MSG *msg = QN_AllocMsg();
    BaseType *base = msg != nullptr && msg->Payload != nullptr ? msg->Payload->msgbase : nullptr;
    RouteRequestC2O *req = base != nullptr ? QnArenaNew<RouteRequestC2O>(msg, route_request__c2_o__init) : nullptr;
    if (req == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QN_PeerSiteSubnetRequestMsgAlloc failed(ret = %d).\n", -ENOMEM);
        if (msg != nullptr)
            QN_FreeMsg(msg);
        return -ENOMEM;
    }
    bool sent = false;
    int ret = 0;
    QN_PEER_SITE_DYNRT_INTF_ENTRY *spare = nullptr;
    {
        Guard g(s_PeerSiteHead.Lock);
        QN_PEER_SITE_ENTRY *site = _QN_PeerSiteListLookup(Conf->VpnId, Conf->CustomerId, Conf->ClientId);
        if (site == nullptr) {
            QN_FreeMsg(msg);
            return -ENOENT;
        }
        QN_PEER_SITE_DYNRT_INTF_ENTRY *intf;
        QN_PEER_SITE_DYNRT_INTF_ENTRY *next;
        QN_ListForEachEntry(intf, &site->IntfListHead, List) intf->IsNeedDel = TRUE;
        bool stopped = false;
        for (size_t i = 0; i < Conf->PortNum && !stopped; i++) {
            const QN_SITE_SUBNET_PORT_IPSET_CONF &pv = Conf->PortVersion[i];
            QN_PEER_SITE_DYNRT_INTF_ENTRY *port =
                _QN_PeerSiteDynRtIntfListLookup(&site->IntfListHead, pv.PortType, pv.PortId);
            if (port == nullptr) {
                spare = _QN_PeerSiteDynRtIntfEntryAlloc();
                if (spare == nullptr) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "no memory create intface entry.\n");
                    ret = -ENOMEM;
                    stopped = true;
                    break;
                }
                spare->PortType = pv.PortType;
                spare->PortId = pv.PortId;
                port = spare;
            }
            struct {
                uint64_t Ver;
                QN_PEER_SITE_ROUTE_VERSION_INFO *Ri;
                const char *Err;
            } kinds[] = {
                {pv.DynIpsetVersion, &port->dynRouteInfo, "process dyn ipset version check error.\n"},
                {pv.StaticIpsetVersion, &port->staticRouteInfo, "process static ipset version check error.\n"}};
            for (auto &k : kinds) {
                if (k.Ver == 0)
                    continue;
                RouteTable *t = nullptr;
                ret = _QN_PolicyCheckIpsetVersion(site, port, k.Ri, k.Ver, msg, &t);
                if (ret < 0) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s", k.Err);
                    stopped = true;
                    break;
                }
                if (t != nullptr) {
                    slots.push_back(t);
                    k.Ri->IsNeedDiff = FALSE;
                } else {
                    k.Ri->IsNeedDiff = TRUE;
                }
            }
            if (stopped)
                break;
            port->IsNeedDel = FALSE;
            if (port == spare) {
                QN_ListAddTail(&spare->List, &site->IntfListHead);
                spare = nullptr;
            }
        }
        if (!stopped) {
            QN_ListForEachEntrySafe(intf, next, &site->IntfListHead, List)
            {
                if (!intf->IsNeedDel)
                    continue;
                QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                             "Not recv lan info By full configure, delete it.[VpnId: %u CustomerId: %u ClientId: %u "
                             "PortId: %u]\n",
                             site->VpnId, site->CustomerId, site->ClientId, intf->PortId);
                int r = _QN_PeerSubnetLanInfoDel(site->VpnId, site->CustomerId, site->ClientId, intf->PortId,
                                                 site->PolicyId, FALSE);
                if (r < 0)
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                                 "Clean lan info error (ret = %d).[VpnId: %u CustomerId: %u ClientId: %u PortId: %u "
                                 "DynRoute]\n",
                                 r, site->VpnId, site->CustomerId, site->ClientId, intf->PortId);
                r = _QN_PeerSubnetLanInfoDel(site->VpnId, site->CustomerId, site->ClientId, intf->PortId,
                                             site->PolicyId, TRUE);
                if (r < 0)
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                                 "Clean lan info error (ret = %d).[VpnId: %u CustomerId: %u ClientId: %u PortId: %u "
                                 "StaticRoute]\n",
                                 r, site->VpnId, site->CustomerId, site->ClientId, intf->PortId);
                QN_ListDelInit(&intf->List);
                _QN_PeerSiteDynRtIntfEntryFree(intf);
            }
            ret = 0;
            if (!slots.empty()) {
                RouteTable **arr = QnArenaArray<RouteTable *>(msg, slots.size());
                if (arr == nullptr) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "get RouteTable array buffer failed(size: %zu).\n",
                                 slots.size() * sizeof(RouteTable *));
                    ret = -EOVERFLOW;
                } else {
                    for (size_t i = 0; i < slots.size(); i++)
                        arr[i] = slots[i];
                    req->routetables = arr;
                    req->n_routetables = slots.size();
                    req->has_requestreason = 1;
                    req->requestreason = QN_DYNRT_REQUEST_REASON_POLICY_UPDATE;
                    base->routerequest = req;
                    int r = QN_SendMsg(msg, base, QN_MSG_TYPE_ROUTE_REQUEST, 0, nullptr);
                    if (r != 0) {
                        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                                     "send DynRtAllRequest(%d) failed(ret = %d customerid = %u clientid = %u reason: = "
                                     "%u ).\n",
                                     QN_MSG_TYPE_ROUTE_REQUEST, r, site->CustomerId, site->ClientId,
                                     QN_DYNRT_REQUEST_REASON_POLICY_UPDATE);
                        ret = r < 0 ? r : -EIO;
                    } else {
                        sent = true;
                    }
                }
            } else {
                QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "No need report ipset, but need reset LPM and Route\n");
                bool diff = false;
                QN_ListForEachEntry(intf, &site->IntfListHead, List)
                {
                    if (intf->dynRouteInfo.IsNeedDiff || intf->staticRouteInfo.IsNeedDiff) {
                        diff = true;
                        break;
                    }
                }
                if (diff) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                                 "Reset LPM and Route for CPE[VpnId: %u CustomerId: %u ClientId: %u PolicyId: %u]\n",
                                 site->VpnId, site->CustomerId, site->ClientId, site->PolicyId);
                    ret = _QN_PeerSiteReAddLPMAndRoute(site, site->IsPublishRoute, TRUE);
                    if (ret < 0)
                        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QN_PeerSiteReAddLPMAndRoute failed(ret = %d).\n", ret);
                }
            }
        }
    }
    _QN_PeerSiteDynRtIntfEntryFree(spare);
    if (!sent)
        QN_FreeMsg(msg);
    return ret;
}

// ---- Full configuration, recovery, login, interval, backup. ----

void QN_SiteSubnetFullConfStartASync(void)
{
    QN_InsertPeerSubnetQueue_FullConf(11);
}

void QN_SiteSubnetFullConfEndASync(void)
{
    QN_InsertPeerSubnetQueue_FullConf(13);
}

void QN_SiteSubnetFullConfStartSync(void)
{
    Guard g(s_PeerSiteHead.Lock);
    QN_PEER_SITE_ENTRY *site;
    QN_ListForEachEntry(site, &s_PeerSiteHead.Head, List)
    {
        site->IsNeedDel = TRUE;
        QN_PEER_SITE_POLICY_ENTRY *p;
        QN_ListForEachEntry(p, &site->PolicyListHead, List)
        {
            p->IsNeedDel = TRUE;
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                         "Wait recv full configure PeerSite[VpnId:%u CustomerId:%u ClientId:%u PolicyId: %u].\n",
                         site->VpnId, site->CustomerId, site->ClientId, p->PolicyId);
        }
    }
}

void QN_SiteSubnetFullConfEndSync(void)
{
    bool revalidate = false;
    {
        Guard g(s_PeerSiteHead.Lock);
        uint32_t deleted = 0;
        QN_PEER_SITE_ENTRY *site;
        QN_PEER_SITE_ENTRY *next;
        QN_ListForEachEntrySafe(site, next, &s_PeerSiteHead.Head, List)
        {
            if (site->IsNeedDel) {
                if (deleted == 100) {
                    QN_AgentHeathMonitorCleanTimeCount();
                    deleted = 0;
                }
                deleted++;
                QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                             "Not recv peerSite info by full configure, delete it.[VpnId: %u CustomerId: %u ClientId: "
                             "%u PolicyId: %u]\n",
                             site->VpnId, site->CustomerId, site->ClientId, site->PolicyId);
                if (site->PolicyId != 0) {
                    LpmDel(site->VpnId, site->PolicyId);
                    revalidate = true;
                }
                _QN_PeerSiteSubnetIpsetFlushAll(site);
                _QN_PeerSiteLanIpsetPersistDestroy(site);
                QN_PeerSiteSuperIpsetDestroy(site->VpnId, site->CustomerId, site->ClientId);
                _QN_PeerSiteEntryRelease(site);
                continue;
            }
            bool removed = false;
            QN_PEER_SITE_POLICY_ENTRY *p;
            QN_PEER_SITE_POLICY_ENTRY *pn;
            QN_ListForEachEntrySafe(p, pn, &site->PolicyListHead, List)
            {
                if (!p->IsNeedDel)
                    continue;
                QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                             "[VpnId: %u CustomerId: %u ClientId: %u PolicyId: %u ZoneId: %u] will del.\n", site->VpnId,
                             site->CustomerId, site->ClientId, p->PolicyId, p->ZoneId);
                if (p->ZoneId == 5) {
                    LpmDel(site->VpnId, p->PolicyId);
                    ResetPolicyIdStored(site->VpnId, p->PolicyId);
                    if (site->PolicyId == p->PolicyId)
                        site->PolicyId = 0;
                    revalidate = true;
                }
                QN_ListDelInit(&p->List);
                _QN_PeerSitePolicyEntryFree(p);
                removed = true;
            }
            if (removed)
                _QN_PeerSiteUpdateAndDealPolicyStatus_NL(site);
        }
    }
    if (revalidate) {
        int ret = QN_RTCPolicyTblVersionUpdate();
        if (ret < 0)
            LogRevalidateFailure(ret);
    }
}

int QN_RecoverPeerSiteEntry(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint32_t PolicyId)
{
    QN_PEER_SITE_ENTRY *spare = _QN_PeerSiteEntryAlloc();
    QN_PEER_SITE_POLICY_ENTRY *spareP = _QN_PeerSitePolicyEntryAlloc();
    if (spare == nullptr || spareP == nullptr) {
        _QN_PeerSiteEntryFree(spare);
        _QN_PeerSitePolicyEntryFree(spareP);
        return -ENOMEM;
    }
    {
        Guard g(s_PeerSiteHead.Lock);
        QN_PEER_SITE_ENTRY *site = _QN_PeerSiteListLookup(VpnId, CustomerId, ClientId);
        if (site == nullptr) {
            site = spare;
            spare = nullptr;
            site->IsUnreachable = TRUE;
            site->VpnId = VpnId;
            site->CustomerId = CustomerId;
            site->ClientId = ClientId;
            _QN_PeerSiteListAdd_NL(site);
        }
        if (site->PolicyId == 0 && PolicyId != 0) {
            site->PolicyId = PolicyId;
            _QN_PeerSitePolicyListAddPolicy(&site->PolicyListHead, &spareP, PolicyId, 5, TRUE, TRUE, FALSE);
        }
    }
    _QN_PeerSiteEntryFree(spare);
    _QN_PeerSitePolicyEntryFree(spareP);
    return 0;
}

int QN_RecoverPeerSiteIntfEntry(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint32_t LanPortId,
                                uint32_t *PolicyId)
{
    QN_PEER_SITE_DYNRT_INTF_ENTRY *spare = _QN_PeerSiteDynRtIntfEntryAlloc();
    if (spare == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "no memory create intface entry.\n");
        return -ENOMEM;
    }
    {
        Guard g(s_PeerSiteHead.Lock);
        QN_PEER_SITE_ENTRY *site = _QN_PeerSiteListLookup(VpnId, CustomerId, ClientId);
        if (site == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Not find peer site entry, maybe dirty data.\n");
        } else {
            if (_QN_PeerSiteDynRtIntfListLookup(&site->IntfListHead, 1, LanPortId) == nullptr) {
                spare->PortType = 1;
                spare->PortId = LanPortId;
                QN_ListAddTail(&spare->List, &site->IntfListHead);
                spare = nullptr;
            }
            if (PolicyId != nullptr)
                *PolicyId = site->PolicyId;
        }
    }
    _QN_PeerSiteDynRtIntfEntryFree(spare);
    return 0;
}

void QN_PeerSiteClearDiffFlag(void)
{
    Guard g(s_PeerSiteHead.Lock);
    QN_PEER_SITE_ENTRY *site;
    QN_ListForEachEntry(site, &s_PeerSiteHead.Head, List) _QN_PeerSiteDynRtIntfClearDiffFlag(&site->IntfListHead);
}

int32_t QN_RouteSyncIntervalConf(RouteSyncInterval *Conf)
{
    if (Conf == nullptr || Conf->interval == 0)
        return -EINVAL;
    s_SynVerThreadSchedCnt = Conf->interval;
    return 0;
}

uint32_t QN_RouteSyncIntervalGet(void)
{
    return s_SynVerThreadSchedCnt;
}

void QN_PeerNetPersistentBackUpASync(void)
{
    QN_InsertPeerSubnetQueue_BackUp();
}

void QN_PeerNetPersistentBackUpSync(void)
{
    if (!QN_IsPersistentConfEnable())
        return;
    if (QN_SqliteBackUpDb(QN_AgentPathPeerNetPersistentDbConf(), QN_AgentPathBackUpPeerNetPersistentDbConf()) < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Backup peernet persistent database failed!\n");
}

void QN_SiteSubnetServicesRegister(void)
{
    g_AgentCoreHooks.SiteSubnetPolicyAdd = QN_SiteSubnetPolicyAddASync;
    g_AgentCoreHooks.SiteSubnetPolicyDel = QN_SiteSubnetPolicyDelASync;
    g_AgentCoreHooks.PeerHostUnAvailable = QN_DealwithPeerHostUnAvailableASync;
    g_AgentCoreHooks.PeerSitePolicyAvailable = QN_DealwithPeerSitePolicyAvailableASync;
    g_AgentCoreHooks.FlushSiteIpsetAmongSuperAndRequest = QN_AgentFlushSiteIpsetAmongSuperAndRequest;
}
