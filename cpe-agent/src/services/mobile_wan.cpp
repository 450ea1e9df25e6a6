#include "cpe-agent/src/services/mobile_wan.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/format_convert.h"
#include "cpe-agent/src/services/agent_dispatch_services.h"
#include "cpe-agent/src/services/mobile_wan_internal.h"
#include "librtc/agent_log.h"
#include "librtc/dp_command.h"
#include "librtc/rtc_client.h"
#include "librtc/rtc_netlink_monitor.h"
#include "librtc/rtc_route.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_lock.h"

namespace {

constexpr size_t kPolicyLineLen = 2048;

// The start-up thread and the netlink monitor thread both update the applied data; each
// update (route walk, compare, push, store) runs whole under this lock so that a slower walk
// cannot overwrite the result of a newer one.
QN_MUTEX_T s_DftRouteLock = QN_MUTEX_INITIALIZER;
QN_DEFAULT_ROUTE_DATA gs_DftRouteData;
std::atomic<int32_t> gs_RtcMonitorCallbackId{-1};

// Blocks of the agent memory module, released at the end of the scope.
template <typename T>
class AgentBlock {
public:
    AgentBlock() : p_(static_cast<T *>(QN_AgentMemZeroAlloc(sizeof(T)))) {}
    ~AgentBlock() { QN_AgentMemFree(p_); }
    AgentBlock(const AgentBlock &) = delete;
    AgentBlock &operator=(const AgentBlock &) = delete;
    T *get() const { return p_; }
    T *operator->() const { return p_; }

private:
    T *p_;
};

void InitMobileIf(QN_CONF_IF *IfConf)
{
    memset(IfConf, 0, sizeof(*IfConf));
    QN_SafeStrCopy(IfConf->CommConf.IfName, QN_CONF_IF_NAME_LEN, QN_MOBILE_IF_NAME);
    QN_ConfIfSetType(IfConf, QN_CONF_IF_TYPE_MOBILE);
}

// The datapath's current "mobile" record, or a fresh one when it holds none.
void GetMobileIf(QN_CONF_IF *IfConf)
{
    if (QN_RtcNetioInterfaceGet(QN_MOBILE_IF_NAME, IfConf) != 0)
        InitMobileIf(IfConf);
}

bool SameDefaultRoute(const QN_DEFAULT_ROUTE_DATA &A, const QN_DEFAULT_ROUTE_DATA &B)
{
    if (A.IpMul.IpCnt != B.IpMul.IpCnt || strncmp(A.IfName, B.IfName, QN_CONF_IF_NAME_LEN) != 0)
        return false;
    for (uint16_t i = 0; i < A.IpMul.IpCnt && i < QN_CONF_IP_MULTI_MAX; i++) {
        if (A.IpMul.Ip[i] != B.IpMul.Ip[i] || A.IpMul.Mask[i] != B.IpMul.Mask[i])
            return false;
    }
    return true;
}

// Closes the descriptor at the end of the scope.
class FdGuard {
public:
    explicit FdGuard(int Fd) : fd_(Fd) {}
    ~FdGuard()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    FdGuard(const FdGuard &) = delete;
    FdGuard &operator=(const FdGuard &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

BOOL QN_ConfIpMaskIsZero(const QN_CONF_IP_MASK *IpMask)
{
    if (IpMask == nullptr)
        return TRUE;
    if (IpMask->IpType == QN_IN_ADDR_TYPE_IPV6)
        return QN_Ipv6AddrZero(&IpMask->Ip6);
    return IpMask->Ip == 0 ? TRUE : FALSE;
}

void QN_MobileWanGetDefaultRoute(QN_DEFAULT_ROUTE_DATA *Out)
{
    if (Out == nullptr)
        return;
    QN_MutexGuard g(&s_DftRouteLock);
    *Out = gs_DftRouteData;
}

int32_t QN_MobileWanMonitorCallbackId(void)
{
    return gs_RtcMonitorCallbackId.load();
}

void QN_MobileWanReset(void)
{
    QN_MutexGuard g(&s_DftRouteLock);
    memset(&gs_DftRouteData, 0, sizeof(gs_DftRouteData));
    gs_RtcMonitorCallbackId.store(-1);
}

int32_t _QN_PersistentPolicyAdd(void)
{
    const char *path = QN_AgentPathPersistPolicyConf();
    FILE *fp = path[0] != '\0' ? fopen(path, "re") : nullptr;
    if (fp == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "cannot open %s, ignore setting persistent policy\n", path);
        return 0;
    }
    int32_t rc = 0;
    char line[kPolicyLineLen];
    while (fgets(line, sizeof(line), fp) != nullptr) {
        if (line[0] == '#' || line[0] == ' ' || line[0] == '\t')
            continue;
        size_t len = strlen(line);
        if (len == 0 || line[len - 1] != '\n') {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s format invaild.\n", path);
            rc = -1;
            break;
        }
        line[--len] = '\0';
        rc = QN_RTCPolicyConfigAddByStr(line, static_cast<uint32_t>(len));
        if (rc < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s failed error: %d.\n", line, rc);
    }
    fclose(fp);
    return rc;
}

int _QN_DefaultMobileInterfaceAdd(void)
{
    AgentBlock<QN_CONF_IF> ifConf;
    if (ifConf.get() == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Alloc memory for ifConf failed.\n");
        return -ENOMEM;
    }
    InitMobileIf(ifConf.get());
    int rc = QN_RtcNetioInterfaceAdd(ifConf.get());
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s: Failed to add interface: %d\n", __func__, rc);
    return rc;
}

int _QN_DefaultMobileWanAdd(void)
{
    QN_CONF_WAN wan;
    memset(&wan, 0, sizeof(wan));
    QN_ConfWanSetType(&wan.CommConf, WAN_TYPE_MOBILE);
    wan.CommConf.WanId = 1;
    wan.CommConf.ShaperId = 0;
    QN_SafeStrCopy(wan.PhyIfName, QN_CONF_IF_NAME_LEN, QN_MOBILE_IF_NAME);
    int rc = QN_RtcNetioWanAdd(&wan, FALSE);
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s: Failed to add wan: %d\n", __func__, rc);
    return rc;
}

QN_ERR_T _QN_LinuxGetRouteNotifyCallBack(const QN_RTC_MONITOR_NOTIFY *NotifyInfo, void *Arg)
{
    QN_DEFAULT_ROUTE_DATA *data = static_cast<QN_DEFAULT_ROUTE_DATA *>(Arg);
    if (NotifyInfo == nullptr || data == nullptr)
        return -EINVAL;
    const QN_KERNEL_ROUTE_NOTIFY &route = NotifyInfo->RouteNotify;
    if (route.IpType != QN_IN_ADDR_TYPE_IPV4)
        return 0;
    char ifName[QN_CONF_IF_NAME_LEN];
    memcpy(ifName, route.ifName, sizeof(ifName));
    ifName[QN_CONF_IF_NAME_LEN - 1] = '\0';
    uint32_t dst = route.DstWithMask.Ip;
    uint32_t gw = route.Gateway.Ip;
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "route table %d: dst %u.%u.%u.%u/%u, gw %u.%u.%u.%u, if %s, prio %u\n",
                 route.TableId, dst >> 24, (dst >> 16) & 0xFF, (dst >> 8) & 0xFF, dst & 0xFF, route.DstWithMask.Mask,
                 gw >> 24, (gw >> 16) & 0xFF, (gw >> 8) & 0xFF, gw & 0xFF, ifName, route.Priority);
    if (!QN_ConfIpMaskIsZero(&route.DstWithMask) || route.Priority >= data->MinPriority)
        return 0;

    FdGuard sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        int err = errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to open socket\n");
        return -err;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, ifName, sizeof(ifName));
    if (ioctl(sock.get(), SIOCGIFMTU, &ifr) != 0) {
        int err = errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to ioctl SIOCGIFMTU\n");
        return -err;
    }
    uint16_t mtu = static_cast<uint16_t>(ifr.ifr_mtu);
    if (ioctl(sock.get(), SIOCGIFADDR, &ifr) != 0) {
        int err = errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to ioctl SIOCGIFADDR\n");
        return -err;
    }
    struct sockaddr_in sin;
    memcpy(&sin, &ifr.ifr_addr, sizeof(sin));
    uint32_t addr = ntohl(sin.sin_addr.s_addr);
    if (ioctl(sock.get(), SIOCGIFNETMASK, &ifr) != 0) {
        int err = errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to ioctl SIOCGIFNETMASK\n");
        return -err;
    }
    memcpy(&sin, &ifr.ifr_netmask, sizeof(sin));
    uint8_t prefix = QN_FormatMaskNum2PrefixLen(ntohl(sin.sin_addr.s_addr));

    // Taken only whole: a route whose interface cannot be read leaves the best one so far as
    // it was, never its name paired with another interface's address.
    memcpy(data->IfName, ifName, sizeof(ifName));
    data->Mtu = mtu;
    data->IpMul.Ip[0] = addr;
    data->IpMul.Mask[0] = prefix;
    data->IpMul.IpCnt = 1;
    data->MinPriority = route.Priority;
    return 0;
}

int _QN_LinuxSetMobileWanLocalIp(void)
{
    AgentBlock<QN_CONF_IF> ifConf;
    if (ifConf.get() == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Alloc memory for ifConf failed.\n");
        return -ENOMEM;
    }
    AgentBlock<QN_DEFAULT_ROUTE_DATA> found;
    if (found.get() == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Alloc memory for route data failed.\n");
        return -ENOMEM;
    }
    found->MinPriority = 0xFFFFFFFFU;

    QN_MutexGuard g(&s_DftRouteLock);
    int rc = QN_RTCRouteGetAll(0, _QN_LinuxGetRouteNotifyCallBack, found.get());
    if (rc != 0 || found->IpMul.IpCnt == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "%s: Failed to get ip of default route interface, or the ip is invalid\n",
                     __func__);
        return rc;
    }
    if (SameDefaultRoute(*found.get(), gs_DftRouteData))
        return rc;

    GetMobileIf(ifConf.get());
    ifConf->CommConf.IpMulti = found->IpMul;
    ifConf->Mtu = found->Mtu;
    int addRc = QN_RtcNetioInterfaceAdd(ifConf.get());
    if (addRc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s: Failed to add interface: %d\n", __func__, addRc);
        return addRc;
    }
    gs_DftRouteData = *found.get();
    uint32_t ip = found->IpMul.Ip[0];
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "mobile wan local ip updated to %u.%u.%u.%u\n", ip >> 24, (ip >> 16) & 0xFF,
                 (ip >> 8) & 0xFF, ip & 0xFF);
    return rc;
}

int _QN_LinuxSetMobileWanMtu(const QN_KERNEL_LINK_NOTIFY *Link)
{
    if (Link == nullptr)
        return -EINVAL;
    QN_MutexGuard g(&s_DftRouteLock);
    if (gs_DftRouteData.IfName[0] == '\0' || strncmp(Link->IfName, gs_DftRouteData.IfName, QN_CONF_IF_NAME_LEN) != 0 ||
        Link->Mtu == gs_DftRouteData.Mtu)
        return 0;
    AgentBlock<QN_CONF_IF> ifConf;
    if (ifConf.get() == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Alloc memory for ifConf failed.\n");
        return -ENOMEM;
    }
    GetMobileIf(ifConf.get());
    ifConf->Mtu = Link->Mtu;
    int rc = QN_RtcNetioInterfaceAdd(ifConf.get());
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s: Failed to add interface: %d\n", __func__, rc);
        return rc;
    }
    gs_DftRouteData.Mtu = Link->Mtu;
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "mobile wan mtu updated to %u\n", Link->Mtu);
    return 0;
}

int _QN_LinuxMonitorCallBack(uint32_t VpnId, QN_RTC_MONITOR_NOTIFY *Notify, void *Arg)
{
    (void)VpnId;
    (void)Arg;
    if (Notify == nullptr)
        return 0;
    if (Notify->Type == MONITOR_ROUTE) {
        int rc = _QN_LinuxSetMobileWanLocalIp();
        if (rc < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s: Failed to update local ip for linux mobile wan: %d\n", __func__, rc);
        return rc;
    }
    if (Notify->Type == MONITOR_LINK && Notify->LinkNotify.Type == QN_NETIO_NOTIFY_TYPE_IFMTU) {
        int rc = _QN_LinuxSetMobileWanMtu(&Notify->LinkNotify);
        if (rc < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s: Failed to update mtu for linux mobile wan: %d\n", __func__, rc);
        return rc;
    }
    return 0;
}

int QN_PlatformPersisentSetting(void)
{
    _QN_PersistentPolicyAdd();

    int rc = _QN_DefaultMobileInterfaceAdd();
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set default interface failed(%d:%s)\n", -rc, strerror(-rc));
        return rc;
    }

    QN_RTC_NETIO_CONF_LAN lan;
    memset(&lan, 0, sizeof(lan));
    lan.DpLanConf.CommConf.Id = 1;
    QN_SafeStrCopy(lan.DpLanConf.PhyIfName, QN_CONF_IF_NAME_LEN, QN_MOBILE_IF_NAME);
    rc = QN_RtcNetioLanAdd(&lan, FALSE);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s: librtc %s exec error , error = %d\n", "QN_PlatformPersisentSetting",
                     "QN_RTCLanAdd", rc);
        return rc;
    }

    rc = QN_ConfigSetDefaultShaper();
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set default shaper failed(%d:%s)\n", -rc, strerror(-rc));
        return rc;
    }

    rc = _QN_DefaultMobileWanAdd();
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set default wan failed(%d:%s)\n", -rc, strerror(-rc));
        return rc;
    }

    rc = _QN_LinuxSetMobileWanLocalIp();
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s: Failed to set local ip for linux mobile wan: %d\n", __func__, rc);
        return rc;
    }

    int32_t slot = QN_RTCGenlMonitorRegCallback(0, _QN_LinuxMonitorCallBack, nullptr);
    gs_RtcMonitorCallbackId.store(slot);
    if (slot < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to register RTC monitor callback\n");
    return rc;
}
