#include "cpe-agent/src/modules/lanwan/quiltnetAgentIpset.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include "cpe-agent/src/modules/lanwan/quiltnetAgentDynRtAlarm.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentLanIpset.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentPeerSiteOps.h"
#include "librtc/dp_command.h"
#include "librtc/linuxRtcPolicy.h"
#include "librtc/agent_log.h"
#include "librtc/linuxRtcIpset.h"
#include "librtc/rtc_persistent.h"
#include "librtc/rtc_sqlite.h"

namespace {

const uint32_t kPeerSiteSetSize = 8192;
const uint32_t kPeerSiteSuperSetSize = 64;

// The prefix as the set engine reads it; -22 for an unknown address type.
int PrefixText(const QN_CONF_IP_MASK *Prefix, char *Out, size_t Size, int *Written)
{
    int n;
    if (Prefix->IpType == 0) {
        uint32_t ip = Prefix->Ip;
        n = snprintf(Out, Size, "%u.%u.%u.%u/%u", (ip >> 24) & 0xff, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff,
                     Prefix->Mask);
    } else if (Prefix->IpType == 1) {
        const uint8_t *b = Prefix->Ip6.In6.U6Addr8;
        n = snprintf(Out, Size, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x/%u", b[0],
                     b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15],
                     Prefix->Mask);
    } else {
        return -EINVAL;
    }
    *Written = n;
    return 0;
}

int SendBatch(char *Buf, size_t BufSize, size_t *Len, bool TolerateExist)
{
    int ret = QN_RTCIpsetCmdWithWarnLog(Buf, *Len);
    if (ret == -ENOENT || (TolerateExist && ret == -EEXIST))
        ret = 0;
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "QN_RTCIpsetCmdWithWarnLog failed(ret = %d buf = [%s]).\n", ret, Buf);
    // The batch starts again empty whether the send succeeded or not.
    memset(Buf, 0, BufSize);
    *Len = 0;
    return ret;
}

// Writes "<Op> <Set> <prefix><Tail>\n" at the end of the batch and sends the batch once fewer
// than a line's worth of bytes remain.
int JoinAndExec(const char *IpsetName, uint8_t OpType, const QN_CONF_IP_MASK *Prefix, const char *Tail, size_t BufSize,
                char *Buf, size_t *Len)
{
    if (Prefix == nullptr || Buf == nullptr || Len == nullptr || *Len > BufSize)
        return -EINVAL;
    char prefix[64];
    int plen = 0;
    int ret = PrefixText(Prefix, prefix, sizeof(prefix), &plen);
    if (ret < 0)
        return ret;
    size_t room = BufSize - *Len;
    int n = snprintf(Buf + *Len, room, "%s %s %s%s\n", OpType == 1 ? "add" : "del", IpsetName, prefix, Tail);
    if (n < 0 || static_cast<size_t>(n) >= room) {
        // Leave the batch as it was: the cut line must not be sent.
        if (room > 0)
            Buf[*Len] = '\0';
        return -EOVERFLOW;
    }
    *Len += static_cast<size_t>(n);
    if (BufSize - *Len < QN_IPSET_MULTI_CMD_LINE_MAX)
        ret = SendBatch(Buf, BufSize, Len, true);
    return ret;
}

} // namespace

int QN_PeerSiteLanIpsetCreate(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, const char *LanIpset)
{
    int ret = QN_RTCIpsetHashNetCreate(LanIpset, kPeerSiteSetSize);
    if (ret < 0 && ret != -EEXIST) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetHashNetCreate failed(ret = %d LanIpset = [%s]).\n", ret, LanIpset);
        return ret;
    }
    char super[QN_IPSET_NAME_BUF_LEN];
    ret = QN_PeerSiteSuperIpsetNameGet(VpnId, CustomerId, ClientId, super, sizeof(super));
    if (ret < 0)
        return ret;
    ret = QN_RTCIpsetAddSubIpset(super, LanIpset);
    if (ret == -EEXIST)
        return 0;
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetAddSubIpset failed(ret = %d lanIpset = [%s] superIpset = [%s]).\n",
                     ret, LanIpset, super);
    return ret;
}

int QN_PeerSiteLanIpsetCheckAndJoinSuper(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, const char *LanIpset)
{
    char super[QN_IPSET_NAME_BUF_LEN];
    int ret = QN_PeerSiteSuperIpsetNameGet(VpnId, CustomerId, ClientId, super, sizeof(super));
    if (ret < 0)
        return ret;
    ret = QN_RTCIpsetTestStrictEntry(super, LanIpset);
    if (ret >= 0)
        return ret;
    ret = QN_RTCIpsetAddSubIpset(super, LanIpset);
    if (ret == -EEXIST)
        return 0;
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetAddSubIpset failed(ret = %d lanIpset = [%s] superIpset = [%s]).\n",
                     ret, LanIpset, super);
    return ret;
}

int QN_PeerSiteOrchIpsetCreate(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint32_t LanPortId,
                               char *OrchIpset, size_t OrchIpsetSize, BOOL IsStaticRt)
{
    int ret = QN_PeerSiteOrchIpsetNameGet(VpnId, CustomerId, ClientId, LanPortId, OrchIpset, OrchIpsetSize, IsStaticRt);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                     "QN_PeerSiteOrchIpsetNameGet failed(ret = %d CustomerId = %u ClientId = %u LanPortId = %u, "
                     "OrchIpsetSize = %zd).\n",
                     ret, CustomerId, ClientId, LanPortId, static_cast<ssize_t>(OrchIpsetSize));
        return ret;
    }
    ret = QN_RTCIpsetHashNetCreate(OrchIpset, kPeerSiteSetSize);
    if (ret < 0 && ret != -EEXIST) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetHashNetCreate failed(ret = %d OrchIpset = [%s]).\n", ret,
                     OrchIpset);
        return ret;
    }
    // The set may be one that an application which failed left behind (the datapath answers an
    // existing set's create with 0): it holds an older table, which must not reach the LAN set
    // along with the new one.
    ret = QN_RTCIpsetFlush(OrchIpset);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetFlush failed(ret = %d OrchIpset = [%s]).\n", ret, OrchIpset);
    return ret;
}

int QN_PeerSiteUpdateSubIpset(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint32_t LanPortId,
                              uint64_t IpsetVersion, BOOL IsStaticRt)
{
    char orch[QN_IPSET_NAME_BUF_LEN];
    char lan[QN_IPSET_NAME_BUF_LEN];
    int ret = QN_PeerSiteOrchIpsetNameGet(VpnId, CustomerId, ClientId, LanPortId, orch, sizeof(orch), IsStaticRt);
    if (ret < 0)
        return ret;
    ret = QN_PeerSiteLanIpsetNameGet(VpnId, CustomerId, ClientId, LanPortId, lan, sizeof(lan), IsStaticRt);
    if (ret < 0)
        return ret;
    ret = QN_RTCIpsetMove(orch, lan);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetMove failed(ret = %d srcIpset = [%s] dstIpset = [%s]).\n", ret,
                     orch, lan);
        return ret;
    }
    ret = QN_RTCIpsetSetVersion(lan, IpsetVersion);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                     "QN_RTCIpsetSetVersion failed(ret = %d Ipset = [%s] IpsetVersion = [%" PRIu64 "]).\n", ret, lan,
                     IpsetVersion);
    return ret;
}

int QN_PublishRtIpsetAddIpset(uint32_t VpnId, const char *IpsetName)
{
    char publish[QN_IPSET_NAME_BUF_LEN];
    int ret = QN_PublishRtIpsetNameGet(VpnId, publish, sizeof(publish));
    if (ret < 0)
        return ret;
    ret = QN_RTCIpsetAddSubIpset(publish, IpsetName);
    if (ret == -EEXIST)
        return 0;
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetAddSubIpset failed(ret = %d lanIpset = [%s] superIpset = [%s]).\n",
                     ret, IpsetName, publish);
    return ret;
}

int QN_PublishRtIpsetDelIpset(uint32_t VpnId, const char *IpsetName)
{
    char publish[QN_IPSET_NAME_BUF_LEN];
    int ret = QN_PublishRtIpsetNameGet(VpnId, publish, sizeof(publish));
    if (ret < 0)
        return ret;
    ret = QN_RTCIpsetDelSubIpset(publish, IpsetName);
    if (ret == -ENOENT)
        return 0;
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                     "QN_RTCIpsetDelSubIpset failed(ret = %d Ipset = [%s] publishRtIpset = [%s]).\n", ret, IpsetName,
                     publish);
    return ret;
}

int QN_IpsetMultiCmdJoinAndExec(const char *IpsetName, uint8_t OpType, const QN_CONF_IP_MASK *Prefix, size_t BufSize,
                                char *Buf, size_t *Len)
{
    int ret = JoinAndExec(IpsetName, OpType, Prefix, "", BufSize, Buf, Len);
    QN_AgentAlarmLPMError(ret);
    return ret;
}

int QN_LPMIpsetMultiCmdJoinAndExec(uint32_t VpnId, uint8_t OpType, const QN_CONF_IP_MASK *Prefix, uint32_t PolicyId,
                                   size_t BufSize, char *Buf, size_t *Len)
{
    char lpm[QN_IPSET_NAME_BUF_LEN];
    int ret = QN_LPMPolicyIpsetNameGet(VpnId, lpm, sizeof(lpm));
    if (ret < 0)
        return ret;
    char tail[32];
    snprintf(tail, sizeof(tail), " policyid=%u", PolicyId);
    return JoinAndExec(lpm, OpType, Prefix, tail, BufSize, Buf, Len);
}

int QN_IpsetMultiCmdFlush(size_t BufSize, char *Buf, size_t *Len, BOOL TolerateExist)
{
    if (Buf == nullptr || Len == nullptr || *Len == 0)
        return 0;
    return SendBatch(Buf, BufSize, Len, TolerateExist != FALSE);
}

int QN_PeerSiteSuperIpsetCreate(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, char *SuperIpset,
                                size_t SuperIpsetSize)
{
    int ret = QN_PeerSiteSuperIpsetNameGet(VpnId, CustomerId, ClientId, SuperIpset, SuperIpsetSize);
    if (ret < 0)
        return ret;
    ret = QN_RTCIpsetCreateSuperIgnoreExist(SuperIpset, kPeerSiteSuperSetSize);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetCreateSuperIgnoreExist failed(ret = %d superIpset = [%s]).\n", ret,
                     SuperIpset);
        return ret;
    }
    // The set exists in the datapath whatever the store answers.
    if (QN_AddDstIpsetPersistConf(VpnId, SuperIpset) < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "add super peer ipset to persist conf failed\n");
    return 0;
}

int QN_PeerSiteSuperIpsetDestroy(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId)
{
    char super[QN_IPSET_NAME_BUF_LEN];
    int ret = QN_PeerSiteSuperIpsetNameGet(VpnId, CustomerId, ClientId, super, sizeof(super));
    if (ret < 0)
        return ret;
    if (QN_DelDstIpsetPersistConf(super) < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Delete persistent conf of %s failed.\n", super);
    ret = QN_RTCIpsetDestroySuperRecurse(super);
    if (ret == -ENOENT)
        return 0;
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetDestroySuperRecurse failed(ret = %d superIpset = [%s]).\n", ret,
                     super);
    return ret;
}

int QN_LPMPolicyDelByPolicyId(uint32_t VpnId, uint32_t PolicyId)
{
    char name[QN_IPSET_NAME_BUF_LEN];
    int ret = QN_LPMPolicyIpsetNameGet(VpnId, name, sizeof(name));
    if (ret == 0)
        ret = QN_RTCIpsetLPMDelEntryByPolicyId(name, PolicyId);
    if (ret == -ENOENT)
        ret = 0;
    QN_AgentAlarmLPMError(ret);
    return ret;
}

namespace {

int Persisted(int Ret)
{
    QN_AgentAlarmPersistentError(Ret);
    return Ret;
}

int PersistRecord(const char *Name, QN_IPSET_TABLE_TYPE Type, uint32_t PolicyId, uint32_t VpnId)
{
    QN_IPSET_PERSIST_CONF conf;
    memset(&conf, 0, sizeof(conf));
    if (Name == nullptr || strlen(Name) >= sizeof(conf.IpsetName))
        return -EOVERFLOW;
    memcpy(conf.IpsetName, Name, strlen(Name));
    conf.Type = Type;
    conf.PolicyId = PolicyId;
    conf.VpnId = VpnId;
    return QN_RtcIpsetAddPersistentConf(&conf);
}

// One text row (a member name or an address) for a set's content table.
int ContentRow(const char *Row, size_t EachSize, const char *IpsetName, bool Add)
{
    char buf[64] = {};
    if (Row == nullptr || strlen(Row) >= sizeof(buf) || EachSize > sizeof(buf))
        return -EOVERFLOW;
    memcpy(buf, Row, strlen(Row));
    QN_IPSET_CONTENT_CONF content = {};
    content.Num = 1;
    content.EachSize = static_cast<uint32_t>(EachSize == 0 ? sizeof(buf) : EachSize);
    content.Content = buf;
    return Add ? QN_RtcIpsetTableAddContent(&content, IpsetName) : QN_RtcIpsetTableDelContent(&content, IpsetName);
}

} // namespace

int QN_AddDstIpsetPersistConf(uint32_t VpnId, const char *IpsetName)
{
    if (IpsetName == nullptr)
        return -EINVAL;
    if (QN_RtcIpsetIsExistByName(IpsetName))
        return 0;
    int ret = PersistRecord(IpsetName, QN_SUPER_IPSET, 0, VpnId);
    if (ret == 0 && !QN_RtcIpsetTableIsExistByName(IpsetName))
        ret = QN_RtcIpsetTableCreate(IpsetName);
    return Persisted(ret);
}

int QN_DelDstIpsetPersistConf(const char *IpsetName)
{
    QN_IPSET_PERSIST_CONF conf;
    memset(&conf, 0, sizeof(conf));
    if (IpsetName == nullptr || strlen(IpsetName) >= sizeof(conf.IpsetName))
        return -EINVAL;
    memcpy(conf.IpsetName, IpsetName, strlen(IpsetName));
    conf.Type = QN_SUPER_IPSET;
    int ret = QN_RtcIpsetDelPersistentConf(&conf);
    if (ret == 0)
        ret = QN_RtcIpsetTableDestory(IpsetName);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Delete persistent ipset %s failed(%d:%s)\n", IpsetName, -ret, strerror(-ret));
    return Persisted(ret);
}

int QN_AddDstSubIpsetPersistConf(const char *SubIpsetName, const char *SuperIpsetName, uint32_t PolicyId,
                                 uint32_t VpnId)
{
    if (SubIpsetName == nullptr || SuperIpsetName == nullptr)
        return -EINVAL;
    int ret = PersistRecord(SubIpsetName, QN_SUB_IPSET, PolicyId, VpnId);
    if (ret == 0) {
        QN_RtcIpsetTableDestory(SubIpsetName);
        ret = QN_RtcIpsetTableCreate(SubIpsetName);
    }
    if (ret == 0 && !QN_RtcIpsetTableIsContentExist(SubIpsetName, SuperIpsetName))
        ret = ContentRow(SubIpsetName, strlen(SubIpsetName) + 1, SuperIpsetName, true);
    return Persisted(ret);
}

int QN_AddDstSubIpsetPersistConfForPeerSubnetUpdate(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId,
                                                    uint32_t PortId, uint32_t PolicyId, BOOL IsStaticRt)
{
    char lan[QN_IPSET_NAME_BUF_LEN];
    char super[QN_IPSET_NAME_BUF_LEN];
    int ret = QN_PeerSiteLanIpsetNameGet(VpnId, CustomerId, ClientId, PortId, lan, sizeof(lan), IsStaticRt);
    if (ret == 0)
        ret = QN_PeerSiteSuperIpsetNameGet(VpnId, CustomerId, ClientId, super, sizeof(super));
    if (ret < 0)
        return ret;
    if (QN_RtcIpsetIsExistByName(lan))
        return 0;
    return QN_AddDstSubIpsetPersistConf(lan, super, PolicyId, VpnId);
}

int QN_SetDstIpsetPersistVersion(const char *IpsetName, uint64_t Version)
{
    if (IpsetName == nullptr)
        return -EINVAL;
    return Persisted(QN_RtcIpsetSetVersionByName(IpsetName, Version));
}

int QN_GetDstIpsetPersistVersion(const char *IpsetName, uint64_t *Version)
{
    if (IpsetName == nullptr || Version == nullptr)
        return -EINVAL;
    *Version = 0;
    QN_RtcIpsetGetVersionByName(IpsetName, Version);
    return 0;
}

int QN_DstSubIpsetPersistAddOneIp(const QN_CONF_IP_MASK *IpMask, const char *IpsetName)
{
    char text[64];
    int n = 0;
    if (IpMask == nullptr || IpsetName == nullptr || PrefixText(IpMask, text, sizeof(text), &n) < 0)
        return Persisted(-EINVAL);
    return Persisted(ContentRow(text, 50, IpsetName, true));
}

int QN_DstSubIpsetPersistDelOneIp(const QN_CONF_IP_MASK *IpMask, const char *IpsetName)
{
    char text[64];
    int n = 0;
    if (IpMask == nullptr || IpsetName == nullptr || PrefixText(IpMask, text, sizeof(text), &n) < 0)
        return Persisted(-EINVAL);
    return Persisted(ContentRow(text, 50, IpsetName, false));
}

int QN_DstSupIpsetPersistDelOneIpset(const char *SubIpset, size_t SubIpsetLen, const char *SuperIpset)
{
    if (SubIpset == nullptr || SuperIpset == nullptr)
        return -EINVAL;
    return Persisted(ContentRow(SubIpset, SubIpsetLen, SuperIpset, false));
}

int QN_ResetIpsetPolicyIdPersistentConf(uint32_t PolicyId)
{
    return QN_RtcIpsetPolicyResetAllPersistentConf(PolicyId);
}

namespace {

uint64_t WallMs(void)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return 0;
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

int CreatedOrExists(int Ret)
{
    return Ret == -EEXIST ? 0 : Ret;
}

} // namespace

int _QN_CreateAllPersistentIpset(QN_PersistentConfList *List)
{
    QN_IpsetConfNode *n;
    QN_ListForEachEntry(n, &List->Head, List)
    {
        QN_IPSET_PERSIST_CONF *c = &n->Ipset;
        c->IpsetName[sizeof(c->IpsetName) - 1] = '\0';
        if (c->Type == QN_SUPER_IPSET) {
            int ret = CreatedOrExists(QN_RTCIpsetCreateSuper(c->IpsetName, 64));
            if (ret < 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetCreateSuper failed(ret = %d superIpset = [%s]).\n", ret,
                             c->IpsetName);
                return ret;
            }
            uint32_t vpn = 0;
            uint32_t customer = 0;
            uint32_t client = 0;
            ret = QN_GetSuperIpsetInfoByName(&vpn, &customer, &client, c->IpsetName, strlen(c->IpsetName));
            if (ret < 0)
                return ret;
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Will recover peerSite.[VpnId:%u CustomerId:%u ClientId:%u PolicyId:%u].\n",
                         vpn, customer, client, c->PolicyId);
            ret = QN_RecoverPeerSiteEntry(vpn, customer, client, c->PolicyId);
            if (ret < 0)
                return ret;
        } else if (c->Type == QN_SUPER_SITE_IPSET) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Will recover site super ipset.[ipsetname:%s].\n", c->IpsetName);
            int ret = CreatedOrExists(QN_RTCIpsetCreateSuper(c->IpsetName, 64));
            if (ret < 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetCreateSuper failed(ret = %d SitesuperIpset = [%s]).\n",
                             ret, c->IpsetName);
                return ret;
            }
        }
    }
    QN_ListForEachEntry(n, &List->Head, List)
    {
        QN_IPSET_PERSIST_CONF *c = &n->Ipset;
        if (c->Type == QN_SUB_IPSET) {
            int ret = CreatedOrExists(QN_RTCIpsetHashNetCreate(c->IpsetName, 1024));
            if (ret < 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetHashNetCreate failed(ret = %d staticLanIpset = [%s]).\n",
                             ret, c->IpsetName);
                return ret;
            }
            uint32_t vpn = 0;
            uint32_t customer = 0;
            uint32_t client = 0;
            uint32_t port = 0;
            ret = QN_GetLanIpsetInfoByName(&vpn, &customer, &client, &port, c->IpsetName, strlen(c->IpsetName));
            if (ret < 0)
                return ret;
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Will recover peerSite intface.[ipsetname:%s].\n", c->IpsetName);
            ret = QN_RecoverPeerSiteIntfEntry(vpn, customer, client, port, &c->PolicyId);
            if (ret < 0)
                return ret;
        } else if (c->Type == QN_SUB_SITE_IPSET) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Will recover site ipset.[ipsetname:%s].\n", c->IpsetName);
            int ret = CreatedOrExists(QN_RTCIpsetHashNetCreate(c->IpsetName, 1024));
            if (ret < 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCIpsetHashNetCreate failed(ret = %d siteIpset = [%s]).\n", ret,
                             c->IpsetName);
                return ret;
            }
        }
    }
    return 0;
}

int _QN_SetPersistentSuperIpset(const char *SuperIpset)
{
    QN_PersistentConfList *rows = QN_RtcIpsetTableGetAllByName(SuperIpset);
    if (rows == nullptr || rows->Count == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "ipset table %s is empty\n", SuperIpset);
        QN_SqliteConfListRelease(rows);
        return 0;
    }
    int ret = 0;
    QN_IPSET_CONTENT_NODE *r;
    QN_ListForEachEntry(r, &rows->Head, List)
    {
        r->Content[sizeof(r->Content) - 1] = '\0';
        ret = QN_RTCIpsetAddSubIpset(SuperIpset, r->Content);
        if (ret >= 0)
            continue;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "add %s to %s failed\n", r->Content, SuperIpset);
        if (ret == -ENOENT) {
            // A stored member that no longer exists: the stored list is stale, drop it all.
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s have dirty data, will flush.\n", SuperIpset);
            QN_RtcIpsetTableFlush(SuperIpset);
            ret = 0;
        }
        break;
    }
    QN_SqliteConfListRelease(rows);
    return ret;
}

int _QN_SetPersistentSubIpset(const char *SubIpset, uint32_t PolicyId, uint32_t VpnId)
{
    QN_PersistentConfList *rows = QN_RtcIpsetTableGetAllByName(SubIpset);
    if (rows == nullptr || rows->Count == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "ipset table %s is empty\n", SubIpset);
        QN_SqliteConfListRelease(rows);
        return 0;
    }
    int ret = 0;
    QN_IPSET_CONTENT_NODE *r;
    QN_ListForEachEntry(r, &rows->Head, List)
    {
        r->Content[sizeof(r->Content) - 1] = '\0';
        ret = QN_RTCIpsetAddEntry(SubIpset, r->Content);
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add %s to %s failed!\n", r->Content, SubIpset);
            break;
        }
        if (PolicyId == 0)
            continue;
        char cmd[256];
        int n = snprintf(cmd, sizeof(cmd), "add vpn%u_LPMPolicy %s policyid=%u\n", VpnId, r->Content, PolicyId);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(cmd)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Ipset cmd %s is overflow\n", r->Content);
            ret = -EOVERFLOW;
            break;
        }
        ret = QN_RTCIpsetCmd(cmd, static_cast<size_t>(n) + 1);
        if (ret == -EEXIST) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Rtc ipset cmd %s failed(%d:%s)\n", cmd, -ret, strerror(-ret));
            ret = 0;
        } else if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Rtc ipset cmd %s failed(%d:%s)\n", cmd, -ret, strerror(-ret));
            break;
        }
    }
    QN_SqliteConfListRelease(rows);
    return ret;
}

int _QN_SetAllPersistentIpsetContent(QN_PersistentConfList *List)
{
    bool revalidate = false;
    int ret = 0;
    QN_IpsetConfNode *n;
    QN_ListForEachEntry(n, &List->Head, List)
    {
        const QN_IPSET_PERSIST_CONF *c = &n->Ipset;
        if (c->Type == QN_SUPER_IPSET || c->Type == QN_SUPER_SITE_IPSET) {
            ret = _QN_SetPersistentSuperIpset(c->IpsetName);
            if (ret < 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set persistent super ipset failed(%d:%s)\n", -ret, strerror(-ret));
                return ret;
            }
        } else if (c->Type == QN_SUB_IPSET || c->Type == QN_SUB_SITE_IPSET) {
            ret = _QN_SetPersistentSubIpset(c->IpsetName, c->PolicyId, c->VpnId);
            if (ret < 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set persistent sub ipset failed(%d:%s)\n", -ret, strerror(-ret));
                return ret;
            }
            ret = QN_RTCIpsetSetVersion(c->IpsetName, c->Content.Version);
            if (ret < 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ipset update version error. ipsetname: %s version: %lu ret(%d).\n",
                             c->IpsetName, static_cast<unsigned long>(c->Content.Version), ret);
                return ret;
            }
            revalidate = revalidate || c->PolicyId != 0;
        } else {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Ipset type %d is unknown\n", static_cast<int>(c->Type));
            return ret;
        }
    }
    if (revalidate) {
        ret = QN_RTCPolicyTblVersionUpdate();
        if (ret < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCPolicyTblVersionUpdate failed(%d,%s)!\n", -ret, strerror(-ret));
    }
    return ret;
}

int QN_AgentIpsetPersistentConfRecovery(void)
{
    const uint64_t start = WallMs();
    QN_PersistentConfList *list = QN_RtcIpsetGetAll();
    if (list == nullptr || list->Count == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "ipset table is empty\n");
        QN_SqliteConfListRelease(list);
        return 0;
    }
    int ret = _QN_CreateAllPersistentIpset(list);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create all persistent ipset failed(%d:%s)\n", -ret, strerror(-ret));
    } else {
        ret = _QN_SetAllPersistentIpsetContent(list);
        if (ret < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set all persistent ipset content failed(%d:%s)\n", -ret, strerror(-ret));
    }
    const uint64_t end = WallMs();
    if (ret >= 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "recover ipset useTime:%lums.\n",
                     static_cast<unsigned long>(end > start ? end - start : 0));
    QN_SqliteConfListRelease(list);
    return ret;
}
