// Notices to the desktop GUI. The readiness check runs on the timer thread while the task
// handlers run on the controller's receive thread: its state words are atomics, and the one
// mutex below orders the check's tunnel-open notice against a close task's notice, so a close
// is never followed by an open from a check the close cancelled.
#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/services/tunnel_service.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <json-c/json.h>

#include <atomic>
#include <mutex>
#include <string>

#include "cpe-agent/src/base/agent_addr_conv.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_timer.h"

namespace {

// Access names and their bypass rules belong to the access-name and policy modules.
BOOL IsAcsNameReady(void)
{
    return g_AgentCoreHooks.IsAcsNameReady != nullptr ? g_AgentCoreHooks.IsAcsNameReady() : FALSE;
}

void ClearAccessUnitListAfterVpnEnable(void)
{
    if (g_AgentCoreHooks.ClearAccessUnitListAfterVpnEnable != nullptr)
        g_AgentCoreHooks.ClearAccessUnitListAfterVpnEnable();
}

int SetMobileUIAccessUnit(const char *AcsName)
{
    return g_AgentCoreHooks.SetMobileUIAccessUnit != nullptr ? g_AgentCoreHooks.SetMobileUIAccessUnit(AcsName) : 0;
}

int AddAccessunitByPassPolicy(uint32_t VpnId, const char *AcesName, uint32_t PolicyId)
{
    return g_AgentCoreHooks.AddAccessunitByPassPolicy != nullptr
               ? g_AgentCoreHooks.AddAccessunitByPassPolicy(VpnId, AcesName, PolicyId)
               : 0;
}

constexpr uint32_t kTimeoutChecks = 20; // 20 checks of 500 ms: a time-out notice every 10 s
constexpr uint64_t kCheckPeriodNs = 500000000ULL;
const char kMobileUIAcsName[] = "AcesMobileUI";
constexpr uint32_t kMobileUIBypassRuleId = 4;

std::atomic<QN_VPN_SERVICE_CONFIG_FN> s_AgentVpnServiceConfig{nullptr};
std::atomic<bool> g_IsEnableVpn{false};
std::atomic<bool> g_isCheckTimerCreated{false};
std::atomic<uint32_t> sg_AUTimerWaitCount{0};
std::atomic<bool> s_ManualTicks{false};
QN_TIMER_S g_AUReadyCheckTimer;
bool s_TimerInited = false;
// Held while the check decides and sends, and while a close task cancels the check.
std::mutex s_CheckLock;

// Sends one JSON object as its spaced text plus NUL; releases the object on every path.
int SendJson(json_object *Obj, const char *TransFailLog)
{
    const char *text = json_object_to_json_string_ext(Obj, JSON_C_TO_STRING_SPACED);
    if (text == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s\n", TransFailLog);
        json_object_put(Obj);
        return -EINVAL;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Send to UI : %s\n", text);
    int ret = QN_ConfigVPNServiceSetting(text, strlen(text) + 1);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send data to UI failed(%d:%s)\n", ret, strerror(-ret));
    json_object_put(Obj);
    return ret;
}

json_object *NewNotice(void)
{
    json_object *obj = json_object_new_object();
    if (obj == nullptr)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for json msg failed\n");
    return obj;
}

int AddInt(json_object *Obj, const char *Key, int32_t Value, const char *FailLog)
{
    json_object *v = json_object_new_int(Value);
    if (v == nullptr || json_object_object_add(Obj, Key, v) != 0) {
        json_object_put(v);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s\n", FailLog);
        return -EINVAL;
    }
    return 0;
}

int _QN_SetTunnelConnectType(QN_VPN_CONNECT_TYPE ConnectType, uint32_t Errorcode)
{
    json_object *obj = NewNotice();
    if (obj == nullptr)
        return -ENOMEM;
    int32_t type = ConnectType == QN_CONNECT_VPN ? QN_OPEN_VPN : QN_CLOSE_VPN;
    if (AddInt(obj, "type", type, "Set json msg type failed") != 0 ||
        (type == QN_CLOSE_VPN &&
         AddInt(obj, "errorCode", static_cast<int32_t>(Errorcode), "Set json error code failed") != 0)) {
        json_object_put(obj);
        return -EINVAL;
    }
    return SendJson(obj, "trans Tunnel connection failed");
}

int _QN_OpenTunnelService(void)
{
    return _QN_SetTunnelConnectType(QN_CONNECT_VPN, 0);
}

int _QN_CloseTunnelService(uint32_t ErrorCode)
{
    return _QN_SetTunnelConnectType(QN_DISCONNECT_VPN, ErrorCode);
}

int _QN_SetTunnelConnectTimeout(void)
{
    json_object *obj = NewNotice();
    if (obj == nullptr)
        return -ENOMEM;
    if (AddInt(obj, "type", QN_OPEN_VPN_TIMEOUT, "Set json msg type failed") != 0) {
        json_object_put(obj);
        return -EINVAL;
    }
    return SendJson(obj, "trans Tunnel connection timeout message failed");
}

int _QN_SetTunnelServiceDns(const QN_MOBILE_TRAFFIC_CONF *TrafficConf)
{
    json_object *obj = NewNotice();
    if (obj == nullptr)
        return -ENOMEM;
    json_object *list = json_object_new_array();
    if (list == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for dns list failed\n");
        json_object_put(obj);
        return -ENOMEM;
    }
    if (json_object_object_add(obj, "dnsList", list) != 0) {
        json_object_put(list);
        json_object_put(obj);
        return -ENOMEM;
    }
    if (AddInt(obj, "type", QN_VPN_DNS, "Set json msg type failed") != 0) {
        json_object_put(obj);
        return -EINVAL;
    }
    for (uint16_t i = 0; i < TrafficConf->DnsNum && i < QN_MOBILE_DNS_MAX; i++) {
        json_object *ip = json_object_new_string(TrafficConf->DnsIp[i]);
        if (ip == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set json dns ip failed\n");
            json_object_put(obj);
            return -EINVAL;
        }
        if (json_object_array_add(list, ip) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add dns ip to list failed\n");
            json_object_put(ip);
            json_object_put(obj);
            return -EINVAL;
        }
    }
    return SendJson(obj, "trans dns iplist failed");
}

// The open sequence: the desktop UI's own domains bypass the tunnel, then the type-0 notice.
// Failures of the first two steps never hold the notice back.
int _QN_SendEnableVpn(void)
{
    if (SetMobileUIAccessUnit(kMobileUIAcsName) < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Set mobile UI accessunit failed\n");
    } else if (AddAccessunitByPassPolicy(0, kMobileUIAcsName, kMobileUIBypassRuleId) < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Add mobile UI bypass policy failed\n");
    }
    int ret = _QN_OpenTunnelService();
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Connect Tunnel failed(%d:%s)\n", ret, strerror(-ret));
    return ret;
}

int _QN_SendEnableVpnTimeout(void)
{
    int ret = _QN_SetTunnelConnectTimeout();
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Connect Tunnel failed(%d:%s)\n", ret, strerror(-ret));
    return ret;
}

void _QN_CheckAUReady(QN_TIMER_S *Timer)
{
    (void)Timer;
    std::lock_guard<std::mutex> g(s_CheckLock);
    // A close task or a reset cancelled the check after this tick was already due.
    if (!g_isCheckTimerCreated.load())
        return;
    uint32_t count = ++sg_AUTimerWaitCount;
    if (IsAcsNameReady()) {
        if (!s_ManualTicks.load())
            QN_TimerDel(&g_AUReadyCheckTimer);
        g_isCheckTimerCreated.store(false);
        int ret = _QN_SendEnableVpn();
        if (ret < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to send enableVPN message to UI process. (%d:%s)\n", ret,
                         strerror(-ret));
        return;
    }
    if (count >= kTimeoutChecks) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "enable vpn timeout. mayby au download speed is slow.\n");
        sg_AUTimerWaitCount.store(0);
        _QN_SendEnableVpnTimeout();
    }
}

int _QN_CreateAUReadyCheckTimer(void)
{
    sg_AUTimerWaitCount.store(0);
    if (s_ManualTicks.load())
        return 0;
    if (!s_TimerInited) {
        int ret = QN_TimerInit(&g_AUReadyCheckTimer, _QN_CheckAUReady, QN_TIMER_TYPE_LOOP, 0);
        if (ret != 0)
            return ret;
        s_TimerInited = true;
    }
    return QN_TimerMod(&g_AUReadyCheckTimer, 0, kCheckPeriodNs);
}

// Stops a pending check; returns whether one was pending. Never called with s_CheckLock held by
// this thread: the delete waits for a running tick, which takes that lock.
bool CancelCheck(void)
{
    bool was;
    {
        std::lock_guard<std::mutex> g(s_CheckLock);
        was = g_isCheckTimerCreated.exchange(false);
    }
    if (was && !s_ManualTicks.load())
        QN_TimerDelSync(&g_AUReadyCheckTimer);
    return was;
}

int _QN_PbToClientEnableTunnelConf(const EnableVPN *VpnSettingPb, QN_ENABLE_VPN *EnableVpnConf)
{
    if (VpnSettingPb->enable)
        EnableVpnConf->Enable = TRUE;
    if (VpnSettingPb->has_errorcode) {
        if (EnableVpnConf->Enable) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Enable Tunnel can't include errorcode\n");
            return -EINVAL;
        }
        EnableVpnConf->ErrorCode = VpnSettingPb->errorcode;
    }
    return 0;
}

void _QN_PrintTrafficSettingMsg(const MobileTrafficObject *TrafficSetting)
{
    char buf[1024];
    QN_TEXT_END end = QN_TextEnd(buf, sizeof(buf));
    char *p = QN_SEPrintf(
        buf, end, "MobileTrafficObject Msg: n_acceleratingipset = %zuapplistaccelerate = %u, n_dns = %zu ",
        TrafficSetting->n_acceleratingipset, TrafficSetting->applistaccelerate ? 1U : 0U, TrafficSetting->n_dns);
    for (size_t i = 0; TrafficSetting->dns != nullptr && i < TrafficSetting->n_dns && !end.Cut; i++)
        p = QN_SEPrintf(p, end, "dns[%zu] = 0x%x ", i, TrafficSetting->dns[i]);
    // The controller's list of servers has no bound of its own: a long one ends in "...".
    if (end.Cut)
        QN_TextMarkCut(buf, sizeof(buf));
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "%s\n", buf);
}

int _QN_PbToClientTrafficConf(const MobileTrafficObject *TrafficPb, QN_MOBILE_TRAFFIC_CONF *TrafficConf)
{
    if (TrafficPb->n_dns == 0)
        return 0;
    if (TrafficPb->n_dns > QN_MOBILE_DNS_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "TrafficSetting dns number is more than 2\n");
        return -EINVAL;
    }
    if (TrafficPb->dns == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "TrafficPb->dns is null\n");
        return -EINVAL;
    }
    TrafficConf->DnsNum = static_cast<uint16_t>(TrafficPb->n_dns);
    for (size_t i = 0; i < TrafficPb->n_dns; i++) {
        int ret = QN_IPNum2IPStr(TrafficPb->dns[i], 0, TrafficConf->DnsIp[i], QN_MOBILE_DNS_STR_LEN);
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "get dns ip string failed(%d:%s)\n", ret, strerror(-ret));
            return ret;
        }
    }
    return 0;
}

} // namespace

void QN_AgentSetVpnServiceOps(QN_VPN_SERVICE_CONFIG_FN VpnServiceConfig)
{
    s_AgentVpnServiceConfig.store(VpnServiceConfig);
}

int QN_ConfigVPNServiceSetting(const void *Data, size_t Size)
{
    QN_VPN_SERVICE_CONFIG_FN fn = s_AgentVpnServiceConfig.load();
    if (fn == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_ConfigVPNServiceSetting isn't implemented !\n");
        return -ENOSYS;
    }
    return fn(Data, Size);
}

BOOL QN_IsEnableVpn(void)
{
    return g_IsEnableVpn.load() ? TRUE : FALSE;
}

int32_t QN_ConfigClientTunnelSetting(EnableVPN *VpnSetting)
{
    if (VpnSetting == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Tunnel Setting msg is NULL\n");
        return -EINVAL;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Enable Tunnel Msg : enable = %u\n", VpnSetting->enable ? 1U : 0U);
    QN_ENABLE_VPN conf;
    memset(&conf, 0, sizeof(conf));
    int ret = _QN_PbToClientEnableTunnelConf(VpnSetting, &conf);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "trans Tunnel site setting failed!(%d:%s)\n", ret, strerror(-ret));
        return ret;
    }
    if (!conf.Enable) {
        // The controller closed the tunnel: a check still waiting must not open it later.
        CancelCheck();
        ret = _QN_CloseTunnelService(conf.ErrorCode);
        if (ret < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Disconnect Tunnel failed(%d:%s)\n", ret, strerror(-ret));
        return ret;
    }
    if (IsAcsNameReady()) {
        ret = _QN_SendEnableVpn();
        if (ret >= 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Enable VPN\n");
            g_IsEnableVpn.store(true);
            ClearAccessUnitListAfterVpnEnable();
        }
        return ret;
    }
    bool expected = false;
    if (!g_isCheckTimerCreated.compare_exchange_strong(expected, true))
        return 0;
    ret = _QN_CreateAUReadyCheckTimer();
    if (ret < 0) {
        // Left set, the flag would make every later enable answer 0 without a check.
        g_isCheckTimerCreated.store(false);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Creating a timer that checks AU ready failed!(%d:%s)\n", ret, strerror(-ret));
    }
    return ret;
}

int32_t QN_ConfigClientTrafficSetting(MobileTrafficObject *TrafficSetting)
{
    if (TrafficSetting == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "TrafficSetting msg is NULL\n");
        return -EINVAL;
    }
    _QN_PrintTrafficSettingMsg(TrafficSetting);
    auto *conf = static_cast<QN_MOBILE_TRAFFIC_CONF *>(QN_AgentMemZeroAlloc(sizeof(QN_MOBILE_TRAFFIC_CONF)));
    if (conf == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Can't apply memory for traffic conf\n");
        return -ENOMEM;
    }
    int ret = _QN_PbToClientTrafficConf(TrafficSetting, conf);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "trans traffic setting failed!(%d:%s)\n", ret, strerror(-ret));
    } else if (conf->DnsNum != 0) {
        ret = _QN_SetTunnelServiceDns(conf);
        if (ret < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set client site dns failed!(%d:%s)\n", ret, strerror(-ret));
    }
    QN_AgentMemFree(conf);
    return ret;
}

int QN_SetTunnelServiceIntfIp(const char *IpStr)
{
    if (IpStr == nullptr)
        return -EINVAL;
    json_object *obj = NewNotice();
    if (obj == nullptr)
        return -ENOMEM;
    if (AddInt(obj, "type", QN_VPN_INTF_IP, "Set json msg type failed") != 0) {
        json_object_put(obj);
        return -EINVAL;
    }
    json_object *ip = json_object_new_string(IpStr);
    if (ip == nullptr || json_object_object_add(obj, "vpnIntfIp", ip) != 0) {
        json_object_put(ip);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set json Tunnel interface ip failed\n");
        json_object_put(obj);
        return -EINVAL;
    }
    return SendJson(obj, "trans Tunnel interface ip failed");
}

void QN_TunnelServiceSetManualTicks(BOOL Manual)
{
    s_ManualTicks.store(Manual != FALSE);
}

void QN_TunnelServiceCheckTick(void)
{
    _QN_CheckAUReady(&g_AUReadyCheckTimer);
}

BOOL QN_TunnelServiceCheckPending(void)
{
    return g_isCheckTimerCreated.load() ? TRUE : FALSE;
}

void QN_TunnelServiceReset(void)
{
    CancelCheck();
    g_IsEnableVpn.store(false);
    sg_AUTimerWaitCount.store(0);
}

namespace {

int32_t ConfMobileTraffic(BaseConfigureO2C *Task, char *, size_t *)
{
    return QN_ConfigClientTrafficSetting(Task->mobiletrafficobject);
}

int32_t ConfEnableVpn(BaseConfigureO2C *Task, char *, size_t *)
{
    return QN_ConfigClientTunnelSetting(Task->enablevpn);
}

} // namespace

void QN_TunnelServiceRegister(void)
{
    QN_AgentConfigureRegister(QN_CATEGORY_MOBILE_TRAFFIC, ConfMobileTraffic);
    QN_AgentConfigureRegister(QN_CATEGORY_ENABLE_VPN, ConfEnableVpn);
}
