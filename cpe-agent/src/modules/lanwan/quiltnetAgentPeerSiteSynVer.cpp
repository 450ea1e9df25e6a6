// Route-version synchronisation: the agent tells the controller which sites it holds, first at
// once, then after 2 s with the interval doubling up to 120 s; the controller's answer carries the
// current versions per site and port, and a port quiet for 120 s whose peer LAN set differs is
// retried (a held table) or requested.
#include <errno.h>
#include <string.h>

#include <atomic>

#include "cpe-agent/src/base/agent_identity.h"
#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/core/agent_health.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/core/msg_send.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentLanIpset.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentPeerSite.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentPeerSiteOps.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentPeerSubnetQueue.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentSiteIpset.h"
#include "librtc/agent_log.h"

namespace {

// Raised by the receive thread, read by anyone.
std::atomic<uint64_t> s_MaxLocalTimestamp{0};

// How long a port whose dynamic table was accepted is left alone.
const uint64_t kQuietSecs = 120;

void _QN_SynVerLocalTimestampSet(uint64_t Ts)
{
    // A failed compare_exchange_weak reloads cur, so the loop goes round again only while Ts is
    // still the higher value. With 50 stored, 40 changes nothing, and 60 is written unless another
    // thread has stored 60 or more in the meantime.
    uint64_t cur = s_MaxLocalTimestamp.load();
    while (Ts > cur && !s_MaxLocalTimestamp.compare_exchange_weak(cur, Ts)) {
    }
}

void _QN_LocalSubnetSynVerReplyProcess(uint32_t, uint8_t, uint32_t, const DynRouteVersion *) {}

// Entries come from the message's arena, so the build's error paths free none of them one by one;
// the caller drops the whole message. Null means the arena could not supply one.
DynRouteVersion *Entry(QN_MSG *Msg, uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId)
{
    DynRouteVersion *v = QnArenaNew<DynRouteVersion>(Msg, dyn_route_version__init);
    if (v == nullptr)
        return nullptr;
    v->has_vpnid = 1;
    v->vpnid = VpnId;
    v->customerid = CustomerId;
    v->clientid = ClientId;
    v->has_porttype = 1;
    v->porttype = 1;
    return v;
}

// Fills the message with one entry per held site and a last one for this device. On failure the
// message is left half built, and _QN_SynVerMsgReport frees it.
int _QN_SynVerMsgBuild(QN_MSG *Msg)
{
    BaseType *base = Msg->Payload != nullptr ? Msg->Payload->msgbase : nullptr;
    SynDynRouteVersionC2O *ver =
        base != nullptr ? QnArenaNew<SynDynRouteVersionC2O>(Msg, syn_dyn_route_version__c2_o__init) : nullptr;
    if (ver == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "get SynDynRouteVersionC2O buffer failed(size: %zu).\n",
                     sizeof(SynDynRouteVersionC2O));
        return -EOVERFLOW;
    }
    base->syndynrouteversion = ver;
    // The lock covers both the count and the walk, so the array is sized for the same list that is
    // then copied. It is recursive, so a caller that already holds it may come here.
    std::lock_guard<std::recursive_mutex> g(s_PeerSiteHead.Lock);
    // One slot more than the sites, for this device's own entry: 3 sites give 4 slots.
    const size_t slots = static_cast<size_t>(s_PeerSiteCount) + 1;
    DynRouteVersion **arr = QnArenaArray<DynRouteVersion *>(Msg, slots);
    if (arr == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "get dynRouteVersion array buffer failed(size: %zu * %zu = %zu).\n", slots,
                     sizeof(DynRouteVersion *), slots * sizeof(DynRouteVersion *));
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QN_SynVerMsgAddPeerSite failed(ret = %d).\n", -EOVERFLOW);
        return -EOVERFLOW;
    }
    size_t n = 0;
    QN_PEER_SITE_ENTRY *site;
    QN_ListForEachEntry(site, &s_PeerSiteHead.Head, List)
    {
        // Keeps the last slot for the own entry even if the list is longer than s_PeerSiteCount.
        // With 4 slots, sites are stored at n = 0, 1 and 2; at n = 3 the walk stops.
        if (n + 1 >= slots)
            break;
        DynRouteVersion *v = Entry(Msg, site->VpnId, site->CustomerId, site->ClientId);
        if (v == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "get dynRouteVersion buffer failed(size: %zu).\n",
                         sizeof(DynRouteVersion));
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QN_SynVerMsgAddPeerSite failed(ret = %d).\n", -EOVERFLOW);
            return -EOVERFLOW;
        }
        arr[n++] = v;
    }
    // VPN 0 with the platform's own customer and device id marks this device.
    // QN_SiteSubnetSynVerReply recognises the answer by the same three values, so both places must
    // change together.
    DynRouteVersion *own = Entry(Msg, 0, QN_PlatformGetCustomerId(), QN_PlatformGetDeviceId());
    if (own == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "get DynRouteVersion buffer failed(size: %zu).\n", sizeof(DynRouteVersion));
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QN_SynVerMsgAddLocalSite failed(ret = %d).\n", -EOVERFLOW);
        return -EOVERFLOW;
    }
    arr[n++] = own;
    // Array and count are attached only when each counted slot has been filled, so no reader of
    // the message meets an unset pointer.
    ver->dynrouteversion = arr;
    ver->n_dynrouteversion = n;
    return 0;
}

// Compares one table of a port, static or dynamic, with the controller's version and starts a
// retry or a request if they differ. The caller holds the site list lock, and queueing a retry
// takes the queue lock inside it, so the order is site lock first, then queue lock.
void _QN_PeerSubnetSynVerCheck(const QN_SITE_PEERSUBNET_VER_REPLY *Reply, QN_PEER_SITE_ENTRY *Site,
                               QN_PEER_SITE_DYNRT_INTF_ENTRY *Intf, QN_PEER_SITE_ROUTE_VERSION_INFO *Ri)
{
    // A static table is compared by the static version, a dynamic one by the timestamp. A missing
    // or zero value gives nothing to compare with and ends the check.
    const bool has = Ri->IsStaticRt ? Reply->HasStaticVer : Reply->HasTimeStamp;
    const uint64_t orch = Ri->IsStaticRt ? Reply->StaticVer : Reply->TimeStamp;
    if (!has || orch == 0)
        return;
    char lan[QN_IPSET_NAME_BUF_LEN];
    if (QN_PeerSiteLanIpsetNameGet(Site->VpnId, Site->CustomerId, Site->ClientId, Intf->PortId, lan, sizeof(lan),
                                   Ri->IsStaticRt) < 0)
        return;
    uint64_t local = 0;
    // The version is read from the LAN set itself. A set that does not exist counts as version 0,
    // which differs from any version that gets this far and so leads to a request; other errors
    // end the check without one.
    int ret = QN_AgentGetIpsetVersionByName(lan, &local);
    if (ret == -ENOENT)
        local = 0;
    else if (ret < 0)
        return;
    // Only equality counts as up to date: a local version higher than the controller's is also
    // followed up.
    if (local == orch)
        return;
    // A table already held for this port is tried again instead of being fetched a second time.
    // The retry carries the held table's version, not the one the controller has just reported.
    if (Ri->FragInfo != nullptr) {
        QN_SITE_SUBNET_PEERSUBNET_CONF c = {};
        c.VpnId = Site->VpnId;
        c.CustomerId = Site->CustomerId;
        c.ClientId = Site->ClientId;
        c.PortType = Intf->PortType;
        c.PortId = Intf->PortId;
        c.IsStaticRt = Ri->IsStaticRt;
        c.IpsetVersion = Ri->FragInfo->IpsetVersion;
        QN_InsertPeerSubnetQueue_RtRetry(&c);
        return;
    }
    ret = _QN_PeerSiteAllSubnetRequest(Site->VpnId, Site->CustomerId, Site->ClientId, Intf->PortId, Ri->IsStaticRt,
                                       local, QN_DYNRT_REQUEST_REASON_SYN_VERSION);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QN_PeerSiteAllSubnetRequest failed(ret = %d).\n", ret);
}

} // namespace

// An interval of 0 makes the next check send at once. The cap has to be set again after the
// clearing: with a cap of 0, the second report would put the interval back to 0 and the waiting
// would be lost.
void _QN_SynVerInfoReset(void)
{
    gs_SynVerInfo = QN_SYN_VER_INFO{};
    gs_SynVerInterval = QN_SYN_VER_INTERVAL{};
    gs_SynVerInterval.MaxIntervalSec = 120;
    s_MaxLocalTimestamp.store(0);
}

// Not a pure test: TRUE also records the send time and lengthens the interval, whether or not the
// report then goes out. Call it only when a report will follow.
BOOL _QN_IsNeedSendSynVerMsg(void)
{
    // Intervals are measured on the monotonic clock: a wall clock set back would hold the reports
    // back for as long as it went back. Nothing was sent while the interval is 0.
    const uint64_t now = QN_PeerSiteNowSecs();
    if (gs_SynVerInterval.CurrentIntervalSec != 0 &&
        now < gs_SynVerInterval.LastSendSec + gs_SynVerInterval.CurrentIntervalSec)
        return FALSE;
    gs_SynVerInterval.LastSendSec = now;
    // With the cap at 120, reports fall due at 0, 2, 6, 14, 30, 62 and 126 s, then every 120 s,
    // since doubling 64 gives 128. The product is 64 bits wide so that it cannot overflow before
    // it is capped.
    if (gs_SynVerInterval.CurrentIntervalSec == 0) {
        gs_SynVerInterval.CurrentIntervalSec = 2;
    } else {
        const uint64_t twice = static_cast<uint64_t>(gs_SynVerInterval.CurrentIntervalSec) * 2;
        gs_SynVerInterval.CurrentIntervalSec =
            twice >= gs_SynVerInterval.MaxIntervalSec ? gs_SynVerInterval.MaxIntervalSec : static_cast<uint32_t>(twice);
    }
    return TRUE;
}

int _QN_SynVerMsgReport(void)
{
    QN_MSG *msg = QN_AllocMsg();
    if (msg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_AllocMsg failed.\n");
        return -ENOMEM;
    }
    int ret = _QN_SynVerMsgBuild(msg);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QN_SynVerMsgBuild failed(ret = %d).\n", ret);
        QN_FreeMsg(msg);
        return ret;
    }
    // After a successful send the message is no longer freed here; after a failed one it still is.
    // A positive error is turned into -EIO, so callers can rely on 0 or a negative value.
    ret = QN_SendMsg(msg, msg->Payload->msgbase, QN_MSG_TYPE_SYN_DYNROUTE_VERSION, 0, nullptr);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_SendMsg(YNROUTE_SYN_VERSION) failed(ret = %d).\n", ret);
        QN_FreeMsg(msg);
        return ret < 0 ? ret : -EIO;
    }
    return 0;
}

void QN_SiteSubnetSynVerReport(void)
{
    QN_AgentHeathMonitorCleanTimeCount();
    // The status is tested first because _QN_IsNeedSendSynVerMsg moves the interval on. While the
    // agent is not running, the interval stays put and the first report is still immediate.
    if (QN_GetAgentStatus() != QN_AGENT_STATUS_RUNNING || !_QN_IsNeedSendSynVerMsg())
        return;
    if (_QN_SynVerMsgReport() == 0)
        gs_SynVerInfo.SendMsgCnt++;
}

// Sorts the controller's answer: the entry for this device raises the stored timestamp, the others
// go to the queue for the worker thread. An entry without a timestamp is passed over whole.
int QN_SiteSubnetSynVerReply(SynDynRouteVersionC2O *Ver)
{
    if (Ver == nullptr)
        return -EINVAL;
    for (size_t i = 0; i < Ver->n_dynrouteversion; i++) {
        const DynRouteVersion *e = Ver->dynrouteversion[i];
        if (e == nullptr || !e->has_timestamp)
            continue;
        const uint32_t vpn = e->has_vpnid ? e->vpnid : 0;
        // The port defaults to type 1, id 1. A port id is used only if a port type came with it.
        uint8_t portType = 1;
        uint32_t portId = 1;
        if (e->has_porttype) {
            portType = static_cast<uint8_t>(e->porttype & 0xff);
            portId = e->has_portid ? e->portid : 1;
        }
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG,
                     "recv SynVersionReply: site%zu(vpnId: %u customerid: %u clientid: %u Port: [%u - %u] timestamp: "
                     "(%u %lu))\n",
                     i, vpn, e->customerid, e->clientid, portType, portId, e->has_timestamp ? 1u : 0u,
                     static_cast<unsigned long>(e->timestamp));
        if (vpn == 0 && e->customerid == QN_PlatformGetCustomerId() && e->clientid == QN_PlatformGetDeviceId()) {
            _QN_SynVerLocalTimestampSet(e->timestamp);
            _QN_LocalSubnetSynVerReplyProcess(vpn, portType, portId, e);
            continue;
        }
        QN_PeerSubnetSynVerReplyProcessASync(vpn, portType, portId, e);
    }
    return 0;
}

// The values are copied into the queue item, so the worker does not depend on Ver after this
// returns.
void QN_PeerSubnetSynVerReplyProcessASync(uint32_t VpnId, uint8_t PortType, uint32_t PortId, const DynRouteVersion *Ver)
{
    if (Ver == nullptr)
        return;
    // A full queue drops the entry: the next notice carries the versions again.
    QN_InsertPeerSubnetQueue_SynVerReply(VpnId, Ver->customerid, Ver->clientid, PortType, PortId,
                                         Ver->has_staticver ? TRUE : FALSE, Ver->has_staticver ? Ver->staticver : 0,
                                         Ver->has_timestamp ? TRUE : FALSE, Ver->has_timestamp ? Ver->timestamp : 0);
}

// Worker side of the reply. The site lock is held from the lookup to the last check, because site
// and intf point into the shared list. Each path returns 0, as an unknown or unreachable site is
// not an error here.
int QN_PeerSubnetSynVerReplyProcessSync(QN_SITE_PEERSUBNET_VER_REPLY *Reply)
{
    if (Reply == nullptr)
        return 0;
    const uint64_t now = QN_PeerSiteNowSecs();
    std::lock_guard<std::recursive_mutex> g(s_PeerSiteHead.Lock);
    QN_PEER_SITE_ENTRY *site = _QN_PeerSiteListLookup(Reply->VpnId, Reply->CustomerId, Reply->ClientId);
    if (site == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "recv SynVersionReply: site(VpnId = %u  %u_%u)not found\n", Reply->VpnId,
                     Reply->CustomerId, Reply->ClientId);
        return 0;
    }
    if (site->IsUnreachable)
        return 0;
    QN_PEER_SITE_DYNRT_INTF_ENTRY *intf;
    QN_ListForEachEntry(intf, &site->IntfListHead, List)
    {
        if (intf->PortType != Reply->PortType || intf->PortId != Reply->PortId)
            continue;
        // A port that never accepted a table (0) is always checked.
        if (intf->dynRouteInfo.LastRecvTime != 0 && !(intf->dynRouteInfo.LastRecvTime + kQuietSecs < now))
            continue;
        // The dynamic table's receive time decides for both tables. Accepted at 1000, the port is
        // left alone up to 1120 and checked from 1121 on.
        _QN_PeerSubnetSynVerCheck(Reply, site, intf, &intf->dynRouteInfo);
        _QN_PeerSubnetSynVerCheck(Reply, site, intf, &intf->staticRouteInfo);
    }
    return 0;
}

uint32_t QN_SynVerMsgCntGet(void)
{
    return gs_SynVerInfo.SendMsgCnt;
}

// Highest timestamp the controller has reported for this device, or 0 if none has arrived since
// the last reset.
uint64_t QN_SynVerLocalTimestampGet(void)
{
    return s_MaxLocalTimestamp.load();
}
