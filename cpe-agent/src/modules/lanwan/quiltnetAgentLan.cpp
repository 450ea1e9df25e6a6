// Validated addresses of a LAN (its validated-IP set) and the datapath's LAN trust validation
// switch, for the controller's validated-IP tasks.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/modules/lanwan/lan_wan_services.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentLan.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentLanConfList.h"
#include "cpe-agent/src/modules/lanwan/quiltnetPbToConfNetioLan.h"
#include "cpe-agent/src/services/tunnel_service.h"
#include "cpe-agent/src/services/configure_handlers.h"
#include "cpe-agent/src/services/dp_global_arg.h"
#include "librtc/agent_log.h"
#include "librtc/dp_command.h"
#include "librtc/linuxRtcPolicy.h"
#include "librtc/linuxRtcIpset.h"
#include "librtc/rtc_full_config.h"
#include "librtc/rtc_persistent.h"

namespace {

constexpr uint32_t kAddrIpv4 = 1, kAddrIpv6 = 2;
constexpr size_t kEntryLen = 50;

void Ipv4Entry(uint32_t Ip, char *Out)
{
    snprintf(Out, kEntryLen, "%u.%u.%u.%u/%u", Ip >> 24, (Ip >> 16) & 0xFF, (Ip >> 8) & 0xFF, Ip & 0xFF, 32U);
}

// 1 to 16 bytes in network order, zero-filled at the end; -22 for none or more.
int Ipv6Entry(const ProtobufCBinaryData &Bytes, char *Out)
{
    if (Bytes.len == 0 || Bytes.len > 16 || Bytes.data == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ipv6 addr from ipv6 protobuf failed(%d:%s)\n", EINVAL, strerror(EINVAL));
        return -EINVAL;
    }
    uint8_t addr[16] = {};
    memcpy(addr, Bytes.data, Bytes.len);
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, addr, text, sizeof(text)) == nullptr)
        return -EINVAL;
    snprintf(Out, kEntryLen, "%s/%u", text, 128U);
    return 0;
}

} // namespace

int32_t QN_AddValidatedIpset(ValidatedIpItem *Item)
{
    if (Item == nullptr)
        return -EINVAL;
    char set[QN_IPSET_NAME_BUF_LEN];
    int ret = QN_LanValidatedIpsetNameGet(Item->vpnid, Item->lanid, set, sizeof(set));
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_LanValidatedIpsetNameGet failed(ret = %d).\n", ret);
        return ret;
    }
    if (Item->configtype == QN_FULL_AMOUNT && QN_RTCIpsetFlush(set) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Flush '%s' ipset table failed\n", set);
    char entry[kEntryLen];
    if (Item->addrtype == kAddrIpv4) {
        for (size_t i = 0; i < Item->n_ipaddr; i++) {
            Ipv4Entry(Item->ipaddr[i], entry);
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, " QN_RTCIpsetAddEntry %s %s.\n", set, entry);
            if ((ret = QN_RTCIpsetAddEntry(set, entry)) != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add %s to %s failed!\n", entry, set);
                return ret;
            }
        }
        return 0;
    }
    if (Item->addrtype == kAddrIpv6) {
        for (size_t i = 0; i < Item->n_ipv6addr; i++) {
            if ((ret = Ipv6Entry(Item->ipv6addr[i], entry)) != 0)
                return ret;
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, " QN_RTCIpsetAddEntry %s %s.\n", set, entry);
            if ((ret = QN_RTCIpsetAddEntry(set, entry)) != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add %s to %s failed!\n", entry, set);
                return ret;
            }
        }
        return 0;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unsupport addrtype:%u\n", Item->addrtype);
    return -EINVAL;
}

int32_t QN_DelValidatedIpset(ValidatedIpItem *Item)
{
    if (Item == nullptr)
        return -EINVAL;
    char set[QN_IPSET_NAME_BUF_LEN];
    int ret = QN_LanValidatedIpsetNameGet(Item->vpnid, Item->lanid, set, sizeof(set));
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_ValidatedIpsetGet failed(ret = %d).\n", ret);
        return ret;
    }
    // A refused removal ends the list but not the task: what is not there needs no removal.
    char entry[kEntryLen];
    if (Item->addrtype == kAddrIpv4) {
        for (size_t i = 0; i < Item->n_ipaddr; i++) {
            Ipv4Entry(Item->ipaddr[i], entry);
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, " QN_RTCIpsetDelEntry %s %s.\n", set, entry);
            if (QN_RTCIpsetDelEntry(set, entry) != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Del %s to %s failed!\n", entry, set);
                break;
            }
        }
        return 0;
    }
    if (Item->addrtype == kAddrIpv6) {
        for (size_t i = 0; i < Item->n_ipv6addr; i++) {
            if ((ret = Ipv6Entry(Item->ipv6addr[i], entry)) != 0)
                return ret;
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, " QN_RTCIpsetDelEntry %s %s.\n", set, entry);
            if (QN_RTCIpsetDelEntry(set, entry) != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Del %s to %s failed!\n", entry, set);
                break;
            }
        }
        return 0;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unsupport addrtype:%u\n", Item->addrtype);
    return -EINVAL;
}

int32_t QN_SetLanTrustValidationEnabled(BOOL Enable)
{
    QN_GLOBAL_ARG arg;
    memset(&arg, 0, sizeof(arg));
    arg.Type = QN_CONF_GLOBAL_ARGS_BOOL_LAN_TRUST_VALIDATION;
    arg.Lenth = 4;
    arg.Value = Enable ? 1U : 0U;
    int32_t ret = QN_ConfigDpGlobalArg(&arg);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set global arg failed(%d:%s).\n", -ret, strerror(-ret));
    return ret;
}

int QN_AgentLanInit(void)
{
    return QN_InitLanConfList();
}

void QN_AgentLanExit(void)
{
    QN_ReleaseLanConfList();
}

// ---- platform hooks ----

namespace {

QN_AGENT_LAN_OPERATIONS s_AgentLanOp = {nullptr, nullptr};

constexpr size_t kBatchLen = 1024, kBatchRoom = 100, kSubnetLen = 50;

// The longest-prefix lines of one LAN, sent whenever fewer than 100 bytes are left.
struct LpmBatch {
    char Buf[kBatchLen];
    size_t Used = 0;
    // Sends what is held (0 when nothing is) and empties the batch; Text gets a copy of the
    // lines sent, for the caller's log line.
    int Send(std::string *Text = nullptr)
    {
        if (Used == 0)
            return 0;
        if (Text != nullptr)
            Text->assign(Buf, Used);
        int ret = QN_RTCIpsetCmd(Buf, Used);
        Used = 0;
        Buf[0] = '\0';
        return ret;
    }
    int Flush()
    {
        std::string text;
        int ret = Send(&text);
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add ipsetCmd %s failed!\n", text.c_str());
        return ret;
    }
    // Appends one line: true when fewer than 100 bytes are left and the batch is due.
    bool Append(uint32_t VpnId, const char *Subnet, uint32_t PolicyId)
    {
        int n =
            snprintf(Buf + Used, sizeof(Buf) - Used, "add vpn%u_LPMPolicy %s policyid=%u\n", VpnId, Subnet, PolicyId);
        if (n > 0)
            Used += static_cast<size_t>(n) < sizeof(Buf) - Used ? static_cast<size_t>(n) : sizeof(Buf) - Used - 1;
        return sizeof(Buf) - Used < kBatchRoom;
    }
    int Add(uint32_t VpnId, const char *Subnet, uint32_t PolicyId)
    {
        return Append(VpnId, Subnet, PolicyId) ? Flush() : 0;
    }
};

// A subnet's set entry, always with its prefix length (a bare address is a host to the set
// engine, also for mask 0); -22 for an unknown type.
int RefreshSubnetText(const QN_CONF_IP_MASK &M, char *Out)
{
    if (M.IpType == 0) {
        const uint32_t ip = M.Ip;
        snprintf(Out, kSubnetLen, "%u.%u.%u.%u/%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF,
                 static_cast<unsigned>(M.Mask));
        return 0;
    }
    if (M.IpType != 1)
        return -EINVAL;
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, &M.Ip6, text, sizeof(text)) == nullptr)
        return -EINVAL;
    snprintf(Out, kSubnetLen, "%s/%u", text, static_cast<unsigned>(M.Mask));
    return 0;
}

// The mobile form of a subnet: any type other than 0 is IPv6; -22 for an IPv4 mask above 32.
int MobileSubnetText(const QN_CONF_IP_MASK &M, char *Out)
{
    if (M.IpType == 0 && M.Mask > 32) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ip string failed(%d:%s)\n", EINVAL, strerror(EINVAL));
        return -EINVAL;
    }
    QN_CONF_IP_MASK m = M;
    if (m.IpType != 0)
        m.IpType = 1;
    return RefreshSubnetText(m, Out);
}

int MobileSubnets(const QN_CONF_IP_MASK *List, uint32_t Num, const char *Set, uint32_t VpnId, uint32_t PolicyId,
                  LpmBatch *Batch)
{
    char text[kSubnetLen];
    for (uint32_t i = 0; List != nullptr && i < Num; i++) {
        int ret = MobileSubnetText(List[i], text);
        if (ret != 0)
            return ret;
        if ((ret = QN_RTCIpsetAddEntry(Set, text)) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add %s to %s failed!\n", text, Set);
            return ret;
        }
        if ((ret = Batch->Add(VpnId, text, PolicyId)) != 0)
            return ret;
        ret = QN_SetTunnelServiceIntfIp(text);
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set Tunnel service interface ip failed(%d:%s)\n", -ret, strerror(-ret));
            return ret;
        }
    }
    return 0;
}

// A refresh batch send: an entry that exists already (-17) counts as success. *Stop is set for
// any other refusal, which ends the refresh.
int RefreshSend(LpmBatch *Batch, bool *Stop)
{
    std::string text;
    int ret = Batch->Send(&text);
    if (ret == -EEXIST) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Rtc ipset cmd %s failed(%d:%s)\n", text.c_str(), -ret, strerror(-ret));
        return 0;
    }
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Rtc ipset cmd %s failed(%d:%s)\n", text.c_str(), ret < 0 ? -ret : ret,
                     strerror(ret < 0 ? -ret : ret));
        *Stop = true;
    }
    return ret;
}

// One subnet list of the refresh: a bad entry or a refused set add is noted in *Result and the
// next entry follows; a refused batch ends the list (*Stop).
void RefreshSubnets(const QN_CONF_IP_MASK *List, uint32_t Num, const char *Set, uint32_t VpnId, uint32_t PolicyId,
                    LpmBatch *Batch, int *Result, bool *Stop)
{
    char text[kSubnetLen];
    for (uint32_t i = 0; List != nullptr && i < Num && !*Stop; i++) {
        if (RefreshSubnetText(List[i], text) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Invalid ip type\n");
            *Result = -EINVAL;
            continue;
        }
        int ret = QN_RTCIpsetAddEntry(Set, text);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add %s to %s failed!\n", text, Set);
            *Result = ret;
        }
        if (Batch->Append(VpnId, text, PolicyId))
            *Result = RefreshSend(Batch, Stop);
    }
}

} // namespace

int _QN_LanRefreshIpsetAndLpm(const QN_RTC_NETIO_CONF_LAN *LanConf)
{
    if (LanConf == nullptr)
        return -EINVAL;
    const QN_CONF_LAN_COMMON &c = LanConf->DpLanConf.CommConf;
    const uint32_t vpn = c.VpnId, lan = c.Id;
    char trust[QN_IPSET_NAME_BUF_LEN], und[QN_IPSET_NAME_BUF_LEN];
    int ret = QN_LanTrustStaticIpsetNameGet(vpn, lan, trust, sizeof(trust));
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_LanTrustStaticIpsetNameGet failed(ret = %d lanId = %u).\n", ret, lan);
        return ret;
    }
    if (QN_RTCIpsetFlush(trust) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "QN_RTCIpsetFlush truststaticIpset %s failed.\n", trust);
    if ((ret = QN_LanUndStaticIpsetNameGet(vpn, lan, und, sizeof(und))) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_LanUndStaticIpsetNameGet failed(ret = %d lanId = %u).\n", ret, lan);
        return ret;
    }
    if (QN_RTCIpsetFlush(und) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "QN_RTCIpsetFlush undstaticIpset %s failed.\n", und);
    const uint32_t policies[] = {QN_LanTrustPolicyId(lan), QN_LanUndPolicyId(lan)};
    for (uint32_t pid : policies) {
        if ((ret = QN_LPMPolicyDelByPolicyId(vpn, pid)) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_LPMPolicyDelByPolicyId failed(ret = %d VpnId = %u policyId = %u).\n",
                         ret, vpn, pid);
            return ret;
        }
    }
    static const QN_RTC_CONF_LAN kNone = {0, 0, nullptr, nullptr};
    const QN_RTC_CONF_LAN *rtc =
        LanConf->RtcLanConf != nullptr ? static_cast<const QN_RTC_CONF_LAN *>(LanConf->RtcLanConf) : &kNone;
    LpmBatch batch;
    batch.Buf[0] = '\0';
    int result = 0;
    bool stop = false;
    RefreshSubnets(rtc->TrustSubnet, rtc->TrustSubnetNum, trust, vpn, policies[0], &batch, &result, &stop);
    if (!stop)
        RefreshSubnets(rtc->UndSubnet, rtc->UndSubnetNum, und, vpn, policies[1], &batch, &result, &stop);
    if (stop)
        return result;
    if (batch.Used != 0)
        result = RefreshSend(&batch, &stop);
    return result;
}

namespace {

int PolicyTblVersionUpdate()
{
    int ret = QN_RTCPolicyTblVersionUpdate();
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCPolicyTblVersionUpdate failed!(%d,%s)\n", ret < 0 ? -ret : ret,
                     strerror(ret < 0 ? -ret : ret));
    return ret;
}

} // namespace

int _QN_AddRouteAndIpset(const QN_RTC_NETIO_CONF_LAN *LanConf)
{
    if (LanConf == nullptr)
        return -EINVAL;
    int ret = _QN_LanRefreshIpsetAndLpm(LanConf);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to refresh ipset and lpm for lan %.*s, ret = %d\n",
                     static_cast<int>(sizeof(LanConf->DpLanConf.PhyIfName)), LanConf->DpLanConf.PhyIfName, ret);
        return ret;
    }
    return PolicyTblVersionUpdate();
}

int _QN_AgentDefaultLanAdd(const QN_RTC_NETIO_CONF_LAN *LanConf, char *, size_t)
{
    return _QN_AddRouteAndIpset(LanConf);
}

int _QN_AgentDefaultLanDel(const QN_RTC_NETIO_CONF_LAN *LanConf, char *, size_t)
{
    if (LanConf == nullptr)
        return -EINVAL;
    const QN_CONF_LAN_COMMON &c = LanConf->DpLanConf.CommConf;
    const uint32_t policies[] = {QN_LanTrustPolicyId(c.Id), QN_LanUndPolicyId(c.Id)};
    for (uint32_t pid : policies) {
        int ret = QN_LPMPolicyDelByPolicyId(c.VpnId, pid);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "LPM delete entry pid1 failed!(%d,%s)\n", ret < 0 ? -ret : ret,
                         strerror(ret < 0 ? -ret : ret));
            return ret;
        }
    }
    return PolicyTblVersionUpdate();
}

void _QN_AgentSetPlatformLanOps(QN_AGENT_LAN_OP_FN LanAdd, QN_AGENT_LAN_OP_FN LanDel)
{
    s_AgentLanOp.LanAdd = LanAdd;
    s_AgentLanOp.LanDel = LanDel;
}

void QN_AgentSetLinuxLanOps(void)
{
    _QN_AgentSetPlatformLanOps(_QN_LANConfigAddPlatformMobile, nullptr);
}

void QN_AgentSetMacLanOps(void)
{
    _QN_AgentSetPlatformLanOps(_QN_LANConfigAddPlatformMobile, nullptr);
}

void QN_AgentSetApLanOps(void)
{
    _QN_AgentSetPlatformLanOps(_QN_LANConfigAddPlatformMobile, nullptr);
}

void QN_AgentSetWinLanOps(void)
{
    _QN_AgentSetPlatformLanOps(_QN_LANConfigAddPlatformMobile, nullptr);
}

void QN_AgentSetDcpeLanOps(void)
{
    _QN_AgentSetPlatformLanOps(_QN_LANConfigAddPlatformMobile, _QN_LANConfigDePlatformDcpe);
}

void QN_AgentSetCentosLanOps(void)
{
    _QN_AgentSetPlatformLanOps(_QN_AgentDefaultLanAdd, _QN_AgentDefaultLanDel);
}

void QN_AgentSetAdLanOps(void)
{
    _QN_AgentSetPlatformLanOps(nullptr, nullptr);
}

BOOL QN_AgentLinuxLanOpsInstalled(void)
{
    return s_AgentLanOp.LanAdd == _QN_LANConfigAddPlatformMobile && s_AgentLanOp.LanDel == nullptr ? TRUE : FALSE;
}

int _QN_AgentPlatformLanAdd(const QN_RTC_NETIO_CONF_LAN *LanConf, char *ErrorMsg, size_t ErrMsgLen)
{
    return s_AgentLanOp.LanAdd != nullptr ? s_AgentLanOp.LanAdd(LanConf, ErrorMsg, ErrMsgLen) : 0;
}

int _QN_AgentPlatformLanDel(const QN_RTC_NETIO_CONF_LAN *LanConf, char *ErrorMsg, size_t ErrMsgLen)
{
    return s_AgentLanOp.LanDel != nullptr ? s_AgentLanOp.LanDel(LanConf, ErrorMsg, ErrMsgLen) : 0;
}

int _QN_LANConfigDePlatformDcpe(const QN_RTC_NETIO_CONF_LAN *, char *, size_t)
{
    return 0;
}

int _QN_LANConfigAddPlatformMobile(const QN_RTC_NETIO_CONF_LAN *LanConf, char *, size_t)
{
    if (LanConf == nullptr)
        return -EINVAL;
    const QN_CONF_LAN_COMMON &c = LanConf->DpLanConf.CommConf;
    const uint32_t vpn = c.VpnId, lan = c.Id;
    const uint32_t policies[] = {QN_LanTrustPolicyId(lan), QN_LanUndPolicyId(lan)};
    int ret = 0;
    for (uint32_t pid : policies) {
        if ((ret = QN_LPMPolicyDelByPolicyId(vpn, pid)) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_LPMPolicyDelByPolicyId failed(ret = %d VpnId = %u policyId = %u).\n",
                         ret, vpn, pid);
            return ret;
        }
    }
    static const QN_RTC_CONF_LAN kNone = {0, 0, nullptr, nullptr};
    const QN_RTC_CONF_LAN *rtc =
        LanConf->RtcLanConf != nullptr ? static_cast<const QN_RTC_CONF_LAN *>(LanConf->RtcLanConf) : &kNone;
    char trust[QN_IPSET_NAME_BUF_LEN], und[QN_IPSET_NAME_BUF_LEN];
    if ((ret = QN_LanTrustStaticIpsetNameGet(vpn, lan, trust, sizeof(trust))) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_LanTrustStaticIpsetNameGet failed(ret = %d lanId = %u).\n", ret, lan);
        return ret;
    }
    if (QN_RTCIpsetFlush(trust) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "QN_RTCIpsetFlush staticIpset %s failed.\n", trust);
    for (const char *route : {"0.0.0.0/0", "::/0"}) {
        if ((ret = QN_RTCIpsetAddEntry(trust, route)) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add %s to %s failed!\n", route, trust);
            return ret;
        }
    }
    LpmBatch batch;
    batch.Buf[0] = '\0';
    if ((ret = MobileSubnets(rtc->TrustSubnet, rtc->TrustSubnetNum, trust, vpn, policies[0], &batch)) != 0)
        return ret;
    if ((ret = QN_LanUndStaticIpsetNameGet(vpn, lan, und, sizeof(und))) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_LanUndStaticIpsetNameGet failed(ret = %d lanId = %u).\n", ret, lan);
        return ret;
    }
    if (QN_RTCIpsetFlush(und) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "QN_RTCIpsetFlush staticIpset %s failed.\n", und);
    if ((ret = MobileSubnets(rtc->UndSubnet, rtc->UndSubnetNum, und, vpn, policies[1], &batch)) != 0)
        return ret;
    return batch.Flush();
}

// ---- the LAN configuration handler ----

namespace {

QN_RTC_NETIO_CONF_LAN *NewLanRecord()
{
    return static_cast<QN_RTC_NETIO_CONF_LAN *>(calloc(1, sizeof(QN_RTC_NETIO_CONF_LAN)));
}

void FreeLanRecord(QN_RTC_NETIO_CONF_LAN *LanConf)
{
    if (LanConf == nullptr)
        return;
    QN_ReleaseLanConf(LanConf);
    free(LanConf);
}

} // namespace

int _QN_LANConfigAddCommon(const QN_RTC_NETIO_CONF_LAN *LanConf, uint32_t IsHistoryPersistFlag)
{
    const QN_CONF_LAN_COMMON &comm = LanConf->DpLanConf.CommConf;
    // The datapath resolves the record's set names when it adds the LAN: the sets come first.
    int ret = QN_LanIpsetCreateAll(comm.VpnId, comm.Id);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "QN_LanIpsetCreateAll failed(ret = %d LanId = %u).\n", ret, comm.Id);
        return ret;
    }
    ret = QN_RtcNetioLanAdd(LanConf, IsHistoryPersistFlag ? TRUE : FALSE);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s: librtc %s exec error , error = %d\n", "_QN_LANConfigAddCommon",
                     "QN_RtcNetioLanAdd", ret);
    return ret;
}

int _QN_LANConfigDelCommon(const QN_CONF_LAN *LanConf)
{
    (void)QN_LanIpsetDestroy(LanConf->CommConf.VpnId, LanConf->CommConf.Id);
    int ret = QN_RtcNetioLanDel(LanConf);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s: librtc %s exec error , error = %d\n", "_QN_LANConfigDelCommon",
                     "QN_RtcNetioLanDel", ret);
        return ret;
    }
    return 0;
}

int _QN_AgentConfigAddLan(char *ErrorMsg, size_t ErrMsgLen, const QN_RTC_NETIO_CONF_LAN *LanConf,
                          uint32_t IsHistoryPersistent)
{
    int ret = _QN_LANConfigAddCommon(LanConf, IsHistoryPersistent);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "librtc %s exec error , error = %d\n", "_QN_LANConfigAddCommon", ret);
        return ret;
    }
    ret = _QN_AgentPlatformLanAdd(LanConf, ErrorMsg, ErrMsgLen);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Platform config add lan failed!(%d:%s)\n", -ret, strerror(-ret));
    return ret;
}

int _QN_AgentConfigDelLan(char *ErrorMsg, size_t ErrMsgLen, const QN_RTC_NETIO_CONF_LAN *LanConf)
{
    int ret = _QN_LANConfigDelCommon(&LanConf->DpLanConf);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "librtc %s exec error , error = %d\n", "_QN_LANConfigDelCommon", ret);
        return ret;
    }
    ret = _QN_AgentPlatformLanDel(LanConf, ErrorMsg, ErrMsgLen);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Platform config delete lan failed!(%d:%s)\n", -ret, strerror(-ret));
    return ret;
}

int32_t QN_ConfigAddLan(LanItem *Lan, char *ErrorMsg, size_t *ErrMsgLen)
{
    size_t errLen = ErrMsgLen != nullptr ? *ErrMsgLen : 0;
    QN_RTC_NETIO_CONF_LAN *newConf = NewLanRecord();
    QN_RTC_NETIO_CONF_LAN *curConf = NewLanRecord();
    int ret = 0;
    bool updateStore = false;
    uint32_t history = 0;
    bool listed = false;
    if (newConf == nullptr || curConf == nullptr) {
        ret = -ENOMEM;
        goto out;
    }
    ret = QN_PbToConfNetioLan(Lan, newConf, &history);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "LAN Protobuf to datapath conf failed!(%d:%s)\n", -ret, strerror(-ret));
        goto out;
    }
    listed = QN_GetLanConfFromListByLanId(newConf->DpLanConf.CommConf.Id, curConf) == 0;
    if (!listed)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Can't get current lan conf, it maybe a new lan configuration\n");

    if (!QN_IsLanConfSame(newConf)) {
        if (listed) {
            int del = _QN_AgentConfigDelLan(ErrorMsg, errLen, curConf);
            if (del < 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Config delete lan failed(%d:%s)\n", -del, strerror(-del));
            QN_DelLanConfFromList(curConf->DpLanConf.CommConf.Id);
        }
        ret = _QN_AgentConfigAddLan(ErrorMsg, errLen, newConf, history);
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Config Add lan failed(%d:%s)\n", -ret, strerror(-ret));
            goto out;
        }
    } else if (QN_IsLanSubnetSame(newConf)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Lan conf and subnet is same to current, no need to config\n");
        updateStore = QN_IsFullConfig() && (newConf->DpLanConf.CommConf.Flags & QN_CONF_LAN_FLAG_PERSISTENT) != 0;
        ret = 0;
        goto out;
    } else {
        // Only the subnets changed: the datapath's LAN stays, the platform side is redone.
        if (listed) {
            int del = _QN_AgentPlatformLanDel(curConf, ErrorMsg, errLen);
            if (del < 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Platform config delete lan failed!(%d:%s)\n", -del, strerror(-del));
        }
        ret = _QN_AgentPlatformLanAdd(newConf, ErrorMsg, errLen);
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Platform config add lan failed!(%d:%s)\n", -ret, strerror(-ret));
            goto out;
        }
        updateStore = (newConf->DpLanConf.CommConf.Flags & QN_CONF_LAN_FLAG_PERSISTENT) != 0;
    }
    if (QN_ReplaceLanConfFromList(newConf) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Replace lan conf failed\n");
out:
    if (updateStore && QN_RtcLanUpdatePersistentConf(newConf) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Update persistent lan conf failed\n");
    FreeLanRecord(newConf);
    FreeLanRecord(curConf);
    return ret;
}

int32_t QN_ConfigDelLan(LanItem *Lan, char *ErrorMsg, size_t *ErrMsgLen)
{
    QN_RTC_NETIO_CONF_LAN *conf = NewLanRecord();
    if (conf == nullptr)
        return -ENOMEM;
    int ret = QN_PbToConfNetioLan(Lan, conf, nullptr);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "LAN Protobuf to datapath conf failed!(%d:%s)\n", -ret, strerror(-ret));
        FreeLanRecord(conf);
        return ret;
    }
    // The delete names its LAN by the id; a LAN the agent holds under that id is deleted as it
    // was configured, with its own interface and VPN (whose sets and policies are the ones to
    // go), whatever else the request carries.
    QN_RTC_NETIO_CONF_LAN *listed = NewLanRecord();
    const QN_RTC_NETIO_CONF_LAN *target = conf;
    if (listed != nullptr && QN_GetLanConfFromListByLanId(conf->DpLanConf.CommConf.Id, listed) == 0) {
        const QN_CONF_LAN &l = listed->DpLanConf, &r = conf->DpLanConf;
        if (strncmp(l.PhyIfName, r.PhyIfName, sizeof(l.PhyIfName)) != 0 || l.CommConf.VpnId != r.CommConf.VpnId)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Delete of lan %u names %.*s in vpn %u; lan %u is %.*s in vpn %u\n",
                         r.CommConf.Id, static_cast<int>(sizeof(r.PhyIfName)), r.PhyIfName, r.CommConf.VpnId,
                         l.CommConf.Id, static_cast<int>(sizeof(l.PhyIfName)), l.PhyIfName, l.CommConf.VpnId);
        target = listed;
    }
    // A failed delete is only logged: the LAN leaves the list whatever the datapath said.
    int del = _QN_AgentConfigDelLan(ErrorMsg, ErrMsgLen != nullptr ? *ErrMsgLen : 0, target);
    if (del < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Config delete lan failed(%d:%s)\n", -del, strerror(-del));
    QN_DelLanConfFromList(conf->DpLanConf.CommConf.Id);
    FreeLanRecord(listed);
    FreeLanRecord(conf);
    return 0;
}

int QN_DelLanConfByIfName(const char *IfName)
{
    QN_CONF_LAN lan;
    memset(&lan, 0, sizeof(lan));
    if (IfName == nullptr || QN_RtcNetioLanGetByName(IfName, &lan) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Interface %s is not in lan-tbl\n", IfName != nullptr ? IfName : "");
        return 0;
    }
    int ret = _QN_LANConfigDelCommon(&lan);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "librtc %s exec error , error = %d\n", "_QN_LANConfigDelCommon", ret);
        return ret;
    }
    QN_DelLanConfFromList(lan.CommConf.Id);
    return ret;
}

int QN_BridgeProxyTriggerLanAdd(const char *IfName)
{
    QN_RTC_NETIO_CONF_LAN *conf = NewLanRecord();
    if (conf == nullptr)
        return -ENOMEM;
    if (IfName == nullptr || strlen(IfName) >= sizeof(conf->DpLanConf.PhyIfName)) {
        free(conf);
        return -EOVERFLOW;
    }
    conf->DpLanConf.CommConf.Id = 1;
    memcpy(conf->DpLanConf.PhyIfName, IfName, strlen(IfName) + 1);
    int ret = QN_RtcNetioLanAdd(conf, FALSE);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RtcNetioLanAdd failed: %s\n", strerror(ret < 0 ? -ret : ret));
    free(conf);
    return ret;
}

int QN_AgentLanIsUp(const char *IfName)
{
    return IfName != nullptr && QN_AgentLanIsExist(IfName) ? 1 : 0;
}

int QN_AgentLanAddByLanConf(const QN_RTC_NETIO_CONF_LAN *LanConf)
{
    if (LanConf == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "lan conf failed(%d):%s\n", EINVAL, strerror(EINVAL));
        return -EINVAL;
    }
    int ret = _QN_LANConfigAddCommon(LanConf, 0);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "QN_RtcNetioLanAdd failed(%d):%s\n", -ret, strerror(ret < 0 ? -ret : ret));
        return ret;
    }
    if (QN_ReplaceLanConfFromList(LanConf) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Replace lan conf failed\n");
    return ret;
}

int QN_AgentLanConfListReplay(QN_PersistentConfList *List)
{
    int ret = 0;
    if (List == nullptr)
        return 0;
    if (List->Count != 0) {
        bool stopped = false;
        for (QN_LIST_HEAD *p = List->Head.next; p != &List->Head; p = p->next) {
            QN_RTC_NETIO_CONF_LAN *lan = reinterpret_cast<QN_RTC_NETIO_CONF_LAN *>(p + 1);
            if (!stopped) {
                ret = QN_AgentLanAddByLanConf(lan);
                if (ret != 0) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Interface %.*s recover lan conf failed, ret = %d.\n",
                                 static_cast<int>(sizeof(lan->DpLanConf.PhyIfName)), lan->DpLanConf.PhyIfName, ret);
                    stopped = true;
                }
            }
            // Records after a failure are released too: their subnet arrays are the store's
            // allocations, which the list release does not know about.
            QN_ReleaseLanConf(lan);
        }
    }
    QN_SqliteConfListRelease(List);
    return ret;
}

int QN_AgentLanPersistentConfRecovery(void)
{
    return QN_AgentLanConfListReplay(QN_RtcLanGetAllPersistentconf());
}
