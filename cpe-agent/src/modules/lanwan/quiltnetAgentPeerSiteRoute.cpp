// Route tables of peer-site LAN ports: reassembly of fragments per port and table kind, the
// version check against the peer LAN set's version in the datapath, route requests to the
// controller, and the application of complete tables to the LAN sets and the VPN's
// longest-prefix policy set (batched command lines; no kernel route is written).
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <unordered_set>

#include "cpe-agent/src/base/agent_identity.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/core/msg_send.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentIpset.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentLanIpset.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentPeerSite.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentPeerSiteOps.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentSiteIpset.h"
#include "librtc/agent_log.h"
#include "librtc/dp_command.h"
#include "librtc/linuxRtcPolicy.h"
#include "librtc/librtc.h"
#include "librtc/linuxRtcIpset.h"
#include "librtc/rtc_persistent.h"
#include "librtc/rtc_sqlite.h"

namespace {

bool IsOwnSite(uint32_t CustomerId, uint32_t ClientId)
{
    return CustomerId == QN_PlatformGetCustomerId() && ClientId == QN_PlatformGetDeviceId();
}

int PrefixText(const QN_CONF_IP_MASK *P, char *Out, size_t Size)
{
    int n;
    if (P->IpType == 0) {
        uint32_t ip = P->Ip;
        n = snprintf(Out, Size, "%u.%u.%u.%u/%u", (ip >> 24) & 0xff, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff,
                     P->Mask);
    } else if (P->IpType == 1) {
        const uint8_t *b = P->Ip6.In6.U6Addr8;
        n = snprintf(Out, Size, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x/%u", b[0],
                     b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15],
                     P->Mask);
    } else {
        return -EINVAL;
    }
    return n < 0 || static_cast<size_t>(n) >= Size ? -EOVERFLOW : 0;
}

// Calls F on every route item of the reassembly's present fragments, in slot order; stops at
// the first negative result.
template <typename F>
int ForEachItem(const QN_PEER_SITE_FRAG_INFO *Fi, F Fn)
{
    for (uint32_t i = 0; i < Fi->TotalFragCnt; i++) {
        const QN_PEER_SITE_FRAG_TABLE *t = Fi->FragTable[i];
        if (t == nullptr)
            continue;
        for (size_t k = 0; k < t->RouteCnt; k++) {
            int ret = Fn(t->Items[k]);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

void EndReassembly(QN_PEER_SITE_ROUTE_VERSION_INFO *Ri)
{
    _QN_PeerSiteFragInfoRelease(Ri->FragInfo);
    Ri->FragInfo = nullptr;
}

// The fragment may be stored in slot Seq: a status when it may not.
QN_PEER_SITE_DEFRAG_STATUS SlotCheck(const QN_PEER_SITE_FRAG_INFO *R, const QN_SITE_SUBNET_PEERSUBNET_CONF *C)
{
    if (C->FragMsgInfo.Seq >= R->TotalFragCnt)
        return QN_PEER_SITE_DEFRAG_INVALID_FRAG_DROP;
    if (R->FragTable[C->FragMsgInfo.Seq] != nullptr)
        return QN_PEER_SITE_DEFRAG_DUP_DROP;
    return QN_PEER_SITE_DEFRAG_SUCCESS;
}

} // namespace

// ---- Reassembly. ----

int _QN_PeerSiteFragRebuild(QN_PEER_SITE_ROUTE_VERSION_INFO *RouteInfo, QN_SITE_SUBNET_PEERSUBNET_CONF *Conf,
                            uint16_t FrameType)
{
    EndReassembly(RouteInfo);
    QN_PEER_SITE_FRAG_INFO *fi = _QN_PeerSiteFragInfoAlloc(Conf->FragMsgInfo.TotalFragCnt);
    if (fi == nullptr)
        return -ENOMEM;
    fi->RouteMsgType = FrameType;
    fi->IpsetVersion = Conf->IpsetVersion;
    RouteInfo->FragInfo = fi;
    return 0;
}

QN_PEER_SITE_DEFRAG_STATUS _QN_PeerSiteDefrag(QN_PEER_SITE_ROUTE_VERSION_INFO *RouteInfo,
                                              QN_SITE_SUBNET_PEERSUBNET_CONF *Conf, uint16_t FrameType)
{
    QN_PEER_SITE_FRAG_INFO *r = RouteInfo->FragInfo;
    if (r == nullptr)
        return QN_PEER_SITE_DEFRAG_MAX;
    if (Conf->IpsetVersion < r->IpsetVersion)
        return QN_PEER_SITE_DEFRAG_INVALID_TIMESTAMP_DROP;
    if (Conf->IpsetVersion > r->IpsetVersion) {
        if (_QN_PeerSiteFragRebuild(RouteInfo, Conf, FrameType) < 0)
            return QN_PEER_SITE_DEFRAG_REBUILD_FAILED;
        r = RouteInfo->FragInfo;
    } else if (FrameType != r->RouteMsgType && r->RouteMsgType == QN_MSG_ORCH_DYNROUTE_ALL &&
               FrameType == QN_MSG_ORCH_DYNROUTE) {
        return QN_PEER_SITE_DEFRAG_INVALID_MSG_TYPE_DROP;
    } else if (!(FrameType == QN_MSG_ORCH_DYNROUTE_ALL && r->RouteMsgType == QN_MSG_ORCH_DYNROUTE) &&
               Conf->FragMsgInfo.TotalFragCnt != r->TotalFragCnt) {
        return QN_PEER_SITE_DEFRAG_INVALID_FRAG_DROP;
    }
    // Every road into a slot checks it: a sequence number beyond the table or a filled slot is
    // never stored, also for an all-reply fragment joining an update and after a rebuild.
    QN_PEER_SITE_DEFRAG_STATUS st = SlotCheck(r, Conf);
    if (st != QN_PEER_SITE_DEFRAG_SUCCESS) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "drop fragment seq %u of %u (held %u slots, status %u).\n",
                     Conf->FragMsgInfo.Seq, Conf->FragMsgInfo.TotalFragCnt, r->TotalFragCnt, st);
        return st;
    }
    r->FragTable[Conf->FragMsgInfo.Seq] = Conf->Table;
    Conf->Table = nullptr;
    r->RecvFragCnt++;
    if (r->RecvFragCnt != r->TotalFragCnt)
        return QN_PEER_SITE_DEFRAG_CONTINUE;
    uint32_t filled = 0;
    for (uint32_t i = 0; i < r->TotalFragCnt; i++)
        if (r->FragTable[i] != nullptr)
            filled++;
    if (filled == r->RecvFragCnt)
        return QN_PEER_SITE_DEFRAG_SUCCESS;
    r->RecvFragCnt = filled;
    return QN_PEER_SITE_DEFRAG_CONTINUE;
}

namespace {

// The fast retry of a complete table whose application failed: 0, or the retry's failure (the
// new fragment is then dropped).
int FastRetry(QN_PEER_SITE_ROUTE_VERSION_INFO *Ri, const QN_SITE_SUBNET_PEERSUBNET_CONF *Conf)
{
    QN_PEER_SITE_FRAG_INFO *r = Ri->FragInfo;
    if (r == nullptr || r->RecvFragCnt != r->TotalFragCnt)
        return 0;
    QN_AGENT_LOG(QN_LOG_LEVEL_WARN,
                 "Old Route process failed and is tring to be repaired.The remaining number of retries is %u, will "
                 "try process.\n",
                 r->RetryOptCount);
    QN_SITE_SUBNET_PEERSUBNET_CONF copy = *Conf;
    copy.Table = nullptr;
    copy.IpsetVersion = r->IpsetVersion;
    int ret = QN_PeerSiteSubnetRetry(&copy);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Fast retry faild. wait next retry, this msg drop\n");
    return ret;
}

QN_PEER_SITE_FRAG_INFO *NewReassembly(const QN_SITE_SUBNET_PEERSUBNET_CONF *Conf, uint16_t Type,
                                      QN_PEER_SITE_FRAG_INFO *Given)
{
    QN_PEER_SITE_FRAG_INFO *fi = Given != nullptr ? Given : _QN_PeerSiteFragInfoAlloc(Conf->FragMsgInfo.TotalFragCnt);
    if (fi == nullptr)
        return nullptr;
    fi->IsStaticRt = Conf->IsStaticRt;
    fi->RetryOptCount = QN_PEER_SITE_FRAG_RETRY_MAX;
    fi->RouteMsgType = Type;
    fi->IpsetVersion = Conf->IpsetVersion;
    fi->LastIpsetVer = Conf->LastIpsetVer;
    return fi;
}

} // namespace

int _QN_PeerSiteSubnetAllReplyFragProcess(QN_SITE_SUBNET_PEERSUBNET_CONF *Conf)
{
    const QN_SITE_SUBNET_FRAGMSGINFO_CONF &f = Conf->FragMsgInfo;
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG,
                 "Recv PeerSiteSubnetAllReplyASync Msg(vpnId: %u customerId: %u clientId: %u Port[%u - %u]) "
                 "IpsetVersion: %lu FragMsgInfo(frag: %u/%u item: (%u - %u)/%u).\n",
                 Conf->VpnId, Conf->CustomerId, Conf->ClientId, Conf->PortType, Conf->PortId,
                 static_cast<unsigned long>(Conf->IpsetVersion), f.Seq + 1, f.TotalFragCnt, f.StartOffset, f.EndOffset,
                 f.TotalItemCnt);
    int ret = 0;
    {
        std::lock_guard<std::recursive_mutex> g(s_PeerSiteHead.Lock);
        QN_PEER_SITE_ENTRY *site = _QN_PeerSiteListLookup(Conf->VpnId, Conf->CustomerId, Conf->ClientId);
        if (site == nullptr)
            return -ENOENT;
        QN_PEER_SITE_DYNRT_INTF_ENTRY *intf =
            _QN_PeerSiteDynRtIntfListLookup(&site->IntfListHead, Conf->PortType, Conf->PortId);
        if (intf == nullptr) {
            intf = _QN_PeerSiteDynRtIntfEntryAlloc();
            if (intf == nullptr)
                return -ENOMEM;
            intf->PortType = Conf->PortType;
            intf->PortId = Conf->PortId;
            QN_ListAddTail(&intf->List, &site->IntfListHead);
        }
        QN_PEER_SITE_ROUTE_VERSION_INFO *ri = QN_PeerSiteRouteInfo(intf, Conf->IsStaticRt);
        ret = FastRetry(ri, Conf);
        if (ret < 0)
            goto out;
        if (ri->FragInfo == nullptr) {
            ri->FragInfo = NewReassembly(Conf, QN_MSG_ORCH_DYNROUTE_ALL, nullptr);
            if (ri->FragInfo == nullptr) {
                ret = -ENOMEM;
                goto out;
            }
        }
        {
            QN_PEER_SITE_DEFRAG_STATUS st = _QN_PeerSiteDefrag(ri, Conf, QN_MSG_ORCH_DYNROUTE_ALL);
            const QN_PEER_SITE_FRAG_INFO *r = ri->FragInfo;
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG,
                         "defragStatus = %u receivedFragInfo(RouteMsgType = %u IpsetVersion = %lu RecvFrag = %u : %u) "
                         "msgFragInfo(IpsetVersion = %lu frag = %u/%u).\n",
                         st, r != nullptr ? r->RouteMsgType : 0,
                         static_cast<unsigned long>(r != nullptr ? r->IpsetVersion : 0),
                         r != nullptr ? r->RecvFragCnt : 0, r != nullptr ? r->TotalFragCnt : 0,
                         static_cast<unsigned long>(Conf->IpsetVersion), f.Seq + 1, f.TotalFragCnt);
            if (st == QN_PEER_SITE_DEFRAG_CONTINUE) {
                QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "continue to receive other fragment.\n");
                goto out;
            }
            if (st != QN_PEER_SITE_DEFRAG_SUCCESS) {
                QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "defrag check failed, drop it.\n");
                goto out;
            }
        }
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "all fragment received, start to process it.\n");
        ri->LastRouteMsgType = QN_MSG_ORCH_DYNROUTE_ALL;
        ri->IpsetVersion = Conf->IpsetVersion;
        ri->LastIpsetVer = Conf->LastIpsetVer;
        ret = _QN_PeerSiteSubnetVersionProcess(TRUE, site, intf, ri, nullptr);
        if (ret < 0)
            goto out;
        if (ri->FragInfo == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "routeInfo->FragInfo is NULL: IpsetVersion out of order.\n");
            goto out;
        }
        ret = _QN_PeerSubnetAllReplyProcessFromFragInfo(site, intf, ri);
    }
out:
    if (ret < 0)
        _QN_PeerSiteDynRtIntfClearDiffFlagByPort(Conf->VpnId, Conf->CustomerId, Conf->ClientId, Conf->PortType,
                                                 Conf->PortId);
    return ret;
}

int _QN_PeerSiteSubnetUpdateFragProcess(QN_SITE_SUBNET_PEERSUBNET_CONF *Conf)
{
    QN_PEER_SITE_FRAG_INFO *spare = _QN_PeerSiteFragInfoAlloc(Conf->FragMsgInfo.TotalFragCnt);
    if (spare == nullptr)
        return 0;
    const QN_SITE_SUBNET_FRAGMSGINFO_CONF &f = Conf->FragMsgInfo;
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG,
                 "Recv PeerSiteSubnetUpdate Msg(vpnId: %u customerId: %u clientId: %u Port[%u - %u]) IpsetVersion: "
                 "%lu FragMsgInfo(frag: %u/%u item: (%u - %u)/%u).\n",
                 Conf->VpnId, Conf->CustomerId, Conf->ClientId, Conf->PortType, Conf->PortId,
                 static_cast<unsigned long>(Conf->IpsetVersion), f.Seq + 1, f.TotalFragCnt, f.StartOffset, f.EndOffset,
                 f.TotalItemCnt);
    int ret = 0;
    BOOL needRequest = FALSE;
    uint64_t requestVersion = 0;
    {
        std::lock_guard<std::recursive_mutex> g(s_PeerSiteHead.Lock);
        QN_PEER_SITE_ENTRY *site = _QN_PeerSiteListLookup(Conf->VpnId, Conf->CustomerId, Conf->ClientId);
        QN_PEER_SITE_DYNRT_INTF_ENTRY *intf = nullptr;
        QN_PEER_SITE_ROUTE_VERSION_INFO *ri = nullptr;
        QN_PEER_SITE_DEFRAG_STATUS st;
        if (site == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                         "not recvive c2c policy for this site(vpnId = %u %u_%u), ignore this msg.\n", Conf->VpnId,
                         Conf->CustomerId, Conf->ClientId);
            goto out;
        }
        intf = _QN_PeerSiteDynRtIntfListLookup(&site->IntfListHead, Conf->PortType, Conf->PortId);
        if (intf == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "error: site(%u_%u) port(%u %u) not found.\n", Conf->CustomerId,
                         Conf->ClientId, Conf->PortType, Conf->PortId);
            goto out;
        }
        ri = QN_PeerSiteRouteInfo(intf, Conf->IsStaticRt);
        ret = FastRetry(ri, Conf);
        if (ret < 0)
            goto out;
        if (ri->FragInfo == nullptr) {
            ri->FragInfo = NewReassembly(Conf, QN_MSG_ORCH_DYNROUTE, spare);
            spare = nullptr;
        }
        st = _QN_PeerSiteDefrag(ri, Conf, QN_MSG_ORCH_DYNROUTE);
        if (st == QN_PEER_SITE_DEFRAG_CONTINUE)
            goto out;
        if (st != QN_PEER_SITE_DEFRAG_SUCCESS) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "defrag check failed, drop it(defragStatus = %u).\n", st);
            goto out;
        }
        ri->IpsetVersion = Conf->IpsetVersion;
        ri->LastIpsetVer = Conf->LastIpsetVer;
        ret = _QN_PeerSiteSubnetVersionProcess(FALSE, site, intf, ri, &needRequest);
        if (ret < 0)
            goto out;
        if (ri->FragInfo == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "defrag check failed, drop it(defragStatus = %u).\n", st);
            goto out;
        }
        ri->LastRouteMsgType = QN_MSG_ORCH_DYNROUTE;
        if (needRequest) {
            EndReassembly(ri);
            requestVersion = ri->LastRecvIpsetVersion;
        } else {
            ret = _QN_PeerSiteSubnetUpdateFromFrag(site, intf, ri);
        }
    }
out:
    _QN_PeerSiteFragInfoRelease(spare);
    if (needRequest) {
        int r = _QN_PeerSiteAllSubnetRequest(Conf->VpnId, Conf->CustomerId, Conf->ClientId, Conf->PortId,
                                             Conf->IsStaticRt, requestVersion, QN_DYNRT_REQUEST_REASON_MSG_OUT_ORDER);
        if (r < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QN_PeerSiteAllSubnetRequest failed(ret = %d).\n", r);
            ret = r;
        }
    }
    return ret;
}

int QN_PeerSiteSubnetAllReplyASync(QN_SITE_SUBNET_PEERSUBNET_CONF *Conf)
{
    if (Conf == nullptr || IsOwnSite(Conf->CustomerId, Conf->ClientId))
        return -EINVAL;
    int ret = _QN_PeerSiteSubnetAllReplyFragProcess(Conf);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QN_PeerSiteSubnetAllReplyFragProcess failed(ret = %d).\n", ret);
    return ret;
}

int QN_PeerSiteSubnetAllReplySResetASync(QN_SITE_SUBNET_PEERSUBNET_CONF *Conf)
{
    return QN_PeerSiteSubnetAllReplyASync(Conf);
}

int QN_PeerSiteSubnetUpdate(QN_SITE_SUBNET_PEERSUBNET_CONF *Conf)
{
    if (Conf == nullptr || IsOwnSite(Conf->CustomerId, Conf->ClientId))
        return -EINVAL;
    int ret = _QN_PeerSiteSubnetUpdateFragProcess(Conf);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QN_PeerSiteSubnetUpdate failed(ret = %d).\n", ret);
    return ret;
}

int QN_PeerSiteSubnetRetry(QN_SITE_SUBNET_PEERSUBNET_CONF *Conf)
{
    if (Conf == nullptr || IsOwnSite(Conf->CustomerId, Conf->ClientId))
        return -EINVAL;
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG,
                 "Will retry subnet process.[VpnId:%u CustomerId:%u ClientId:%u PortId:%u IsStatic:%u]\n", Conf->VpnId,
                 Conf->CustomerId, Conf->ClientId, Conf->PortId, Conf->IsStaticRt);
    std::lock_guard<std::recursive_mutex> g(s_PeerSiteHead.Lock);
    QN_PEER_SITE_ENTRY *site = _QN_PeerSiteListLookup(Conf->VpnId, Conf->CustomerId, Conf->ClientId);
    if (site == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Not Find peer site, maybe del.\n");
        return 0;
    }
    QN_PEER_SITE_DYNRT_INTF_ENTRY *intf =
        _QN_PeerSiteDynRtIntfListLookup(&site->IntfListHead, Conf->PortType, Conf->PortId);
    if (intf == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Not Find intf, maybe del.\n");
        return 0;
    }
    QN_PEER_SITE_ROUTE_VERSION_INFO *ri = QN_PeerSiteRouteInfo(intf, Conf->IsStaticRt);
    if (ri->FragInfo == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Not Find FragInfo, maybe retry success.\n");
        return 0;
    }
    if (ri->FragInfo->IpsetVersion != Conf->IpsetVersion) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Ipset not the same, ignore.WaitRetryIpsetVer=%lu, ApplyRetryIpsetVer=%lu \n",
                     static_cast<unsigned long>(ri->FragInfo->IpsetVersion),
                     static_cast<unsigned long>(Conf->IpsetVersion));
        return 0;
    }
    int ret = 0;
    if (ri->FragInfo->RouteMsgType == QN_MSG_ORCH_DYNROUTE)
        ret = _QN_PeerSiteSubnetUpdateFromFrag(site, intf, ri);
    else if (ri->FragInfo->RouteMsgType == QN_MSG_ORCH_DYNROUTE_ALL)
        ret = _QN_PeerSubnetAllReplyProcessFromFragInfo(site, intf, ri);
    if (ret < 0 && ri->FragInfo != nullptr) {
        ri->FragInfo->RetryOptCount = static_cast<uint8_t>(ri->FragInfo->RetryOptCount - 1);
        if (ri->FragInfo->RetryOptCount == 0 || ri->FragInfo->RetryOptCount > QN_PEER_SITE_FRAG_RETRY_MAX)
            EndReassembly(ri);
    }
    return ret;
}

// ---- Versions and requests. ----

int _QN_PeerSiteSubnetVersionProcess(BOOL AllReply, QN_PEER_SITE_ENTRY *Site, QN_PEER_SITE_DYNRT_INTF_ENTRY *Intf,
                                     QN_PEER_SITE_ROUTE_VERSION_INFO *RouteInfo, BOOL *IsNeedRequest)
{
    // Seconds of the monotonic clock, compared with the same clock by the version check.
    const uint64_t now = QN_PeerSiteNowSecs();
    char lan[QN_IPSET_NAME_BUF_LEN];
    uint64_t record = 0;
    bool ignore = false;
    int ret = QN_PeerSiteLanIpsetNameGet(Site->VpnId, Site->CustomerId, Site->ClientId, Intf->PortId, lan, sizeof(lan),
                                         RouteInfo->IsStaticRt);
    if (ret < 0)
        goto fail;
    ret = QN_AgentGetIpsetVersionByName(lan, &record);
    if (ret == -ENOENT) {
        record = 0;
        ret = QN_PeerSiteLanIpsetCreate(Site->VpnId, Site->CustomerId, Site->ClientId, lan);
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "QN_PeerSiteLanIpsetCreate failed(ret = %d).\n", ret);
            goto fail;
        }
    } else if (ret < 0) {
        goto fail;
    } else {
        ret = QN_PeerSiteLanIpsetCheckAndJoinSuper(Site->VpnId, Site->CustomerId, Site->ClientId, lan);
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "check and join lanipset to superipset error. %s\n", lan);
            goto fail;
        }
    }
    RouteInfo->LastRecvIpsetVersion = record;
    if (AllReply) {
        if (record > RouteInfo->IpsetVersion) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "AllReplyUpdate: ipset out of order(record: %lu recv: %lu).\n",
                         static_cast<unsigned long>(record), static_cast<unsigned long>(RouteInfo->IpsetVersion));
            ignore = true;
        } else {
            RouteInfo->LastRecvTime = now;
        }
    } else if (RouteInfo->LastIpsetVer != 0) {
        if (RouteInfo->LastIpsetVer > record) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN,
                         "PeerUpdate: Ipset Packet loss, should request all route(record: %lu need recv: %lu).\n",
                         static_cast<unsigned long>(record), static_cast<unsigned long>(RouteInfo->LastIpsetVer));
            if (IsNeedRequest != nullptr)
                *IsNeedRequest = TRUE;
        } else if (RouteInfo->LastIpsetVer == record) {
            RouteInfo->LastRecvTime = now;
        } else {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "PeerUpdate: old ipset, ignore.\n");
            ignore = true;
        }
    } else {
        if (RouteInfo->IpsetVersion > record) {
            RouteInfo->LastRecvTime = now;
        } else if (RouteInfo->IpsetVersion == record) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "PeerUpdate: same as previous ipset, ignore.\n");
            ignore = true;
        } else {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN,
                         "PeerUpdate: Ipset out of order, should request all route(record: %lu need recv: %lu).\n",
                         static_cast<unsigned long>(record), static_cast<unsigned long>(RouteInfo->LastIpsetVer));
            if (IsNeedRequest != nullptr)
                *IsNeedRequest = TRUE;
        }
    }
    if (!ignore)
        return 0;
fail:
    EndReassembly(RouteInfo);
    RouteInfo->LastRecvIpsetVersion = RouteInfo->IpsetVersion;
    return ret;
}

int _QN_PeerSiteAllSubnetRequest(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint32_t PortId,
                                 BOOL IsStaticRt, uint64_t IpsetVersion, uint32_t RequestReason)
{
    QN_MSG *msg = QN_AllocMsg();
    if (msg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_AllocMsg failed.\n");
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QN_PeerSiteSubnetRequestMsgAlloc failed(ret = %d).\n", -ENOMEM);
        return -ENOMEM;
    }
    BaseType *base = msg->Payload != nullptr ? msg->Payload->msgbase : nullptr;
    RouteRequestC2O *req = base != nullptr ? QnArenaNew<RouteRequestC2O>(msg, route_request__c2_o__init) : nullptr;
    if (req == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "get DynRouteRequestC2O buffer failed(size: %zu).\n", sizeof(RouteRequestC2O));
        QN_FreeMsg(msg);
        return -EOVERFLOW;
    }
    base->routerequest = req;
    req->has_requestreason = 1;
    req->requestreason = RequestReason;
    RouteTable **tables = QnArenaArray<RouteTable *>(msg, 1);
    RouteTable *t = QnArenaNew<RouteTable>(msg, route_table__init);
    if (tables == nullptr || t == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "get RouteTable array buffer failed(size: %zu).\n", sizeof(RouteTable *));
        QN_FreeMsg(msg);
        return -EOVERFLOW;
    }
    tables[0] = t;
    req->routetables = tables;
    req->n_routetables = 1;
    t->customerid = CustomerId;
    t->clientid = ClientId;
    t->has_vpnid = 1;
    t->vpnid = VpnId;
    t->has_porttype = 1;
    t->porttype = 1;
    if (PortId != 0) {
        t->has_portid = 1;
        t->portid = PortId;
        t->has_isstaticroute = 1;
        t->isstaticroute = IsStaticRt ? 1 : 0;
        t->has_ipsetversion = 1;
        t->ipsetversion = IpsetVersion;
    }
    int ret = QN_SendMsg(msg, base, QN_MSG_TYPE_ROUTE_REQUEST, 0, nullptr);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                     "send DynRtAllRequest(%d) failed(ret = %d customerid = %u clientid = %u reason: = %u ).\n",
                     QN_MSG_TYPE_ROUTE_REQUEST, ret, CustomerId, ClientId, RequestReason);
        QN_FreeMsg(msg);
        return ret < 0 ? ret : -EIO;
    }
    return 0;
}

// ---- Applying complete tables. ----

BOOL _QN_PeerSubnetDelCheckIfSubnetExistOnOtherLan(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId,
                                                   uint32_t PortId, const QN_CONF_IP_MASK *Prefix, BOOL IsStaticRt)
{
    char text[50];
    if (PrefixText(Prefix, text, sizeof(text)) < 0)
        return FALSE;
    std::lock_guard<std::recursive_mutex> g(s_PeerSiteHead.Lock);
    QN_PEER_SITE_ENTRY *site = _QN_PeerSiteListLookup(VpnId, CustomerId, ClientId);
    if (site == nullptr)
        return FALSE;
    QN_PEER_SITE_DYNRT_INTF_ENTRY *self = _QN_PeerSiteDynRtIntfListLookup(&site->IntfListHead, 1, PortId);
    if (self == nullptr)
        return FALSE;
    char name[QN_IPSET_NAME_BUF_LEN];
    if (QN_PeerSiteLanIpsetNameGet(VpnId, CustomerId, ClientId, PortId, name, sizeof(name),
                                   IsStaticRt ? FALSE : TRUE) == 0 &&
        QN_RTCIpsetTestStrictEntry(name, text) == 0)
        return TRUE;
    QN_PEER_SITE_DYNRT_INTF_ENTRY *intf;
    QN_ListForEachEntry(intf, &site->IntfListHead, List)
    {
        if (intf == self)
            continue;
        if (QN_PeerSiteLanIpsetNameGet(VpnId, CustomerId, ClientId, intf->PortId, name, sizeof(name), TRUE) != 0)
            continue;
        if (QN_RTCIpsetTestStrictEntry(name, text) == 0)
            return TRUE;
        if (QN_PeerSiteLanIpsetNameGet(VpnId, CustomerId, ClientId, intf->PortId, name, sizeof(name), FALSE) == 0 &&
            QN_RTCIpsetTestStrictEntry(name, text) == 0)
            return TRUE;
    }
    return FALSE;
}

namespace {

// Adds the prefixes of a LAN set to Out: true, also for a set that does not exist; false when
// the set cannot be read.
bool CollectPrefixes(const char *Name, std::unordered_set<std::string> *Out)
{
    QN_LIST_HEAD head;
    QN_InitListHead(&head);
    int ret = QN_RTCIpsetGetEntryList(Name, strlen(Name), &head, nullptr);
    if (ret == -ENOENT)
        return true;
    if (ret < 0)
        return false;
    QN_RTCIPMaskStrNode *n;
    QN_ListForEachEntry(n, &head, List)
    {
        char text[50];
        if (PrefixText(&n->IpMask, text, sizeof(text)) == 0)
            Out->insert(text);
    }
    QN_RTCIpsetReleaseEntryList(&head);
    return true;
}

// The prefixes that the site's other LAN sets hold (the same port's other kind, both kinds of
// every other port), read once for a whole list: the same answers as one strict test per
// prefix, at one request per set. False when a set cannot be read.
bool OtherLanPrefixes(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint32_t PortId, BOOL IsStaticRt,
                      std::unordered_set<std::string> *Out)
{
    std::lock_guard<std::recursive_mutex> g(s_PeerSiteHead.Lock);
    QN_PEER_SITE_ENTRY *site = _QN_PeerSiteListLookup(VpnId, CustomerId, ClientId);
    if (site == nullptr)
        return true;
    QN_PEER_SITE_DYNRT_INTF_ENTRY *self = _QN_PeerSiteDynRtIntfListLookup(&site->IntfListHead, 1, PortId);
    if (self == nullptr)
        return true;
    char name[QN_IPSET_NAME_BUF_LEN];
    if (QN_PeerSiteLanIpsetNameGet(VpnId, CustomerId, ClientId, PortId, name, sizeof(name),
                                   IsStaticRt ? FALSE : TRUE) == 0 &&
        !CollectPrefixes(name, Out))
        return false;
    QN_PEER_SITE_DYNRT_INTF_ENTRY *intf;
    QN_ListForEachEntry(intf, &site->IntfListHead, List)
    {
        if (intf == self)
            continue;
        for (BOOL isStatic : {TRUE, FALSE}) {
            if (QN_PeerSiteLanIpsetNameGet(VpnId, CustomerId, ClientId, intf->PortId, name, sizeof(name), isStatic) !=
                0)
                break;
            if (!CollectPrefixes(name, Out))
                return false;
        }
    }
    return true;
}

} // namespace

int _QN_PeerSubnetDelFromList(QN_LIST_HEAD *List, uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId,
                              uint32_t PortId, uint32_t PolicyId, BOOL IsStaticRt)
{
    char buf[QN_IPSET_MULTI_CMD_BUF_LEN] = {};
    size_t len = 0;
    std::unordered_set<std::string> others;
    const bool snapshot = OtherLanPrefixes(VpnId, CustomerId, ClientId, PortId, IsStaticRt, &others);
    QN_RTCIPMaskStrNode *node;
    QN_ListForEachEntry(node, List, List)
    {
        char text[50] = "";
        PrefixText(&node->IpMask, text, sizeof(text));
        const bool held = snapshot ? others.count(text) != 0
                                   : _QN_PeerSubnetDelCheckIfSubnetExistOnOtherLan(VpnId, CustomerId, ClientId, PortId,
                                                                                   &node->IpMask, IsStaticRt) != FALSE;
        if (held) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN,
                         "This subnet %s exist on other peer-site-lan, don't delete table-231 route and LPM\n", text);
            continue;
        }
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN,
                     "This subnet %s NOT exist on other peer-site-lan, delete table-231 route and LPM\n", text);
        if (PolicyId == 0)
            continue;
        int ret = QN_LPMIpsetMultiCmdJoinAndExec(VpnId, 0, &node->IpMask, PolicyId, sizeof(buf), buf, &len);
        if (ret < 0)
            return ret;
    }
    if (PolicyId == 0)
        return 0;
    return QN_IpsetMultiCmdFlush(sizeof(buf), buf, &len, FALSE);
}

namespace {

int UpdateLPMAndRoute(const QN_PEER_SITE_FRAG_INFO *Fi, uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId,
                      uint32_t PortId, uint32_t PolicyId, BOOL IsStaticRt)
{
    char lan[QN_IPSET_NAME_BUF_LEN];
    int ret = QN_PeerSiteLanIpsetNameGet(VpnId, CustomerId, ClientId, PortId, lan, sizeof(lan), IsStaticRt);
    if (ret < 0 || PolicyId == 0)
        return ret;
    char buf[QN_IPSET_MULTI_CMD_BUF_LEN] = {};
    size_t len = 0;
    ret = ForEachItem(Fi, [&](const QN_PEER_SITE_ROUTE_ITEM &It) {
        if (It.Method == 2)
            return QN_LPMIpsetMultiCmdJoinAndExec(VpnId, 1, &It.Addrs, PolicyId, sizeof(buf), buf, &len);
        if (_QN_PeerSubnetDelCheckIfSubnetExistOnOtherLan(VpnId, CustomerId, ClientId, PortId, &It.Addrs, IsStaticRt)) {
            char text[50] = "";
            PrefixText(&It.Addrs, text, sizeof(text));
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "This subnet %s exist on other peer-site-lan, don't delete LPM\n", text);
            return 0;
        }
        return QN_LPMIpsetMultiCmdJoinAndExec(VpnId, 0, &It.Addrs, PolicyId, sizeof(buf), buf, &len);
    });
    if (ret < 0)
        return ret;
    return QN_IpsetMultiCmdFlush(sizeof(buf), buf, &len, TRUE);
}

int UpdateIpset(const QN_PEER_SITE_FRAG_INFO *Fi, uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId,
                uint32_t PortId, uint32_t PolicyId, BOOL IsStaticRt, uint64_t IpsetVersion)
{
    char lan[QN_IPSET_NAME_BUF_LEN];
    int ret = QN_PeerSiteLanIpsetNameGet(VpnId, CustomerId, ClientId, PortId, lan, sizeof(lan), IsStaticRt);
    if (ret < 0)
        return ret;
    uint64_t stored = 0;
    if (QN_GetDstIpsetPersistVersion(lan, &stored) < 0)
        stored = 0;
    bool follow = !(Fi->LastIpsetVer != 0 && Fi->LastIpsetVer != stored);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                 "_QN_PeerSubnetUpdateIpsetFromFragInfo: isPersistNeedUpdate: %d LastIpsetVer: %lu, persistentVer: "
                 "%lu\n",
                 follow ? 1 : 0, static_cast<unsigned long>(Fi->LastIpsetVer), static_cast<unsigned long>(stored));
    ret = QN_AddDstSubIpsetPersistConfForPeerSubnetUpdate(VpnId, CustomerId, ClientId, PortId, PolicyId, IsStaticRt);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "QN_AddDstSubIpsetPersistConfForPeerSubnetUpdate failed(ret = %d).\n", ret);
        return ret;
    }
    char buf[QN_IPSET_MULTI_CMD_BUF_LEN] = {};
    size_t len = 0;
    ret = ForEachItem(Fi, [&](const QN_PEER_SITE_ROUTE_ITEM &It) {
        int r = QN_IpsetMultiCmdJoinAndExec(lan, It.Method == 2 ? 1 : 0, &It.Addrs, sizeof(buf), buf, &len);
        if (r < 0)
            return r;
        if (follow && (It.Method == 2 || It.Method == 3)) {
            int s = It.Method == 2 ? QN_DstSubIpsetPersistAddOneIp(&It.Addrs, lan)
                                   : QN_DstSubIpsetPersistDelOneIp(&It.Addrs, lan);
            if (s < 0) {
                if (It.Method == 2)
                    QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Add ip into %s failed(%d:%s)\n", lan, -s, strerror(-s));
                else
                    QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Del ip into %s failed(%d:%s)\n", lan, -s, strerror(-s));
                follow = false;
            }
        }
        return 0;
    });
    if (ret < 0)
        return ret;
    QN_IpsetMultiCmdFlush(sizeof(buf), buf, &len, TRUE);
    ret = QN_RTCIpsetSetVersion(lan, IpsetVersion);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "set kernel ipsetVersion error, ipsetName: %s, version: %lu.\n", lan,
                     static_cast<unsigned long>(IpsetVersion));
        return ret;
    }
    if (QN_SetDstIpsetPersistVersion(lan, follow ? IpsetVersion : 0) < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "set persistent ipsetVersion error, ipsetName: %s, version: %lu.\n", lan,
                     static_cast<unsigned long>(IpsetVersion));
    return QN_RTCPolicyTblVersionUpdate();
}

} // namespace

int _QN_PeerSiteSubnetUpdateFromFrag(QN_PEER_SITE_ENTRY *Site, QN_PEER_SITE_DYNRT_INTF_ENTRY *Intf,
                                     QN_PEER_SITE_ROUTE_VERSION_INFO *RouteInfo)
{
    const bool pub = Site->IsPublishRoute != FALSE;
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                 "%shave non-transit-policy and non-drop-policy: VpnId = %u CustomerId = %u ClientId=%uPortId = %u "
                 "isStatic = %u its will %s set into table-231\n",
                 pub ? "" : "not ", Site->VpnId, Site->CustomerId, Site->ClientId, Intf->PortId, RouteInfo->IsStaticRt,
                 pub ? "" : "not");
    QN_PEER_SITE_FRAG_INFO *fi = RouteInfo->FragInfo;
    if (fi == nullptr)
        return 0;
    int ret = UpdateLPMAndRoute(fi, Site->VpnId, Site->CustomerId, Site->ClientId, Intf->PortId, Site->PolicyId,
                                RouteInfo->IsStaticRt);
    if (ret < 0)
        return ret;
    ret = UpdateIpset(fi, Site->VpnId, Site->CustomerId, Site->ClientId, Intf->PortId, Site->PolicyId,
                      RouteInfo->IsStaticRt, RouteInfo->IpsetVersion);
    if (ret < 0)
        return ret;
    EndReassembly(RouteInfo);
    RouteInfo->LastRecvIpsetVersion = RouteInfo->IpsetVersion;
    return 0;
}

int _QN_PeerSubnetAllReplyProcessFromFragInfo(QN_PEER_SITE_ENTRY *Site, QN_PEER_SITE_DYNRT_INTF_ENTRY *Intf,
                                              QN_PEER_SITE_ROUTE_VERSION_INFO *RouteInfo)
{
    QN_PEER_SITE_FRAG_INFO *fi = RouteInfo->FragInfo;
    if (fi == nullptr)
        return 0;
    const BOOL isStatic = RouteInfo->IsStaticRt;
    char lan[QN_IPSET_NAME_BUF_LEN];
    char super[QN_IPSET_NAME_BUF_LEN];
    int ret = QN_PeerSiteLanIpsetNameGet(Site->VpnId, Site->CustomerId, Site->ClientId, Intf->PortId, lan, sizeof(lan),
                                         isStatic);
    if (ret == 0)
        ret = QN_PeerSiteSuperIpsetNameGet(Site->VpnId, Site->CustomerId, Site->ClientId, super, sizeof(super));
    if (ret < 0)
        return ret;
    if (QN_AddDstSubIpsetPersistConf(lan, super, Site->PolicyId, Site->VpnId) < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add dst subipset to super ipset failed\n");

    // Replace the content: the LPM entries of the current prefixes go, the staging set is filled
    // with the new ones and moved over the LAN set.
    QN_LIST_HEAD current;
    QN_InitListHead(&current);
    ret = QN_RTCIpsetGetEntryList(lan, strlen(lan), &current, nullptr);
    if (ret == -ENOENT)
        return 0;
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetGetEntryList failed(ret = %d ipset = %s).\n", ret, lan);
        return ret;
    }
    const uint32_t vpn = Site->VpnId;
    const uint32_t policy = Site->PolicyId;
    do {
        ret =
            _QN_PeerSubnetDelFromList(&current, vpn, Site->CustomerId, Site->ClientId, Intf->PortId, policy, isStatic);
        if (ret < 0)
            break;
        char orch[QN_IPSET_NAME_BUF_LEN];
        ret = QN_PeerSiteOrchIpsetCreate(vpn, Site->CustomerId, Site->ClientId, Intf->PortId, orch, sizeof(orch),
                                         isStatic);
        if (ret < 0)
            break;
        char buf[QN_IPSET_MULTI_CMD_BUF_LEN] = {};
        size_t len = 0;
        ret = ForEachItem(fi, [&](const QN_PEER_SITE_ROUTE_ITEM &It) {
            return QN_IpsetMultiCmdJoinAndExec(orch, 1, &It.Addrs, sizeof(buf), buf, &len);
        });
        if (ret == 0)
            ret = QN_IpsetMultiCmdFlush(sizeof(buf), buf, &len, TRUE);
        if (ret < 0)
            break;
        const bool pub = Site->IsPublishRoute != FALSE;
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                     "%shave non-transit-policy and non-drop-policy: VpnId = %u Policy = %u its will %s set into "
                     "table-231\n",
                     pub ? "" : "not ", vpn, policy, pub ? "" : "not");
        if (policy != 0) {
            ret = ForEachItem(fi, [&](const QN_PEER_SITE_ROUTE_ITEM &It) {
                return QN_LPMIpsetMultiCmdJoinAndExec(vpn, 1, &It.Addrs, policy, sizeof(buf), buf, &len);
            });
            if (ret == 0)
                ret = QN_IpsetMultiCmdFlush(sizeof(buf), buf, &len, TRUE);
            if (ret < 0)
                break;
        }
        ret =
            QN_PeerSiteUpdateSubIpset(vpn, Site->CustomerId, Site->ClientId, Intf->PortId, fi->IpsetVersion, isStatic);
        if (ret == 0 && policy != 0)
            ret = QN_RTCPolicyTblVersionUpdate();
    } while (false);
    QN_RTCIpsetReleaseEntryList(&current);
    if (ret < 0)
        return ret;

    ret = QN_DstSubIpsetPersistAddIpFromFragInfo(fi, lan);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add ip to dst sub ipset in db failed(%d:%s)\n", -ret, strerror(-ret));
    } else {
        ret = QN_SetDstIpsetPersistVersion(lan, fi->IpsetVersion);
        if (ret < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set dst ipset version error(%s)\n", lan);
    }
    RouteInfo->LastRecvIpsetVersion = fi->IpsetVersion;
    EndReassembly(RouteInfo);
    RouteInfo->IsNeedDiff = TRUE;
    return ret;
}

int QN_DstSubIpsetPersistAddIpFromFragInfo(const QN_PEER_SITE_FRAG_INFO *FragInfo, const char *IpsetName)
{
    size_t count = 0;
    ForEachItem(FragInfo, [&](const QN_PEER_SITE_ROUTE_ITEM &) {
        count++;
        return 0;
    });
    if (count == 0)
        return 0;
    const size_t each = 50;
    char *rows = static_cast<char *>(QN_AgentMemZeroAlloc(count * each));
    if (rows == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Alloc memory failed\n");
        return -ENOMEM;
    }
    size_t i = 0;
    ForEachItem(FragInfo, [&](const QN_PEER_SITE_ROUTE_ITEM &It) {
        PrefixText(&It.Addrs, rows + i * each, each);
        i++;
        return 0;
    });
    QN_IPSET_CONTENT_CONF content = {};
    content.Num = static_cast<uint32_t>(count);
    content.EachSize = static_cast<uint32_t>(each);
    content.Content = rows;
    int ret = QN_RtcIpsetTableAddContent(&content, IpsetName);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Ipset table db add ip failed(%d:%s)\n", -ret, strerror(-ret));
    QN_AgentMemFree(rows);
    return ret;
}

int _QN_PeerSiteDiffIpset(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint32_t PortId, QN_LIST_HEAD *Head1,
                          QN_LIST_HEAD *Head2, BOOL IsStaticRt)
{
    char orch[QN_IPSET_NAME_BUF_LEN];
    char lan[QN_IPSET_NAME_BUF_LEN];
    int ret = QN_PeerSiteOrchIpsetNameGet(VpnId, CustomerId, ClientId, PortId, orch, sizeof(orch), IsStaticRt);
    if (ret == 0)
        ret = QN_PeerSiteLanIpsetNameGet(VpnId, CustomerId, ClientId, PortId, lan, sizeof(lan), IsStaticRt);
    if (ret < 0)
        return ret;
    ret = QN_RTCIpsetDiff(orch, lan, Head1, Head2);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetDiff failed(ret = %d orchIpset = [%s] lanIpset = [%s]).\n", ret,
                     orch, lan);
    return ret;
}
