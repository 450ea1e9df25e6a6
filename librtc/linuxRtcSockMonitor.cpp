#include "librtc/linuxRtcSockMonitor.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "librtc/agent_log.h"
#include "librtc/rtc_mem.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/dispatch_client.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/dpconf/qn_conf_rule.h"

namespace {

// The one callback; written by registration on the agent's start and stop path, read by the
// decoder on "NotifyClient".
std::atomic<NotifyCallback> s_QN_RTCNotifyCallback{nullptr};

const uint8_t kModules[] = {QN_DISPATCH_MOD_QNCONN,    QN_DISPATCH_MOD_NETIO,    QN_DISPATCH_MOD_DATAPATH,
                            QN_DISPATCH_MOD_RATELIMIT, QN_DISPATCH_MOD_SECURITY, QN_DISPATCH_MOD_FILESYSTEM};

// Frame types decoded.
constexpr uint16_t kConnNotifyState = 240;
constexpr uint16_t kConnNotifyCryptoSa = 242;
constexpr uint16_t kDpNotifyUrl = 29;
constexpr uint16_t kDpNotifyReport = 30;
constexpr uint16_t kSaClusterReport = 32;
constexpr uint16_t kDpNotifyPolicyState = 38;
constexpr uint16_t kNetioNotifyIf = 14;
constexpr uint16_t kNetioNotifyLoopback = 30;
constexpr uint16_t kRateLimitNotifyReportStats = 6;
constexpr uint16_t kFileSystemNotWorking = 1;
// The record type of a policy state: the dispatch type itself.
constexpr uint32_t kMonitorPolicyState = 38;

// Copies a fixed record of Len bytes from the payload: what the payload holds of it, the rest
// left zero (as a short frame in a zeroed buffer reads).
void CopyFixed(void *Dst, uint32_t Len, const void *Info, uint32_t Size)
{
    memcpy(Dst, Info, Size < Len ? Size : Len);
}

// A record of the size of QN_RTC_MONITOR_NOTIFY plus Extra bytes, zeroed, Type set.
QN_RTC_MONITOR_NOTIFY *AllocRecord(uint32_t Type, size_t Extra)
{
    size_t size = sizeof(QN_RTC_MONITOR_NOTIFY) + Extra;
    auto *n = static_cast<QN_RTC_MONITOR_NOTIFY *>(QN_LibrtcMemAlloc(size));
    if (n == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "malloc error\n");
        return nullptr;
    }
    memset(static_cast<void *>(n), 0, size);
    n->Type = Type;
    return n;
}

void Deliver(QN_RTC_MONITOR_NOTIFY *Notify)
{
    NotifyCallback cb = s_QN_RTCNotifyCallback.load(std::memory_order_acquire);
    if (cb != nullptr)
        (void)cb(0, Notify, nullptr);
}

void FormatIp(char *Out, uint32_t Len, bool Ipv6, const QN_IP_ADDR &Addr)
{
    if (Ipv6) {
        QN_IN6_ADDR a;
        memcpy(&a, Addr.V6, 16);
        QN_SafeStrFormatIp6Addr(Out, Len, &a);
    } else {
        QN_SNPrintf(Out, Len, "%u.%u.%u.%u", (Addr.V4 >> 24) & 0xff, (Addr.V4 >> 16) & 0xff, (Addr.V4 >> 8) & 0xff,
                    Addr.V4 & 0xff);
    }
}

void LogConnNotify(const QN_CON_STATE_NOTIFY &C)
{
    bool v6 = (C.Flags & QN_CON_STATE_NOTIFY_IPV6_LTT) != 0;
    char src[50] = "", dst[50] = "";
    FormatIp(src, v6 ? 50 : 19, v6, C.SrcIp);
    FormatIp(dst, v6 ? 50 : 19, v6, C.DstIp);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                 "recv qnconn state notify: id = %u type = %u subtype = %u value = %u IsIpv6Ltt = %u mode = %u "
                 "sessionid=%u srcip=%s dstip=%s srcport = %u dstport = %u policyid=%u BuddyId=%u\n",
                 C.Id, C.Type, C.SubType, C.Value, v6 ? 1U : 0U, C.ConnMode, C.SessionId, src, dst, C.SrcPort,
                 C.DstPort, C.PolicyId, C.BuddyId);
}

void Append(char *Buf, uint32_t Size, uint32_t *Used, const char *Format, ...) __attribute__((format(printf, 4, 5)));
void Append(char *Buf, uint32_t Size, uint32_t *Used, const char *Format, ...)
{
    if (*Used >= Size - 1)
        return;
    va_list ap;
    va_start(ap, Format);
    int n = vsnprintf(Buf + *Used, Size - *Used, Format, ap);
    va_end(ap);
    if (n > 0)
        *Used += static_cast<uint32_t>(n) < Size - *Used ? static_cast<uint32_t>(n) : Size - 1 - *Used;
}

void LogRaInfo(const QN_NETIO_STATE_NOTIFY &N, const char *IfName)
{
    const QN_CONF_IF_RAINFO &ra = N.IfRaInfo;
    const uint8_t *d1 = ra.DnsIp6[0], *d2 = ra.DnsIp6[1], *g = ra.Gateway;
    if (ra.AddrType == 0 || ra.AddrType == 3)
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                     "Interface %s ra ipv6Dns1:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x "
                     "ipv6Dns2:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x\n",
                     IfName, d1[0], d1[1], d1[2], d1[3], d1[4], d1[5], d1[6], d1[7], d1[8], d1[9], d1[10], d1[11],
                     d1[12], d1[13], d1[14], d1[15], d2[0], d2[1], d2[2], d2[3], d2[4], d2[5], d2[6], d2[7], d2[8],
                     d2[9], d2[10], d2[11], d2[12], d2[13], d2[14], d2[15]);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                 "Interface %s ra ipv6Gateway:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x "
                 "PrefixLen:%u\n",
                 IfName, g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14],
                 g[15], ra.Prefix.PrefixLen);
}

void LogNetio(const QN_NETIO_STATE_NOTIFY &N)
{
    char ifName[QN_CONF_IF_NAME_LEN + 1];
    memcpy(ifName, N.CommInfo.IfName, QN_CONF_IF_NAME_LEN);
    ifName[QN_CONF_IF_NAME_LEN] = '\0';
    char text[1024];
    uint32_t used = 0;
    text[0] = '\0';
    Append(text, sizeof(text), &used, "recv netio notify(Type: %d WanId: %d LanId: %d VpnId: %u IfName: %s", N.Type,
           N.CommInfo.WanId, N.CommInfo.LanId, N.CommInfo.VpnId, ifName);
    switch (N.Type) {
    case QN_NETIO_NOTIFY_TYPE_IFSTATE:
        Append(text, sizeof(text), &used, " ifstate: %s)\n", N.IfState == 0 ? "up" : "down");
        break;
    case QN_NETIO_NOTIFY_TYPE_IFADDR_ADD:
    case QN_NETIO_NOTIFY_TYPE_IFADDR_DEL:
        if (N.IfAddr.IpType == 0) {
            uint32_t a = N.IfAddr.Ip;
            Append(text, sizeof(text), &used, " ipv4:%u.%u.%u.%u/%u", (a >> 24) & 0xff, (a >> 16) & 0xff,
                   (a >> 8) & 0xff, a & 0xff, N.IfAddr.Mask);
        } else if (N.IfAddr.IpType == 1) {
            char six[50];
            QN_SafeStrFormatIp6Addr(six, sizeof(six), &N.IfAddr.Ip6);
            Append(text, sizeof(text), &used, " ipv6:%s/%u", six, N.IfAddr.Mask);
        }
        Append(text, sizeof(text), &used, ")");
        break;
    case QN_NETIO_NOTIFY_TYPE_IFMTU:
        Append(text, sizeof(text), &used, " mtu: %u)\n", N.Mtu);
        break;
    case QN_NETIO_NOTIFY_TYPE_IF_RAINFO:
        LogRaInfo(N, ifName);
        break;
    default:
        break;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s\n", text);
}

} // namespace

void _QN_RTCConfigNotify(uint8_t ModId, uint16_t Type, const void *Info, uint32_t Size)
{
    if (Info == nullptr)
        return;
    QN_RTC_MONITOR_NOTIFY frame;
    memset(static_cast<void *>(&frame), 0, sizeof(frame));
    const uint8_t *p = static_cast<const uint8_t *>(Info);
    QN_RTC_MONITOR_NOTIFY *alloc = nullptr;

    if (ModId == QN_DISPATCH_MOD_QNCONN && Type == kConnNotifyState) {
        QN_CON_STATE_NOTIFY c;
        memset(&c, 0, sizeof(c));
        CopyFixed(&c, sizeof(c), p, Size);
        frame.Type = MONITOR_CONN;
        memcpy(frame.Payload, &c, sizeof(c));
        LogConnNotify(c);
        Deliver(&frame);
    } else if (ModId == QN_DISPATCH_MOD_QNCONN && Type == kConnNotifyCryptoSa) {
        if (Size < sizeof(QN_CON_CRYPTO_SA_NOTIFY)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalide Crypto SA notify\n");
            return;
        }
        QN_CON_CRYPTO_SA_NOTIFY sa;
        memcpy(&sa, p, sizeof(sa));
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Recv Crypto SA Notify connId %u\n", sa.ConnId);
        if (sa.Type != 0)
            return;
        frame.Type = MONITOR_CRYPTO_SA;
        memcpy(frame.Payload, &sa, sizeof(sa));
        Deliver(&frame);
    } else if (ModId == QN_DISPATCH_MOD_DATAPATH && Type == kDpNotifyUrl) {
        // The URL runs from offset 80 to its NUL, never beyond the payload.
        uint32_t fixed = sizeof(QN_DP_REPORT_FLOW_URL_AUDIT);
        uint32_t urlLen =
            Size > fixed ? static_cast<uint32_t>(strnlen(reinterpret_cast<const char *>(p + fixed), Size - fixed)) : 0;
        alloc = AllocRecord(MONITOR_URL_FLOW, urlLen + 1);
        if (alloc == nullptr)
            return;
        CopyFixed(alloc->Payload, fixed, p, Size);
        if (urlLen > 0)
            memcpy(alloc->Payload + fixed, p + fixed, urlLen);
        Deliver(alloc);
    } else if (ModId == QN_DISPATCH_MOD_DATAPATH && Type == kDpNotifyReport) {
        QN_DP_NOTIFY_INFO head;
        if (Size < sizeof(head)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid datapath report, size %u\n", Size);
            return;
        }
        memcpy(&head, p, sizeof(head));
        if (head.DataLen < sizeof(head) || head.DataLen > Size) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid datapath report, DataLen %u dispatch size %u\n", head.DataLen,
                         Size);
            return;
        }
        alloc = AllocRecord(MONITOR_DATAPATH, head.DataLen);
        if (alloc == nullptr)
            return;
        memcpy(alloc->Payload, p, head.DataLen);
        Deliver(alloc);
    } else if (ModId == QN_DISPATCH_MOD_DATAPATH && Type == kSaClusterReport) {
        QN_SA_CLUSTER_MSG_HEADER h;
        memset(&h, 0, sizeof(h));
        CopyFixed(&h, sizeof(h), p, Size);
        if (h.SAMsgType != QN_SA_NOTIFY_CLUSTER_STATUS_REPORT)
            return;
        if (h.SAMsgLen != Size) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid sa msg, SAMsgLen %u dispatch size %d\n", h.SAMsgLen,
                         static_cast<int>(Size));
            return;
        }
        alloc = AllocRecord(MONITOR_SA_CLUSTER_MSG, Size);
        if (alloc == nullptr)
            return;
        memcpy(alloc->Payload, p, Size);
        Deliver(alloc);
    } else if (ModId == QN_DISPATCH_MOD_DATAPATH && Type == kDpNotifyPolicyState) {
        QN_NOTIFY_POLICY_STATE s;
        memset(&s, 0, sizeof(s));
        CopyFixed(&s, sizeof(s), p, Size);
        frame.Type = kMonitorPolicyState;
        memcpy(frame.Payload, &s, sizeof(s));
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                     "recv policy state notify: VpnId=%u CustomerId=%u ZoneId = %u PolicyId = %u DstCustomerId = %u "
                     "DstClientId = %u State = %u(%s).\n",
                     s.VpnId, s.CustomerId, s.ZoneId, s.PolicyId, s.DstCustomerId, s.DstClientId, s.State,
                     s.State == QN_POLICY_STATE_UNAVAILABLE ? "unavailable" : "available");
        Deliver(&frame);
    } else if (ModId == QN_DISPATCH_MOD_NETIO && Type == kNetioNotifyIf) {
        QN_NETIO_STATE_NOTIFY n;
        memset(&n, 0, sizeof(n));
        CopyFixed(&n, sizeof(n), p, Size);
        if (n.Type >= QN_NETIO_NOTIFY_TYPE_MAX) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Netio notify type %u is invalid\n", n.Type);
            return;
        }
        frame.Type = MONITOR_NETIO;
        memcpy(frame.Payload, &n, sizeof(n));
        LogNetio(n);
        Deliver(&frame);
    } else if (ModId == QN_DISPATCH_MOD_NETIO && Type == kNetioNotifyLoopback) {
        QN_NETIO_LOOPBACK_STATUS_NOTIFY l;
        memset(&l, 0, sizeof(l));
        CopyFixed(&l, sizeof(l), p, Size);
        frame.Type = MONITOR_LOOPBACK;
        memcpy(frame.Payload, &l, sizeof(l));
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "recv loopback state notify: lanid=%u status:%u, vlanid:%u\n", l.LanId,
                     l.Status, l.VlanId);
        Deliver(&frame);
    } else if (ModId == QN_DISPATCH_MOD_RATELIMIT && Type == kRateLimitNotifyReportStats) {
        if (Size < sizeof(QN_RATE_LIMIT_STATE_NOTIFY_HEADER)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalide ratelimit notify\n");
            return;
        }
        QN_RATE_LIMIT_STATE_NOTIFY_HEADER h;
        memcpy(&h, p, sizeof(h));
        if (h.NotifyMsgRateLimitNum == 0)
            return;
        // A count above the states that arrived is refused as one above the array's size: the
        // zeros behind a short notice are no rate limiters.
        const uint32_t held = (Size - static_cast<uint32_t>(offsetof(QN_RATE_LIMIT_STATE_NOTIFY, Info))) /
                              static_cast<uint32_t>(sizeof(QN_RATE_LIMIT_REPORT_STATE));
        if (h.NotifyMsgRateLimitNum > QN_RATE_LIMIT_NOTIFY_MAX_NUM ||
            Size < offsetof(QN_RATE_LIMIT_STATE_NOTIFY, Info) || h.NotifyMsgRateLimitNum > held) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalide ratelimit notify, count %u\n", h.NotifyMsgRateLimitNum);
            return;
        }
        alloc = AllocRecord(MONITOR_RATELIMIT, sizeof(QN_RATE_LIMIT_STATE_NOTIFY));
        if (alloc == nullptr)
            return;
        CopyFixed(alloc->Payload, sizeof(QN_RATE_LIMIT_STATE_NOTIFY), p, Size);
        Deliver(alloc);
    } else if (ModId == QN_DISPATCH_MOD_FILESYSTEM && Type == kFileSystemNotWorking) {
        frame.Type = MONITOR_FILE_SYSTEM;
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "recv file system not working notify\n");
        Deliver(&frame);
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unknown notify MOD=%u Type=%u\n", ModId, Type);
    }
    if (alloc != nullptr)
        QN_LibrtcMemFree(alloc);
}

QN_DISPATCH_DESC *_QN_RTCConfigUniversalFunc(QN_DISPATCH_DESC *Desc)
{
    if (Desc == nullptr || Desc->Buff == nullptr)
        return nullptr;
    const QN_DISPATCH_HDR *hdr = QN_DispatchHeader(Desc);
    // A length below the header has no payload size; one beyond the buffer cannot be read.
    if (hdr->Length < sizeof(QN_DISPATCH_HDR) || hdr->Length > Desc->Size) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid notify MOD=%u Type=%u Length=%u\n", hdr->Module, hdr->Type,
                     hdr->Length);
        return Desc;
    }
    _QN_RTCConfigNotify(hdr->Module, hdr->Type, Desc->Buff + sizeof(QN_DISPATCH_HDR),
                        hdr->Length - static_cast<uint32_t>(sizeof(QN_DISPATCH_HDR)));
    return Desc;
}

QN_ERR_T QN_RTCSockMonitorInit(void)
{
    for (uint8_t m : kModules) {
        // A second start finds its own function installed and keeps it.
        if (QN_DispatchClientGetModuleFunc(m) == _QN_RTCConfigUniversalFunc)
            continue;
        int ret = QN_DispatchClientAddModuleFunc(m, _QN_RTCConfigUniversalFunc);
        if (ret != 0)
            return ret;
    }
    return 0;
}

void QN_RTCSockMonitorExit(void)
{
    for (uint8_t m : kModules)
        QN_DispatchClientDelModuleFunc(m, _QN_RTCConfigUniversalFunc);
}

int32_t QN_RTCSockMonitorRegCallback(NotifyCallback Callback)
{
    NotifyCallback expected = nullptr;
    s_QN_RTCNotifyCallback.compare_exchange_strong(expected, Callback);
    return 0;
}

void QN_RTCSockMonitorUnregCallback(void)
{
    s_QN_RTCNotifyCallback.store(nullptr, std::memory_order_release);
}

QN_ERR_T QN_RTCSockMonitorSendLttNotify(const QN_CON_STATE_NOTIFY *Notify)
{
    if (Notify == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid param \n");
        return -EINVAL;
    }
    QN_DispatchNotifyReply(QN_DISPATCH_MOD_QNCONN, kConnNotifyState, Notify, sizeof(*Notify));
    return 0;
}
