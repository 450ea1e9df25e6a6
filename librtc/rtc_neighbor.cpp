#include "librtc/rtc_neighbor.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <string.h>

#include <netlink/attr.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include "librtc/agent_log.h"
#include "librtc/rtc_libnl.h"
#include "librtc/rtc_netlink_raw.h"
#include "tessel/include/qn_inet_addr.h"

namespace {

// The attributes of a neighbour message as this file reads them.
constexpr int kNdaMax = 11;

struct NeighMsg {
    struct ndmsg Hdr;
    struct nlattr *Tb[kNdaMax + 1];
};

// Parses the header and the attributes with their lengths checked: the master index is 4 bytes;
// addresses are checked against the family by the readers.
int ParseNeighMsg(struct nlmsghdr *MsgHdr, NeighMsg *Out)
{
    static struct nla_policy policy[kNdaMax + 1];
    static const bool policyReady = [] {
        policy[NDA_MASTER].type = NLA_U32;
        policy[NDA_MASTER].maxlen = 4;
        policy[NDA_IFINDEX].type = NLA_U32;
        policy[NDA_IFINDEX].maxlen = 4;
        return true;
    }();
    (void)policyReady;
    int nlRet = nlmsg_parse(MsgHdr, sizeof(struct ndmsg), Out->Tb, kNdaMax, policy);
    if (nlRet < 0) {
        int rc = QN_RTCTranslateNlError(nlRet);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "nlmsg_parse failed(qnRet = %d nlRet = %d(%s)).\n", rc, nlRet,
                     nl_geterror(nlRet));
        return rc;
    }
    memcpy(&Out->Hdr, nlmsg_data(MsgHdr), sizeof(Out->Hdr));
    return 0;
}

bool IfName(uint32_t IfIndex, char Name[QN_CONF_IF_NAME_LEN])
{
    char buf[IF_NAMESIZE] = {};
    if (if_indextoname(IfIndex, buf) == nullptr)
        return false;
    memcpy(Name, buf, QN_CONF_IF_NAME_LEN - 1);
    Name[QN_CONF_IF_NAME_LEN - 1] = '\0';
    return true;
}

bool ReportedState(uint16_t State, bool WithFailed)
{
    return State == NUD_REACHABLE || State == NUD_STALE || (WithFailed && State == NUD_FAILED);
}

} // namespace

int QN_RTCFdbConvertNlMsgToNotifyInfo(struct nlmsghdr *MsgHdr, QN_FDB_NOTIFY *FdbNotify)
{
    if (MsgHdr == nullptr || FdbNotify == nullptr)
        return -EINVAL;
    NeighMsg m;
    int rc = ParseNeighMsg(MsgHdr, &m);
    if (rc != 0)
        return rc;
    if (m.Hdr.ndm_family != AF_BRIDGE || m.Hdr.ndm_ifindex == 0 || m.Tb[NDA_MASTER] == nullptr ||
        m.Tb[NDA_LLADDR] == nullptr)
        return -EINVAL;
    // A forwarding entry without a whole MAC address is malformed.
    if (nla_len(m.Tb[NDA_LLADDR]) < 6)
        return -EINVAL;
    uint32_t master = nla_get_u32(m.Tb[NDA_MASTER]);
    if (master == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "master ifIndex invalid.\n");
        return -EINVAL;
    }
    FdbNotify->Type = MsgHdr->nlmsg_type == RTM_NEWNEIGH ? 0 : 1;
    FdbNotify->FdbState = m.Hdr.ndm_state;
    FdbNotify->MasterIndex = master;
    FdbNotify->SlaveIfIndex = static_cast<uint32_t>(m.Hdr.ndm_ifindex);
    memcpy(FdbNotify->MacAddr, nla_data(m.Tb[NDA_LLADDR]), 6);
    if (!IfName(master, FdbNotify->MasterIfName)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "master ifname is null.\n");
        return -EINVAL;
    }
    if (!IfName(FdbNotify->SlaveIfIndex, FdbNotify->SlaveIfName)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "slave ifname is null.\n");
        return -EINVAL;
    }
    return 0;
}

int QN_RTCNeighborConvertNlMsgToNotifyInfo(struct nlmsghdr *MsgHdr, QN_NEIGHBOR_NOTIFY *NeighborNotify)
{
    if (MsgHdr == nullptr || NeighborNotify == nullptr)
        return -EINVAL;
    NeighMsg m;
    int rc = ParseNeighMsg(MsgHdr, &m);
    if (rc != 0)
        return rc;
    if ((m.Hdr.ndm_family != AF_INET && m.Hdr.ndm_family != AF_INET6) || m.Hdr.ndm_ifindex == 0 ||
        !ReportedState(m.Hdr.ndm_state, true))
        return -EINVAL;
    if (MsgHdr->nlmsg_type == RTM_NEWNEIGH)
        NeighborNotify->Type = QN_NEIGHBOR_NOTIFY_ADD;
    else if (MsgHdr->nlmsg_type == RTM_DELNEIGH)
        NeighborNotify->Type = QN_NEIGHBOR_NOTIFY_DEL;
    else
        return -EINVAL;
    NeighborNotify->IfIndex = static_cast<uint32_t>(m.Hdr.ndm_ifindex);
    if (m.Tb[NDA_DST] != nullptr) {
        const int len = nla_len(m.Tb[NDA_DST]);
        if (m.Hdr.ndm_family == AF_INET) {
            if (len != 4)
                return -EINVAL;
            NeighborNotify->IpAddr.AddrType = QN_IN_ADDR_TYPE_IPV4;
            memcpy(&NeighborNotify->IpAddr.Addr, nla_data(m.Tb[NDA_DST]), 4);
        } else {
            if (len != 16)
                return -EINVAL;
            QN_IN6_ADDR a;
            memcpy(&a, nla_data(m.Tb[NDA_DST]), 16);
            // Link-local neighbours (unicast fe80::/10, multicast of link scope) are not reported.
            if (QN_Ipv6IsLinkLocalAddr(&a))
                return -EINVAL;
            NeighborNotify->IpAddr.AddrType = QN_IN_ADDR_TYPE_IPV6;
            memcpy(&NeighborNotify->IpAddr.Addr, &a, 16);
        }
    }
    if (m.Tb[NDA_LLADDR] != nullptr && nla_len(m.Tb[NDA_LLADDR]) >= 6)
        memcpy(NeighborNotify->MacAddr, nla_data(m.Tb[NDA_LLADDR]), 6);
    return 0;
}

int _QN_RTCFdbParseCallback(struct nl_msg *Msg, void *Arg)
{
    // Only the kernel answers a dump.
    const struct sockaddr_nl *src = nlmsg_get_src(Msg);
    if (src != nullptr && src->nl_pid != 0)
        return NL_OK;
    const QN_RTC_FDB_CALLBACK_WITH_ARG *ctx = static_cast<const QN_RTC_FDB_CALLBACK_WITH_ARG *>(Arg);
    QN_RTC_MONITOR_NOTIFY notify;
    memset(&notify, 0, sizeof(notify));
    notify.Type = MONITOR_NEIGH;
    if (QN_RTCFdbConvertNlMsgToNotifyInfo(nlmsg_hdr(Msg), &notify.FdbNotify) == 0 && ctx->Callback != nullptr)
        ctx->Callback(notify.FdbNotify.VpnId, &notify, ctx->Arg);
    return NL_OK;
}

int QN_RTCFdbGetAll(uint32_t VpnId, NotifyCallback Callback, void *Arg)
{
    (void)VpnId;
    QN_RTC_FDB_CALLBACK_WITH_ARG ctx = {Callback, Arg};
    // The kernel answers a neighbour dump of no family with the IP neighbour tables only: the
    // forwarding database is the bridge family's.
    struct ndmsg ndm;
    memset(&ndm, 0, sizeof(ndm));
    ndm.ndm_family = AF_BRIDGE;
    return QN_RtcLibNlDump(RTM_GETNEIGH, &ndm, sizeof(ndm), _QN_RTCFdbParseCallback, &ctx);
}

void _QN_NeighborGetByNetlinkCallback(const struct nlmsghdr *Msg, void *Arg)
{
    QN_RTC_NEIGHBOR_CONF *conf = static_cast<QN_RTC_NEIGHBOR_CONF *>(Arg);
    static const uint8_t zero[6] = {0};
    if (memcmp(conf->Mac, zero, 6) != 0)
        return; // the first match wins
    char name[QN_CONF_IF_NAME_LEN];
    memcpy(name, conf->IfName, sizeof(name));
    name[sizeof(name) - 1] = '\0';
    unsigned ifIndex = if_nametoindex(name);
    if (ifIndex == 0)
        return;
    NeighMsg m;
    if (ParseNeighMsg(const_cast<struct nlmsghdr *>(Msg), &m) != 0)
        return;
    if (static_cast<unsigned>(m.Hdr.ndm_ifindex) != ifIndex ||
        (m.Hdr.ndm_family != AF_INET && m.Hdr.ndm_family != AF_INET6) || !ReportedState(m.Hdr.ndm_state, false))
        return;
    if (m.Tb[NDA_DST] == nullptr)
        return;
    const int len = nla_len(m.Tb[NDA_DST]);
    bool match = false;
    if (m.Hdr.ndm_family == AF_INET) {
        if (conf->Ip.IpType == QN_IN_ADDR_TYPE_IPV4 && len == 4) {
            uint32_t be;
            memcpy(&be, nla_data(m.Tb[NDA_DST]), 4);
            match = ntohl(be) == conf->Ip.Ip;
        }
    } else if (conf->Ip.IpType == QN_IN_ADDR_TYPE_IPV6 && len == 16) {
        match = memcmp(nla_data(m.Tb[NDA_DST]), &conf->Ip.Ip6, 16) == 0;
    }
    if (match && m.Tb[NDA_LLADDR] != nullptr && nla_len(m.Tb[NDA_LLADDR]) >= 6)
        memcpy(conf->Mac, nla_data(m.Tb[NDA_LLADDR]), 6);
}

int QN_RTCNeighborGet(uint32_t VpnId, QN_RTC_NEIGHBOR_CONF *NeighborConf)
{
    (void)VpnId;
    if (NeighborConf == nullptr)
        return -EINVAL;
    char name[QN_CONF_IF_NAME_LEN];
    memcpy(name, NeighborConf->IfName, sizeof(name));
    name[sizeof(name) - 1] = '\0';
    int rc = QN_NetlinkGetAllInfo(_QN_NeighborGetByNetlinkCallback, RTM_GETNEIGH, NeighborConf);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ip neigh show dev %s failed(ret: %d)\n", name, rc);
        return rc;
    }
    static const uint8_t zero[6] = {0};
    if (memcmp(NeighborConf->Mac, zero, 6) == 0)
        return -ENOENT;
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "ip %s neigh show dev %s success\n",
                 NeighborConf->Ip.IpType == QN_IN_ADDR_TYPE_IPV4 ? "-4" : "-6", name);
    return rc;
}
